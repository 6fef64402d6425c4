// Big-endian integer readers (from the in-memory reader) and writers (appending).
#pragma once

#include <cstdint>
#include <vector>

#include "net/error.h"
#include "quic/quicvarint/reader.h"

namespace quic::utils::BigEndian {

// Reads n (1..8) bytes most significant first; a read error is passed on unchanged.
inline net::Result<uint64_t> readUint(quicvarint::Reader& r, size_t n) {
  auto b = r.ReadN(n);
  if (!b) {
    r.Skip(r.Len());  // a byte-wise reader would have consumed what was there
    return net::fail(std::move(b.error()));
  }
  uint64_t v = 0;
  for (uint8_t c : *b) v = (v << 8) | c;
  return v;
}

inline net::Result<uint16_t> ReadUint16(quicvarint::Reader& r) {
  auto v = readUint(r, 2);
  if (!v) return net::fail(std::move(v.error()));
  return static_cast<uint16_t>(*v);
}
inline net::Result<uint32_t> ReadUint24(quicvarint::Reader& r) {
  auto v = readUint(r, 3);
  if (!v) return net::fail(std::move(v.error()));
  return static_cast<uint32_t>(*v);
}
inline net::Result<uint32_t> ReadUint32(quicvarint::Reader& r) {
  auto v = readUint(r, 4);
  if (!v) return net::fail(std::move(v.error()));
  return static_cast<uint32_t>(*v);
}

inline void WriteUint16(std::vector<uint8_t>& b, uint16_t v) {
  const uint8_t x[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  b.insert(b.end(), x, x + 2);
}
inline void WriteUint24(std::vector<uint8_t>& b, uint32_t v) {
  const uint8_t x[3] = {static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  b.insert(b.end(), x, x + 3);
}
inline void WriteUint32(std::vector<uint8_t>& b, uint32_t v) {
  const uint8_t x[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
                        static_cast<uint8_t>(v)};
  b.insert(b.end(), x, x + 4);
}

}  // namespace quic::utils::BigEndian
