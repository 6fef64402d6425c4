// The deterministic byte pattern served by GET /bytes/N: byte i is byte (i % 8), little
// endian, of splitmix64(i / 8). It never repeats, so a reordered or dropped block changes
// the hash. Header-only so tests compute expected hashes without running the origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace testorigin {

inline uint64_t splitmix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Writes pattern bytes [offset, offset + len) into out.
inline void fillPattern(uint64_t offset, uint8_t* out, size_t len) {
  auto wordBytes = [](uint64_t w, uint8_t b[8]) {
    for (int k = 0; k < 8; ++k) b[k] = static_cast<uint8_t>(w >> (8 * k));
  };
  uint8_t bytes[8];
  // Unaligned head and tail byte by byte, whole words in between.
  while (len > 0 && offset % 8 != 0) {
    wordBytes(splitmix64(offset / 8), bytes);
    *out++ = bytes[offset % 8];
    ++offset;
    --len;
  }
  for (uint64_t w = offset / 8; len >= 8; ++w, out += 8, offset += 8, len -= 8) {
    wordBytes(splitmix64(w), bytes);
    std::memcpy(out, bytes, 8);
  }
  if (len > 0) {
    wordBytes(splitmix64(offset / 8), bytes);
    std::memcpy(out, bytes, len);
  }
}

}  // namespace testorigin
