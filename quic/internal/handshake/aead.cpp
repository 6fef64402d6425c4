/*
 * Builds the packet-protection objects for long-header packets. createAEAD derives a key and IV
 * from a traffic secret and hands them to the suite's AEAD factory. The sealer and opener wrap
 * such an AEAD together with a header protector, and the opener records the highest packet number
 * it has opened. On the client, the Handshake sealer is wrapped so that its first Seal calls
 * dropInitialKeys.
 */
#include "quic/internal/handshake/aead.h"

#include <openssl/crypto.h>

#include "quic/internal/handshake/labels.h"

namespace quic::handshake {

const net::Error& ErrKeysNotYetAvailable() {
  // The error is built on the first call, and each call returns that same object.
  static const net::Error e = net::Error::msg("CryptoSetup: keys at this encryption level not yet available");
  return e;
}

const net::Error& ErrKeysDropped() {
  static const net::Error e = net::Error::msg("CryptoSetup: keys were already dropped");
  return e;
}

const net::Error& ErrDecryptionFailed() {
  static const net::Error e = net::Error::msg("decryption failed");
  return e;
}

std::unique_ptr<AEAD> createAEAD(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                                 protocol::VersionNumber version) {
  // The key and IV are derived from the traffic secret by HKDF-Expand-Label, using labels that
  // depend on the QUIC version. The key length follows the suite; the IV length is AEAD::IVSize.
  auto key = hkdfExpandLabel(suite.Hash, trafficSecret, {}, keyLabel(version), suite.KeyLen);
  auto iv = hkdfExpandLabel(suite.Hash, trafficSecret, {}, ivLabel(version), AEAD::IVSize);
  auto aead = suite.makeAEAD(key, iv);
  // Wipes the derived key and IV from these local buffers once the AEAD has been made.
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(iv.data(), iv.size());
  return aead;
}

std::span<uint8_t> longHeaderSealer::Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                          protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  size_t n = aead_->Seal(dst, src, static_cast<uint64_t>(pn), ad);
  // Returns the prefix of dst that holds the n sealed bytes.
  return dst.first(n);
}

net::Result<std::span<uint8_t>> longHeaderOpener::Open(std::span<uint8_t> dst,
                                                       std::span<const uint8_t> src,
                                                       protocol::PacketNumber pn,
                                                       std::span<const uint8_t> ad) {
  // The AEAD's own error says nothing useful; every failure is ErrDecryptionFailed.
  if (!aead_->Open(dst, src, static_cast<uint64_t>(pn), ad)) return net::fail(ErrDecryptionFailed());
  // The highest number is raised only after a successful open, so a packet that fails to decrypt
  // never moves it.
  if (pn > highestRcvdPN_) highestRcvdPN_ = pn;
  // The plaintext length is the ciphertext length minus the AEAD overhead.
  return dst.first(src.size() - AEAD::Overhead());
}

std::span<uint8_t> handshakeSealer::Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                         protocol::PacketNumber pn, std::span<const uint8_t> ad) {
  auto out = inner_->Seal(dst, src, pn, ad);
  // The callback runs once, after the first packet has been sealed; later seals only pass through.
  if (!dropped_) {
    dropped_ = true;
    if (dropInitialKeys_) dropInitialKeys_();
  }
  return out;
}

std::unique_ptr<LongHeaderSealer> newHandshakeSealer(std::unique_ptr<AEAD> aead,
                                                     std::unique_ptr<headerProtector> hp,
                                                     std::function<void()> dropInitialKeys,
                                                     protocol::Perspective pers) {
  auto sealer = std::make_unique<longHeaderSealer>(std::move(aead), std::move(hp));
  // Only the client wraps the sealer. A server gets the plain sealer, which never calls
  // dropInitialKeys.
  if (pers != protocol::PerspectiveClient) return sealer;
  return std::make_unique<handshakeSealer>(std::move(sealer), std::move(dropInitialKeys));
}

std::unique_ptr<LongHeaderOpener> newHandshakeOpener(std::unique_ptr<AEAD> aead,
                                                     std::unique_ptr<headerProtector> hp,
                                                     std::function<void()> /*dropInitialKeys*/,
                                                     protocol::Perspective /*pers*/) {
  // The opener uses neither dropInitialKeys nor the perspective.
  return std::make_unique<longHeaderOpener>(std::move(aead), std::move(hp));
}

}  // namespace quic::handshake
