#include "quic/internal/congestion/hybrid_slow_start.h"

#include <algorithm>

namespace quic::congestion {

namespace {

// Below this window (in packets) HyStart never ends slow start.
constexpr protocol::ByteCount hybridStartLowWindow = 16;
// RTT samples per round used to find the round's minimum.
constexpr uint32_t hybridStartMinSamples = 8;
// The allowed RTT increase is minRTT / 2^3, clamped to [4 ms, 16 ms].
constexpr int hybridStartDelayFactorExp = 3;
constexpr int64_t hybridStartDelayMinThresholdUs = 4000;
constexpr int64_t hybridStartDelayMaxThresholdUs = 16000;

}  // namespace

void HybridSlowStart::StartReceiveRound(protocol::PacketNumber lastSent) {
  endPacketNumber_ = lastSent;
  currentMinRTT_ = Duration::zero();
  rttSampleCount_ = 0;
  started_ = true;
}

bool HybridSlowStart::ShouldExitSlowStart(Duration latestRTT, Duration minRTT,
                                          protocol::ByteCount congestionWindowPackets) {
  if (!started_) StartReceiveRound(lastSentPacketNumber_);
  // The low-window floor also applies once the delay increase was found, so that a small
  // window stays in slow start however the RTT grows.
  if (hystartFound_) return congestionWindowPackets >= hybridStartLowWindow;

  ++rttSampleCount_;
  if (rttSampleCount_ <= hybridStartMinSamples) {
    if (currentMinRTT_ == Duration::zero() || currentMinRTT_ > latestRTT) currentMinRTT_ = latestRTT;
  }
  if (rttSampleCount_ == hybridStartMinSamples) {
    int64_t thresholdUs = (minRTT.count() / 1000) >> hybridStartDelayFactorExp;
    thresholdUs = std::clamp(thresholdUs, hybridStartDelayMinThresholdUs, hybridStartDelayMaxThresholdUs);
    if (currentMinRTT_ > minRTT + std::chrono::microseconds(thresholdUs)) hystartFound_ = true;
  }
  return congestionWindowPackets >= hybridStartLowWindow && hystartFound_;
}

}  // namespace quic::congestion
