/*
 * Tracks sent packets in three packet number spaces (Initial, Handshake, and an application space
 * shared by 0-RTT and 1-RTT), keeps bytes in flight, and feeds the congestion controller and the
 * delivery-rate estimator. SentPacket records a packet and arms the loss detection timer.
 * ReceivedAck removes acknowledged packets, takes an RTT sample, runs loss detection, reports the
 * result to the congestion controller and re-arms the timer. OnLossDetectionTimeout either
 * declares packets lost or enters a probe mode that SendMode reports while probes remain. Initial
 * and Handshake spaces are destroyed by dropSpace and must not be used afterwards, since
 * getPacketNumberSpace aborts on them.
 */
#include "quic/internal/ackhandler/sent_packet_handler.h"

#include <algorithm>
#include <limits>
#include <string>

#include <random>

#include "quic/internal/congestion/bbr_sender.h"
#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/qerr/errors.h"

namespace quic::ackhandler {

using protocol::ByteCount;
using protocol::EncryptionLevel;
using protocol::PacketNumber;

namespace {

// The packet-threshold of RFC 9002: a packet is lost once 3 later ones were acknowledged.
constexpr PacketNumber packetThreshold = 3;
// A Retry's round trip is never taken as shorter than this.
constexpr Duration minRTTAfterRetry = std::chrono::milliseconds(5);

net::Error protocolViolation(std::string msg) {
  return net::Error::make<qerr::TransportError>(false, 0, qerr::ProtocolViolation, std::move(msg));
}
net::Error internalError(std::string msg) {
  return net::Error::make<qerr::TransportError>(false, 0, qerr::InternalError, std::move(msg));
}

std::unique_ptr<congestion::SendAlgorithmWithDebugInfos> newCongestionController(
    congestion::Algorithm cc, const congestion::Clock& clock, const congestion::RTTStats& rttStats,
    ByteCount initialMaxDatagramSize) {
  // The initial window is 32 datagrams, for example 32 × 1200 = 38400 bytes.
  const ByteCount initialWindow = 32 * initialMaxDatagramSize;
  if (cc == congestion::Algorithm::BBR) {
    // BBR gets a seed from std::random_device; cubic takes no randomness.
    return std::make_unique<congestion::bbrSender>(clock, rttStats, initialMaxDatagramSize, initialWindow,
                                                   std::random_device{}());
  }
  return std::make_unique<congestion::cubicSender>(clock, rttStats, initialMaxDatagramSize, initialWindow);
}

std::string timeString(Time t) { return logutils::DurationString(t.time_since_epoch()); }
long long ll(int64_t v) { return static_cast<long long>(v); }

}  // namespace

std::string String(SendMode m) {
  switch (m) {
    case SendNone: return "none";
    case SendAck: return "ack";
    case SendPTOInitial: return "pto (Initial)";
    case SendPTOHandshake: return "pto (Handshake)";
    case SendPTOAppData: return "pto (Application Data)";
    case SendAny: return "any";
  }
  // Reached only for a value outside the enumeration.
  return net::sprintf("invalid send mode: %d", static_cast<int>(m));
}

packetNumberSpace::packetNumberSpace(const congestion::RTTStats& rttStats, PacketNumber initialPN, bool skipPNs)
    : history(rttStats, initialPN) {
  // The constructor passes true only for the application data space, so only its numbers are
  // skipped, and an ACK for a skipped number is rejected in detectAndRemoveAckedPackets.
  if (skipPNs) {
    pns = std::make_unique<skippingPacketNumberGenerator>(initialPN, protocol::SkipPacketInitialPeriod,
                                                          protocol::SkipPacketMaxPeriod);
  } else {
    pns = std::make_unique<sequentialPacketNumberGenerator>(initialPN);
  }
}

sentPacketHandler::sentPacketHandler(PacketNumber initialPN, ByteCount initialMaxDatagramSize,
                                     congestion::RTTStats& rttStats, protocol::Perspective pers,
                                     std::shared_ptr<logutils::Logger> logger, const congestion::Clock& clock,
                                     congestion::Algorithm cc)
    : sentPacketHandler(initialPN, newCongestionController(cc, clock, rttStats, initialMaxDatagramSize), rttStats,
                        pers, std::move(logger)) {}

sentPacketHandler::sentPacketHandler(PacketNumber initialPN,
                                     std::unique_ptr<congestion::SendAlgorithmWithDebugInfos> cc,
                                     congestion::RTTStats& rttStats, protocol::Perspective pers,
                                     std::shared_ptr<logutils::Logger> logger)
    : initialPackets_(std::make_unique<packetNumberSpace>(rttStats, initialPN, false)),
      handshakePackets_(std::make_unique<packetNumberSpace>(rttStats, 0, false)),
      appDataPackets_(std::make_unique<packetNumberSpace>(rttStats, 0, true)),
      congestion_(std::move(cc)),
      rttStats_(rttStats),
      perspective_(pers),
      logger_(std::move(logger)) {}

packetNumberSpace* sentPacketHandler::getPacketNumberSpace(EncryptionLevel level) const {
  packetNumberSpace* s = nullptr;
  switch (level) {
    case protocol::EncryptionInitial: s = initialPackets_.get(); break;
    case protocol::EncryptionHandshake: s = handshakePackets_.get(); break;
    case protocol::Encryption0RTT:
    case protocol::Encryption1RTT: s = appDataPackets_.get(); break;
    default: BUG_ABORT("invalid packet number space");
  }
  // Initial and Handshake spaces are reset to null by dropSpace, so asking for them afterwards
  // aborts.
  if (!s) BUG_ABORT("packet number space already dropped");
  return s;
}

// ---- sending ----

packetCounters& ProcessPacketCounters() {
  // One function-local static is shared by every handler in the process; relaxed ordering suffices
  // for plain counters.
  static packetCounters c;
  return c;
}

void sentPacketHandler::SentPacket(Packet p) {
  bytesSent_ += p.Length;
  ProcessPacketCounters().Sent.fetch_add(1, std::memory_order_relaxed);
  // The first Handshake packet proves that the server can read our Handshake keys, so
  // the Initial space is of no further use (RFC 9001, section 4.9.1).
  if (perspective_ == protocol::PerspectiveClient && p.EncryptionLevel == protocol::EncryptionHandshake &&
      initialPackets_) {
    dropSpace(protocol::EncryptionInitial, p.SendTime);
  }

  packetNumberSpace* space = getPacketNumberSpace(p.EncryptionLevel);
  // This loop is for logging only: numbers between the last sent one and this one were skipped by
  // the generator.
  if (logger_->Debug() && space->history.HasOutstandingPackets()) {
    for (PacketNumber pn = std::max<PacketNumber>(space->largestSent + 1, 0); pn < p.PacketNumber; ++pn) {
      logger_->Debugf("Skipping packet number %lld", ll(pn));
    }
  }
  space->largestSent = p.PacketNumber;

  // Only packets with frames count toward bytes in flight, move the PTO base time and consume
  // probes.
  const bool isAckEliciting = !p.Frames.empty();
  if (isAckEliciting) {
    space->lastAckElicitingPacketTime = p.SendTime;
    p.includedInBytesInFlight = true;
    // The delivery-rate sample is taken before this packet's length is added to bytes in flight.
    p.delivery = deliveryRate_.OnPacketSent(p.SendTime, bytesInFlight_, p.Length);
    bytesInFlight_ += p.Length;
    // Each ack-eliciting packet sent in probe mode uses up one probe; SendMode leaves probe mode
    // at zero.
    if (numProbesToSend_ > 0) --numProbesToSend_;
  }
  // The controller sees bytes in flight that already include this packet.
  congestion_->OnPacketSent(p.SendTime, bytesInFlight_, p.PacketNumber, p.Length, isAckEliciting);

  // The send time is saved because p is moved into the history on the next line.
  const Time sendTime = p.SendTime;
  space->history.SentPacket(std::move(p), isAckEliciting);
  // Before the peer validated the address, even packets without frames re-arm the timer so the
  // client keeps probing.
  if (isAckEliciting || !peerCompletedAddressValidation_) setLossDetectionTimer(sendTime);
}

std::pair<PacketNumber, protocol::PacketNumberLen> sentPacketHandler::PeekPacketNumber(EncryptionLevel level) const {
  packetNumberSpace* space = getPacketNumberSpace(level);
  const PacketNumber pn = space->pns->Peek();
  const Packet* first = space->history.FirstOutstanding();
  // With nothing outstanding the lowest unacked number is the one after largestAcked; the header
  // length is chosen from the distance between pn and it.
  const PacketNumber lowestUnacked = first ? first->PacketNumber : space->largestAcked + 1;
  return {pn, protocol::GetPacketNumberLengthForHeader(pn, lowestUnacked)};
}

PacketNumber sentPacketHandler::PopPacketNumber(EncryptionLevel level) {
  return getPacketNumberSpace(level)->pns->Pop();
}

ackhandler::SendMode sentPacketHandler::SendMode() const {
  // The application space is never dropped, so it is counted without a null check.
  size_t numTracked = appDataPackets_->history.Len();
  if (initialPackets_) numTracked += initialPackets_->history.Len();
  if (handshakePackets_) numTracked += handshakePackets_->history.Len();

  // Past this many records nothing new may be sent, not even an ACK.
  if (numTracked >= static_cast<size_t>(protocol::MaxTrackedSentPackets)) {
    if (logger_->Debug()) {
      logger_->Debugf("Limited by the number of tracked packets: tracking %zu packets, maximum %d", numTracked,
                      protocol::MaxTrackedSentPackets);
    }
    return SendNone;
  }
  // Pending probes ignore the congestion window; ptoMode_ names the space to probe.
  if (numProbesToSend_ > 0) return ptoMode_;
  if (!congestion_->CanSend(bytesInFlight_)) {
    if (logger_->Debug()) {
      logger_->Debugf("Congestion limited: bytes in flight %lld, window %lld", ll(bytesInFlight_),
                      ll(congestion_->GetCongestionWindow()));
    }
    // When congestion limited, SendAck still allows ACK-only packets.
    return SendAck;
  }
  if (numTracked >= static_cast<size_t>(protocol::MaxOutstandingSentPackets)) {
    if (logger_->Debug()) {
      logger_->Debugf("Max outstanding limited: tracking %zu packets, maximum: %d", numTracked,
                      protocol::MaxOutstandingSentPackets);
    }
    return SendAck;
  }
  return SendAny;
}

bool sentPacketHandler::QueueProbePacket(EncryptionLevel level) {
  packetNumberSpace* space = getPacketNumberSpace(level);
  // The oldest outstanding packet's frames are queued again and it leaves bytes in flight, but it
  // stays in the history marked lost, so a later ACK for it gives no congestion credit. Returns
  // false when nothing is outstanding.
  Packet* p = space->history.FirstOutstanding();
  if (!p) return false;
  queueFramesForRetransmission(*p);
  removeFromBytesInFlight(*p);
  p->declaredLost = true;
  return true;
}

// ---- acknowledgements ----

net::Result<bool> sentPacketHandler::ReceivedAck(const wire::AckFrame& ack, EncryptionLevel level, Time rcvTime) {
  packetNumberSpace* space = getPacketNumberSpace(level);
  const PacketNumber largestAcked = ack.LargestAcked();
  // A peer cannot acknowledge a number above the largest one sent, so this is a protocol
  // violation.
  if (largestAcked > space->largestSent) return net::fail(protocolViolation("received ACK for an unsent packet"));
  space->largestAcked = std::max(space->largestAcked, largestAcked);

  // A Handshake or 1-RTT packet from the server means it has our Handshake keys, and so
  // has validated our address.
  if (perspective_ == protocol::PerspectiveClient && !peerCompletedAddressValidation_ &&
      (level == protocol::EncryptionHandshake || level == protocol::Encryption1RTT)) {
    peerCompletedAddressValidation_ = true;
    logger_->Debugf("Peer doesn't await address validation any longer.");
    setLossDetectionTimer(rcvTime);
  }

  // Bytes in flight before any acked packet is subtracted; the congestion callbacks take this
  // value.
  const ByteCount priorInFlight = bytesInFlight_;
  if (net::Error err = detectAndRemoveAckedPackets(ack, level)) return net::fail(std::move(err));
  // With nothing newly acked, no RTT sample, loss detection or timer update takes place.
  if (ackedPackets_.empty()) return false;

  // Only the largest acknowledged packet gives an RTT sample: the peer's ACK delay refers to it.
  if (const ackedPacket& last = ackedPackets_.back(); last.pn == largestAcked) {
    Duration ackDelay{0};
    // Only 1-RTT ACKs report a usable delay, and it is capped at the max ACK delay.
    if (level == protocol::Encryption1RTT) ackDelay = std::min(ack.DelayTime, rttStats_.MaxAckDelay());
    rttStats_.UpdateRTT(rcvTime - last.sendTime, ackDelay, rcvTime);
    if (logger_->Debug()) {
      logger_->Debugf("\tupdated RTT: %s (σ: %s)", logutils::DurationString(rttStats_.SmoothedRTT()).c_str(),
                      logutils::DurationString(rttStats_.MeanDeviation()).c_str());
    }
    congestion_->MaybeExitSlowStart();
  }

  // Loss detection runs after the RTT update so that the loss delay uses the new sample.
  if (net::Error err = detectLostPackets(rcvTime, level)) return net::fail(std::move(err));

  bool acked1RTTPacket = false;
  for (const ackedPacket& p : ackedPackets_) {
    if (p.inFlight && !p.declaredLost) congestion_->OnPacketAcked(p.pn, p.length, priorInFlight, rcvTime);
    if (p.delivery.valid) deliveryRate_.OnPacketAcked(p.delivery, p.sendTime, p.length, rcvTime);
    if (p.level == protocol::Encryption1RTT) acked1RTTPacket = true;
    // inFlight was cleared by removeFromBytesInFlight for lost or probed packets, so their bytes
    // are never subtracted twice.
    if (p.inFlight) {
      if (p.length > bytesInFlight_) BUG_ABORT("negative bytes_in_flight");
      bytesInFlight_ -= p.length;
    }
  }

  uint64_t newlyCE = 0;
  // CE counts in ACK frames are cumulative: if 5 was reported before and this frame says 8,
  // newlyCE is 3.
  if (level == protocol::Encryption1RTT && ack.ECNCE > ecnCEReported_) {
    newlyCE = ack.ECNCE - ecnCEReported_;
    ecnCEReported_ = ack.ECNCE;
  }
  congestion_->OnCongestionEvent(deliveryRate_.TakeSample(rttStats_.MinRTT()), bytesInFlight_, newlyCE, rcvTime);

  // Before the address is validated the PTO count keeps growing, so the client's backoff keeps
  // increasing.
  if (peerCompletedAddressValidation_) ptoCount_ = 0;
  numProbesToSend_ = 0;

  space->history.DeleteOldPackets(rcvTime);
  setLossDetectionTimer(rcvTime);
  return acked1RTTPacket;
}

net::Error sentPacketHandler::detectAndRemoveAckedPackets(const wire::AckFrame& ack, EncryptionLevel level) {
  packetNumberSpace* space = getPacketNumberSpace(level);
  // Matches are collected first and removed in a second pass, so the history is not modified while
  // the first loop walks it.
  ackedElements_.clear();
  ackedPackets_.clear();

  const PacketNumber lowestAcked = ack.LowestAcked();
  const PacketNumber largestAcked = ack.LargestAcked();
  const size_t numRanges = ack.AckRanges.size();
  // AckRanges is ordered highest first, so index numRanges-1-ackRangeIndex walks from the lowest
  // range upward.
  size_t ackRangeIndex = 0;  // counted from the lowest range
  for (auto e = space->history.begin(); e != space->history.end(); ++e) {
    const Packet& p = *e;
    if (p.PacketNumber < lowestAcked) continue;
    if (p.PacketNumber > largestAcked) break;

    if (numRanges > 1) {
      // For ranges [8..10] and [2..4], packet 3 falls in [2..4]. Packet 6 advances to [8..10] and
      // is skipped as a gap. Packet 9 is acked.
      const wire::AckRange* r = &ack.AckRanges[numRanges - 1 - ackRangeIndex];
      while (p.PacketNumber > r->Largest && ackRangeIndex < numRanges - 1) {
        ++ackRangeIndex;
        r = &ack.AckRanges[numRanges - 1 - ackRangeIndex];
      }
      if (p.PacketNumber < r->Smallest) continue;  // in a gap
      // A number still above the range it was checked against is reported as an internal error
      // rather than acked.
      if (p.PacketNumber > r->Largest) {
        return internalError(net::sprintf("BUG: ackhandler would have acked wrong packet %lld, while evaluating range %lld -> %lld",
                                          ll(p.PacketNumber), ll(r->Smallest), ll(r->Largest)));
      }
    }
    // A skipped number was never sent, so the peer cannot have received it.
    if (p.skippedPacket) {
      return protocolViolation(net::sprintf("received an ACK for skipped packet number: %lld (%s)", ll(p.PacketNumber),
                                            protocol::String(level).c_str()));
    }
    ackedElements_.push_back(e);
  }

  for (PacketList::Element e : ackedElements_) {
    Packet& p = *e;
    // This packet carried an ACK up to p.LargestAcked; once it is acknowledged, the floor of 1-RTT
    // numbers not yet confirmed as acked rises past that value.
    if (p.LargestAcked != protocol::InvalidPacketNumber && level == protocol::Encryption1RTT) {
      lowestNotConfirmedAcked_ = std::max(lowestNotConfirmedAcked_, p.LargestAcked + 1);
    }
    for (Frame& f : p.Frames) {
      if (f.OnAcked) f.OnAcked(f.frame);
    }
    // The fields are copied before Remove erases the history element.
    ackedPackets_.push_back({p.PacketNumber, p.Length, p.SendTime, p.EncryptionLevel, p.includedInBytesInFlight,
                             p.declaredLost, p.delivery});
    space->history.Remove(e);
  }

  if (logger_->Debug() && !ackedPackets_.empty()) {
    std::string list;
    for (const ackedPacket& p : ackedPackets_) list += (list.empty() ? "" : " ") + std::to_string(p.pn);
    logger_->Debugf("\tnewly acked packets (%zu): [%s]", ackedPackets_.size(), list.c_str());
  }
  return {};
}

// ---- loss detection ----

net::Error sentPacketHandler::detectLostPackets(Time now, EncryptionLevel level) {
  packetNumberSpace* space = getPacketNumberSpace(level);
  space->lossTime = Time{};

  // The loss delay is 9/8 of the larger of the latest and smoothed RTT. Latest 80 ms and smoothed
  // 100 ms give 112.5 ms, never below the timer granularity.
  const double maxRTT = static_cast<double>(std::max(rttStats_.LatestRTT(), rttStats_.SmoothedRTT()).count());
  Duration lossDelay{static_cast<int64_t>(maxRTT * 9 / 8)};
  lossDelay = std::max<Duration>(lossDelay, protocol::TimerGranularity);

  // A packet sent no later than this is lost. Packets sent exactly one loss delay ago
  // count as lost too, so a timer that fires right on its deadline makes progress.
  const Time lostSendTime = now - lossDelay;
  // Captured before any loss reduces bytes in flight, and passed unchanged to every OnPacketLost
  // call.
  const ByteCount priorInFlight = bytesInFlight_;
  for (Packet& p : space->history) {
    // Only packets up to the largest acked can be declared lost; the history is ascending, so the
    // rest are later.
    if (p.PacketNumber > space->largestAcked) break;
    if (p.declaredLost || p.skippedPacket) continue;

    bool packetLost = false;
    if (p.SendTime <= lostSendTime) {
      packetLost = true;
      if (logger_->Debug()) logger_->Debugf("\tlost packet %lld (time threshold)", ll(p.PacketNumber));
    } else if (space->largestAcked >= p.PacketNumber + packetThreshold) {
      packetLost = true;
      if (logger_->Debug()) logger_->Debugf("\tlost packet %lld (reordering threshold)", ll(p.PacketNumber));
    } else if (space->lossTime == Time{}) {
      space->lossTime = p.SendTime + lossDelay;
      if (logger_->Debug()) {
        logger_->Debugf("\tsetting loss timer for packet %lld (%s) to %s (in %s)", ll(p.PacketNumber),
                        protocol::String(level).c_str(), timeString(space->lossTime).c_str(),
                        logutils::DurationString(lossDelay).c_str());
      }
    }
    if (packetLost) {
      p.declaredLost = true;
      ProcessPacketCounters().Lost.fetch_add(1, std::memory_order_relaxed);
      removeFromBytesInFlight(p);
      queueFramesForRetransmission(p);
      // A lost MTU probe says nothing about congestion, so only the retransmission and
      // bytes-in-flight bookkeeping apply.
      if (!p.IsPathMTUProbePacket) {
        congestion_->OnPacketLost(p.PacketNumber, p.Length, priorInFlight);
        deliveryRate_.OnPacketLost(p.Length);
        congestion_->OnPacketLostDelivery(p.delivery, p.Length, deliveryRate_.Lost());
      }
    }
  }
  return {};
}

void sentPacketHandler::removeFromBytesInFlight(Packet& p) {
  if (!p.includedInBytesInFlight) return;
  if (p.Length > bytesInFlight_) BUG_ABORT("negative bytes_in_flight");
  bytesInFlight_ -= p.Length;
  p.includedInBytesInFlight = false;
}

void sentPacketHandler::queueFramesForRetransmission(Packet& p) {
  // Callers pass only packets that still carry frames; an empty list here aborts.
  if (p.Frames.empty()) BUG_ABORT("no frames");
  for (Frame& f : p.Frames) {
    if (f.OnLost) f.OnLost(f.frame);
  }
  // Clearing the frames keeps their OnLost callbacks from running twice.
  p.Frames.clear();
}

// ---- timers ----

Duration sentPacketHandler::backoff(Duration d) const {
  // Saturates far beyond any idle timeout instead of overflowing.
  constexpr Duration limit = std::chrono::hours(24 * 365);
  // The shift check rejects any d × 2^ptoCount that would exceed the limit. For example, d = 200
  // ms with ptoCount_ 3 gives 1.6 s.
  if (ptoCount_ >= 63 || d >= limit || d.count() > (limit.count() >> ptoCount_)) return limit;
  return d * (int64_t{1} << ptoCount_);
}

bool sentPacketHandler::hasOutstandingCryptoPackets() const {
  if (initialPackets_ && initialPackets_->history.HasOutstandingPackets()) return true;
  if (handshakePackets_ && handshakePackets_->history.HasOutstandingPackets()) return true;
  return false;
}

bool sentPacketHandler::hasOutstandingPackets() const {
  return appDataPackets_->history.HasOutstandingPackets() || hasOutstandingCryptoPackets();
}

std::pair<Time, EncryptionLevel> sentPacketHandler::getLossTimeAndSpace() const {
  Time t{};
  EncryptionLevel level = protocol::EncryptionUnspecified;
  auto consider = [&](const packetNumberSpace* s, EncryptionLevel l) {
    if (!s || s->lossTime == Time{}) return;
    // The earliest loss time wins; ties keep the space checked first.
    if (t == Time{} || s->lossTime < t) {
      t = s->lossTime;
      level = l;
    }
  };
  consider(initialPackets_.get(), protocol::EncryptionInitial);
  consider(handshakePackets_.get(), protocol::EncryptionHandshake);
  consider(appDataPackets_.get(), protocol::Encryption1RTT);
  return {t, level};
}

std::pair<Time, EncryptionLevel> sentPacketHandler::getPTOTimeAndSpace(Time now) const {
  // With nothing in flight during the handshake, a client keeps probing: the server may
  // be blocked by its anti-amplification limit.
  if (!handshakeConfirmed_ && !hasOutstandingCryptoPackets()) {
    // With a validated address and no crypto data outstanding, no PTO is needed during the
    // handshake.
    if (peerCompletedAddressValidation_) return {Time{}, protocol::EncryptionUnspecified};
    // This PTO counts from now rather than from a send time, since nothing is outstanding to
    // measure from.
    const Time t = now + backoff(rttStats_.PTO(false));
    return {t, initialPackets_ ? protocol::EncryptionInitial : protocol::EncryptionHandshake};
  }

  Time t{};
  EncryptionLevel level = protocol::EncryptionUnspecified;
  if (initialPackets_ && initialPackets_->lastAckElicitingPacketTime != Time{}) {
    t = initialPackets_->lastAckElicitingPacketTime + backoff(rttStats_.PTO(false));
    level = protocol::EncryptionInitial;
  }
  if (handshakePackets_ && handshakePackets_->lastAckElicitingPacketTime != Time{}) {
    const Time h = handshakePackets_->lastAckElicitingPacketTime + backoff(rttStats_.PTO(false));
    if (t == Time{} || h < t) {
      t = h;
      level = protocol::EncryptionHandshake;
    }
  }
  // Application data is probed only after handshake confirmation; the earliest of the candidate
  // deadlines wins.
  if (handshakeConfirmed_ && appDataPackets_->lastAckElicitingPacketTime != Time{}) {
    const Time a = appDataPackets_->lastAckElicitingPacketTime + backoff(rttStats_.PTO(true));
    if (t == Time{} || a < t) {
      t = a;
      level = protocol::Encryption1RTT;
    }
  }
  return {t, level};
}

void sentPacketHandler::setLossDetectionTimer(Time now) {
  // A pending loss time takes priority over any PTO.
  if (Time lossTime = getLossTimeAndSpace().first; lossTime != Time{}) {
    alarm_ = lossTime;
    return;
  }
  if (!hasOutstandingPackets() && peerCompletedAddressValidation_) {
    if (alarm_ != Time{}) logger_->Debugf("Canceling loss detection timer. No packets in flight.");
    alarm_ = Time{};
    return;
  }
  const Time ptoTime = getPTOTimeAndSpace(now).first;
  if (ptoTime == Time{}) {
    if (alarm_ != Time{}) logger_->Debugf("Canceling loss detection timer. No PTO needed..");
    alarm_ = Time{};
    return;
  }
  alarm_ = ptoTime;
}

net::Error sentPacketHandler::OnLossDetectionTimeout(Time now) {
  // The timer is re-armed even when the handler returns an error.
  net::Error err = onLossDetectionTimeout(now);
  setLossDetectionTimer(now);
  return err;
}

net::Error sentPacketHandler::onLossDetectionTimeout(Time now) {
  if (auto [lossTime, level] = getLossTimeAndSpace(); lossTime != Time{}) {
    if (logger_->Debug()) {
      logger_->Debugf("Loss detection alarm fired in loss timer mode. Loss time: %s", timeString(lossTime).c_str());
    }
    return detectLostPackets(now, level);
  }

  // Nothing in flight, but the server may wait for more bytes before it may answer.
  if (bytesInFlight_ == 0 && !peerCompletedAddressValidation_) {
    ++ptoCount_;
    ++numProbesToSend_;
    if (initialPackets_) {
      ptoMode_ = SendPTOInitial;
    } else if (handshakePackets_) {
      ptoMode_ = SendPTOHandshake;
    } else {
      return internalError("sentPacketHandler BUG: PTO fired, but bytes_in_flight is 0 and Initial and Handshake already dropped");
    }
    return {};
  }

  auto [ptoTime, level] = getPTOTimeAndSpace(now);
  if (ptoTime == Time{}) return {};
  // Nothing is probed when this space has nothing outstanding and the address is not yet
  // validated.
  if (!getPacketNumberSpace(level)->history.HasOutstandingPackets() && !peerCompletedAddressValidation_) return {};

  ++ptoCount_;
  if (logger_->Debug()) {
    logger_->Debugf("Loss detection alarm for %s fired in PTO mode. PTO count: %u", protocol::String(level).c_str(),
                    ptoCount_);
  }
  // Each PTO in this path queues two probe packets.
  numProbesToSend_ += 2;
  switch (level) {
    case protocol::EncryptionInitial: ptoMode_ = SendPTOInitial; break;
    case protocol::EncryptionHandshake: ptoMode_ = SendPTOHandshake; break;
    case protocol::Encryption1RTT:
      // A gap in the packet numbers makes the peer acknowledge the probe at once.
      ptoMode_ = SendPTOAppData;
      // Popping a number without sending it leaves a gap, which makes the peer acknowledge at
      // once.
      appDataPackets_->pns->Pop();
      break;
    default:
      return internalError(net::sprintf("PTO timer in unexpected encryption level: %s", protocol::String(level).c_str()));
  }
  return {};
}

// ---- state changes ----

void sentPacketHandler::dropSpace(EncryptionLevel level, Time now) {
  switch (level) {
    case protocol::EncryptionInitial:
    case protocol::EncryptionHandshake: {
      auto& space = level == protocol::EncryptionInitial ? initialPackets_ : handshakePackets_;
      if (space) {
        // The space's packets leave bytes in flight before the history is destroyed.
        for (Packet& p : space->history) removeFromBytesInFlight(p);
        space.reset();
      }
      break;
    }
    case protocol::Encryption0RTT: {
      // 0-RTT packets precede every 1-RTT packet in the shared history.
      sentPacketHistory& h = appDataPackets_->history;
      // The loop stops at the first packet that is not 0-RTT, since 0-RTT packets come first.
      for (auto e = h.begin(); e != h.end() && e->EncryptionLevel == protocol::Encryption0RTT;) {
        removeFromBytesInFlight(*e);
        e = h.Remove(e);
      }
      break;
    }
    default:
      BUG_ABORT(net::sprintf("Cannot drop keys for encryption level %s", protocol::String(level).c_str()).c_str());
  }
  // Probe state is reset because the probed space may be gone.
  ptoCount_ = 0;
  numProbesToSend_ = 0;
  ptoMode_ = SendNone;
  setLossDetectionTimer(now);
}

void sentPacketHandler::DropPackets(EncryptionLevel level, Time now) {
  if (perspective_ == protocol::PerspectiveClient) {
    // The client drops Initial itself when it sends its first Handshake packet.
    if (level == protocol::EncryptionInitial) return;
    // Handshake keys are dropped on confirmation, which implies a validated address.
    if (level == protocol::EncryptionHandshake) peerCompletedAddressValidation_ = true;
  }
  dropSpace(level, now);
}

void sentPacketHandler::SetHandshakeConfirmed(Time now) {
  handshakeConfirmed_ = true;
  setLossDetectionTimer(now);
}

net::Error sentPacketHandler::ResetForRetry(Time now) {
  // Bytes in flight are zeroed wholesale, since both histories are replaced below.
  bytesInFlight_ = 0;
  Time firstPacketSendTime{};
  auto requeue = [&](packetNumberSpace& space, bool isInitial) {
    for (Packet& p : space.history) {
      // The Initial history is ascending, so its first packet gives the first send time, even if
      // it was later lost.
      if (isInitial && firstPacketSendTime == Time{}) firstPacketSendTime = p.SendTime;
      // Lost packets already had their frames queued and cleared; skipped numbers carry no frames.
      if (p.declaredLost || p.skippedPacket) continue;
      queueFramesForRetransmission(p);
    }
  };
  if (initialPackets_) requeue(*initialPackets_, true);
  // All application data so far was 0-RTT, which the server threw away with the Initial.
  requeue(*appDataPackets_, false);

  // The Retry came one round trip after the first Initial, unless that was retransmitted.
  if (ptoCount_ == 0 && firstPacketSendTime != Time{}) {
    // The sample has a 5 ms floor and reports no ACK delay.
    rttStats_.UpdateRTT(std::max(minRTTAfterRetry, now - firstPacketSendTime), Duration{0}, now);
    if (logger_->Debug()) {
      logger_->Debugf("\tupdated RTT: %s (σ: %s)", logutils::DurationString(rttStats_.SmoothedRTT()).c_str(),
                      logutils::DurationString(rttStats_.MeanDeviation()).c_str());
    }
  }

  // Packet numbers continue where they were: a number is never used twice.
  if (initialPackets_) {
    // Pop returns the next unused number, so the new space starts after every number already sent.
    initialPackets_ = std::make_unique<packetNumberSpace>(rttStats_, initialPackets_->pns->Pop(), false);
  }
  appDataPackets_ = std::make_unique<packetNumberSpace>(rttStats_, appDataPackets_->pns->Pop(), true);
  alarm_ = Time{};
  ptoCount_ = 0;
  return {};
}

}  // namespace quic::ackhandler
