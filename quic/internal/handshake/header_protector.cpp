/*
 * Builds QUIC header protection from a traffic secret and applies it. newHeaderProtector derives
 * the header protection key with HKDF-Expand-Label, picks the AES-ECB or ChaCha20 protector by
 * suite ID, and wipes the derived key once the protector has keyed its own libcrypto context.
 * Encrypting and decrypting share one path: apply checks the 16-byte sample, asks the subclass for
 * a mask, and XORs the mask into the first byte and the packet number bytes. Each protector owns
 * one EVP_CIPHER_CTX for its whole lifetime and writes each mask into its own member buffer, so a
 * returned mask stays valid only until the next call.
 */
#include "quic/internal/handshake/header_protector.h"

#include <openssl/crypto.h>

#include "net/error.h"
#include "quic/internal/handshake/labels.h"

namespace quic::handshake {

namespace {

// The sample is always 16 bytes of ciphertext; apply aborts on any other size, so computeMask can
// read SampleSize bytes without a check of its own.
constexpr size_t SampleSize = 16;

// Returns an encryption context keyed with `key` and no IV, owned by the caller and released with
// EVP_CIPHER_CTX_free. A fetch, allocation or keying failure aborts, so callers never receive
// null.
EVP_CIPHER_CTX* keyedContext(const char* name, std::span<const uint8_t> key) {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!cipher || !ctx || EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), nullptr) <= 0) {
    BUG_ABORT("quic: cannot key the header protector");
  }
  EVP_CIPHER_free(cipher);  // the context keeps its own reference
  return ctx;
}

// Mask byte 0 covers the first byte and mask bytes 1 to 4 cover up to four packet number bytes;
// with a 2-byte packet number only mask[1] and mask[2] are used. XOR is its own inverse, which is
// why encrypting and decrypting are the same call.
void xorHeader(const uint8_t* mask, bool isLongHeader, uint8_t* firstByte,
               std::span<uint8_t> pnBytes) {
  // Long headers protect the low 4 bits (reserved bits and packet number length); short
  // headers also protect the key phase bit.
  *firstByte ^= mask[0] & (isLongHeader ? 0x0f : 0x1f);
  // The i < 4 bound keeps reads within mask[0..4], the 5 bytes every computeMask provides.
  for (size_t i = 0; i < pnBytes.size() && i < 4; ++i) pnBytes[i] ^= mask[i + 1];
}

}  // namespace

std::unique_ptr<headerProtector> newHeaderProtector(const cipherSuite& suite,
                                                    std::span<const uint8_t> trafficSecret,
                                                    bool isLongHeader,
                                                    protocol::VersionNumber version) {
  const std::string_view label = hpLabel(version);
  switch (suite.ID) {
    case TLS_AES_128_GCM_SHA256:
    case TLS_AES_256_GCM_SHA384: {
      // Both AES suites take a key of the suite's KeyLen; the AES protector then accepts only 16
      // or 32 bytes.
      auto key = hkdfExpandLabel(suite.Hash, trafficSecret, {}, label, suite.KeyLen);
      auto hp = std::make_unique<aesHeaderProtector>(key, isLongHeader);
      // The protector has already keyed its own context, so the derived bytes are no longer needed
      // and are wiped before the vector releases them.
      OPENSSL_cleanse(key.data(), key.size());
      return hp;
    }
    case TLS_CHACHA20_POLY1305_SHA256: {
      // ChaCha20 header protection always uses a 32-byte key, whatever suite.KeyLen holds.
      auto key = hkdfExpandLabel(suite.Hash, trafficSecret, {}, label, 32);
      auto hp = std::make_unique<chachaHeaderProtector>(key, isLongHeader);
      OPENSSL_cleanse(key.data(), key.size());
      return hp;
    }
    default:
      BUG_ABORT(net::sprintf("Invalid cipher suite id: %d", suite.ID).c_str());
  }
}

void maskHeaderProtector::apply(std::span<const uint8_t> sample, uint8_t* firstByte,
                                std::span<uint8_t> pnBytes) {
  if (sample.size() != SampleSize) BUG_ABORT("invalid sample size");
  // computeMask returns a pointer into the protector's own buffer, which the next call overwrites.
  xorHeader(computeMask(sample), isLongHeader_, firstByte, pnBytes);
}

aesHeaderProtector::aesHeaderProtector(std::span<const uint8_t> hpKey, bool isLongHeader)
    : maskHeaderProtector(isLongHeader) {
  if (hpKey.size() != 16 && hpKey.size() != 32) BUG_ABORT("quic: invalid header protection key size");
  // The key length alone selects AES-128 or AES-256; the suite is not consulted here.
  block_ = keyedContext(hpKey.size() == 16 ? "AES-128-ECB" : "AES-256-ECB", hpKey);
  // Without padding, one 16-byte update yields exactly one 16-byte block, which computeMask checks
  // through n.
  EVP_CIPHER_CTX_set_padding(block_, 0);
}

aesHeaderProtector::~aesHeaderProtector() { EVP_CIPHER_CTX_free(block_); }

const uint8_t* aesHeaderProtector::computeMask(std::span<const uint8_t> sample) {
  int n = 0;
  // ECB without padding keeps no state between blocks, so the keyed context is reused as is.
  if (EVP_EncryptUpdate(block_, mask_.data(), &n, sample.data(), SampleSize) <= 0 || n != 16) {
    BUG_ABORT("quic: header protection failed");
  }
  return mask_.data();
}

chachaHeaderProtector::chachaHeaderProtector(std::span<const uint8_t> hpKey, bool isLongHeader)
    : maskHeaderProtector(isLongHeader) {
  if (hpKey.size() != 32) BUG_ABORT("quic: invalid header protection key size");
  // This is the bare ChaCha20 stream cipher, not the AEAD, so no tag is produced.
  stream_ = keyedContext("ChaCha20", hpKey);
}

chachaHeaderProtector::~chachaHeaderProtector() { EVP_CIPHER_CTX_free(stream_); }

const uint8_t* chachaHeaderProtector::computeMask(std::span<const uint8_t> sample) {
  // The ChaCha20 "IV" of libcrypto is the 4-byte little-endian block counter followed by
  // the 12-byte nonce: exactly the layout of the sample.
  static constexpr uint8_t zeros[5] = {};
  int n = 0;
  // Passing only the IV resets the stream for this sample while keeping the key set in the
  // constructor; encrypting 5 zero bytes then yields the first 5 keystream bytes, which are the
  // mask itself.
  if (EVP_CipherInit_ex2(stream_, nullptr, nullptr, sample.data(), 1, nullptr) <= 0 ||
      EVP_EncryptUpdate(stream_, mask_.data(), &n, zeros, sizeof(zeros)) <= 0) {
    BUG_ABORT("quic: header protection failed");
  }
  return mask_.data();
}

}  // namespace quic::handshake
