/*
 * Holds the out-of-line parts of the varint codec: the abort paths that Len and Put take for
 * values above 2^62-1, and the writer of a chosen, possibly non-minimal, length. PutWithLen checks
 * the length, uses Put when it equals the shortest form, and otherwise pads with zeros after a
 * length-prefix byte. AppendWithLen runs it on a stack buffer and appends the result.
 */
#include "quic/quicvarint/varint.h"

#include <string>

namespace quic::quicvarint {
namespace {

[[noreturn]] void abortf(const std::string& text) { net::bugAbort(text.c_str(), __FILE__, __LINE__); }

}  // namespace

namespace detail {

void lenOverflow(uint64_t v) { abortf("value doesn't fit into 62 bits: " + std::to_string(v)); }

void putOverflow(uint64_t v) {
  abortf(net::sprintf("%#llx doesn't fit into 62 bits", static_cast<unsigned long long>(v)));
}

}  // namespace detail

uint8_t* PutWithLen(uint8_t* p, uint64_t v, int len) {
  if (len != 1 && len != 2 && len != 4 && len != 8) BUG_ABORT("invalid varint length");
  const int l = Len(v);
  if (l == len) return Put(p, v);
  if (l > len) abortf(net::sprintf("cannot encode %llu in %d bytes", static_cast<unsigned long long>(v), len));
  // Non-minimal form: length prefix byte, zero padding, then the value's own l bytes.
  p[0] = len == 2 ? 0x40 : len == 4 ? 0x80 : 0xc0;
  int i = 1;
  // Example: 37 in 4 bytes is the prefix 0x80, zeros at bytes 1 and 2, then 0x25, giving 80 00 00
  // 25.
  for (; i < len - l; ++i) p[i] = 0;
  for (int k = l - 1; k >= 0; --k) p[i++] = static_cast<uint8_t>(v >> (8 * k));
  return p + len;
}

void AppendWithLen(std::vector<uint8_t>& b, uint64_t v, int len) {
  uint8_t buf[8];
  uint8_t* end = PutWithLen(buf, v, len);
  b.insert(b.end(), buf, end);
}

}  // namespace quic::quicvarint
