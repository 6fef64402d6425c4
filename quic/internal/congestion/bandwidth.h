// Bandwidth in bits per second.
#pragma once

#include <cstdint>
#include <limits>

#include "quic/internal/congestion/clock.h"
#include "quic/internal/protocol/params.h"

namespace quic::congestion {

using Bandwidth = uint64_t;
inline constexpr Bandwidth InfBandwidth = std::numeric_limits<uint64_t>::max();

// The bandwidth of sending `bytes` every `delta` (delta > 0).
constexpr Bandwidth BandwidthFromDelta(protocol::ByteCount bytes, Duration delta) {
  return static_cast<uint64_t>(bytes) * 1000000000ULL / static_cast<uint64_t>(delta.count()) * 8;
}

}  // namespace quic::congestion
