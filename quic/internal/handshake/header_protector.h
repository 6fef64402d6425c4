// Header protection (RFC 9001, section 5.4): a 5-byte mask computed from a 16-byte sample
// of the packet's ciphertext hides the low bits of the first byte and the packet number.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

class headerProtector {
 public:
  virtual ~headerProtector() = default;
  // Both operations apply the same XOR to *firstByte and to the (at most 4) packet number
  // bytes, in place. `sample` must be exactly 16 bytes; anything else aborts.
  virtual void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte,
                             std::span<uint8_t> pnBytes) = 0;
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte,
                             std::span<uint8_t> pnBytes) = 0;
};

// Makes the header protector of `suite` from a traffic secret. The key label is
// "quicv2 hp" for the version 2 draft, else "quic hp". Aborts on an unknown suite.
std::unique_ptr<headerProtector> newHeaderProtector(const cipherSuite& suite,
                                                    std::span<const uint8_t> trafficSecret,
                                                    bool isLongHeader,
                                                    protocol::VersionNumber version);

// Both protectors XOR a mask computed from the sample; they differ only in the mask.
class maskHeaderProtector : public headerProtector {
 public:
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte,
                     std::span<uint8_t> pnBytes) final {
    apply(sample, firstByte, pnBytes);
  }
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte,
                     std::span<uint8_t> pnBytes) final {
    apply(sample, firstByte, pnBytes);
  }

 protected:
  explicit maskHeaderProtector(bool isLongHeader) : isLongHeader_(isLongHeader) {}
  // At least 5 mask bytes for a 16-byte sample.
  virtual const uint8_t* computeMask(std::span<const uint8_t> sample) = 0;

 private:
  void apply(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes);

  bool isLongHeader_;
};

// AES-ECB of the sample (suites 0x1301 and 0x1302).
class aesHeaderProtector final : public maskHeaderProtector {
 public:
  aesHeaderProtector(std::span<const uint8_t> hpKey, bool isLongHeader);
  ~aesHeaderProtector() override;

 private:
  const uint8_t* computeMask(std::span<const uint8_t> sample) override;

  EVP_CIPHER_CTX* block_;
  std::array<uint8_t, 16> mask_{};
};

// ChaCha20 key stream with the sample as counter and nonce (suite 0x1303).
class chachaHeaderProtector final : public maskHeaderProtector {
 public:
  chachaHeaderProtector(std::span<const uint8_t> hpKey, bool isLongHeader);
  ~chachaHeaderProtector() override;

 private:
  const uint8_t* computeMask(std::span<const uint8_t> sample) override;

  EVP_CIPHER_CTX* stream_;
  std::array<uint8_t, 5> mask_{};
};

}  // namespace quic::handshake
