// Sent packets per packet number space: packet numbers, ACK processing with RTT samples,
// loss detection by packet and time threshold, the probe timeout, and the send mode.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/ackhandler/packet_number_generator.h"
#include "quic/internal/ackhandler/sent_packet_history.h"
#include "quic/internal/congestion/interface.h"

namespace quic::ackhandler {

struct packetNumberSpace {
  packetNumberSpace(const congestion::RTTStats& rttStats, protocol::PacketNumber initialPN, bool skipPNs);

  sentPacketHistory history;
  std::unique_ptr<packetNumberGenerator> pns;
  Time lossTime{};
  Time lastAckElicitingPacketTime{};
  protocol::PacketNumber largestAcked = protocol::InvalidPacketNumber;
  protocol::PacketNumber largestSent = protocol::InvalidPacketNumber;
};

class sentPacketHandler final : public SentPacketHandler {
 public:
  sentPacketHandler(protocol::PacketNumber initialPN, protocol::ByteCount initialMaxDatagramSize,
                    congestion::RTTStats& rttStats, protocol::Perspective pers,
                    std::shared_ptr<logutils::Logger> logger, const congestion::Clock& clock,
                    congestion::Algorithm cc = congestion::Algorithm::Cubic);
  // A handler with a congestion controller of the caller's.
  sentPacketHandler(protocol::PacketNumber initialPN, std::unique_ptr<congestion::SendAlgorithmWithDebugInfos> cc,
                    congestion::RTTStats& rttStats, protocol::Perspective pers,
                    std::shared_ptr<logutils::Logger> logger);

  void SentPacket(Packet p) override;
  net::Result<bool> ReceivedAck(const wire::AckFrame& ack, protocol::EncryptionLevel level, Time rcvTime) override;
  void ReceivedBytes(protocol::ByteCount n) override { bytesReceived_ += n; }
  net::Error ResetForRetry(Time now) override;
  void DropPackets(protocol::EncryptionLevel level, Time now) override;
  void SetHandshakeConfirmed(Time now) override;
  void SetMaxDatagramSize(protocol::ByteCount size) override { congestion_->SetMaxDatagramSize(size); }

  ackhandler::SendMode SendMode() const override;
  bool HasPacingBudget() const override { return congestion_->HasPacingBudget(); }
  Time TimeUntilSend() const override { return congestion_->TimeUntilSend(bytesInFlight_); }
  void SetAppLimited() override { deliveryRate_.OnAppLimited(bytesInFlight_); }

  std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const override;
  protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) override;
  bool QueueProbePacket(protocol::EncryptionLevel level) override;

  Time GetLossDetectionTimeout() const override { return alarm_; }
  net::Error OnLossDetectionTimeout(Time now) override;

  protocol::PacketNumber GetLowestPacketNotConfirmedAcked() const override { return lowestNotConfirmedAcked_; }
  void ReceivedPacket(protocol::EncryptionLevel) override {}  // a client's peer needs no address validation

  // For diagnostics and tests.
  protocol::ByteCount BytesInFlight() const { return bytesInFlight_; }
  uint32_t PTOCount() const { return ptoCount_; }
  const congestion::SendAlgorithmWithDebugInfos& Congestion() const { return *congestion_; }

 private:
  // What is kept of a newly acknowledged packet after its record is gone.
  struct ackedPacket {
    protocol::PacketNumber pn;
    protocol::ByteCount length;
    Time sendTime;
    protocol::EncryptionLevel level;
    bool inFlight;  // still counted in bytes in flight
    bool declaredLost;
    congestion::DeliveryState delivery;
  };

  packetNumberSpace* getPacketNumberSpace(protocol::EncryptionLevel level) const;
  void dropSpace(protocol::EncryptionLevel level, Time now);
  net::Error detectAndRemoveAckedPackets(const wire::AckFrame& ack, protocol::EncryptionLevel level);
  net::Error detectLostPackets(Time now, protocol::EncryptionLevel level);
  net::Error onLossDetectionTimeout(Time now);
  void setLossDetectionTimer(Time now);
  // Time{} when no loss time is set.
  std::pair<Time, protocol::EncryptionLevel> getLossTimeAndSpace() const;
  // Time{} when no PTO is needed.
  std::pair<Time, protocol::EncryptionLevel> getPTOTimeAndSpace(Time now) const;
  Duration backoff(Duration d) const;
  bool hasOutstandingCryptoPackets() const;
  bool hasOutstandingPackets() const;
  void removeFromBytesInFlight(Packet& p);
  void queueFramesForRetransmission(Packet& p);

  std::unique_ptr<packetNumberSpace> initialPackets_;
  std::unique_ptr<packetNumberSpace> handshakePackets_;
  std::unique_ptr<packetNumberSpace> appDataPackets_;

  bool peerCompletedAddressValidation_ = false;
  protocol::ByteCount bytesReceived_ = 0;
  protocol::ByteCount bytesSent_ = 0;
  bool handshakeConfirmed_ = false;
  protocol::PacketNumber lowestNotConfirmedAcked_ = 0;

  std::vector<PacketList::Element> ackedElements_;  // reused for every ACK
  std::vector<ackedPacket> ackedPackets_;           // reused for every ACK
  protocol::ByteCount bytesInFlight_ = 0;

  std::unique_ptr<congestion::SendAlgorithmWithDebugInfos> congestion_;
  congestion::deliveryRateSampler deliveryRate_;
  uint64_t ecnCEReported_ = 0;  // the largest ECN-CE count of the peer's 1-RTT ACKs
  congestion::RTTStats& rttStats_;

  uint32_t ptoCount_ = 0;
  ackhandler::SendMode ptoMode_ = SendNone;
  int numProbesToSend_ = 0;
  Time alarm_{};

  protocol::Perspective perspective_;
  std::shared_ptr<logutils::Logger> logger_;
};

// Packets sent and declared lost by all connections of the process, for tools that report
// them (a one-connection download client, for example).
struct packetCounters {
  std::atomic<uint64_t> Sent{0};
  std::atomic<uint64_t> Lost{0};
};
packetCounters& ProcessPacketCounters();

}  // namespace quic::ackhandler
