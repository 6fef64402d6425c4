#include "quic/internal/congestion/pacer.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace quic::congestion {

namespace {

constexpr uint64_t maxSigned = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
constexpr uint64_t nanosPerSecond = 1000000000ULL;

// a * b, saturating at the largest signed 64-bit value.
uint64_t satMul(uint64_t a, uint64_t b) {
  if (a != 0 && b > maxSigned / a) return maxSigned;
  return a * b;
}

protocol::ByteCount satAdd(protocol::ByteCount a, protocol::ByteCount b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

// Bytes the rate allows over `d`.
protocol::ByteCount bytesOver(uint64_t rate, Duration d) {
  if (d <= Duration::zero()) return 0;
  return static_cast<protocol::ByteCount>(satMul(rate, static_cast<uint64_t>(d.count())) / nanosPerSecond);
}

}  // namespace

pacer::pacer(std::function<Bandwidth()> getBandwidth, bool exactRate)
    : getAdjustedBandwidth_([bw = std::move(getBandwidth), exactRate] {
        if (exactRate) return bw() / 8;
        // 25% above the estimate, so the window and not the pacer limits a full connection.
        return bw() / 8 * 5 / 4;
      }) {
  budgetAtLastSent_ = maxBurstSize();
}

uint64_t pacer::rate() const { return getAdjustedBandwidth_(); }

protocol::ByteCount pacer::maxBurstSize() const {
  return std::max(bytesOver(rate(), protocol::MinPacingDelay + protocol::TimerGranularity),
                  10 * maxDatagramSize_);
}

protocol::ByteCount pacer::Budget(Time now) const {
  if (lastSentTime_ == Time{}) return maxBurstSize();
  const protocol::ByteCount budget = satAdd(budgetAtLastSent_, bytesOver(rate(), now - lastSentTime_));
  return std::min(maxBurstSize(), budget);
}

void pacer::SentPacket(Time sendTime, protocol::ByteCount size) {
  const protocol::ByteCount budget = Budget(sendTime);
  budgetAtLastSent_ = size > budget ? 0 : budget - size;
  lastSentTime_ = sendTime;
}

Time pacer::TimeUntilSend() const {
  if (budgetAtLastSent_ >= maxDatagramSize_) return Time{};
  // A rate of zero would need an unbounded wait; one byte per second is the floor.
  const double r = static_cast<double>(std::max<uint64_t>(rate(), 1));
  const double nanos = std::ceil(static_cast<double>(maxDatagramSize_ - budgetAtLastSent_) * 1e9 / r);
  const Duration refill = nanos >= static_cast<double>(std::numeric_limits<int64_t>::max() / 2)
                              ? Duration(std::numeric_limits<int64_t>::max() / 2)
                              : Duration(static_cast<int64_t>(nanos));
  return lastSentTime_ + std::max<Duration>(protocol::MinPacingDelay, refill);
}

}  // namespace quic::congestion
