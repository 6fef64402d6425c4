/*
 * Checks mtuFinder's probe timing and search steps. The fixture sets a 100 ms smoothed RTT, which
 * makes the probe interval 500 ms, and records every size passed to the increase callback.
 */
#include "quic/mtu_discoverer.h"

#include <gtest/gtest.h>

#include <vector>

namespace quic {
namespace {

using namespace std::chrono_literals;
using congestion::Time;

class MTUFinderTest : public ::testing::Test {
 protected:
  void SetUp() override { rtt.UpdateRTT(100ms, 0ms, start); }

  mtuFinder make(protocol::ByteCount current, protocol::ByteCount max) {
    return mtuFinder([this](protocol::ByteCount s) { increased.push_back(s); }, &rtt, current, max, start);
  }

  const Time start = Time{} + 1h;
  congestion::RTTStats rtt;
  std::vector<protocol::ByteCount> increased;
};

TEST_F(MTUFinderTest, ProbesOnlyAfterFiveSmoothedRTTs) {
  auto f = make(protocol::InitialPacketSizeIPv6, protocol::MaxPacketBufferSize);
  EXPECT_FALSE(f.ShouldSendProbe(start));
  EXPECT_FALSE(f.ShouldSendProbe(start + 499ms));
  EXPECT_TRUE(f.ShouldSendProbe(start + 500ms));
}

TEST_F(MTUFinderTest, AcknowledgedProbesGrowTheSize) {
  auto f = make(1212, protocol::MaxPacketBufferSize);
  Time now = start + 500ms;
  std::vector<protocol::ByteCount> sizes;
  while (f.ShouldSendProbe(now)) {
    auto [ping, size] = f.GetPing(now);
    EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(ping.frame));
    EXPECT_FALSE(f.ShouldSendProbe(now + 1h)) << "one probe at a time";
    sizes.push_back(size);
    ping.OnAcked(ping.frame);
    EXPECT_FALSE(f.ShouldSendProbe(now + 499ms)) << "interval restarts with each probe";
    now += 500ms;
  }
  // Each acked probe becomes the new lower bound: (1212+1452)/2 = 1332, then 1392, 1422 and 1437.
  // After that, 1452 - 1437 = 15 is within searchDoneDiff and the loop stops.
  EXPECT_EQ(sizes, (std::vector<protocol::ByteCount>{1332, 1392, 1422, 1437}));
  EXPECT_EQ(increased, sizes);
  EXPECT_EQ(f.Current(), 1437);
}

TEST_F(MTUFinderTest, LostProbeBoundsTheSearch) {
  auto f = make(1212, protocol::MaxPacketBufferSize);
  auto [ping, size] = f.GetPing(start + 500ms);
  EXPECT_EQ(size, 1332);
  ping.OnLost(ping.frame);
  EXPECT_EQ(f.Max(), 1332);
  EXPECT_EQ(f.Current(), 1212);
  EXPECT_TRUE(increased.empty());
  auto [ping2, size2] = f.GetPing(start + 1s);
  // (1212+1332)/2 = 1272.
  EXPECT_EQ(size2, 1272);  // between the confirmed size and the lost probe
}

TEST_F(MTUFinderTest, SearchEndsWhenBoundsAreClose) {
  // From the IPv6 start one probe of 1432 bytes settles it, whatever its outcome.
  for (bool acked : {true, false}) {
    auto f = make(protocol::InitialPacketSizeIPv6, protocol::MaxPacketBufferSize);
    ASSERT_TRUE(f.ShouldSendProbe(start + 500ms));
    auto [ping, size] = f.GetPing(start + 500ms);
    // From InitialPacketSizeIPv6, 1432 is the midpoint; either outcome leaves the bounds 20 bytes
    // apart, within searchDoneDiff of 21.
    EXPECT_EQ(size, 1432);
    acked ? ping.OnAcked(ping.frame) : ping.OnLost(ping.frame);
    EXPECT_FALSE(f.ShouldSendProbe(start + 1h)) << "acked=" << acked;
  }
  // The IPv4 start is only 20 bytes below the maximum: nothing left to search (a probe
  // would be 1442 bytes).
  auto v4 = make(protocol::InitialPacketSizeIPv4, protocol::MaxPacketBufferSize);
  EXPECT_FALSE(v4.ShouldSendProbe(start + 1h));
  // GetPing does not consult ShouldSendProbe, so it still returns the midpoint.
  EXPECT_EQ(v4.GetPing(start + 1h).second, 1442);
  // A gap of 21 ends the search; a gap of 22 does not.
  EXPECT_FALSE(make(1431, protocol::MaxPacketBufferSize).ShouldSendProbe(start + 1h));
  EXPECT_TRUE(make(1430, protocol::MaxPacketBufferSize).ShouldSendProbe(start + 1h));
}

TEST_F(MTUFinderTest, CallbacksOfAProbeMayOutliveTheFinder) {
  ackhandler::Frame ping;
  {
    auto f = make(1212, protocol::MaxPacketBufferSize);
    ping = f.GetPing(start + 500ms).first;
  }
  ping.OnAcked(ping.frame);
  // The finder was destroyed before the ack, so the weak reference fails and no size is reported.
  EXPECT_TRUE(increased.empty());
}

}  // namespace
}  // namespace quic
