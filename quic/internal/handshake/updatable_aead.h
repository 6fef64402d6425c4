// 1-RTT packet protection with key updates (RFC 9001, section 6): current keys, the next
// generation derived ahead of time, and the previous receive keys kept for late packets
// until 3 PTO after the peer is known to have updated.
#pragma once

#include <memory>
#include <vector>

#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/logutils/logger.h"
#include "quic/internal/protocol/params.h"

namespace quic::handshake {

class updatableAEAD final : public ShortHeaderSealer, public ShortHeaderOpener {
 public:
  // `rttStats` is the connection's and must outlive this object. `keyUpdateInterval` is
  // the number of packets sent or received under one key phase after which this endpoint
  // starts a key update.
  updatableAEAD(const congestion::RTTStats& rttStats, std::shared_ptr<logutils::Logger> logger,
                protocol::VersionNumber version, uint64_t keyUpdateInterval = protocol::KeyUpdateInterval);
  ~updatableAEAD() override;

  void SetReadKey(const cipherSuite& suite, std::span<const uint8_t> trafficSecret);
  void SetWriteKey(const cipherSuite& suite, std::span<const uint8_t> trafficSecret);
  // The largest 1-RTT packet number the peer acknowledged. Returns KEY_UPDATE_ERROR when
  // the peer acknowledges a packet sent under the current keys without having sent
  // anything under them itself.
  net::Error SetLargestAcked(protocol::PacketNumber pn);
  void SetHandshakeConfirmed() { handshakeConfirmed_ = true; }

  // ShortHeaderSealer
  protocol::KeyPhaseBit KeyPhase() override;
  size_t Overhead() const override { return aeadOverhead_; }
  std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> src, protocol::PacketNumber pn,
                          std::span<const uint8_t> ad) override;
  void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override;

  // ShortHeaderOpener
  protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                            protocol::PacketNumberLen wirePNLen) const override {
    return protocol::DecodePacketNumber(wirePNLen, highestRcvdPN_, wirePN);
  }
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override;
  // ErrDecryptionFailed, ErrKeysDropped, or a transport error (KEY_UPDATE_ERROR,
  // AEAD_LIMIT_REACHED).
  net::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, Time rcvTime,
                                       protocol::PacketNumber pn, protocol::KeyPhaseBit kp,
                                       std::span<const uint8_t> ad) override;

  // Lets tests reach the integrity limit without 2^36 forged packets.
  void SetInvalidPacketCountForTesting(uint64_t n) { invalidPacketCount_ = n; }

 private:
  net::Result<std::span<uint8_t>> open(std::span<uint8_t> dst, std::span<const uint8_t> src, Time rcvTime,
                                       protocol::PacketNumber pn, protocol::KeyPhaseBit kp,
                                       std::span<const uint8_t> ad);
  void setAEADParameters(const cipherSuite& suite);
  std::vector<uint8_t> nextTrafficSecret(std::span<const uint8_t> secret) const;
  void rollKeys();
  void startKeyDropTimer(Time now);
  bool updateAllowed() const;
  bool shouldInitiateKeyUpdate();

  const cipherSuite* suite_ = nullptr;
  protocol::KeyPhase keyPhase_ = 0;
  protocol::PacketNumber largestAcked_ = protocol::InvalidPacketNumber;
  bool handshakeConfirmed_ = false;
  uint64_t keyUpdateInterval_;
  uint64_t invalidPacketLimit_ = 0;
  uint64_t invalidPacketCount_ = 0;

  Time prevRcvAEADExpiry_{};
  std::unique_ptr<AEAD> prevRcvAEAD_;

  protocol::PacketNumber firstRcvdWithCurrentKey_ = protocol::InvalidPacketNumber;
  protocol::PacketNumber firstSentWithCurrentKey_ = protocol::InvalidPacketNumber;
  protocol::PacketNumber highestRcvdPN_ = 0;
  uint64_t numRcvdWithCurrentKey_ = 0;
  uint64_t numSentWithCurrentKey_ = 0;

  std::unique_ptr<AEAD> rcvAEAD_;
  std::unique_ptr<AEAD> sendAEAD_;
  size_t aeadOverhead_ = AEAD::Overhead();

  std::unique_ptr<AEAD> nextRcvAEAD_;
  std::unique_ptr<AEAD> nextSendAEAD_;
  std::vector<uint8_t> nextRcvTrafficSecret_;
  std::vector<uint8_t> nextSendTrafficSecret_;

  std::unique_ptr<headerProtector> headerDecrypter_;
  std::unique_ptr<headerProtector> headerEncrypter_;

  const congestion::RTTStats& rttStats_;
  std::shared_ptr<logutils::Logger> logger_;
  protocol::VersionNumber version_;
};

}  // namespace quic::handshake
