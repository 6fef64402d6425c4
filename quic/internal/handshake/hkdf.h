// HKDF (RFC 5869) and the TLS 1.3 HKDF-Expand-Label (RFC 8446, section 7.1) over OpenSSL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quic::handshake {

// Hash functions of the TLS 1.3 cipher suites QUIC uses.
enum class HashFunction : uint8_t { SHA256, SHA384 };

// Digest size in bytes: 32 for SHA-256, 48 for SHA-384.
size_t hashSize(HashFunction h);

// HKDF-Extract(salt, ikm) -> pseudo-random key of hashSize(h) bytes.
std::vector<uint8_t> hkdfExtract(HashFunction h, std::span<const uint8_t> salt,
                                 std::span<const uint8_t> ikm);

// HKDF-Expand-Label(secret, label, context, length). The label is given without the
// "tls13 " prefix. Aborts if the expansion cannot deliver `length` bytes (a caller bug:
// every caller asks for at most one digest).
std::vector<uint8_t> hkdfExpandLabel(HashFunction h, std::span<const uint8_t> secret,
                                     std::span<const uint8_t> context, std::string_view label,
                                     size_t length);

}  // namespace quic::handshake
