#include "quic/internal/congestion/cubic_sender.h"

#include <algorithm>

#include "net/error.h"

namespace quic::congestion {

namespace {

constexpr double renoBeta = 0.7;  // window multiplier on loss
// An ACK leaves the window alone when more than this many packets of it were unused.
constexpr protocol::ByteCount maxBurstPackets = 3;

}  // namespace

cubicSender::cubicSender(const Clock& clock, const RTTStats& rttStats, protocol::ByteCount initialMaxDatagramSize,
                         protocol::ByteCount initialCongestionWindow)
    : rttStats_(rttStats),
      clock_(clock),
      congestionWindow_(initialCongestionWindow),
      maxDatagramSize_(initialMaxDatagramSize),
      pacer_([this] { return BandwidthEstimate(); }) {
  pacer_.SetMaxDatagramSize(initialMaxDatagramSize);
}

Time cubicSender::TimeUntilSend(protocol::ByteCount /*bytesInFlight*/) const { return pacer_.TimeUntilSend(); }

bool cubicSender::HasPacingBudget() const { return pacer_.Budget(clock_.Now()) >= maxDatagramSize_; }

void cubicSender::OnPacketSent(Time sentTime, protocol::ByteCount /*bytesInFlight*/, protocol::PacketNumber packetNumber,
                               protocol::ByteCount bytes, bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  if (!isRetransmittable) return;
  largestSentPacketNumber_ = packetNumber;
  hybridSlowStart_.OnPacketSent(packetNumber);
}

void cubicSender::MaybeExitSlowStart() {
  if (InSlowStart() && hybridSlowStart_.ShouldExitSlowStart(rttStats_.LatestRTT(), rttStats_.MinRTT(),
                                                            congestionWindow_ / maxDatagramSize_)) {
    slowStartThreshold_ = congestionWindow_;
  }
}

void cubicSender::OnPacketAcked(protocol::PacketNumber number, protocol::ByteCount /*ackedBytes*/,
                                protocol::ByteCount priorInFlight, Time /*eventTime*/) {
  largestAckedPacketNumber_ = std::max(largestAckedPacketNumber_, number);
  // Packets sent before the last reduction do not grow the window.
  if (InRecovery()) return;
  maybeIncreaseCwnd(priorInFlight);
  if (InSlowStart()) hybridSlowStart_.OnPacketAcked(number);
}

void cubicSender::OnPacketLost(protocol::PacketNumber number, protocol::ByteCount /*lostBytes*/,
                               protocol::ByteCount /*priorInFlight*/) {
  // One reduction per loss event: losses of packets sent before the last reduction are
  // part of the same event.
  if (number <= largestSentAtLastCutback_) return;
  congestionWindow_ = std::max(static_cast<protocol::ByteCount>(static_cast<double>(congestionWindow_) * renoBeta),
                               minCongestionWindow());
  slowStartThreshold_ = congestionWindow_;
  largestSentAtLastCutback_ = largestSentPacketNumber_;
  numAckedPackets_ = 0;
}

bool cubicSender::isCwndLimited(protocol::ByteCount bytesInFlight) const {
  if (bytesInFlight >= congestionWindow_) return true;
  const bool slowStartLimited = InSlowStart() && bytesInFlight > congestionWindow_ / 2;
  return slowStartLimited || congestionWindow_ - bytesInFlight <= maxBurstPackets * maxDatagramSize_;
}

void cubicSender::maybeIncreaseCwnd(protocol::ByteCount priorInFlight) {
  // An application-limited sender learns nothing about the path from its ACKs.
  if (!isCwndLimited(priorInFlight)) return;
  if (congestionWindow_ >= maxCongestionWindow()) return;
  if (InSlowStart()) {
    congestionWindow_ += maxDatagramSize_;
    return;
  }
  // Congestion avoidance: one datagram per window's worth of ACKs.
  ++numAckedPackets_;
  if (numAckedPackets_ >= static_cast<uint64_t>(congestionWindow_ / maxDatagramSize_)) {
    congestionWindow_ += maxDatagramSize_;
    numAckedPackets_ = 0;
  }
}

void cubicSender::SetMaxDatagramSize(protocol::ByteCount s) {
  if (s < maxDatagramSize_) {
    BUG_ABORT(net::sprintf("congestion BUG: decreased max datagram size from %lld to %lld",
                           static_cast<long long>(maxDatagramSize_), static_cast<long long>(s))
                  .c_str());
  }
  const bool cwndIsMinCwnd = congestionWindow_ == minCongestionWindow();
  maxDatagramSize_ = s;
  if (cwndIsMinCwnd) congestionWindow_ = minCongestionWindow();
  pacer_.SetMaxDatagramSize(s);
}

Bandwidth cubicSender::BandwidthEstimate() const {
  const Duration srtt = rttStats_.SmoothedRTT();
  if (srtt <= Duration::zero()) return InfBandwidth;
  return BandwidthFromDelta(congestionWindow_, srtt);
}

}  // namespace quic::congestion
