#include "quic/internal/congestion/pacer.h"

#include <gtest/gtest.h>

#include "quic/internal/congestion/clock.h"

namespace quic::congestion {
namespace {

using std::chrono::milliseconds;

const Time t0 = Time{} + std::chrono::hours(1);

TEST(Pacer, WorkedExampleFiftyMillisecondsAndHundredKilobytes) {
  // Window 100000 bytes, smoothed RTT 50 ms.
  const Bandwidth bw = BandwidthFromDelta(100000, milliseconds(50));
  EXPECT_EQ(bw, 16000000u);  // bits per second
  pacer p([bw] { return bw; });
  // R = 2500000 B/s; R x 2 ms = 5000 bytes < 10 packets, so the burst is 14320 bytes.
  EXPECT_EQ(p.Budget(t0), 10 * 1432);
  EXPECT_EQ(p.TimeUntilSend(), Time{});

  // Empty the burst at t0.
  for (int i = 0; i < 10; ++i) p.SentPacket(t0, 1432);
  EXPECT_EQ(p.Budget(t0), 0);
  // 1432 bytes take 0.5728 ms at R: the 1 ms floor applies.
  EXPECT_EQ(p.TimeUntilSend(), t0 + milliseconds(1));
  // The budget refills with elapsed time: 2500 bytes per millisecond.
  EXPECT_EQ(p.Budget(t0 + milliseconds(1)), 2500);
  EXPECT_EQ(p.Budget(t0 + std::chrono::seconds(10)), 10 * 1432);
}

TEST(Pacer, SlowRateWaitsForTheRefill) {
  // R = 100000 B/s: refilling 1432 bytes takes 14.32 ms.
  pacer p([] { return Bandwidth{640000}; });
  const auto burst = p.Budget(t0);
  p.SentPacket(t0, burst);
  EXPECT_EQ(p.TimeUntilSend(), t0 + std::chrono::microseconds(14320));
  // A packet larger than the budget leaves it at zero, not negative.
  p.SentPacket(t0 + milliseconds(5), 5000);
  EXPECT_EQ(p.Budget(t0 + milliseconds(5)), 0);
}

TEST(Pacer, UnboundedBandwidthNeverPaces) {
  pacer p([] { return InfBandwidth; });
  const auto burst = p.Budget(t0);
  EXPECT_GT(burst, protocol::ByteCount{1} << 32);
  for (int i = 0; i < 1000; ++i) p.SentPacket(t0 + Duration(i), 1452);
  EXPECT_EQ(p.TimeUntilSend(), Time{});
  EXPECT_EQ(p.Budget(t0 + std::chrono::hours(100000)), burst);  // saturates, never wraps
}

TEST(Pacer, MaxDatagramSizeScalesTheBurst) {
  pacer p([] { return Bandwidth{8000}; });  // 1250 B/s: the 10-packet floor decides
  EXPECT_EQ(p.Budget(t0), 14320);
  p.SetMaxDatagramSize(1452);
  EXPECT_EQ(p.Budget(t0), 14520);
}

TEST(MinNonZeroTime, UnsetNeverWins) {
  const Time a = t0, b = t0 + milliseconds(1);
  EXPECT_EQ(MinNonZeroTime(Time{}, b), b);
  EXPECT_EQ(MinNonZeroTime(a, Time{}), a);
  EXPECT_EQ(MinNonZeroTime(b, a), a);
  EXPECT_EQ(MinNonZeroTime(Time{}, Time{}), Time{});
}

}  // namespace
}  // namespace quic::congestion
