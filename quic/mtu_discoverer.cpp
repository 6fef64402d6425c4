/*
 * Runs a binary search of the datagram size between current, which is confirmed to get through,
 * and max, the upper bound. GetPing probes the midpoint, and the probe's ack or loss callback
 * moves current or max to it. ShouldSendProbe allows a probe only when none is in flight, the
 * bounds are more than searchDoneDiff apart and the interval has passed.
 */
#include "quic/mtu_discoverer.h"

#include <algorithm>

namespace quic {

mtuFinder::mtuFinder(std::function<void(protocol::ByteCount)> mtuIncreased, const congestion::RTTStats* rttStats,
                     protocol::ByteCount start, protocol::ByteCount max, congestion::Time now)
    : rttStats_(rttStats), s_(std::make_shared<state>()) {
  s_->lastProbeTime = now;
  s_->mtuIncreased = std::move(mtuIncreased);
  s_->current = start;
  s_->max = std::min(max, protocol::MaxPacketBufferSize);
}

bool mtuFinder::ShouldSendProbe(congestion::Time now) {
  if (s_->probeInFlight) return false;
  if (s_->max - s_->current <= searchDoneDiff) return false;
  return now >= s_->lastProbeTime + mtuProbeDelay * rttStats_->SmoothedRTT();
}

std::pair<ackhandler::Frame, protocol::ByteCount> mtuFinder::GetPing(congestion::Time now) {
  s_->lastProbeTime = now;
  s_->probeInFlight = true;
  // With current 1212 and max 1452, the probe is 1332.
  const protocol::ByteCount size = (s_->current + s_->max) / 2;
  ackhandler::Frame f;
  f.frame = wire::PingFrame{};
  // A weak reference, so a probe acked or lost after the finder is gone changes nothing.
  std::weak_ptr<state> w = s_;
  f.OnAcked = [w, size](wire::Frame&) {
    auto s = w.lock();
    if (!s) return;
    s->probeInFlight = false;
    s->current = size;
    if (s->mtuIncreased) s->mtuIncreased(size);
  };
  f.OnLost = [w, size](wire::Frame&) {
    auto s = w.lock();
    if (!s) return;
    s->probeInFlight = false;
    s->max = size;
  };
  return {std::move(f), size};
}

}  // namespace quic
