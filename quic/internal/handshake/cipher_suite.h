// TLS 1.3 cipher suites and the packet AEAD built from them (RFC 9001, section 5.3): an
// AEAD keyed once with a key and a 12-byte IV; for every packet the 8-byte packet number is
// XORed into the last 8 bytes of the IV to form the nonce.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "quic/internal/handshake/hkdf.h"

namespace quic::handshake {

inline constexpr uint16_t TLS_AES_128_GCM_SHA256 = 0x1301;
inline constexpr uint16_t TLS_AES_256_GCM_SHA384 = 0x1302;
inline constexpr uint16_t TLS_CHACHA20_POLY1305_SHA256 = 0x1303;

// The packet AEAD. Holds one encryption and one decryption context, keyed at creation, so
// that sealing or opening a packet only sets the nonce. Not thread-safe.
class AEAD {
 public:
  enum class Algorithm : uint8_t { AES128GCM, AES256GCM, ChaCha20Poly1305 };
  static constexpr size_t IVSize = 12;
  static constexpr size_t TagSize = 16;

  AEAD(Algorithm alg, std::span<const uint8_t> key, std::span<const uint8_t> iv);
  ~AEAD();
  AEAD(const AEAD&) = delete;
  AEAD& operator=(const AEAD&) = delete;

  // Length of the per-packet nonce input (the packet number).
  static constexpr size_t NonceSize() { return 8; }
  static constexpr size_t Overhead() { return TagSize; }

  // Encrypts `plaintext` into `dst` and appends the tag; returns the bytes written
  // (plaintext.size() + Overhead()). `dst` may start at plaintext.data() (in place) but
  // must not overlap it otherwise.
  size_t Seal(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, uint64_t nonce,
              std::span<const uint8_t> ad);
  // Authenticates and decrypts `ciphertext` (payload plus tag) into `dst`; returns false
  // when authentication fails. On success the plaintext is the first
  // ciphertext.size() - Overhead() bytes of `dst`. Same aliasing rule as Seal.
  bool Open(std::span<uint8_t> dst, std::span<const uint8_t> ciphertext, uint64_t nonce,
            std::span<const uint8_t> ad);

 private:
  void setNonce(uint64_t nonce);

  EVP_CIPHER_CTX* seal_;
  EVP_CIPHER_CTX* open_;
  std::array<uint8_t, IVSize> iv_;
  std::array<uint8_t, IVSize> nonce_;
  bool splitNonce_ = false;  // AES-GCM: the open context holds the nonce's fixed part
};

// A TLS 1.3 cipher-suite descriptor.
struct cipherSuite {
  uint16_t ID;
  HashFunction Hash;
  size_t KeyLen;
  AEAD::Algorithm Algorithm;

  std::unique_ptr<AEAD> makeAEAD(std::span<const uint8_t> key, std::span<const uint8_t> iv) const {
    return std::make_unique<AEAD>(Algorithm, key, iv);
  }
};

// The descriptor for a suite id, or nullptr for a suite QUIC cannot use.
const cipherSuite* getCipherSuite(uint16_t id);

}  // namespace quic::handshake
