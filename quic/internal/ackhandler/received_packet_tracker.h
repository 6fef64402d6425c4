// Received packets of one packet number space and the decision when to acknowledge them:
// at once for the first packet, for a packet that fills a reported gap, when a new gap
// opens, and for every second ack-eliciting packet; otherwise after the max ACK delay.
#pragma once

#include <memory>
#include <optional>

#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/ackhandler/received_packet_history.h"
#include "quic/internal/logutils/logger.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frames.h"

namespace quic::ackhandler {

class receivedPacketTracker {
 public:
  receivedPacketTracker(std::shared_ptr<logutils::Logger> logger, protocol::VersionNumber version)
      : logger_(std::move(logger)), version_(version) {}

  void ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn, Time rcvTime, bool shouldInstigateAck);
  // Stops recording and acknowledging packets below `pn`.
  void IgnoreBelow(protocol::PacketNumber pn);
  // See ReceivedPacketHandler::GetAckFrame. Without `reportDelay` the frame's DelayTime is 0.
  std::optional<wire::AckFrame> GetAckFrame(Time now, bool onlyIfQueued, bool reportDelay, protocol::ByteCount maxSize);
  Time GetAlarmTimeout() const { return ackAlarm_; }
  bool IsPotentiallyDuplicate(protocol::PacketNumber pn) const { return packetHistory_.IsPotentiallyDuplicate(pn); }

 private:
  bool isMissing(protocol::PacketNumber pn) const;
  bool hasNewMissingPackets() const;
  void maybeQueueAck(protocol::PacketNumber pn, Time rcvTime, bool wasMissing);

  protocol::PacketNumber largestObserved_ = 0;
  Time largestObservedReceivedTime_{};
  protocol::PacketNumber ignoreBelow_ = 0;
  uint64_t ect0_ = 0, ect1_ = 0, ecnce_ = 0;
  receivedPacketHistory packetHistory_;
  Duration maxAckDelay_ = protocol::MaxAckDelay;
  std::shared_ptr<logutils::Logger> logger_;
  protocol::VersionNumber version_;

  bool hasNewAck_ = false;  // an ack-eliciting packet no ACK frame covered yet
  bool ackQueued_ = false;  // an ACK goes out with the next packet
  int ackElicitingPacketsReceivedSinceLastAck_ = 0;
  Time ackAlarm_{};
  std::optional<wire::AckFrame> lastAck_;
};

}  // namespace quic::ackhandler
