// The congestion controller: a Reno-style window with slow start, a HyStart exit, one
// window reduction per loss event (RFC 6582), and a pacer.
#pragma once

#include "quic/internal/congestion/hybrid_slow_start.h"
#include "quic/internal/congestion/interface.h"
#include "quic/internal/congestion/pacer.h"
#include "quic/internal/congestion/rtt_stats.h"

namespace quic::congestion {

// Keeps a byte window that grows on ACKs and shrinks on losses. CanSend checks it, and the pacer
// spreads sends at window per smoothed RTT.
class cubicSender final : public SendAlgorithmWithDebugInfos {
 public:
  // `clock` and `rttStats` must outlive the sender; the RTT statistics are the
  // connection's shared ones.
  cubicSender(const Clock& clock, const RTTStats& rttStats, protocol::ByteCount initialMaxDatagramSize,
              protocol::ByteCount initialCongestionWindow);

  Time TimeUntilSend(protocol::ByteCount bytesInFlight) const override;
  // True when the pacer's budget at the clock's current time covers one full datagram.
  bool HasPacingBudget() const override;
  // Every packet is charged to the pacer. Only retransmittable ones move the cutback point and
  // HyStart's round.
  void OnPacketSent(Time sentTime, protocol::ByteCount bytesInFlight, protocol::PacketNumber packetNumber,
                    protocol::ByteCount bytes, bool isRetransmittable) override;
  // Strict comparison: with a 32-packet window, sending is allowed at one byte under 32 packets in
  // flight but not at exactly 32.
  bool CanSend(protocol::ByteCount bytesInFlight) const override { return bytesInFlight < congestionWindow_; }
  // An exit sets the threshold to the current window, so InSlowStart turns false.
  void MaybeExitSlowStart() override;
  void OnPacketAcked(protocol::PacketNumber number, protocol::ByteCount ackedBytes,
                     protocol::ByteCount priorInFlight, Time eventTime) override;
  void OnPacketLost(protocol::PacketNumber number, protocol::ByteCount lostBytes,
                    protocol::ByteCount priorInFlight) override;
  void SetMaxDatagramSize(protocol::ByteCount size) override;

  bool InSlowStart() const override { return congestionWindow_ < slowStartThreshold_; }
  // Recovery lasts from a cutback until the first ACK of a packet sent after it. Before any ACK it
  // is false.
  bool InRecovery() const override {
    return largestAckedPacketNumber_ != protocol::InvalidPacketNumber &&
           largestAckedPacketNumber_ <= largestSentAtLastCutback_;
  }
  protocol::ByteCount GetCongestionWindow() const override { return congestionWindow_; }

  // Bits per second: the window per smoothed RTT; unbounded before the first RTT sample.
  Bandwidth BandwidthEstimate() const;
  protocol::ByteCount SlowStartThreshold() const { return slowStartThreshold_; }

 private:
  // Floor for loss reductions, e.g. 0.7 × 3000 is lifted to 2 × 1432.
  protocol::ByteCount minCongestionWindow() const { return 2 * maxDatagramSize_; }
  protocol::ByteCount maxCongestionWindow() const { return protocol::MaxCongestionWindowPackets * maxDatagramSize_; }
  bool isCwndLimited(protocol::ByteCount bytesInFlight) const;
  void maybeIncreaseCwnd(protocol::ByteCount priorInFlight);

  HybridSlowStart hybridSlowStart_;
  const RTTStats& rttStats_;
  const Clock& clock_;
  protocol::PacketNumber largestSentPacketNumber_ = protocol::InvalidPacketNumber;
  protocol::PacketNumber largestAckedPacketNumber_ = protocol::InvalidPacketNumber;
  protocol::PacketNumber largestSentAtLastCutback_ = protocol::InvalidPacketNumber;
  protocol::ByteCount congestionWindow_;
  protocol::ByteCount slowStartThreshold_ = protocol::MaxByteCount;
  // In congestion avoidance, a 20-packet window needs 20 counted ACKs per added datagram. A loss
  // resets the count.
  uint64_t numAckedPackets_ = 0;
  protocol::ByteCount maxDatagramSize_;
  // Calls back into BandwidthEstimate, so its rate follows the window.
  pacer pacer_;
};

}  // namespace quic::congestion
