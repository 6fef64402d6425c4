// What the connection sees of loss recovery: the sent packet handler and the received
// packet handler, made together by NewAckHandler. Both are pure state machines: nothing
// here reads a clock on its own except the pacer's budget; every operation that needs the
// time gets it from the caller. Only the connection's run loop calls them.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include "net/error.h"
#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/congestion/clock.h"
#include "quic/internal/congestion/interface.h"
#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/logutils/logger.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frames.h"

namespace quic::ackhandler {

// The part of the sent packet handler the received packet handler uses.
class sentPacketTracker {
 public:
  virtual ~sentPacketTracker() = default;
  // Every 1-RTT packet below this number was covered by an ACK frame that the peer has
  // acknowledged, so it need not be acknowledged again.
  virtual protocol::PacketNumber GetLowestPacketNotConfirmedAcked() const = 0;
  virtual void ReceivedPacket(protocol::EncryptionLevel level) = 0;
};

class SentPacketHandler : public sentPacketTracker {
 public:
  // Call order per packet: PeekPacketNumber while building, PopPacketNumber once it is
  // committed, SentPacket once it was queued for sending.
  virtual void SentPacket(Packet p) = 0;
  // Returns whether a 1-RTT packet was newly acknowledged. Errors close the connection.
  virtual net::Result<bool> ReceivedAck(const wire::AckFrame& ack, protocol::EncryptionLevel level,
                                        Time rcvTime) = 0;
  virtual void ReceivedBytes(protocol::ByteCount n) = 0;
  // The client received a valid Retry: everything sent is to be sent again.
  virtual net::Error ResetForRetry(Time now) = 0;
  // The keys of `level` were dropped (Initial, Handshake, or 0-RTT when it was rejected).
  virtual void DropPackets(protocol::EncryptionLevel level, Time now) = 0;
  virtual void SetHandshakeConfirmed(Time now) = 0;
  virtual void SetMaxDatagramSize(protocol::ByteCount size) = 0;

  virtual ackhandler::SendMode SendMode() const = 0;
  virtual bool HasPacingBudget() const = 0;
  // When the pacer lets the next packet go; Time{} means now.
  virtual Time TimeUntilSend() const = 0;
  // The connection had nothing to send although the congestion controller allowed it:
  // until what is in flight now is delivered, delivery rates measure the application.
  virtual void SetAppLimited() {}

  virtual std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const = 0;
  virtual protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) = 0;
  // Declares the oldest outstanding packet of `level` lost so that its data goes into a
  // probe packet; false if nothing is outstanding there.
  virtual bool QueueProbePacket(protocol::EncryptionLevel level) = 0;

  // The loss detection deadline, Time{} when unset.
  virtual Time GetLossDetectionTimeout() const = 0;
  // To be called once `now` reached GetLossDetectionTimeout().
  virtual net::Error OnLossDetectionTimeout(Time now) = 0;
};

class ReceivedPacketHandler {
 public:
  virtual ~ReceivedPacketHandler() = default;
  // After the packet's frames were processed. `shouldInstigateAck`: it was ack-eliciting.
  virtual net::Error ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn, protocol::EncryptionLevel level,
                                    Time rcvTime, bool shouldInstigateAck) = 0;
  // True if the packet may have been received before; the connection drops it then.
  virtual bool IsPotentiallyDuplicate(protocol::PacketNumber pn, protocol::EncryptionLevel level) const = 0;
  virtual void DropPackets(protocol::EncryptionLevel level) = 0;
  // When a pending ACK becomes due, Time{} when none is.
  virtual Time GetAlarmTimeout() const = 0;
  // An ACK frame for `level`, or none. With `onlyIfQueued` only an ACK that is due.
  // The frame never encodes to more than `maxSize` bytes: the lowest ranges are left out
  // to fit, and no frame is returned when not even the highest range fits.
  virtual std::optional<wire::AckFrame> GetAckFrame(protocol::EncryptionLevel level, Time now, bool onlyIfQueued,
                                                    protocol::ByteCount maxSize = protocol::MaxAckFrameSize) = 0;
};

struct AckHandlers {
  std::shared_ptr<SentPacketHandler> Sent;
  std::unique_ptr<ReceivedPacketHandler> Received;
};

// `rttStats` and `clock` must outlive the handlers; `clock` (the pacer's time) defaults to
// the real monotonic clock.
AckHandlers NewAckHandler(protocol::PacketNumber initialPacketNumber, protocol::ByteCount initialMaxDatagramSize,
                          congestion::RTTStats& rttStats, protocol::Perspective pers,
                          std::shared_ptr<logutils::Logger> logger, protocol::VersionNumber version,
                          const congestion::Clock* clock = nullptr,
                          congestion::Algorithm cc = congestion::Algorithm::Cubic);

}  // namespace quic::ackhandler
