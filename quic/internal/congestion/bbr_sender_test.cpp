#include "quic/internal/congestion/bbr_sender.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>

#include "quic/internal/congestion/cubic_sender.h"
#include "quic/internal/congestion/delivery_rate.h"

namespace quic::congestion {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using protocol::ByteCount;
using protocol::PacketNumber;
using Mode = bbrSender::Mode;

constexpr ByteCount kMSS = protocol::InitialPacketSizeIPv4;  // 1432

class FakeClock final : public Clock {
 public:
  Time Now() const override { return now; }
  Time now = Time{} + std::chrono::hours(1);
};

constexpr Bandwidth mbit(double m) { return static_cast<Bandwidth>(m * 1e6); }

// A path with one bottleneck: packets queue (drop-tail) in front of a link of fixed rate,
// then take a fixed delay each way; the receiver acknowledges every packet at once, and
// may drop packets at random before the queue. The sender side does what the sent packet
// handler does: delivery-rate bookkeeping, loss by packet threshold (3) or by timeout,
// and the controller's calls in the handler's order.
struct Link {
  Bandwidth rate = mbit(50);
  Duration rtt = milliseconds(40);     // propagation only
  double queueBDPs = 2.0;              // drop-tail queue size in bandwidth-delay products
  double lossProbability = 0.0;        // random loss, independent per packet
  double ceQueueBDPs = 0;              // ECN: mark packets that find more queued than this (0: never)
};

class PathSim {
 public:
  PathSim(SendAlgorithmWithDebugInfos& cc, FakeClock& clock, RTTStats& rtt, Link link)
      : cc_(cc), clock_(clock), rtt_(rtt), link_(link) {
    queueLimit_ = static_cast<ByteCount>(link.queueBDPs * static_cast<double>(link.rate) / 8 *
                                         static_cast<double>(link.rtt.count()) / 1e9);
    queueLimit_ = std::max(queueLimit_, 4 * kMSS);
  }

  // The application produces this many bytes per second (0: always has data).
  void SetAppRate(Bandwidth bitsPerSecond) {
    appRate_ = bitsPerSecond;
    appBudget_ = 0;
    appLast_ = clock_.now;
  }

  // Runs the transfer for `d`; `onAck` runs after every ACK.
  void RunFor(Duration d, const std::function<void()>& onAck = {}) {
    const Time end = clock_.now + d;
    while (clock_.now < end) {
      trySend();
      Time next = end;
      if (!ackQueue_.empty()) next = std::min(next, flight_.at(ackQueue_.front()).ackAt);
      if (Time t = nextTimeout(); t != Time{}) next = std::min(next, t);
      if (Time t = nextSendTime(); t != Time{}) next = std::min(next, t);
      clock_.now = std::max(next, clock_.now + std::chrono::microseconds(1));
      if (clock_.now > end) clock_.now = end;
      while (!ackQueue_.empty() && flight_.at(ackQueue_.front()).ackAt <= clock_.now) {
        const PacketNumber pn = ackQueue_.front();
        ackQueue_.pop_front();
        ack(pn);
        if (onAck) onAck();
      }
      expireTimeouts();
    }
  }

  // Bytes acknowledged so far.
  ByteCount Acked() const { return acked_; }
  ByteCount Lost() const { return lost_; }
  ByteCount InFlight() const { return inFlight_; }
  // Queueing delay a packet sent now would see.
  Duration QueueDelay() const {
    return linkFreeAt_ > clock_.now ? Duration(linkFreeAt_ - clock_.now) : Duration::zero();
  }
  ByteCount BDP() const {
    return static_cast<ByteCount>(static_cast<double>(link_.rate) / 8 * static_cast<double>(link_.rtt.count()) / 1e9);
  }

 private:
  struct Pkt {
    Time sent;
    Time ackAt;  // Time{} for a dropped packet
    DeliveryState st;
    bool ce = false;
  };

  bool appHasData() const { return appRate_ == 0 || appBudget_ >= kMSS; }
  void refillApp() {
    if (appRate_ == 0) return;
    appBudget_ += static_cast<ByteCount>(static_cast<double>(appRate_) / 8 *
                                         static_cast<double>((clock_.now - appLast_).count()) / 1e9);
    appBudget_ = std::min(appBudget_, 4 * kMSS);
    appLast_ = clock_.now;
  }

  void trySend() {
    refillApp();
    while (cc_.CanSend(inFlight_) && cc_.HasPacingBudget() && appHasData()) send();
    if (cc_.CanSend(inFlight_) && !appHasData()) sampler_.OnAppLimited(inFlight_);
  }

  Time nextSendTime() const {
    if (!appHasData()) {
      return clock_.now + Duration(static_cast<int64_t>(static_cast<double>(kMSS - appBudget_) * 8e9 /
                                                        static_cast<double>(appRate_)) + 1);
    }
    if (cc_.CanSend(inFlight_) && !cc_.HasPacingBudget()) return cc_.TimeUntilSend(inFlight_);
    return Time{};
  }

  void send() {
    const PacketNumber pn = nextPN_++;
    if (appRate_ != 0) appBudget_ -= kMSS;
    Pkt p{.sent = clock_.now, .ackAt = Time{}, .st = sampler_.OnPacketSent(clock_.now, inFlight_, kMSS)};
    inFlight_ += kMSS;
    cc_.OnPacketSent(clock_.now, inFlight_, pn, kMSS, true);
    const Duration serialise(static_cast<int64_t>(static_cast<double>(kMSS) * 8e9 / static_cast<double>(link_.rate)));
    const ByteCount backlog = static_cast<ByteCount>(static_cast<double>(QueueDelay().count()) *
                                                     static_cast<double>(link_.rate) / 8e9);
    const bool randomDrop = static_cast<double>(nextRandom() % 1000000) < link_.lossProbability * 1e6;
    if (!randomDrop && backlog + kMSS <= queueLimit_) {
      p.ce = link_.ceQueueBDPs > 0 && static_cast<double>(backlog) > link_.ceQueueBDPs * static_cast<double>(BDP());
      linkFreeAt_ = std::max(linkFreeAt_, clock_.now) + serialise;
      p.ackAt = linkFreeAt_ + link_.rtt;
      ackQueue_.push_back(pn);
    }
    flight_.emplace(pn, p);
  }

  void ack(PacketNumber pn) {
    const ByteCount priorInFlight = inFlight_;
    const Pkt p = flight_.at(pn);
    rtt_.UpdateRTT(clock_.now - p.sent, Duration::zero(), clock_.now);
    cc_.MaybeExitSlowStart();
    // Dropped packets three or more below the acknowledged one are lost.
    for (auto it = flight_.begin(); it != flight_.end() && it->first + 3 <= pn;) {
      if (it->second.ackAt == Time{}) {
        declareLost(it->first, it->second, priorInFlight);
        it = flight_.erase(it);
      } else {
        ++it;
      }
    }
    cc_.OnPacketAcked(pn, kMSS, priorInFlight, clock_.now);
    sampler_.OnPacketAcked(p.st, p.sent, kMSS, clock_.now);
    inFlight_ -= kMSS;
    acked_ += kMSS;
    flight_.erase(pn);
    cc_.OnCongestionEvent(sampler_.TakeSample(rtt_.MinRTT()), inFlight_, p.ce ? 1 : 0, clock_.now);
  }

  void declareLost(PacketNumber pn, const Pkt& p, ByteCount priorInFlight) {
    inFlight_ -= kMSS;
    lost_ += kMSS;
    cc_.OnPacketLost(pn, kMSS, priorInFlight);
    sampler_.OnPacketLost(kMSS);
    cc_.OnPacketLostDelivery(p.st, kMSS, sampler_.Lost());
  }

  // A dropped packet with nothing acknowledged after it is lost once a PTO-like time passed.
  Duration lossTimeout() const { return 2 * std::max(rtt_.SmoothedRTT(), link_.rtt); }
  Time nextTimeout() const {
    for (const auto& [pn, p] : flight_) {
      if (p.ackAt == Time{}) return p.sent + lossTimeout();
    }
    return Time{};
  }
  void expireTimeouts() {
    const ByteCount priorInFlight = inFlight_;
    for (auto it = flight_.begin(); it != flight_.end();) {
      if (it->second.ackAt == Time{} && it->second.sent + lossTimeout() <= clock_.now) {
        declareLost(it->first, it->second, priorInFlight);
        it = flight_.erase(it);
      } else {
        ++it;
      }
    }
  }

  uint64_t nextRandom() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return rng_;
  }

  SendAlgorithmWithDebugInfos& cc_;
  FakeClock& clock_;
  RTTStats& rtt_;
  Link link_;
  ByteCount queueLimit_;
  deliveryRateSampler sampler_;
  std::map<PacketNumber, Pkt> flight_;
  std::deque<PacketNumber> ackQueue_;
  PacketNumber nextPN_ = 0;
  ByteCount inFlight_ = 0;
  ByteCount acked_ = 0;
  ByteCount lost_ = 0;
  Time linkFreeAt_{};
  Bandwidth appRate_ = 0;
  ByteCount appBudget_ = 0;
  Time appLast_{};
  uint64_t rng_ = 0x2545f4914f6cdd1dULL;
};

// Goodput in bits per second over `d`.
Bandwidth goodput(PathSim& sim, Duration d) {
  const ByteCount before = sim.Acked();
  sim.RunFor(d);
  return BandwidthFromDelta(sim.Acked() - before, d);
}

class BBRSenderTest : public ::testing::Test {
 protected:
  explicit BBRSenderTest(Link link = {}) : sender(clock, rtt, kMSS, 32 * kMSS, 7), sim(sender, clock, rtt, link) {}

  FakeClock clock;
  RTTStats rtt;
  bbrSender sender;
  PathSim sim;
};

TEST_F(BBRSenderTest, StartupFindsTheBottleneckThenDrainsIntoProbeBW) {
  std::vector<Mode> modes{sender.State()};
  uint64_t startupRounds = 0;
  Duration queueAtProbeBW{-1};
  sim.RunFor(seconds(3), [&] {
    if (sender.State() == modes.back()) return;
    if (modes.back() == Mode::Startup) startupRounds = sender.RoundCount();
    if (modes.back() == Mode::Drain) queueAtProbeBW = sim.QueueDelay();
    modes.push_back(sender.State());
  });
  ASSERT_GE(modes.size(), 3u);
  EXPECT_EQ(modes[0], Mode::Startup);
  EXPECT_EQ(modes[1], Mode::Drain);
  // ProbeBW starts going down, and cruises at once when Drain already emptied the queue.
  EXPECT_TRUE(modes[2] == Mode::ProbeBWDown || modes[2] == Mode::ProbeBWCruise) << static_cast<int>(modes[2]);
  EXPECT_TRUE(sender.FilledPipe());
  // From 32 packets to 175 at 2.77x per round, then three rounds without 25 % growth.
  EXPECT_LE(startupRounds, 10u);
  // The bandwidth model found the bottleneck and the min-RTT model the path's delay.
  EXPECT_GE(sender.MaxBandwidth(), mbit(50) * 9 / 10);
  EXPECT_LE(sender.MaxBandwidth(), mbit(50) * 11 / 10);
  EXPECT_GE(sender.MinRTT(), milliseconds(40));
  EXPECT_LE(sender.MinRTT(), milliseconds(41));
  // Drain left at most a few packets queued at the bottleneck.
  EXPECT_GE(queueAtProbeBW, Duration::zero());
  EXPECT_LE(queueAtProbeBW, milliseconds(5));
  // The queue of 2 BDPs was never overrun: Startup ended on the plateau, not on loss.
  EXPECT_EQ(sim.Lost(), 0);
  EXPECT_GE(goodput(sim, seconds(5)), mbit(50) * 9 / 10);
}

TEST_F(BBRSenderTest, PacingRateFollowsTheModel) {
  // Startup paces at 2.77 times the estimate; ProbeBW at 0.9, 1 or 1.25 times, less 1 %.
  bool sawStartup = false;
  std::map<Mode, int> seen;
  sim.RunFor(seconds(8), [&] {
    const double bw = static_cast<double>(sender.BandwidthEstimate());
    const double rate = static_cast<double>(sender.PacingRate());
    if (bw == 0) return;
    switch (sender.State()) {
      case Mode::Startup:
        // The rate never falls in Startup, so it may stay above 2.77 x a dipping sample.
        if (sender.RoundCount() > 2) {
          EXPECT_GE(rate, 2.77 * 0.99 * bw * 0.999);
          sawStartup = true;
        }
        break;
      case Mode::ProbeBWDown: EXPECT_NEAR(rate, 0.9 * 0.99 * bw, bw * 0.001); ++seen[sender.State()]; break;
      case Mode::ProbeBWCruise:
      case Mode::ProbeBWRefill: EXPECT_NEAR(rate, 0.99 * bw, bw * 0.001); ++seen[sender.State()]; break;
      case Mode::ProbeBWUp: EXPECT_NEAR(rate, 1.25 * 0.99 * bw, bw * 0.001); ++seen[sender.State()]; break;
      default: break;
    }
  });
  EXPECT_TRUE(sawStartup);
  EXPECT_EQ(seen.size(), 4u) << "a whole ProbeBW cycle within 8 s";
  // The pacer lets packets go at that rate: from an empty budget, the next one after
  // one packet's worth of time at the pacing rate.
  for (int i = 0; i < 20; ++i) sender.OnPacketSent(clock.now, 0, 0, kMSS, false);
  const Duration gap = sender.TimeUntilSend(0) - clock.now;
  const Duration expected(static_cast<int64_t>(static_cast<double>(kMSS) * 8e9 / static_cast<double>(sender.PacingRate())));
  EXPECT_GE(gap, std::min(expected, Duration(protocol::MinPacingDelay)) - std::chrono::microseconds(2));
  EXPECT_LE(gap, std::max(expected, Duration(protocol::MinPacingDelay)) + std::chrono::microseconds(2));
}

TEST_F(BBRSenderTest, ProbeRTTAfterTheMinRTTSampleExpires) {
  sim.RunFor(seconds(2));
  ASSERT_NE(sender.State(), Mode::Startup);
  const Time start = clock.now;
  Time entered{}, left{};
  ByteCount cwndInProbeRTT = 0;
  sim.RunFor(seconds(8), [&] {
    if (sender.State() == Mode::ProbeRTT) {
      if (entered == Time{}) entered = clock.now;
      cwndInProbeRTT = std::max(cwndInProbeRTT, sender.GetCongestionWindow());
    } else if (entered != Time{} && left == Time{}) {
      left = clock.now;
    }
  });
  ASSERT_NE(entered, Time{}) << "no ProbeRTT";
  ASSERT_NE(left, Time{}) << "ProbeRTT never ended";
  // The path's own RTT was last seen in Startup (since then packets met a queue), so
  // ProbeRTT comes 5 s after that, and lasts at least 200 ms.
  EXPECT_LE(entered - start, seconds(5));
  EXPECT_GE(left - entered, milliseconds(200));
  EXPECT_LE(left - entered, milliseconds(400));
  // Inflight shrinks to half the BDP, then the window comes back.
  EXPECT_LE(cwndInProbeRTT, sim.BDP() / 2 + kMSS);
  EXPECT_GT(sender.GetCongestionWindow(), sim.BDP());
  EXPECT_GE(sender.MinRTT(), milliseconds(40));
  EXPECT_LE(sender.MinRTT(), milliseconds(41));
}

TEST_F(BBRSenderTest, ApplicationLimitedSamplesKeepTheBandwidthEstimate) {
  sim.RunFor(seconds(3));
  ASSERT_GE(sender.MaxBandwidth(), mbit(45));
  // The application now sends at a fifth of the bottleneck for longer than the filter's
  // window of two probe cycles; its samples must not lower the estimate.
  sim.SetAppRate(mbit(10));
  sim.RunFor(seconds(12));
  EXPECT_GE(sender.MaxBandwidth(), mbit(45));
  EXPECT_GE(sender.BandwidthEstimate(), mbit(45));
  // Given data again, the sender goes at the bottleneck rate at once.
  sim.SetAppRate(0);
  EXPECT_GE(goodput(sim, seconds(1)), mbit(40));
}

// Random loss that a loss-based window collapses under: a Reno-like window reaches about
// MSS/RTT x 1.22/sqrt(p), 4 Mbit/s at 1 % and 40 ms.
struct LossCase {
  const char* name;
  double loss;
  Bandwidth bbrAtLeast;
};

class BBRRandomLossTest : public ::testing::TestWithParam<LossCase> {};

TEST_P(BBRRandomLossTest, RateHoldsUnlikeCubic) {
  const LossCase c = GetParam();
  const Link link{.rate = mbit(50), .rtt = milliseconds(40), .queueBDPs = 1.0, .lossProbability = c.loss};
  FakeClock clock;
  RTTStats rtt;
  bbrSender bbr(clock, rtt, kMSS, 32 * kMSS, 7);
  PathSim bbrSim(bbr, clock, rtt, link);
  bbrSim.RunFor(seconds(3));
  const Bandwidth bbrRate = goodput(bbrSim, seconds(10));

  FakeClock cubicClock;
  RTTStats cubicRTT;
  cubicSender cubic(cubicClock, cubicRTT, kMSS, 32 * kMSS);
  PathSim cubicSim(cubic, cubicClock, cubicRTT, link);
  cubicSim.RunFor(seconds(3));
  const Bandwidth cubicRate = goodput(cubicSim, seconds(10));

  EXPECT_GE(bbrRate, c.bbrAtLeast) << "cubic " << cubicRate;
  EXPECT_GT(bbrRate, 3 * cubicRate);
}

INSTANTIATE_TEST_SUITE_P(Loss, BBRRandomLossTest,
                         ::testing::Values(LossCase{"one_percent", 0.01, mbit(40)},
                                           LossCase{"two_percent", 0.02, mbit(25)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BBRSender, HeavyLossReducesInflight) {
  // 15 % loss is congestion by any reading: the bounds that loss sets take over.
  const auto run = [](double loss) {
    FakeClock clock;
    RTTStats rtt;
    bbrSender bbr(clock, rtt, kMSS, 32 * kMSS, 7);
    PathSim sim(bbr, clock, rtt, {.rate = mbit(50), .rtt = milliseconds(40), .lossProbability = loss});
    sim.RunFor(seconds(3));
    double sum = 0;
    int n = 0;
    ByteCount lowestLo = protocol::MaxByteCount;
    sim.RunFor(seconds(10), [&] {
      sum += static_cast<double>(sim.InFlight());
      ++n;
      lowestLo = std::min(lowestLo, bbr.InflightLo());
    });
    return std::tuple{static_cast<ByteCount>(sum / n), lowestLo, bbr.InflightHi()};
  };
  const auto [clean, cleanLo, cleanHi] = run(0);
  const auto [lossy, lossyLo, lossyHi] = run(0.15);
  EXPECT_EQ(cleanLo, protocol::MaxByteCount);
  EXPECT_EQ(cleanHi, protocol::MaxByteCount);
  EXPECT_LT(lossyLo, protocol::MaxByteCount);
  EXPECT_LT(lossyHi, protocol::MaxByteCount);
  EXPECT_LT(lossy, clean / 2);
}

TEST(BBRSender, ShallowQueueOverflowSetsInflightHi) {
  // A drop-tail queue of a tenth of the BDP overflows in Startup: loss beyond 2 % in a
  // round ends Startup and caps inflight, so the loss rate afterwards stays low.
  FakeClock clock;
  RTTStats rtt;
  bbrSender bbr(clock, rtt, kMSS, 32 * kMSS, 7);
  PathSim sim(bbr, clock, rtt, {.rate = mbit(50), .rtt = milliseconds(40), .queueBDPs = 0.1});
  sim.RunFor(seconds(3));
  EXPECT_TRUE(bbr.FilledPipe());
  EXPECT_NE(bbr.InflightHi(), protocol::MaxByteCount);
  const ByteCount acked = sim.Acked(), lost = sim.Lost();
  const Bandwidth rate = goodput(sim, seconds(10));
  EXPECT_GE(rate, mbit(40));
  EXPECT_LT(static_cast<double>(sim.Lost() - lost), 0.03 * static_cast<double>(sim.Acked() - acked));
}

TEST(BBRSender, ECNMarksBoundInflightWithoutLoss) {
  // A deep queue (2 BDPs) that marks packets congestion-experienced once a tenth of a BDP
  // is queued: the marks, not drops, bound inflight, and the rate stays.
  struct result {
    Duration maxQueue{0};
    ByteCount inflightHi;
    Bandwidth rate;
  };
  const auto run = [](double markAt) {
    FakeClock clock;
    RTTStats rtt;
    bbrSender bbr(clock, rtt, kMSS, 32 * kMSS, 7);
    PathSim sim(bbr, clock, rtt, {.rate = mbit(50), .rtt = milliseconds(40), .ceQueueBDPs = markAt});
    sim.RunFor(seconds(2));
    result r{};
    const ByteCount acked = sim.Acked();
    sim.RunFor(seconds(8), [&] { r.maxQueue = std::max(r.maxQueue, sim.QueueDelay()); });
    r.inflightHi = bbr.InflightHi();
    r.rate = BandwidthFromDelta(sim.Acked() - acked, seconds(8));
    EXPECT_EQ(sim.Lost(), 0);
    return r;
  };
  const result plain = run(0);
  const result marked = run(0.1);
  EXPECT_EQ(plain.inflightHi, protocol::MaxByteCount);
  EXPECT_LT(marked.inflightHi, protocol::MaxByteCount);
  EXPECT_LE(marked.maxQueue, plain.maxQueue);
  EXPECT_GE(marked.rate, mbit(40));
}

TEST(DeliveryRateSampler, SamplesTheRateOfTheNewestAckedPacket) {
  deliveryRateSampler s;
  const Time t0 = Time{} + seconds(1);
  const Duration gap = milliseconds(1);
  // Ten packets sent 1 ms apart, each acknowledged 20 ms after it was sent.
  std::vector<DeliveryState> st;
  for (int i = 0; i < 10; ++i) st.push_back(s.OnPacketSent(t0 + i * gap, i * 1000, 1000));
  EXPECT_EQ(st[3].txInFlight, 4000);
  for (int i = 0; i < 10; ++i) {
    s.OnPacketAcked(st[i], t0 + i * gap, 1000, t0 + milliseconds(20) + i * gap);
    // Intervals below the min RTT measure ACK compression, not the path: no rate.
    const RateSample rs = s.TakeSample(i < 5 ? milliseconds(25) : milliseconds(20));
    EXPECT_EQ(rs.newlyAcked, 1000);
    EXPECT_EQ(rs.rtt, milliseconds(20));
    EXPECT_EQ(rs.delivered, (i + 1) * 1000);
    EXPECT_EQ(rs.interval, milliseconds(20) + i * gap);
    EXPECT_EQ(rs.hasRate, i >= 5) << i;
    if (i == 9) {
      EXPECT_EQ(rs.deliveryRate, BandwidthFromDelta(10000, milliseconds(29)));
    }
  }
  // A second flight after the first was delivered: the interval runs from the flight's
  // start to its last ACK (49 ms), the slower of sending (9 ms) and acknowledging.
  for (int i = 0; i < 10; ++i) st.push_back(s.OnPacketSent(t0 + milliseconds(30) + i * gap, i * 1000, 1000));
  for (int i = 10; i < 20; ++i) s.OnPacketAcked(st[i], t0 + milliseconds(20) + i * gap, 1000, t0 + milliseconds(60) + i * gap);
  const RateSample rs = s.TakeSample(milliseconds(20));
  EXPECT_EQ(rs.newlyAcked, 10000);
  EXPECT_EQ(rs.priorDelivered, 10000);
  EXPECT_EQ(rs.delivered, 10000);
  EXPECT_EQ(rs.interval, milliseconds(49));
  EXPECT_EQ(rs.rtt, milliseconds(40));

  // Application limited until what is in flight is delivered; losses are counted.
  s.OnAppLimited(1000);
  const DeliveryState a = s.OnPacketSent(t0 + seconds(1), 0, 1000);
  EXPECT_TRUE(a.isAppLimited);
  s.OnPacketLost(1000);
  s.OnPacketAcked(a, t0 + seconds(1), 1000, t0 + seconds(1) + milliseconds(20));
  const RateSample limited = s.TakeSample(milliseconds(20));
  EXPECT_TRUE(limited.isAppLimited);
  EXPECT_EQ(limited.newlyLost, 1000);
  EXPECT_EQ(limited.lost, 1000);
  const DeliveryState b = s.OnPacketSent(t0 + seconds(2), 0, 1000);
  EXPECT_TRUE(b.isAppLimited) << "limited until more than 21000 bytes are delivered";
  s.OnPacketAcked(b, t0 + seconds(2), 1000, t0 + seconds(2) + milliseconds(20));
  s.TakeSample(milliseconds(20));
  EXPECT_FALSE(s.OnPacketSent(t0 + seconds(3), 0, 1000).isAppLimited);
}

}  // namespace
}  // namespace quic::congestion
