// QUIC variable-length integers: values 0 to 2^62-1 in 1, 2, 4 or 8 bytes, the two top
// bits of the first byte giving the length.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "net/error.h"
#include "quic/quicvarint/reader.h"

namespace quic::quicvarint {

inline constexpr uint64_t Min = 0;
inline constexpr uint64_t Max = 4611686018427387903ULL;  // 2^62 - 1

inline constexpr uint64_t maxVarInt1 = 63;
inline constexpr uint64_t maxVarInt2 = 16383;
inline constexpr uint64_t maxVarInt4 = 1073741823;
inline constexpr uint64_t maxVarInt8 = Max;

// A source with single-byte reads.
template <class R>
concept ByteReader = requires(R& r) {
  { r.ReadByte() } -> std::same_as<net::Result<uint8_t>>;
};

// Result of a bulk read: bytes read and the error (both may be set, as with end of input
// after a short read).
struct ReadResult {
  size_t n = 0;
  net::Error err;
};

// A source with bulk reads only.
template <class R>
concept BulkReader = requires(R& r, std::span<uint8_t> b) {
  { r.Read(b) } -> std::same_as<ReadResult>;
};

// A sink with single-byte and bulk writes.
template <class W>
concept Writer = requires(W& w, uint8_t c, std::span<const uint8_t> b) {
  w.WriteByte(c);
  w.Write(b);
};

// Adapts a bulk-only source: a single-byte read is a one-byte bulk read, and one byte
// together with end of input counts as success.
template <BulkReader R>
class byteReader {
 public:
  explicit byteReader(R& r) : r_(&r) {}
  net::Result<uint8_t> ReadByte() {
    uint8_t b = 0;
    ReadResult res = r_->Read(std::span<uint8_t>(&b, 1));
    if (res.n == 1 && (!res.err || res.err.is(net::ErrEOF()))) return b;
    if (res.err) return net::fail(res.err);
    return net::fail(net::ErrEOF());
  }
  ReadResult Read(std::span<uint8_t> b) { return r_->Read(b); }

 private:
  R* r_;
};

// Returns the reader itself when it already reads single bytes, else a wrapper.
template <class R>
decltype(auto) NewReader(R& r) {
  if constexpr (ByteReader<R>) {
    return (r);
  } else {
    return byteReader<R>(r);
  }
}

namespace detail {
[[noreturn]] void lenOverflow(uint64_t v);
[[noreturn]] void putOverflow(uint64_t v);
}  // namespace detail

// Shortest encoded length of v; aborts for values above Max.
inline int Len(uint64_t v) {
  if (v <= maxVarInt1) return 1;
  if (v <= maxVarInt2) return 2;
  if (v <= maxVarInt4) return 4;
  if (v <= maxVarInt8) return 8;
  detail::lenOverflow(v);
}

// Reads one varint from the in-memory reader (the fast path every parser uses).
inline net::Result<uint64_t> Read(Reader& r) {
  auto rest = r.Remaining();
  if (rest.empty()) return net::fail(net::ErrEOF());
  const uint8_t first = rest[0];
  const size_t len = size_t{1} << (first >> 6);
  if (rest.size() < len) {
    // Consume what is there, as a byte-by-byte reader would, and report end of input.
    r.Skip(rest.size());
    return net::fail(net::ErrEOF());
  }
  uint64_t v = first & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | rest[i];
  r.Skip(len);
  return v;
}

// Reads one varint from any single-byte source; its errors are returned unchanged.
template <ByteReader R>
  requires(!std::same_as<R, Reader>)
net::Result<uint64_t> Read(R& r) {
  auto first = r.ReadByte();
  if (!first) return net::fail(std::move(first.error()));
  const int len = 1 << (*first >> 6);
  uint64_t v = *first & 0x3f;
  for (int i = 1; i < len; ++i) {
    auto b = r.ReadByte();
    if (!b) return net::fail(std::move(b.error()));
    v = (v << 8) | *b;
  }
  return v;
}

// Decodes one varint from the front of data; returns the value and the bytes used, or
// 0 bytes used when data is too short.
struct Parsed {
  uint64_t value;
  size_t n;
};
inline Parsed Parse(std::span<const uint8_t> data) noexcept {
  if (data.empty()) return {0, 0};
  const size_t len = size_t{1} << (data[0] >> 6);
  if (data.size() < len) return {0, 0};
  uint64_t v = data[0] & 0x3f;
  for (size_t i = 1; i < len; ++i) v = (v << 8) | data[i];
  return {v, len};
}

// Writes v in its shortest form at p (which must have Len(v) bytes); returns the end.
inline uint8_t* Put(uint8_t* p, uint64_t v) {
  if (v <= maxVarInt1) {
    p[0] = static_cast<uint8_t>(v);
    return p + 1;
  }
  if (v <= maxVarInt2) {
    p[0] = static_cast<uint8_t>(0x40 | (v >> 8));
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
  }
  if (v <= maxVarInt4) {
    const uint32_t x = static_cast<uint32_t>(v) | 0x80000000u;
    p[0] = static_cast<uint8_t>(x >> 24);
    p[1] = static_cast<uint8_t>(x >> 16);
    p[2] = static_cast<uint8_t>(x >> 8);
    p[3] = static_cast<uint8_t>(x);
    return p + 4;
  }
  if (v > maxVarInt8) detail::putOverflow(v);
  const uint64_t x = v | 0xc000000000000000ULL;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(x >> (8 * (7 - i)));
  return p + 8;
}
// Writes v in exactly len bytes (1, 2, 4 or 8) at p; returns the end.
uint8_t* PutWithLen(uint8_t* p, uint64_t v, int len);

// Appends v in its shortest form.
inline void Append(std::vector<uint8_t>& b, uint64_t v) {
  uint8_t buf[8];
  uint8_t* end = Put(buf, v);
  if (end - buf == 1) {
    b.push_back(buf[0]);
  } else {
    b.insert(b.end(), buf, end);
  }
}
// Appends v in exactly len bytes (1, 2, 4 or 8), possibly non-minimal.
void AppendWithLen(std::vector<uint8_t>& b, uint64_t v, int len);

// The same for any single-byte-and-bulk sink: one-byte values go through WriteByte,
// longer ones as a single bulk write.
template <Writer W>
void Write(W& w, uint64_t v) {
  uint8_t buf[8];
  uint8_t* end = Put(buf, v);
  if (end - buf == 1) {
    w.WriteByte(buf[0]);
  } else {
    w.Write(std::span<const uint8_t>(buf, static_cast<size_t>(end - buf)));
  }
}

template <Writer W>
void WriteWithLen(W& w, uint64_t v, int len) {
  uint8_t buf[8];
  uint8_t* end = PutWithLen(buf, v, len);
  w.Write(std::span<const uint8_t>(buf, static_cast<size_t>(end - buf)));
}

}  // namespace quic::quicvarint
