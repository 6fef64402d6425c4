// The three receive trackers of a connection. 0-RTT and 1-RTT packets share one.
#pragma once

#include <memory>

#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/ackhandler/received_packet_tracker.h"

namespace quic::ackhandler {

// Owns one receivedPacketTracker per packet number space, and only the sent handler's view of
// acknowledged ACKs is shared.
class receivedPacketHandler final : public ReceivedPacketHandler {
 public:
  // `sentPackets` tells which of our ACK frames the peer has seen.
  receivedPacketHandler(std::shared_ptr<sentPacketTracker> sentPackets, std::shared_ptr<logutils::Logger> logger,
                        protocol::VersionNumber version);

  net::Error ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn, protocol::EncryptionLevel level, Time rcvTime,
                            bool shouldInstigateAck) override;
  bool IsPotentiallyDuplicate(protocol::PacketNumber pn, protocol::EncryptionLevel level) const override;
  void DropPackets(protocol::EncryptionLevel level) override;
  Time GetAlarmTimeout() const override;
  std::optional<wire::AckFrame> GetAckFrame(protocol::EncryptionLevel level, Time now, bool onlyIfQueued,
                                            protocol::ByteCount maxSize = protocol::MaxAckFrameSize) override;

 private:
  std::shared_ptr<sentPacketTracker> sentPackets_;
  // Both are created in the constructor and set to null by DropPackets, which is why every use
  // checks them.
  std::unique_ptr<receivedPacketTracker> initialPackets_;
  std::unique_ptr<receivedPacketTracker> handshakePackets_;
  // Never reset, so it is used without a null check and serves 0-RTT as well as 1-RTT.
  std::unique_ptr<receivedPacketTracker> appDataPackets_;
  // The lowest 1-RTT packet number received, InvalidPacketNumber until the first one.
  protocol::PacketNumber lowest1RTTPacket_ = protocol::InvalidPacketNumber;
};

}  // namespace quic::ackhandler
