/*
 * Builds the connection's two loss-recovery handlers and routes each received packet to the
 * tracker of its packet number space. Initial and Handshake have their own trackers, while 0-RTT
 * and 1-RTT share the application data tracker. The sent packet handler is shared with the receive
 * side, which asks it before every 1-RTT packet how far the peer has seen our ACKs, so that those
 * packet numbers are forgotten.
 */
#include "quic/internal/ackhandler/received_packet_handler.h"

#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "quic/internal/congestion/cubic_sender.h"

namespace quic::ackhandler {

using protocol::EncryptionLevel;

AckHandlers NewAckHandler(protocol::PacketNumber initialPacketNumber, protocol::ByteCount initialMaxDatagramSize,
                          congestion::RTTStats& rttStats, protocol::Perspective pers,
                          std::shared_ptr<logutils::Logger> logger, protocol::VersionNumber version,
                          const congestion::Clock* clock, congestion::Algorithm cc) {
  // Used whenever the caller passes no clock; being static, it outlives every handler made here.
  static const congestion::DefaultClock realClock;
  // `logger` is copied here and only moved into the receive side afterwards, so both handlers get
  // it.
  auto sent = std::make_shared<sentPacketHandler>(initialPacketNumber, initialMaxDatagramSize, rttStats, pers, logger,
                                                  clock ? *clock : realClock, cc);
  // The same sent handler serves as the receive side's sentPacketTracker, so both results share
  // ownership of it.
  auto received = std::make_unique<receivedPacketHandler>(sent, std::move(logger), version);
  return {std::move(sent), std::move(received)};
}

receivedPacketHandler::receivedPacketHandler(std::shared_ptr<sentPacketTracker> sentPackets,
                                             std::shared_ptr<logutils::Logger> logger, protocol::VersionNumber version)
    : sentPackets_(std::move(sentPackets)),
      initialPackets_(std::make_unique<receivedPacketTracker>(logger, version)),
      handshakePackets_(std::make_unique<receivedPacketTracker>(logger, version)),
      appDataPackets_(std::make_unique<receivedPacketTracker>(logger, version)) {}

net::Error receivedPacketHandler::ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn, EncryptionLevel level,
                                                 Time rcvTime, bool shouldInstigateAck) {
  // The sent packet handler hears of every packet, even one rejected below or whose space was
  // already dropped.
  sentPackets_->ReceivedPacket(level);
  switch (level) {
    case protocol::EncryptionInitial:
      // After DropPackets the tracker is gone and packets of that space are ignored, not reported
      // as errors.
      if (initialPackets_) initialPackets_->ReceivedPacket(pn, ecn, rcvTime, shouldInstigateAck);
      return {};
    case protocol::EncryptionHandshake:
      if (handshakePackets_) handshakePackets_->ReceivedPacket(pn, ecn, rcvTime, shouldInstigateAck);
      return {};
    case protocol::Encryption0RTT:
      // With 1-RTT packet 5 seen, a 0-RTT packet 10 is an error, but a 0-RTT packet 4 is recorded.
      if (lowest1RTTPacket_ != protocol::InvalidPacketNumber && pn > lowest1RTTPacket_) {
        return net::Error::msg(net::sprintf("received packet number %lld on a 0-RTT packet after receiving %lld on a 1-RTT packet",
                                            static_cast<long long>(pn), static_cast<long long>(lowest1RTTPacket_)));
      }
      appDataPackets_->ReceivedPacket(pn, ecn, rcvTime, shouldInstigateAck);
      return {};
    case protocol::Encryption1RTT:
      // Keeps the lowest 1-RTT number seen, which is what the 0-RTT check above compares with.
      if (lowest1RTTPacket_ == protocol::InvalidPacketNumber || pn < lowest1RTTPacket_) lowest1RTTPacket_ = pn;
      // Runs before the packet is recorded, so everything below the first number whose ACK the
      // peer has not confirmed is dropped, and a packet below that threshold is not recorded.
      appDataPackets_->IgnoreBelow(sentPackets_->GetLowestPacketNotConfirmedAcked());
      appDataPackets_->ReceivedPacket(pn, ecn, rcvTime, shouldInstigateAck);
      return {};
    default:
      BUG_ABORT(net::sprintf("received packet with unknown encryption level: %s", protocol::String(level).c_str()).c_str());
  }
}

void receivedPacketHandler::DropPackets(EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial: initialPackets_.reset(); break;
    case protocol::EncryptionHandshake: handshakePackets_.reset(); break;
    case protocol::Encryption0RTT: break;  // shares the 1-RTT tracker
    default:
      BUG_ABORT(net::sprintf("Cannot drop keys for encryption level %s", protocol::String(level).c_str()).c_str());
  }
}

// Combines the three trackers' deadlines into the earliest one that is set, skipping dropped
// spaces; Time{} results only when no space has an ACK pending.
Time receivedPacketHandler::GetAlarmTimeout() const {
  Time t{};
  if (initialPackets_) t = congestion::MinNonZeroTime(t, initialPackets_->GetAlarmTimeout());
  if (handshakePackets_) t = congestion::MinNonZeroTime(t, handshakePackets_->GetAlarmTimeout());
  return congestion::MinNonZeroTime(t, appDataPackets_->GetAlarmTimeout());
}

std::optional<wire::AckFrame> receivedPacketHandler::GetAckFrame(EncryptionLevel level, Time now, bool onlyIfQueued,
                                                                 protocol::ByteCount maxSize) {
  switch (level) {
    // The peer ignores the ACK delay of these spaces; 0 encodes shortest.
    case protocol::EncryptionInitial:
      if (!initialPackets_) return std::nullopt;
      return initialPackets_->GetAckFrame(now, onlyIfQueued, false, maxSize);
    case protocol::EncryptionHandshake:
      if (!handshakePackets_) return std::nullopt;
      return handshakePackets_->GetAckFrame(now, onlyIfQueued, false, maxSize);
    // Only this space reports a real ACK delay, measured from the arrival of the largest packet.
    case protocol::Encryption1RTT: return appDataPackets_->GetAckFrame(now, onlyIfQueued, true, maxSize);
    default: return std::nullopt;  // 0-RTT packets cannot carry ACK frames
  }
}

bool receivedPacketHandler::IsPotentiallyDuplicate(protocol::PacketNumber pn, EncryptionLevel level) const {
  switch (level) {
    case protocol::EncryptionInitial:
      if (initialPackets_) return initialPackets_->IsPotentiallyDuplicate(pn);
      break;
    case protocol::EncryptionHandshake:
      if (handshakePackets_) return handshakePackets_->IsPotentiallyDuplicate(pn);
      break;
    case protocol::Encryption0RTT:
    // Both levels look up the shared tracker, so a 0-RTT packet counts as a duplicate of a 1-RTT
    // one with the same number.
    case protocol::Encryption1RTT: return appDataPackets_->IsPotentiallyDuplicate(pn);
    default: break;
  }
  BUG_ABORT("unexpected encryption level");
}

}  // namespace quic::ackhandler
