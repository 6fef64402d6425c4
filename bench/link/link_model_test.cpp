/*
 * Checks the link model through its public interface: spec parsing and profile lookup, exact
 * departure times at the bottleneck, jitter bounds and ordering, the reorder detour, and loss
 * shares with burst lengths. Each test builds Direction objects from spec text through the spec
 * helper and feeds arrivals at chosen nanosecond times.
 */
#include "bench/link/link_model.h"

#include <gtest/gtest.h>

#include <vector>

namespace linkemu {
namespace {

constexpr int64_t kMs = 1'000'000;

// Records a failure on a parse error but still returns the spec, so the test goes on with whatever
// was parsed.
DirectionSpec spec(const char* text) {
  DirectionSpec s;
  auto err = parseSpec(text, s);
  EXPECT_FALSE(err) << text << ": " << err.value_or("");
  return s;
}

TEST(LinkModel, ParsesSpecsAndRejectsBadOnes) {
  DirectionSpec s = spec("delay=20ms,jitter=500us,rate=50mbit,queue=250kB,loss=1%,ge=0.01/0.5/0.8/0.001,reorder=2%/3ms");
  EXPECT_EQ(s.delayNs, 20 * kMs);
  EXPECT_EQ(s.jitterNs, 500'000);
  EXPECT_DOUBLE_EQ(s.rateBitsPerSec, 50e6);
  EXPECT_EQ(s.queueBytes, 250'000u);
  EXPECT_DOUBLE_EQ(s.loss, 0.01);
  EXPECT_DOUBLE_EQ(s.geP, 0.01);
  EXPECT_DOUBLE_EQ(s.geR, 0.5);
  EXPECT_DOUBLE_EQ(s.geLossBad, 0.8);
  EXPECT_DOUBLE_EQ(s.geLossGood, 0.001);
  EXPECT_DOUBLE_EQ(s.reorderShare, 0.02);
  EXPECT_EQ(s.reorderExtraNs, 3 * kMs);
  EXPECT_EQ(spec("queue=100p").queuePackets, 100u);

  // Each text must produce an error: a number without a unit, a space before the unit, an unknown
  // unit such as GB, shares above 1 or negative, ge with too few parts or R of 0, reorder without
  // a time, an unknown key, and an item without '='.
  for (const char* bad : {"delay=20", "delay=20 ms", "rate=fast", "loss=150%", "loss=-1", "ge=0.1", "ge=0.1/0",
                          "reorder=1%", "queue=10GB", "colour=blue", "delay"}) {
    DirectionSpec d;
    EXPECT_TRUE(parseSpec(bad, d)) << bad;
  }

  size_t n = 0;
  const Profile* ps = profiles(n);
  // Each profile must parse without error and must set a rate.
  ASSERT_GE(n, 5u);
  for (size_t i = 0; i < n; ++i) {
    DirectionSpec d;
    EXPECT_FALSE(parseSpec(ps[i].spec, d)) << ps[i].name;
    EXPECT_GT(d.rateBitsPerSec, 0) << ps[i].name;
  }
  EXPECT_NEAR(spec(findProfile("mobile")->spec).meanLoss(), 0.02, 0.0005);
  EXPECT_EQ(findProfile("nowhere"), nullptr);
}

// 8 Mbit/s: a 1000-byte packet takes 1 ms on the wire. The queue holds 3000 bytes.
TEST(LinkModel, RateAndDropTailQueue) {
  // Five 1000-byte packets arrive at time 0. The first three depart at 1, 2 and 3 ms and arrive 10
  // ms later. The queue then holds 3000 bytes, so the fourth and fifth are dropped.
  Direction d(spec("delay=10ms,rate=8mbit,queue=3000B"), 1);
  std::vector<std::optional<int64_t>> burst;
  for (int i = 0; i < 5; ++i) burst.push_back(d.arrive(0, 1000));
  EXPECT_EQ(burst[0], 11 * kMs);
  EXPECT_EQ(burst[1], 12 * kMs);
  EXPECT_EQ(burst[2], 13 * kMs);
  EXPECT_FALSE(burst[3]);
  EXPECT_FALSE(burst[4]);
  EXPECT_EQ(d.stats().queueDrops, 2u);
  // At 2.5 ms two packets have left and the third is on the wire: room for two more.
  EXPECT_EQ(d.arrive(2 * kMs + kMs / 2, 1000), 14 * kMs);
  EXPECT_EQ(d.arrive(2 * kMs + kMs / 2, 1000), 15 * kMs);
  // By now the queue is back at 3000 bytes, so this third packet at 2.5 ms is dropped.
  EXPECT_FALSE(d.arrive(2 * kMs + kMs / 2, 1000));
  // Idle link: no queueing delay.
  EXPECT_EQ(d.arrive(100 * kMs, 1000), 111 * kMs);

  // With a limit of 2 packets, the third packet at the same instant is dropped whatever its size.
  Direction p(spec("rate=8mbit,queue=2p"), 1);
  EXPECT_TRUE(p.arrive(0, 100));
  EXPECT_TRUE(p.arrive(0, 100));
  EXPECT_FALSE(p.arrive(0, 100));
}

TEST(LinkModel, JitterStaysInBoundsAndNeverReorders) {
  Direction d(spec("delay=40ms,jitter=5ms"), 7);
  int64_t last = 0, lo = INT64_MAX, hi = 0;
  // Arrivals come every 0.1 ms for 2 s with no rate set. Delivery minus arrival is delay plus
  // jitter, so it must stay within 35 to 45 ms and never fall below the previous delivery.
  for (int64_t t = 0; t < 2000 * kMs; t += kMs / 10) {
    auto at = d.arrive(t, 1200);
    ASSERT_TRUE(at);
    ASSERT_GE(*at, last);
    last = *at;
    lo = std::min(lo, *at - t);
    hi = std::max(hi, *at - t);
  }
  EXPECT_GE(lo, 35 * kMs);
  EXPECT_LE(hi, 45 * kMs);
  EXPECT_LT(lo, 37 * kMs);  // the jitter is really there
  EXPECT_GT(hi, 43 * kMs);
}

TEST(LinkModel, ReorderLetsLaterPacketsPass) {
  Direction d(spec("delay=5ms,reorder=10%/3ms"), 3);
  int64_t maxSoFar = 0;
  int passed = 0;
  for (int i = 0; i < 10000; ++i) {
    // 10000 packets are sent 0.1 ms apart. A packet counts as passing when it arrives before one
    // sent earlier, which only a detour makes possible. About 10 % should be detoured.
    auto at = d.arrive(static_cast<int64_t>(i) * kMs / 10, 100);
    ASSERT_TRUE(at);
    if (*at < maxSoFar) ++passed;
    maxSoFar = std::max(maxSoFar, *at);
  }
  EXPECT_GT(passed, 500);
  EXPECT_NEAR(static_cast<double>(d.stats().reordered), 1000, 150);
}

struct LossCase {
  const char* spec;
  double share;      // expected loss share
  double minRun;     // mean length of runs of lost packets, at least
  double maxRun;
};

TEST(LinkModel, RandomAndBurstLoss) {
  // Independent loss gives runs of length close to 1. The chain with R 0.4 gives runs of about
  // 1/0.4 = 2.5.
  for (const LossCase& c : {LossCase{"loss=1%", 0.01, 1.0, 1.05}, LossCase{"ge=0.008163/0.4", 0.02, 2.0, 3.0},
                            LossCase{"loss=0.5%", 0.005, 1.0, 1.05}}) {
    constexpr int kN = 400000;
    auto runOf = [&](uint64_t seed) {
      Direction d(spec(c.spec), seed);
      std::vector<bool> lost;
      for (int i = 0; i < kN; ++i) lost.push_back(!d.arrive(i, 1200));
      return lost;
    };
    std::vector<bool> lost = runOf(11);
    EXPECT_EQ(lost, runOf(11)) << c.spec << ": the same seed gives the same losses";
    EXPECT_NE(lost, runOf(12)) << c.spec;
    int n = 0, runs = 0;
    for (int i = 0; i < kN; ++i) {
      n += lost[i];
      // A run starts at each lost packet whose predecessor was delivered, so lost packets divided
      // by runs gives the mean run length.
      runs += lost[i] && (i == 0 || !lost[i - 1]);
    }
    EXPECT_NEAR(static_cast<double>(n) / kN, c.share, c.share * 0.15) << c.spec;
    double meanRun = static_cast<double>(n) / runs;
    EXPECT_GE(meanRun, c.minRun) << c.spec;
    EXPECT_LE(meanRun, c.maxRun) << c.spec;
  }
}

}  // namespace
}  // namespace linkemu
