#include "quic/internal/congestion/rtt_stats.h"

#include <algorithm>

#include "net/error.h"
#include "quic/internal/protocol/params.h"

namespace quic::congestion {

namespace {

constexpr Duration defaultInitialRTT = std::chrono::milliseconds(100);
constexpr float rttAlpha = 0.125f;
constexpr float oneMinusAlpha = 1 - rttAlpha;
constexpr float rttBeta = 0.25f;
constexpr float oneMinusBeta = 1 - rttBeta;

// The smoothing works on whole microseconds in single precision, truncating both ways.
float micros(Duration d) { return static_cast<float>(d.count() / 1000); }
Duration fromMicros(float us) { return std::chrono::microseconds(static_cast<int64_t>(us)); }

}  // namespace

void RTTStats::UpdateRTT(Duration sendDelta, Duration ackDelay, Time /*now*/) {
  if (sendDelta <= Duration::zero() || sendDelta == Duration::max()) return;

  // The minimum ignores the ACK delay: the peer's report cannot be trusted to lower it.
  if (minRTT_ == Duration::zero() || minRTT_ > sendDelta) minRTT_ = sendDelta;

  // Subtract the ACK delay only when that cannot take the sample below the minimum.
  Duration sample = sendDelta;
  if (sample - minRTT_ >= ackDelay) sample -= ackDelay;
  latestRTT_ = sample;

  if (!hasMeasurement_) {
    hasMeasurement_ = true;
    smoothedRTT_ = sample;
    meanDeviation_ = sample / 2;
    return;
  }
  const Duration diff = smoothedRTT_ > sample ? smoothedRTT_ - sample : sample - smoothedRTT_;
  meanDeviation_ = fromMicros(oneMinusBeta * micros(meanDeviation_) + rttBeta * micros(diff));
  smoothedRTT_ = fromMicros(oneMinusAlpha * micros(smoothedRTT_) + rttAlpha * micros(sample));
}

Duration RTTStats::PTO(bool includeMaxAckDelay) const {
  if (smoothedRTT_ == Duration::zero()) return 2 * defaultInitialRTT;
  Duration pto = smoothedRTT_ + std::max<Duration>(4 * meanDeviation_, protocol::TimerGranularity);
  if (includeMaxAckDelay) pto += maxAckDelay_;
  return pto;
}

void RTTStats::SetInitialRTT(Duration t) {
  if (hasMeasurement_) BUG_ABORT("initial RTT set after first measurement");
  smoothedRTT_ = t;
  latestRTT_ = t;
  // A stored RTT is an estimate, not a sample: without a deviation the PTO would shrink to
  // smoothed RTT + 1 ms and fire spuriously on any jitter. Take the deviation RFC 9002
  // assumes before the first sample.
  meanDeviation_ = t / 2;
}

}  // namespace quic::congestion
