// Long-header sealers and openers (Initial, Handshake, 0-RTT) and the helpers that build
// packet AEADs from TLS traffic secrets.
#pragma once

#include <functional>
#include <memory>

#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/header_protector.h"
#include "quic/internal/handshake/interface.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

// The packet AEAD of `suite` for a traffic secret: key and IV derived with the version's
// labels.
std::unique_ptr<AEAD> createAEAD(const cipherSuite& suite, std::span<const uint8_t> trafficSecret,
                                 protocol::VersionNumber version);

// Seals long-header packets with one packet AEAD and protects their headers with one header
// protector. It owns both exclusively.
class longHeaderSealer final : public LongHeaderSealer {
 public:
  longHeaderSealer(std::unique_ptr<AEAD> aead, std::unique_ptr<headerProtector> hp)
      : aead_(std::move(aead)), headerProtector_(std::move(hp)) {}

  std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                          protocol::PacketNumber pn, std::span<const uint8_t> ad) override;
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte,
                     std::span<uint8_t> pnBytes) override {
    // Header protection is delegated unchanged. The caller picks the 16-byte sample and the spans
    // for the first byte and the packet-number bytes.
    headerProtector_->EncryptHeader(sample, firstByte, pnBytes);
  }
  // AEAD::Overhead is static, so the result is the 16-byte tag size whichever suite built aead_.
  size_t Overhead() const override { return AEAD::Overhead(); }

 private:
  std::unique_ptr<AEAD> aead_;
  std::unique_ptr<headerProtector> headerProtector_;
};

// Opens long-header packets with one packet AEAD and removes header protection with one header
// protector. It also expands truncated packet numbers.
class longHeaderOpener final : public LongHeaderOpener {
 public:
  longHeaderOpener(std::unique_ptr<AEAD> aead, std::unique_ptr<headerProtector> hp)
      : aead_(std::move(aead)), headerProtector_(std::move(hp)) {}

  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                            protocol::PacketNumberLen wirePNLen) const override {
    // Expands the truncated wire packet number using highestRcvdPN_ as the reference. Until that
    // field is raised, the reference is 0.
    return protocol::DecodePacketNumber(wirePNLen, highestRcvdPN_, wirePN);
  }
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte,
                     std::span<uint8_t> pnBytes) override {
    headerProtector_->DecryptHeader(sample, firstByte, pnBytes);
  }
  net::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                       protocol::PacketNumber pn,
                                       std::span<const uint8_t> ad) override;

 private:
  std::unique_ptr<AEAD> aead_;
  std::unique_ptr<headerProtector> headerProtector_;
  // Reference packet number for DecodePacketNumber. It starts at 0.
  protocol::PacketNumber highestRcvdPN_ = 0;
};

// A client's Handshake sealer: the first Seal drops the Initial keys (RFC 9001, 4.9.1).
class handshakeSealer final : public LongHeaderSealer {
 public:
  // Wraps another sealer. inner_ does all sealing and header work; this class adds only the
  // one-time call of dropInitialKeys_.
  handshakeSealer(std::unique_ptr<LongHeaderSealer> inner, std::function<void()> dropInitialKeys)
      : inner_(std::move(inner)), dropInitialKeys_(std::move(dropInitialKeys)) {}

  std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                          protocol::PacketNumber pn, std::span<const uint8_t> ad) override;
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte,
                     std::span<uint8_t> pnBytes) override {
    inner_->EncryptHeader(sample, firstByte, pnBytes);
  }
  size_t Overhead() const override { return inner_->Overhead(); }

 private:
  std::unique_ptr<LongHeaderSealer> inner_;
  std::function<void()> dropInitialKeys_;
  // Guards the one-time drop: a client sealer that seals three packets calls dropInitialKeys_
  // once.
  bool dropped_ = false;
};

// Only a client-perspective sealer calls dropInitialKeys when sealing. A server-perspective one
// never does.
std::unique_ptr<LongHeaderSealer> newHandshakeSealer(std::unique_ptr<AEAD> aead,
                                                     std::unique_ptr<headerProtector> hp,
                                                     std::function<void()> dropInitialKeys,
                                                     protocol::Perspective pers);
// Opening Handshake packets never drops keys; the opener is a plain long-header opener.
std::unique_ptr<LongHeaderOpener> newHandshakeOpener(std::unique_ptr<AEAD> aead,
                                                     std::unique_ptr<headerProtector> hp,
                                                     std::function<void()> dropInitialKeys,
                                                     protocol::Perspective pers);

}  // namespace quic::handshake
