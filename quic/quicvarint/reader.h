// In-memory byte reader with a cursor. Every parser of the wire format reads from one:
// single-byte reads, unread, bulk reads as views into the underlying bytes (no copy),
// and skipping forward. End of input is net::ErrEOF().
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "net/error.h"

namespace quic::quicvarint {

class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const uint8_t> data) noexcept : data_(data) {}

  net::Result<uint8_t> ReadByte() {
    if (pos_ >= data_.size()) return net::fail(net::ErrEOF());
    return data_[pos_++];
  }
  // Steps back over the last byte read; a no-op at the start.
  void UnreadByte() noexcept {
    if (pos_ > 0) --pos_;
  }
  // Copies up to dst.size() bytes; returns how many were copied (0 at end of input).
  size_t Read(std::span<uint8_t> dst) noexcept {
    size_t n = std::min(dst.size(), Len());
    if (n) std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  // A view of the next n bytes; end-of-input when fewer remain (the cursor is unchanged).
  net::Result<std::span<const uint8_t>> ReadN(size_t n) {
    if (n > Len()) return net::fail(net::ErrEOF());
    auto s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // Moves the cursor forward; end-of-input when fewer than n bytes remain.
  net::Error Skip(size_t n) {
    if (n > Len()) return net::ErrEOF();
    pos_ += n;
    return {};
  }
  // Moves the cursor to an absolute position (clamped to the end).
  void Seek(size_t pos) noexcept { pos_ = std::min(pos, data_.size()); }

  size_t Len() const noexcept { return data_.size() - pos_; }  // bytes remaining
  size_t Pos() const noexcept { return pos_; }
  size_t Size() const noexcept { return data_.size(); }
  std::span<const uint8_t> Data() const noexcept { return data_; }
  std::span<const uint8_t> Remaining() const noexcept { return data_.subspan(pos_); }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

}  // namespace quic::quicvarint
