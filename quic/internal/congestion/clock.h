// Monotonic time as the congestion controller, the pacer and the RTT statistics see it.
// Everything here takes the current time from the caller or from an injected Clock, so it
// can be driven by a fake clock in tests.
#pragma once

#include <chrono>

namespace quic::congestion {

using Time = std::chrono::steady_clock::time_point;  // Time{} means "unset"
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

// The real monotonic clock.
class DefaultClock final : public Clock {
 public:
  Time Now() const override { return std::chrono::steady_clock::now(); }
};

// The earlier of two times where an unset time never wins (on equality: a).
constexpr Time MinNonZeroTime(Time a, Time b) {
  if (a == Time{}) return b;
  if (b == Time{}) return a;
  return b < a ? b : a;
}

}  // namespace quic::congestion
