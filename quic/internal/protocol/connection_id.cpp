/*
 * Builds, prints, generates and parses connection IDs kept in ConnectionID's fixed inline array.
 * Random bytes come from OpenSSL's RAND_bytes, and a failure there is returned as an error. A
 * length out of range passed by local code aborts, whereas a bad length read from the wire is
 * returned as an error.
 */
#include "quic/internal/protocol/connection_id.h"

#include <openssl/rand.h>

namespace quic::protocol {

ConnectionID::ConnectionID(std::span<const uint8_t> b) {
  // Aborts instead of truncating, so every ConnectionID holds at most MaxConnIDLen bytes.
  if (b.size() > static_cast<size_t>(MaxConnIDLen)) BUG_ABORT("connection ID longer than 20 bytes");
  // An empty span may have a null data pointer, so memcpy is skipped for it.
  if (!b.empty()) std::memcpy(b_.data(), b.data(), b.size());
  len_ = static_cast<uint8_t>(b.size());
}

std::string ConnectionID::String() const {
  if (len_ == 0) return "(empty)";
  static constexpr char hex[] = "0123456789abcdef";
  std::string s(2 * len_, '\0');
  for (size_t i = 0; i < len_; ++i) {
    s[2 * i] = hex[b_[i] >> 4];
    s[2 * i + 1] = hex[b_[i] & 0xf];
  }
  return s;
}

net::Result<ConnectionID> GenerateConnectionID(int len) {
  if (len < 0 || len > MaxConnIDLen) BUG_ABORT("invalid connection ID length");
  std::array<uint8_t, MaxConnIDLen> b{};
  // Length zero skips RAND_bytes and yields an empty ID.
  if (len > 0 && RAND_bytes(b.data(), len) != 1) return net::fail("crypto/rand: failed to read random data");
  return ConnectionID(std::span<const uint8_t>(b.data(), static_cast<size_t>(len)));
}

net::Result<ConnectionID> GenerateConnectionIDForInitial() {
  uint8_t r = 0;
  if (RAND_bytes(&r, 1) != 1) return net::fail("crypto/rand: failed to read random data");
  // The random byte modulo 13 gives 0..12, so the length is 8..20; for example r = 200 gives 200 %
  // 13 = 5 and a 13-byte ID.
  return GenerateConnectionID(MinConnectionIDLenInitial + r % (MaxConnIDLen - MinConnectionIDLenInitial + 1));
}

net::Result<ConnectionID> ReadConnectionID(quicvarint::Reader& r, int len) {
  if (len == 0) return ConnectionID();
  // Negative lengths are refused here too, with the same message.
  if (len < 0 || len > MaxConnIDLen) return net::fail(net::sprintf("invalid connection ID length: %d bytes", len));
  auto b = r.ReadN(static_cast<size_t>(len));
  if (!b) {
    // After a short read the rest of the input is skipped, leaving the reader at its end.
    r.Skip(r.Len());
    return net::fail(net::ErrEOF());
  }
  return ConnectionID(*b);
}

}  // namespace quic::protocol
