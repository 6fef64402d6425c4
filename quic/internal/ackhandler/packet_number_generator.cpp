/*
 * Hands out increasing packet numbers, passing over one randomly placed number per skip period.
 * The constructor places the first skip, and each Pop that steps onto it jumps past and places the
 * next, so Peek shows what Pop returns next.
 */
#include "quic/internal/ackhandler/packet_number_generator.h"

#include <algorithm>

namespace quic::ackhandler {

skippingPacketNumberGenerator::skippingPacketNumberGenerator(protocol::PacketNumber initial, int64_t initialPeriod,
                                                             int64_t maxPeriod)
    : period_(initialPeriod), maxPeriod_(maxPeriod), next_(initial) {
  generateNewSkip();
}

protocol::PacketNumber skippingPacketNumberGenerator::Pop() {
  const protocol::PacketNumber n = next_++;
  // Checked right after the increment, so next_ never rests on the skipped number.
  if (next_ == nextToSkip_) {
    ++next_;
    generateNewSkip();
  }
  return n;
}

void skippingPacketNumberGenerator::generateNewSkip() {
  // At least 2 ahead, so two consecutive numbers are never both skipped.
  nextToSkip_ = next_ + 2 + rng_.Int31n(static_cast<int32_t>(2 * period_));
  // The period doubles after each skip until it reaches maxPeriod_: a period of 10 becomes 20,
  // then 40.
  period_ = std::min(2 * period_, maxPeriod_);
}

}  // namespace quic::ackhandler
