// A model-based congestion controller in the style of BBR (versions 2 and 3 of the
// published algorithm): it estimates the path's bottleneck bandwidth (a windowed maximum
// of delivery-rate samples) and its round-trip propagation delay (a windowed minimum of
// RTT samples), paces at a gain times the bandwidth and bounds what is in flight by a gain
// times their product. Loss and ECN marks bound the model from above (inflight_hi, set
// when a probe for more bandwidth meets loss beyond 2 %) and for a while from below
// (bw_lo and inflight_lo, cut by 30 % per round with loss), but random loss below the
// threshold does not shrink the rate the way it shrinks a loss-based window.
//
// States: Startup (pacing gain 2.77, until the bandwidth stops growing by 25 % for three
// rounds or loss is high), Drain (until the queue Startup built is gone), ProbeBW (a cycle
// of DOWN, CRUISE, REFILL and UP that probes for more bandwidth every few seconds) and
// ProbeRTT (inflight cut to half the BDP for 200 ms when the min-RTT sample is 5 s old).
//
// Like the Cubic sender it is pure: every input carries its time, and only the pacer's
// budget reads the injected clock.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "quic/internal/congestion/interface.h"
#include "quic/internal/congestion/pacer.h"
#include "quic/internal/congestion/rtt_stats.h"

namespace quic::congestion {

// The largest value seen over the last N ticks (rounds or probe cycles).
template <typename T, size_t N>
class windowedMax {
 public:
  void Update(T v, uint64_t tick) {
    Slot& s = slots_[tick % N];
    if (!s.set || s.tick != tick) {
      s = {tick, v, true};
    } else if (v > s.value) {
      s.value = v;
    }
  }
  T Best(uint64_t tick) const {
    T best{};
    for (const Slot& s : slots_) {
      if (s.set && s.tick <= tick && tick - s.tick < N && s.value > best) best = s.value;
    }
    return best;
  }
  void Reset() { slots_ = {}; }

 private:
  struct Slot {
    uint64_t tick = 0;
    T value{};
    bool set = false;
  };
  std::array<Slot, N> slots_{};
};

class bbrSender final : public SendAlgorithmWithDebugInfos {
 public:
  enum class Mode : uint8_t { Startup, Drain, ProbeBWDown, ProbeBWCruise, ProbeBWRefill, ProbeBWUp, ProbeRTT };

  // `clock` and `rttStats` must outlive the sender. `seed` drives the randomised wait
  // between bandwidth probes.
  bbrSender(const Clock& clock, const RTTStats& rttStats, protocol::ByteCount initialMaxDatagramSize,
            protocol::ByteCount initialCongestionWindow, uint64_t seed = 1);

  Time TimeUntilSend(protocol::ByteCount bytesInFlight) const override;
  bool HasPacingBudget() const override;
  void OnPacketSent(Time sentTime, protocol::ByteCount bytesInFlight, protocol::PacketNumber packetNumber,
                    protocol::ByteCount bytes, bool isRetransmittable) override;
  bool CanSend(protocol::ByteCount bytesInFlight) const override { return bytesInFlight < cwnd_; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(protocol::PacketNumber, protocol::ByteCount, protocol::ByteCount, Time) override {}
  void OnPacketLost(protocol::PacketNumber, protocol::ByteCount, protocol::ByteCount) override {}
  void SetMaxDatagramSize(protocol::ByteCount size) override;
  void OnPacketLostDelivery(const DeliveryState& sent, protocol::ByteCount lostBytes,
                            protocol::ByteCount totalLost) override;
  void OnCongestionEvent(const RateSample& rs, protocol::ByteCount bytesInFlight, uint64_t newlyCEMarked,
                         Time now) override;

  bool InSlowStart() const override { return mode_ == Mode::Startup; }
  bool InRecovery() const override { return false; }
  protocol::ByteCount GetCongestionWindow() const override { return cwnd_; }

  // For diagnostics and tests.
  Mode State() const { return mode_; }
  Bandwidth PacingRate() const { return pacingRate_; }      // bits per second, 0 before the first ACK
  Bandwidth BandwidthEstimate() const { return bw_; }       // min(max_bw, bw_lo)
  Bandwidth MaxBandwidth() const { return maxBw_; }
  Duration MinRTT() const { return minRtt_; }
  protocol::ByteCount InflightHi() const { return inflightHi_; }  // MaxByteCount: unset
  protocol::ByteCount InflightLo() const { return inflightLo_; }  // MaxByteCount: unset
  bool FilledPipe() const { return filledPipe_; }
  uint64_t RoundCount() const { return roundCount_; }

 private:
  static constexpr protocol::ByteCount unset = protocol::MaxByteCount;
  enum class AckPhase : uint8_t { Init, ProbeStopping, ProbeStarting, ProbeFeedback, Refilling };

  // Per-ACK steps, in order.
  void updateRound(const RateSample& rs);
  void updateLatestDeliverySignals(const RateSample& rs);
  void updateCongestionSignals(const RateSample& rs);
  void updateAckAggregation(const RateSample& rs);
  void checkFullBWReached(const RateSample& rs);
  void checkStartupDone();
  void checkDrain();
  void updateProbeBWCyclePhase(const RateSample& rs);
  void updateMinRTT(const RateSample& rs);
  void checkProbeRTT();
  void advanceLatestDeliverySignals(const RateSample& rs);
  void setPacingRate(double gain);
  void setCwnd(const RateSample& rs);

  // ProbeBW.
  void enterProbeBW();
  void startProbeBWDown();
  void startProbeBWCruise();
  void startProbeBWRefill();
  void startProbeBWUp();
  bool checkTimeToProbeBW();
  bool checkTimeToCruise() const;
  bool isRenoCoexistenceProbeTime() const;
  void pickProbeWait();
  void adaptUpperBounds(const RateSample& rs);
  bool isInflightTooHigh(protocol::ByteCount lost, protocol::ByteCount txInFlight) const;
  void handleInflightTooHigh(protocol::ByteCount txInFlight, bool appLimited);
  void probeInflightHiUpward(const RateSample& rs);
  void raiseInflightHiSlope();
  void adaptLowerBounds();
  void resetLowerBounds();
  void advanceMaxBwFilter();

  // ProbeRTT.
  void enterProbeRTT();
  void handleProbeRTT();
  void exitProbeRTT();

  void enterStartup();
  void startRound() { nextRoundDelivered_ = delivered_; }
  void resetFullBW();
  bool isProbingBW() const;
  bool inProbeBW() const;
  // gain × BDP of `bw` (the current estimate when 0), plus the send quanta; the initial
  // window while there is no RTT sample.
  protocol::ByteCount inflight(double gain, Bandwidth bw = 0) const;
  protocol::ByteCount bdpMultiple(double gain, Bandwidth bw) const;
  protocol::ByteCount inflightWithHeadroom() const;
  protocol::ByteCount targetInflight() const;
  protocol::ByteCount probeRTTCwnd() const;
  protocol::ByteCount minPipeCwnd() const { return 4 * maxDatagramSize_; }
  double random01();

  const RTTStats& rttStats_;
  const Clock& clock_;
  protocol::ByteCount maxDatagramSize_;
  const protocol::ByteCount initialCwnd_;
  uint64_t rng_;

  Mode mode_ = Mode::Startup;
  double pacingGain_ = 0;
  double cwndGain_ = 0;
  protocol::ByteCount cwnd_;
  Bandwidth pacingRate_ = 0;
  protocol::ByteCount sendQuantum_;
  Time now_{};
  protocol::ByteCount inFlight_ = 0;
  protocol::ByteCount delivered_ = 0;

  // Bandwidth model.
  windowedMax<Bandwidth, 2> maxBwFilter_;  // over probe cycles
  uint64_t cycleCount_ = 0;
  Bandwidth maxBw_ = 0;
  Bandwidth bwLo_ = std::numeric_limits<Bandwidth>::max();
  Bandwidth bw_ = 0;
  Bandwidth bwLatest_ = 0;
  protocol::ByteCount inflightLatest_ = 0;
  protocol::ByteCount inflightHi_ = unset;
  protocol::ByteCount inflightLo_ = unset;
  windowedMax<protocol::ByteCount, 10> extraAckedFilter_;  // over rounds
  protocol::ByteCount extraAcked_ = 0;
  Time extraAckedIntervalStart_{};
  protocol::ByteCount extraAckedDelivered_ = 0;

  // Round trips, counted by delivered bytes.
  uint64_t roundCount_ = 0;
  protocol::ByteCount nextRoundDelivered_ = 0;
  bool roundStart_ = false;
  // Loss rounds, and the congestion seen in the current one.
  protocol::ByteCount lossRoundDelivered_ = 0;
  bool lossRoundStart_ = false;
  bool lossInRound_ = false;
  uint64_t lossEventsInRound_ = 0;
  uint64_t ceInRound_ = 0;
  protocol::ByteCount ackedInRound_ = 0;

  // Startup's end.
  Bandwidth fullBw_ = 0;
  int fullBwCount_ = 0;
  bool fullBwNow_ = false;
  bool filledPipe_ = false;

  // ProbeBW cycle.
  AckPhase ackPhase_ = AckPhase::Init;
  Time cycleStamp_{};
  Duration bwProbeWait_{0};
  uint64_t roundsSinceBwProbe_ = 0;
  uint32_t bwProbeUpRounds_ = 0;
  protocol::ByteCount bwProbeUpAcks_ = 0;
  protocol::ByteCount probeUpCnt_ = unset;
  bool bwProbeSamples_ = false;
  bool cwndLimited_ = false;  // the window limited sending since the last round start

  // Min-RTT model and ProbeRTT.
  Duration minRtt_ = Duration::max();
  Time minRttStamp_{};
  Duration probeRttMinDelay_ = Duration::max();
  Time probeRttMinStamp_{};
  bool probeRttExpired_ = false;
  Time probeRttDoneStamp_{};
  bool probeRttRoundDone_ = false;
  protocol::ByteCount priorCwnd_ = 0;
  // Samples of packets sent before this much was delivered are application limited:
  // ProbeRTT holds the sender back on purpose.
  protocol::ByteCount appLimitedUntil_ = 0;

  pacer pacer_;
};

}  // namespace quic::congestion
