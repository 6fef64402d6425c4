/*
 * Tests RTTStats against hand-worked numbers: how the first sample seeds the state, smoothing with
 * ACK-delay subtraction, minimum tracking, how the PTO is built and floored, a restored initial
 * RTT, and the abort when seeding after a real sample.
 */
#include "quic/internal/congestion/rtt_stats.h"

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

TEST(RTTStats, WorkedExampleWithAckDelay) {
  RTTStats r;
  r.SetMaxAckDelay(milliseconds(25));
  // With no smoothed RTT, PTO returns 2 x 100 ms before max_ack_delay is looked at, so both flags
  // give 200 ms.
  EXPECT_EQ(r.PTO(true), milliseconds(200));  // no sample yet: twice the default initial RTT
  EXPECT_EQ(r.PTO(false), milliseconds(200));

  r.UpdateRTT(milliseconds(100), Duration::zero(), Time{});
  EXPECT_TRUE(r.HasMeasurement());
  EXPECT_EQ(r.SmoothedRTT(), milliseconds(100));
  EXPECT_EQ(r.MeanDeviation(), milliseconds(50));
  EXPECT_EQ(r.MinRTT(), milliseconds(100));
  // 100 ms + max(4 x 50 ms, 1 ms) = 300 ms, plus the 25 ms max_ack_delay = 325 ms.
  EXPECT_EQ(r.PTO(true), milliseconds(325));
  EXPECT_EQ(r.PTO(false), milliseconds(300));

  // 200 - 100 >= 10: the ACK delay is subtracted, the sample is 190 ms.
  r.UpdateRTT(milliseconds(200), milliseconds(10), Time{});
  EXPECT_EQ(r.LatestRTT(), milliseconds(190));
  // The difference is |100 - 190| = 90 ms, so 0.75 x 50 + 0.25 x 90 = 60 ms.
  EXPECT_EQ(r.MeanDeviation(), milliseconds(60));
  // 0.875 x 100000 us + 0.125 x 190000 us = 87500 + 23750 = 111250 us.
  EXPECT_EQ(r.SmoothedRTT(), microseconds(111250));
  EXPECT_EQ(r.MinRTT(), milliseconds(100));
}

TEST(RTTStats, AckDelayThatWouldUndercutMinRTTIsIgnored) {
  RTTStats r;
  r.UpdateRTT(milliseconds(100), Duration::zero(), Time{});
  r.UpdateRTT(milliseconds(110), milliseconds(20), Time{});  // 110 - 100 < 20
  EXPECT_EQ(r.LatestRTT(), milliseconds(110));
  // The minimum never includes the ACK delay correction.
  r.UpdateRTT(milliseconds(50), milliseconds(40), Time{});
  EXPECT_EQ(r.MinRTT(), milliseconds(50));
  EXPECT_EQ(r.LatestRTT(), milliseconds(50));
}

TEST(RTTStats, InvalidSamplesAreIgnored) {
  RTTStats r;
  // Each of these fails the first check in UpdateRTT, so nothing is recorded.
  for (Duration d : {Duration::zero(), Duration(-5), Duration::max()}) r.UpdateRTT(d, Duration::zero(), Time{});
  EXPECT_FALSE(r.HasMeasurement());
  EXPECT_EQ(r.SmoothedRTT(), Duration::zero());
}

TEST(RTTStats, SmoothingTruncatesToMicroseconds) {
  RTTStats r;
  r.UpdateRTT(Duration(1000999), Duration::zero(), Time{});  // 1000.999 us
  // The first sample was stored exactly, but smoothing truncates it to 1000 us; the deviation
  // becomes 0.75 x 500 + 0.25 x 1000 = 625 us.
  r.UpdateRTT(Duration(2000999), Duration::zero(), Time{});
  EXPECT_EQ(r.SmoothedRTT().count() % 1000, 0);
  EXPECT_EQ(r.MeanDeviation().count() % 1000, 0);
  // 0.875 * 1000 + 0.125 * 2000 = 1125 us
  EXPECT_EQ(r.SmoothedRTT(), microseconds(1125));
}

TEST(RTTStats, PTOUsesTimerGranularityFloor) {
  RTTStats r;
  // The first sample sets the deviation to 50 us; an equal second sample gives 0.75 x 50 = 37.5
  // us, truncated.
  r.UpdateRTT(microseconds(100), Duration::zero(), Time{});
  r.UpdateRTT(microseconds(100), Duration::zero(), Time{});
  // Mean deviation 37 us: 4 x 37 us is below the 1 ms granularity.
  EXPECT_EQ(r.MeanDeviation(), microseconds(37));
  // 100 us + the 1000 us floor.
  EXPECT_EQ(r.PTO(false), microseconds(1100));
}

TEST(RTTStats, RestoredRTTKeepsAMarginInThePTO) {
  RTTStats r;
  r.SetMaxAckDelay(milliseconds(25));
  r.SetInitialRTT(milliseconds(10));
  EXPECT_EQ(r.SmoothedRTT(), milliseconds(10));
  EXPECT_EQ(r.LatestRTT(), milliseconds(10));
  EXPECT_FALSE(r.HasMeasurement());
  // Not 10 ms + 1 ms: the deviation of an unmeasured path is half the RTT.
  EXPECT_EQ(r.MeanDeviation(), milliseconds(5));
  // 10 + max(4 x 5, 1) = 30 ms; adding 25 ms max_ack_delay gives 55 ms.
  EXPECT_EQ(r.PTO(false), milliseconds(30));
  EXPECT_EQ(r.PTO(true), milliseconds(55));
  // The first real sample replaces the restored estimate entirely.
  r.UpdateRTT(milliseconds(40), Duration::zero(), Time{});
  // HasMeasurement was still false, so this sample seeds the smoothed RTT and deviation as a first
  // sample would.
  EXPECT_EQ(r.SmoothedRTT(), milliseconds(40));
  EXPECT_EQ(r.MeanDeviation(), milliseconds(20));
}

TEST(RTTStatsDeathTest, InitialRTTAfterSampleAborts) {
  RTTStats r;
  r.UpdateRTT(milliseconds(10), Duration::zero(), Time{});
  EXPECT_DEATH(r.SetInitialRTT(milliseconds(5)), "initial RTT set after first measurement");
}

}  // namespace
}  // namespace quic::congestion
