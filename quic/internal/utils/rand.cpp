#include "quic/internal/utils/rand.h"

#include <openssl/rand.h>

#include "net/error.h"

namespace quic::utils {

int32_t Rand::Int31() {
  // A failing system random source leaves nothing safe to fall back on.
  if (RAND_bytes(buf_, sizeof buf_) != 1) BUG_ABORT("crypto/rand: failed to read random data");
  const uint32_t v = (uint32_t{buf_[0]} << 24) | (uint32_t{buf_[1]} << 16) | (uint32_t{buf_[2]} << 8) | buf_[3];
  return static_cast<int32_t>(v & 0x7fffffff);
}

int32_t Rand::Int31n(int32_t n) {
  if (n <= 0) BUG_ABORT("invalid argument to Int31n");
  if ((n & (n - 1)) == 0) return Int31() & (n - 1);
  // Reject the top partial block so every residue is equally likely.
  const int32_t max = static_cast<int32_t>((int64_t{1} << 31) - 1 - ((int64_t{1} << 31) % n));
  int32_t v = Int31();
  while (v > max) v = Int31();
  return v % n;
}

}  // namespace quic::utils
