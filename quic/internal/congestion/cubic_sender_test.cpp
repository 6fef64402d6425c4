#include "quic/internal/congestion/cubic_sender.h"

#include <gtest/gtest.h>

namespace quic::congestion {
namespace {

using std::chrono::milliseconds;
using protocol::ByteCount;
using protocol::PacketNumber;

constexpr ByteCount kMSS = protocol::InitialPacketSizeIPv4;  // 1432

class FakeClock final : public Clock {
 public:
  Time Now() const override { return now; }
  Time now = Time{} + std::chrono::hours(1);
};

// A sender with a driver that keeps the window full: every ACK finds the whole window in
// flight, as for a bulk transfer.
class CubicSenderTest : public ::testing::Test {
 protected:
  explicit CubicSenderTest(ByteCount initialWindow = 32 * kMSS) : sender(clock, rtt, kMSS, initialWindow) {}

  // Sends `n` full-sized ack-eliciting packets.
  void send(int n) {
    for (int i = 0; i < n; ++i) {
      sender.OnPacketSent(clock.now, inFlight, nextPN, kMSS, true);
      inFlight += kMSS;
      ++nextPN;
    }
  }
  // Acknowledges the `n` oldest outstanding packets with the window full beforehand.
  void ackWithFullWindow(int n) {
    for (int i = 0; i < n; ++i) {
      sender.OnPacketAcked(nextAcked++, kMSS, sender.GetCongestionWindow(), clock.now);
      inFlight -= kMSS;
    }
  }

  FakeClock clock;
  RTTStats rtt;
  cubicSender sender;
  ByteCount inFlight = 0;
  PacketNumber nextPN = 0;
  PacketNumber nextAcked = 0;
};

TEST_F(CubicSenderTest, StartsInSlowStartAndGrowsOnePacketPerAck) {
  EXPECT_EQ(sender.GetCongestionWindow(), 32 * kMSS);
  EXPECT_TRUE(sender.InSlowStart());
  EXPECT_FALSE(sender.InRecovery());
  EXPECT_TRUE(sender.CanSend(32 * kMSS - 1));
  EXPECT_FALSE(sender.CanSend(32 * kMSS));
  send(32);
  ackWithFullWindow(10);
  EXPECT_EQ(sender.GetCongestionWindow(), 42 * kMSS);
}

TEST_F(CubicSenderTest, NoGrowthWhenApplicationLimited) {
  send(4);
  // Only 4 of 32 packets in flight: ACKs say nothing about the path.
  for (int i = 0; i < 4; ++i) sender.OnPacketAcked(i, kMSS, (4 - i) * kMSS, clock.now);
  EXPECT_EQ(sender.GetCongestionWindow(), 32 * kMSS);
  // In slow start, more than half the window in flight counts as limited by the window.
  send(1);
  sender.OnPacketAcked(4, kMSS, 17 * kMSS, clock.now);
  EXPECT_EQ(sender.GetCongestionWindow(), 33 * kMSS);
  // Within 3 packets of the window counts as well, outside slow start too.
  send(1);
  sender.OnPacketLost(5, kMSS, kMSS);
  const ByteCount w = sender.GetCongestionWindow();
  send(1);
  for (int i = 0; i < 200; ++i) sender.OnPacketAcked(6, kMSS, w - 4 * kMSS, clock.now);
  EXPECT_EQ(sender.GetCongestionWindow(), w);
  for (int i = 0; i < 200; ++i) sender.OnPacketAcked(6, kMSS, w - 3 * kMSS, clock.now);
  EXPECT_GT(sender.GetCongestionWindow(), w);
}

TEST_F(CubicSenderTest, LossEntersRecoveryOncePerEvent) {
  send(10);
  ackWithFullWindow(2);  // window 34 packets
  sender.OnPacketLost(3, kMSS, inFlight);
  const ByteCount reduced = static_cast<ByteCount>(34 * kMSS * 0.7);
  EXPECT_EQ(sender.GetCongestionWindow(), reduced);
  EXPECT_EQ(sender.SlowStartThreshold(), reduced);
  EXPECT_FALSE(sender.InSlowStart());
  EXPECT_TRUE(sender.InRecovery());

  // Another loss of a packet sent before the reduction is the same event.
  sender.OnPacketLost(5, kMSS, inFlight);
  EXPECT_EQ(sender.GetCongestionWindow(), reduced);
  // ACKs of packets sent before the reduction do not grow the window.
  sender.OnPacketAcked(9, kMSS, sender.GetCongestionWindow(), clock.now);
  EXPECT_EQ(sender.GetCongestionWindow(), reduced);
  EXPECT_TRUE(sender.InRecovery());

  // A packet sent after the reduction ends recovery; a later loss reduces again.
  send(1);
  sender.OnPacketAcked(10, kMSS, sender.GetCongestionWindow(), clock.now);
  EXPECT_FALSE(sender.InRecovery());
  send(1);
  sender.OnPacketLost(11, kMSS, inFlight);
  EXPECT_LT(sender.GetCongestionWindow(), reduced);
}

class SmallWindowSenderTest : public CubicSenderTest {
 protected:
  SmallWindowSenderTest() : CubicSenderTest(3000) {}
};

TEST_F(SmallWindowSenderTest, LossNeverGoesBelowTwoPackets) {
  send(1);
  sender.OnPacketLost(0, kMSS, kMSS);
  EXPECT_EQ(sender.GetCongestionWindow(), 2 * kMSS);  // not 0.7 x 3000
  // A larger datagram size lifts a minimum window with it.
  sender.SetMaxDatagramSize(1452);
  EXPECT_EQ(sender.GetCongestionWindow(), 2 * 1452);
}

TEST_F(CubicSenderTest, CongestionAvoidanceGrowsOnePacketPerWindowOfAcks) {
  // Reach congestion avoidance with a window of exactly 20 packets.
  send(1);
  sender.OnPacketLost(0, kMSS, kMSS);
  while (sender.GetCongestionWindow() > 20 * kMSS) {
    send(1);
    sender.OnPacketLost(nextPN - 1, kMSS, kMSS);
  }
  // Leave recovery with a packet sent after the last cutback, then grow back to 20.
  send(1);
  const PacketNumber after = nextPN - 1;
  while (sender.GetCongestionWindow() < 20 * kMSS) {
    sender.OnPacketAcked(after, kMSS, sender.GetCongestionWindow(), clock.now);
  }
  ASSERT_FALSE(sender.InSlowStart());
  ASSERT_FALSE(sender.InRecovery());
  const ByteCount start = sender.GetCongestionWindow();
  ASSERT_GE(start, 20 * kMSS);
  ASSERT_LT(start, 21 * kMSS);
  const int perPacket = static_cast<int>(start / kMSS);
  for (int i = 0; i < perPacket - 1; ++i) sender.OnPacketAcked(after, kMSS, start, clock.now);
  EXPECT_EQ(sender.GetCongestionWindow(), start);
  sender.OnPacketAcked(after, kMSS, start, clock.now);
  EXPECT_EQ(sender.GetCongestionWindow(), start + kMSS);
}

TEST_F(CubicSenderTest, WindowStopsAtTheMaximum) {
  send(1);
  for (int i = 0; i < 20000; ++i) sender.OnPacketAcked(0, kMSS, sender.GetCongestionWindow(), clock.now);
  EXPECT_EQ(sender.GetCongestionWindow(), protocol::MaxCongestionWindowPackets * kMSS);
}

// Feeds RTT samples and lets the sender decide on slow start after each, as the sent
// packet handler does.
void sampleAndMaybeExit(cubicSender& s, RTTStats& rtt, Duration sample, int n) {
  for (int i = 0; i < n; ++i) {
    rtt.UpdateRTT(sample, Duration::zero(), Time{});
    s.MaybeExitSlowStart();
  }
}

TEST_F(CubicSenderTest, HyStartIgnoresASmallRTTIncrease) {
  send(40);
  rtt.UpdateRTT(milliseconds(100), Duration::zero(), Time{});
  sender.MaybeExitSlowStart();
  // Samples of the same round: the first 8 set the round minimum, then it is compared with
  // minRTT + 12.5 ms (clamped to [4, 16] ms).
  sampleAndMaybeExit(sender, rtt, milliseconds(110), 6);
  EXPECT_TRUE(sender.InSlowStart());
  sampleAndMaybeExit(sender, rtt, milliseconds(120), 1);  // 8th sample: round minimum 100 ms
  EXPECT_TRUE(sender.InSlowStart());
}

TEST_F(CubicSenderTest, HyStartFindsADelayIncrease) {
  send(40);
  rtt.UpdateRTT(milliseconds(100), Duration::zero(), Time{});
  sampleAndMaybeExit(sender, rtt, milliseconds(130), 8);  // round minimum 130 > 112.5
  EXPECT_FALSE(sender.InSlowStart());
  EXPECT_EQ(sender.SlowStartThreshold(), sender.GetCongestionWindow());
}

class FifteenPacketSenderTest : public CubicSenderTest {
 protected:
  FifteenPacketSenderTest() : CubicSenderTest(15 * kMSS) {}
};

TEST_F(FifteenPacketSenderTest, HyStartNeverEndsSlowStartBelowSixteenPackets) {
  send(15);
  rtt.UpdateRTT(milliseconds(50), Duration::zero(), Time{});
  for (int ms = 60; ms < 1000; ms += 10) sampleAndMaybeExit(sender, rtt, milliseconds(ms), 3);
  EXPECT_TRUE(sender.InSlowStart());
  // Once the window reaches 16 packets, the delay increase found before ends slow start.
  ackWithFullWindow(1);
  ASSERT_EQ(sender.GetCongestionWindow(), 16 * kMSS);
  sampleAndMaybeExit(sender, rtt, milliseconds(1000), 1);
  EXPECT_FALSE(sender.InSlowStart());
}

TEST_F(CubicSenderTest, PacingFollowsTheWindowAndTheClock) {
  // No RTT yet: unbounded bandwidth, nothing is paced.
  EXPECT_TRUE(sender.HasPacingBudget());
  EXPECT_EQ(sender.BandwidthEstimate(), InfBandwidth);
  rtt.UpdateRTT(milliseconds(50), Duration::zero(), Time{});
  EXPECT_EQ(sender.BandwidthEstimate(), BandwidthFromDelta(32 * kMSS, milliseconds(50)));
  // Spend the whole burst at one instant.
  while (sender.HasPacingBudget()) send(1);
  EXPECT_GT(sender.TimeUntilSend(0), clock.now);
  clock.now = sender.TimeUntilSend(0);
  EXPECT_TRUE(sender.HasPacingBudget());
}

TEST_F(CubicSenderTest, NonAckElicitingPacketsDoNotMoveTheCutbackPoint) {
  send(3);
  sender.OnPacketSent(clock.now, inFlight, 3, 50, false);  // an ACK-only packet
  sender.OnPacketLost(0, kMSS, inFlight);
  // The cutback point is packet 2, the last ack-eliciting one: acking 2 is still recovery,
  // acking the ACK-only packet 3 is not.
  sender.OnPacketAcked(2, kMSS, inFlight, clock.now);
  EXPECT_TRUE(sender.InRecovery());
  sender.OnPacketAcked(3, 50, inFlight, clock.now);
  EXPECT_FALSE(sender.InRecovery());
}

TEST(CubicSenderDeathTest, DecreasingTheDatagramSizeAborts) {
  DefaultClock clock;
  RTTStats rtt;
  cubicSender s(clock, rtt, 1452, 32 * 1452);
  EXPECT_DEATH(s.SetMaxDatagramSize(1400), "congestion BUG: decreased max datagram size from 1452 to 1400");
}

}  // namespace
}  // namespace quic::congestion
