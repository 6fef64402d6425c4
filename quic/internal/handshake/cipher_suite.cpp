/*
 * Implements the packet AEAD on libcrypto and the table of TLS 1.3 suites that getCipherSuite
 * recognises. Each AEAD keys one encryption and one decryption context at construction. Seal and
 * Open then only derive a nonce from the stored IV and the packet number and run one AEAD
 * operation. For AES-GCM the decryption context receives the fixed first 4 IV bytes once, and each
 * Open passes only the other 8 together with the expected tag. For ChaCha20 each Open
 * re-initialises with the whole nonce. Key-setup and seal failures abort, while a failed Open
 * returns false.
 */
#include "quic/internal/handshake/cipher_suite.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/params.h>

#include <cstring>

#include "net/error.h"

namespace quic::handshake {

namespace {

// Static locals are initialised once. A fetch that fails stays null and aborts each time that
// algorithm is requested. Any value other than the two AES algorithms selects ChaCha20-Poly1305.
const EVP_CIPHER* cipherFor(AEAD::Algorithm alg) {
  // Fetched once; explicit fetching avoids the implicit lookup on every context init.
  static EVP_CIPHER* aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  const EVP_CIPHER* c = alg == AEAD::Algorithm::AES128GCM   ? aes128
                        : alg == AEAD::Algorithm::AES256GCM ? aes256
                                                            : chacha;
  if (!c) BUG_ABORT("quic: AEAD cipher unavailable in libcrypto");
  return c;
}

// AES-128-GCM takes a 16-byte key; AES-256-GCM and ChaCha20-Poly1305 take 32.
size_t keySize(AEAD::Algorithm alg) { return alg == AEAD::Algorithm::AES128GCM ? 16 : 32; }

EVP_CIPHER_CTX* newContext(const EVP_CIPHER* cipher, std::span<const uint8_t> key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // No IV is given here: the context is keyed once, and the nonce is supplied per packet.
  if (!ctx || EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), nullptr, encrypt ? 1 : 0) <= 0) {
    BUG_ABORT("quic: cannot key the packet AEAD");
  }
  return ctx;
}

// Only these three suites are recognised. The key lengths in the third column match keySize for
// each algorithm.
const cipherSuite kSuites[] = {
    {TLS_AES_128_GCM_SHA256, HashFunction::SHA256, 16, AEAD::Algorithm::AES128GCM},
    {TLS_AES_256_GCM_SHA384, HashFunction::SHA384, 32, AEAD::Algorithm::AES256GCM},
    {TLS_CHACHA20_POLY1305_SHA256, HashFunction::SHA256, 32, AEAD::Algorithm::ChaCha20Poly1305},
};

}  // namespace

const cipherSuite* getCipherSuite(uint16_t id) {
  for (const auto& s : kSuites) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

AEAD::AEAD(Algorithm alg, std::span<const uint8_t> key, std::span<const uint8_t> iv) {
  // Wrong sizes abort rather than fail, so callers must derive exactly keySize(alg) key bytes and
  // 12 IV bytes.
  if (key.size() != keySize(alg) || iv.size() != IVSize) BUG_ABORT("quic: invalid AEAD key or IV size");
  const EVP_CIPHER* cipher = cipherFor(alg);
  seal_ = newContext(cipher, key, true);
  open_ = newContext(cipher, key, false);
  std::memcpy(iv_.data(), iv.data(), IVSize);
  // nonce_ starts as a copy of the IV. setNonce rewrites only its last 8 bytes, so the first 4
  // always equal the IV's.
  nonce_ = iv_;
  if (alg != Algorithm::ChaCha20Poly1305) {
    // The packet number only reaches the last 8 bytes of the nonce, so the first 4 stay
    // fixed in the open context and each packet sets the other 8 together with its tag in
    // one parameter call. Re-initialising the context with a whole nonce per packet costs a
    // parameter round trip of its own.
    OSSL_PARAM fixed[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_IV_FIXED, iv_.data(), IVSize - NonceSize()),
        OSSL_PARAM_construct_end()};
    if (EVP_CIPHER_CTX_set_params(open_, fixed) <= 0) BUG_ABORT("quic: cannot set the packet AEAD's fixed IV");
    splitNonce_ = true;
  }
}

AEAD::~AEAD() {
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
  OPENSSL_cleanse(iv_.data(), iv_.size());
}

void AEAD::setNonce(uint64_t nonce) {
  for (size_t i = 0; i < 8; ++i) {
    // The i-th byte from the end gets byte i of the packet number. For example, nonce 0x0102 XORs
    // 0x02 into iv_[11] and 0x01 into iv_[10].
    nonce_[IVSize - 1 - i] = iv_[IVSize - 1 - i] ^ static_cast<uint8_t>(nonce >> (8 * i));
  }
}

size_t AEAD::Seal(std::span<uint8_t> dst, std::span<const uint8_t> plaintext, uint64_t nonce,
                  std::span<const uint8_t> ad) {
  // Only the size of dst is checked. The return value is always plaintext.size() + 16.
  if (dst.size() < plaintext.size() + TagSize) BUG_ABORT("quic: AEAD seal buffer too small");
  setNonce(nonce);
  int n = 0;
  int fin = 0;
  // Re-initialising with only a nonce keeps the key. The associated data is fed with a null
  // output, then the plaintext. Final adds no bytes for these stream-like AEADs, so the tag goes
  // into the 16 bytes right after the ciphertext.
  if (EVP_EncryptInit_ex(seal_, nullptr, nullptr, nullptr, nonce_.data()) <= 0 ||
      (!ad.empty() && EVP_EncryptUpdate(seal_, nullptr, &n, ad.data(), static_cast<int>(ad.size())) <= 0) ||
      EVP_EncryptUpdate(seal_, dst.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) <= 0 ||
      EVP_EncryptFinal_ex(seal_, dst.data() + n, &fin) <= 0 ||
      EVP_CIPHER_CTX_ctrl(seal_, EVP_CTRL_AEAD_GET_TAG, TagSize, dst.data() + plaintext.size()) <= 0) {
    BUG_ABORT("quic: AEAD seal failed");
  }
  return plaintext.size() + TagSize;
}

bool AEAD::Open(std::span<uint8_t> dst, std::span<const uint8_t> ciphertext, uint64_t nonce,
                std::span<const uint8_t> ad) {
  // Input shorter than a tag cannot authenticate and is rejected before dst is touched.
  if (ciphertext.size() < TagSize) return false;
  const size_t ptLen = ciphertext.size() - TagSize;
  if (dst.size() < ptLen) BUG_ABORT("quic: AEAD open buffer too small");
  // Keep the tag: an in-place open overwrites the ciphertext before the tag is checked.
  uint8_t tag[TagSize];
  std::memcpy(tag, ciphertext.data() + ptLen, TagSize);
  setNonce(nonce);
  int n = 0;
  int fin = 0;
  if (splitNonce_) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_SET_IV_INV,
                                          nonce_.data() + (IVSize - NonceSize()), NonceSize()),
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, TagSize), OSSL_PARAM_construct_end()};
    // For AES-GCM, one parameter call sets the nonce's per-packet 8 bytes and the expected tag.
    if (EVP_CIPHER_CTX_set_params(open_, params) <= 0) return false;
  } else if (EVP_DecryptInit_ex(open_, nullptr, nullptr, nullptr, nonce_.data()) <= 0) {
    return false;
  }
  if (!ad.empty() && EVP_DecryptUpdate(open_, nullptr, &n, ad.data(), static_cast<int>(ad.size())) <= 0) return false;
  if (EVP_DecryptUpdate(open_, dst.data(), &n, ciphertext.data(), static_cast<int>(ptLen)) <= 0) return false;
  // On the ChaCha20 path the expected tag is set after the data and before Final, where
  // verification happens.
  if (!splitNonce_ && EVP_CIPHER_CTX_ctrl(open_, EVP_CTRL_AEAD_SET_TAG, TagSize, tag) <= 0) return false;
  // Success only when the tag matches. By this point the update call has already written ptLen
  // bytes into dst.
  return EVP_DecryptFinal_ex(open_, dst.data() + n, &fin) > 0;
}

}  // namespace quic::handshake
