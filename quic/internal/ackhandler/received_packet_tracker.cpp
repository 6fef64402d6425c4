/*
 * Tracks the packets received in one packet number space and decides when to acknowledge them.
 * ReceivedPacket records each packet in the history, updates the largest observed number and the
 * ECN counters, and for ack-eliciting packets lets maybeQueueAck either queue an ACK at once or
 * arm the ACK alarm. GetAckFrame builds the frame from the history and trims it to the size
 * budget. It then stores the frame as lastAck_, which isMissing and hasNewMissingPackets compare
 * later arrivals against. IgnoreBelow raises a floor that both recording and the gap checks
 * respect.
 */
#include "quic/internal/ackhandler/received_packet_tracker.h"

#include <algorithm>

namespace quic::ackhandler {

namespace {

// Ack-eliciting packets after which an ACK is sent without waiting for the timer.
constexpr int packetsBeforeAck = 2;

}  // namespace

void receivedPacketTracker::ReceivedPacket(protocol::PacketNumber pn, protocol::ECN ecn, Time rcvTime,
                                           bool shouldInstigateAck) {
  if (pn < ignoreBelow_) return;

  const bool wasMissing = isMissing(pn);
  // Ties also update the receive time, so DelayTime is measured from the latest arrival of the
  // largest number.
  if (pn >= largestObserved_) {
    largestObserved_ = pn;
    largestObservedReceivedTime_ = rcvTime;
  }
  // Only a new ack-eliciting packet sets hasNewAck_, so duplicates or non-eliciting packets alone
  // never make GetAckFrame return a frame.
  if (packetHistory_.ReceivedPacket(pn) && shouldInstigateAck) hasNewAck_ = true;
  if (shouldInstigateAck) maybeQueueAck(pn, rcvTime, wasMissing);

  switch (ecn) {
    case protocol::ECT0: ++ect0_; break;
    case protocol::ECT1: ++ect1_; break;
    case protocol::ECNCE: ++ecnce_; break;
    case protocol::ECNNon: break;
  }
}

void receivedPacketTracker::IgnoreBelow(protocol::PacketNumber pn) {
  if (pn <= ignoreBelow_) return;
  ignoreBelow_ = pn;
  packetHistory_.DeleteBelow(pn);
  if (logger_->Debug()) logger_->Debugf("\tIgnoring all packets below %lld.", static_cast<long long>(pn));
}

// Whether the last ACK frame reported `pn` as missing.
bool receivedPacketTracker::isMissing(protocol::PacketNumber pn) const {
  if (!lastAck_ || pn < ignoreBelow_) return false;
  return pn < lastAck_->LargestAcked() && !lastAck_->AcksPacket(pn);
}

// Whether a gap opened just below the highest packet since the last ACK frame.
bool receivedPacketTracker::hasNewMissingPackets() const {
  if (!lastAck_ || packetHistory_.Ranges().Empty()) return false;
  const utils::PacketInterval& highest = *std::prev(packetHistory_.Ranges().end());
  // With a last ACK whose largest is 10, a highest range [13,13] opens a gap (13 > 11), while
  // [11,11] does not. A range [12,13] does not either, since its start differs from its end.
  return highest.Start == highest.End && highest.End > lastAck_->LargestAcked() + 1;
}

void receivedPacketTracker::maybeQueueAck(protocol::PacketNumber pn, Time rcvTime, bool wasMissing) {
  if (!lastAck_) {
    if (!ackQueued_) logger_->Debugf("\tQueueing ACK because the first packet should be acknowledged.");
    ackQueued_ = true;
    return;
  }
  // Once queued, nothing below changes the outcome, and the counter is left alone until
  // GetAckFrame resets it.
  if (ackQueued_) return;

  ++ackElicitingPacketsReceivedSinceLastAck_;
  if (wasMissing) {
    if (logger_->Debug()) logger_->Debugf("\tQueueing ACK because packet %lld was missing before.", static_cast<long long>(pn));
    ackQueued_ = true;
  }
  // With the threshold of 2, the second ack-eliciting packet after an ACK queues the next one; the
  // first only arms the alarm.
  if (ackElicitingPacketsReceivedSinceLastAck_ >= packetsBeforeAck) {
    if (logger_->Debug()) {
      logger_->Debugf("\tQueueing ACK because packet %d packets were received after the last ACK (using initial threshold: %d).",
                      ackElicitingPacketsReceivedSinceLastAck_, packetsBeforeAck);
    }
    ackQueued_ = true;
  } else if (ackAlarm_ == Time{}) {
    if (logger_->Debug()) {
      logger_->Debugf("\tSetting ACK timer to max ack delay: %s", logutils::DurationString(maxAckDelay_).c_str());
    }
    ackAlarm_ = rcvTime + maxAckDelay_;
  }
  if (hasNewMissingPackets()) {
    logger_->Debugf("\tQueuing ACK because there's a new missing packet to report.");
    ackQueued_ = true;
  }
  // A queued ACK goes out with the next packet, so the alarm is no longer needed.
  if (ackQueued_) ackAlarm_ = Time{};
}

std::optional<wire::AckFrame> receivedPacketTracker::GetAckFrame(Time now, bool onlyIfQueued, bool reportDelay,
                                                                 protocol::ByteCount maxSize) {
  if (!hasNewAck_ || packetHistory_.Ranges().Empty()) return std::nullopt;
  if (onlyIfQueued && !ackQueued_) {
    // An expired alarm counts as queued and falls through to build the frame.
    if (ackAlarm_ == Time{} || ackAlarm_ > now) return std::nullopt;
    logger_->Debugf("Sending ACK because the ACK timer expired.");
  }

  wire::AckFrame ack;
  ack.AckRanges = packetHistory_.AppendAckRanges(std::move(ack.AckRanges));
  if (reportDelay) ack.DelayTime = std::max(Duration{0}, now - largestObservedReceivedTime_);
  ack.ECT0 = ect0_;
  ack.ECT1 = ect1_;
  ack.ECNCE = ecnce_;
  // The budget counts the whole frame; the lowest ranges matter least to the peer.
  while (ack.Length(version_) > maxSize) {
    // When even one range does not fit, no frame is produced and no state is reset, so a later
    // call with a larger budget still sends it.
    if (ack.AckRanges.size() == 1) return std::nullopt;
    ack.AckRanges.pop_back();
  }

  // The sent frame becomes the reference for isMissing and hasNewMissingPackets.
  lastAck_ = ack;
  ackAlarm_ = Time{};
  ackQueued_ = false;
  hasNewAck_ = false;
  ackElicitingPacketsReceivedSinceLastAck_ = 0;
  return ack;
}

}  // namespace quic::ackhandler
