// Connection IDs: 0 to MaxConnIDLen bytes, held inline (no allocation).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>

#include "net/error.h"
#include "quic/internal/protocol/params.h"
#include "quic/quicvarint/reader.h"

namespace quic::protocol {

class ConnectionID {
 public:
  constexpr ConnectionID() noexcept = default;
  // Aborts when b is longer than MaxConnIDLen: callers check peer input first.
  explicit ConnectionID(std::span<const uint8_t> b);
  ConnectionID(std::initializer_list<uint8_t> b) : ConnectionID(std::span<const uint8_t>(b.begin(), b.size())) {}

  int Len() const noexcept { return len_; }
  std::span<const uint8_t> Bytes() const noexcept { return {b_.data(), len_}; }
  bool Equal(const ConnectionID& o) const noexcept {
    return len_ == o.len_ && std::memcmp(b_.data(), o.b_.data(), len_) == 0;
  }
  // "(empty)" or lower-case hex without separators.
  std::string String() const;

  friend bool operator==(const ConnectionID& a, const ConnectionID& b) noexcept { return a.Equal(b); }

 private:
  std::array<uint8_t, MaxConnIDLen> b_{};
  uint8_t len_ = 0;
};

// len bytes from the cryptographically secure random source.
net::Result<ConnectionID> GenerateConnectionID(int len);
// A random ID of 8 to 20 bytes for a client's first Initial.
net::Result<ConnectionID> GenerateConnectionIDForInitial();
// Reads exactly len bytes (len 0 reads nothing); a short input gives end-of-input.
// len above MaxConnIDLen is refused with "invalid connection ID length: %d bytes".
net::Result<ConnectionID> ReadConnectionID(quicvarint::Reader& r, int len);

}  // namespace quic::protocol

template <>
struct std::hash<quic::protocol::ConnectionID> {
  size_t operator()(const quic::protocol::ConnectionID& c) const noexcept {
    // FNV-1a over the bytes; IDs are random so this spreads well.
    uint64_t h = 1469598103934665603ULL;
    for (uint8_t b : c.Bytes()) h = (h ^ b) * 1099511628211ULL;
    return static_cast<size_t>(h ^ static_cast<uint64_t>(c.Len()));
  }
};
