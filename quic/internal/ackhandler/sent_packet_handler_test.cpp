#include "quic/internal/ackhandler/sent_packet_handler.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "quic/internal/ackhandler/packet_number_generator.h"
#include "quic/internal/congestion/bbr_sender.h"
#include "quic/internal/qerr/errors.h"

namespace quic::ackhandler {
namespace {

using std::chrono::milliseconds;
using protocol::ByteCount;
using protocol::EncryptionLevel;
using protocol::PacketNumber;

constexpr EncryptionLevel kInitial = protocol::EncryptionInitial;
constexpr EncryptionLevel kHandshake = protocol::EncryptionHandshake;
constexpr EncryptionLevel k0RTT = protocol::Encryption0RTT;
constexpr EncryptionLevel k1RTT = protocol::Encryption1RTT;
constexpr ByteCount kLen = 1000;
constexpr int kNoCheck = -2;
constexpr int kUnset = -1;

class FakeClock final : public congestion::Clock {
 public:
  Time Now() const override { return now; }
  Time now = Time{} + std::chrono::hours(1);
};

// A client's sent packet handler driven by a fake clock. Packets are named by their
// index among the packets sent at their level (0-RTT and 1-RTT counted together), so a
// script does not depend on which application data numbers were skipped.
class Harness {
 public:
  explicit Harness(int restoredRTTms = 0, int maxAckDelayMs = 25) {
    rtt.SetMaxAckDelay(milliseconds(maxAckDelayMs));
    if (restoredRTTms) rtt.SetInitialRTT(milliseconds(restoredRTTms));
    h = std::make_unique<sentPacketHandler>(0, protocol::InitialPacketSizeIPv4, rtt, protocol::PerspectiveClient,
                                            std::make_shared<logutils::defaultLogger>(), clock);
  }

  Time at(double ms) const { return base + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms)); }
  double msOf(Time t) const { return t == Time{} ? kUnset : std::chrono::duration<double, std::milli>(t - base).count(); }

  static int space(EncryptionLevel l) { return l == k0RTT ? k1RTT : l; }

  void send(EncryptionLevel level, double t, bool ackEliciting = true, ByteCount len = kLen,
            PacketNumber largestAcked = protocol::InvalidPacketNumber) {
    clock.now = at(t);
    auto& pns = sent[space(level)];
    const int idx = static_cast<int>(pns.size());
    Packet p;
    p.PacketNumber = h->PopPacketNumber(level);
    p.EncryptionLevel = level;
    p.Length = len;
    p.SendTime = at(t);
    p.LargestAcked = largestAcked;
    if (ackEliciting) {
      Frame f{wire::PingFrame{}, {}, {}};
      f.OnLost = [this, level, idx](wire::Frame&) { lost.insert({space(level), idx}); };
      f.OnAcked = [this, level, idx](wire::Frame&) { acked.insert({space(level), idx}); };
      p.Frames.push_back(std::move(f));
    }
    pns.push_back(p.PacketNumber);
    h->SentPacket(std::move(p));
  }

  PacketNumber pnOf(EncryptionLevel level, int idx) {
    auto& pns = sent[space(level)];
    if (idx < static_cast<int>(pns.size())) return pns[idx];
    return (pns.empty() ? -1 : pns.back()) + (idx - static_cast<int>(pns.size()) + 1);  // never sent
  }

  // `ranges` of packet indices, highest first. A range whose packets have non-contiguous
  // numbers (a skipped number in between) is split so that no skipped number is acknowledged.
  wire::AckFrame ackFrame(EncryptionLevel level, const std::vector<std::pair<int, int>>& ranges, double delayMs = 0) {
    wire::AckFrame ack;
    for (auto [lo, hi] : ranges) {
      PacketNumber top = pnOf(level, hi);
      for (int i = hi; i > lo; --i) {
        if (pnOf(level, i - 1) != pnOf(level, i) - 1) {
          ack.AckRanges.push_back({pnOf(level, i), top});
          top = pnOf(level, i - 1);
        }
      }
      ack.AckRanges.push_back({pnOf(level, lo), top});
    }
    ack.DelayTime = std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(delayMs));
    return ack;
  }

  net::Result<bool> ack(EncryptionLevel level, double t, const std::vector<std::pair<int, int>>& ranges,
                        double delayMs = 0) {
    clock.now = at(t);
    return h->ReceivedAck(ackFrame(level, ranges, delayMs), level, at(t));
  }

  // Indices at `level` reported lost or acknowledged since the last call.
  std::vector<int> take(std::set<std::pair<int, int>>& from, EncryptionLevel level) {
    std::vector<int> out;
    for (auto it = from.begin(); it != from.end();) {
      if (it->first == space(level)) {
        out.push_back(it->second);
        it = from.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  FakeClock clock;
  Time base = clock.now;
  congestion::RTTStats rtt;
  std::unique_ptr<sentPacketHandler> h;
  std::map<int, std::vector<PacketNumber>> sent;
  std::set<std::pair<int, int>> lost, acked;
};

// ---- scenario tables ----

enum class Op { Send, Ack, Timeout, Probe, Drop, Confirm, Retry };

struct Step {
  Op op;
  EncryptionLevel level = kHandshake;
  double t = 0;                                // ms since the start
  std::vector<std::pair<int, int>> ranges{};  // Ack: index ranges, highest first
  int count = 1;                               // Send: packets sent at t
  double ackDelay = 0;
  // Expectations after the step.
  std::vector<int> lost{};       // indices at `level` newly reported lost (always checked)
  std::vector<int> acked{};      // indices at `level` newly acknowledged (checked for Ack)
  double alarm = kNoCheck;       // loss detection deadline in ms, kUnset for none
  int mode = kNoCheck;           // SendMode
  int ptoCount = kNoCheck;
  ByteCount inFlight = kNoCheck;
  double smoothedRTT = kNoCheck;  // ms
  PacketNumber nextPN = kNoCheck;  // PeekPacketNumber(level)
  bool probeQueued = true;         // Probe: QueueProbePacket's answer
  const char* error = nullptr;     // Ack: expected error text
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  bool confirmed = false;  // handshake confirmed before the first step (Handshake dropped)
  int restoredRTTms = 0;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

double ms(Duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

class SentPacketScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(SentPacketScenario, Run) {
  const Scenario& sc = GetParam();
  Harness hs(sc.restoredRTTms);
  if (sc.confirmed) {
    hs.h->DropPackets(kHandshake, hs.at(0));
    hs.h->SetHandshakeConfirmed(hs.at(0));
  }
  for (size_t i = 0; i < sc.steps.size(); ++i) {
    const Step& s = sc.steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    switch (s.op) {
      case Op::Send:
        for (int n = 0; n < s.count; ++n) hs.send(s.level, s.t);
        break;
      case Op::Ack: {
        auto r = hs.ack(s.level, s.t, s.ranges, s.ackDelay);
        if (s.error) {
          ASSERT_FALSE(r.has_value());
          EXPECT_EQ(r.error().message(), s.error);
          ASSERT_NE(r.error().as<qerr::TransportError>(), nullptr);
          EXPECT_EQ(r.error().as<qerr::TransportError>()->ErrorCode, qerr::ProtocolViolation);
          continue;
        }
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(hs.take(hs.acked, s.level), s.acked);
        break;
      }
      case Op::Timeout:
        hs.clock.now = hs.at(s.t);
        ASSERT_FALSE(hs.h->OnLossDetectionTimeout(hs.at(s.t)));
        break;
      case Op::Probe: EXPECT_EQ(hs.h->QueueProbePacket(s.level), s.probeQueued); break;
      case Op::Drop: hs.h->DropPackets(s.level, hs.at(s.t)); break;
      case Op::Confirm: hs.h->SetHandshakeConfirmed(hs.at(s.t)); break;
      case Op::Retry: ASSERT_FALSE(hs.h->ResetForRetry(hs.at(s.t))); break;
    }
    EXPECT_EQ(hs.take(hs.lost, s.level), s.lost);
    if (s.alarm != kNoCheck) {
      EXPECT_DOUBLE_EQ(hs.msOf(hs.h->GetLossDetectionTimeout()), s.alarm);
    }
    if (s.mode != kNoCheck) {
      EXPECT_EQ(String(hs.h->SendMode()), String(static_cast<SendMode>(s.mode)));
    }
    if (s.ptoCount != kNoCheck) {
      EXPECT_EQ(hs.h->PTOCount(), static_cast<uint32_t>(s.ptoCount));
    }
    if (s.inFlight != kNoCheck) {
      EXPECT_EQ(hs.h->BytesInFlight(), s.inFlight);
    }
    if (s.smoothedRTT != kNoCheck) {
      EXPECT_DOUBLE_EQ(ms(hs.rtt.SmoothedRTT()), s.smoothedRTT);
    }
    if (s.nextPN != kNoCheck) {
      EXPECT_EQ(hs.h->PeekPacketNumber(s.level).first, s.nextPN);
    }
  }
}

// Times in ms. An RTT sample of 40 ms gives a loss delay of 45 ms; before any sample
// the PTO is 200 ms, doubling with every expiry.
const Scenario kScenarios[] = {
    {"ReorderingBelowThreshold",
     {
         {.op = Op::Send, .t = 0},
         {.op = Op::Send, .t = 1},
         {.op = Op::Send, .t = 2, .alarm = 202, .inFlight = 3 * kLen},
         // 2 is acknowledged first: 0 and 1 are only 2 and 1 behind, so they get a loss timer.
         {.op = Op::Ack, .t = 42, .ranges = {{2, 2}}, .acked = {2}, .alarm = 45, .mode = SendAny, .inFlight = 2 * kLen,
          .smoothedRTT = 40},
         // The reordered ones arrive before the timer: nothing was lost.
         {.op = Op::Ack, .t = 44, .ranges = {{0, 2}}, .acked = {0, 1}, .alarm = kUnset, .inFlight = 0},
     }},
    {"LossByPacketThreshold",
     {
         {.op = Op::Send, .t = 0},
         {.op = Op::Send, .t = 1},
         {.op = Op::Send, .t = 2},
         {.op = Op::Send, .t = 3},
         {.op = Op::Ack, .t = 43, .ranges = {{3, 3}}, .lost = {0}, .acked = {3}, .alarm = 46, .inFlight = 2 * kLen},
         // A lost packet acknowledged late has no frames left to acknowledge and nothing in flight.
         {.op = Op::Ack, .t = 44, .ranges = {{3, 3}, {0, 1}}, .acked = {1}, .alarm = 47, .inFlight = kLen},
     }},
    {"LossByTimeThreshold",
     {
         {.op = Op::Send, .t = 0},
         {.op = Op::Send, .t = 10, .count = 2},
         // 0 was sent 50 ms before this ACK, more than the loss delay, though only 2 behind.
         {.op = Op::Ack, .t = 50, .ranges = {{2, 2}}, .lost = {0}, .acked = {2}, .alarm = 55, .smoothedRTT = 40},
         // The timer fires exactly at its deadline and declares 1 lost.
         {.op = Op::Timeout, .t = 55, .lost = {1}, .alarm = kUnset, .inFlight = 0},
     }},
    {"PTOInHandshake",
     {
         {.op = Op::Send, .t = 0, .alarm = 200},
         {.op = Op::Timeout, .t = 200, .alarm = 400, .mode = SendPTOHandshake, .ptoCount = 1},
         {.op = Op::Probe, .level = kHandshake, .lost = {0}, .inFlight = 0},
         {.op = Op::Send, .t = 200, .alarm = 600, .mode = SendPTOHandshake},
         {.op = Op::Send, .t = 200, .mode = SendAny},
         {.op = Op::Timeout, .t = 600, .alarm = 1000, .mode = SendPTOHandshake, .ptoCount = 2},
         // An ACK from the server ends the backoff.
         {.op = Op::Ack, .t = 640, .ranges = {{1, 2}}, .acked = {1, 2}, .alarm = kUnset, .mode = SendAny,
          .ptoCount = 0, .inFlight = 0},
         {.op = Op::Probe, .level = kHandshake, .probeQueued = false},
     }},
    {"ClientProbesWithNothingInFlight",
     {
         {.op = Op::Send, .level = kInitial, .t = 0},
         // An Initial ACK does not show that the server validated our address: the timer
         // stays armed (now + PTO = 40 + 40 + 4 x 20).
         {.op = Op::Ack, .level = kInitial, .t = 40, .ranges = {{0, 0}}, .acked = {0}, .alarm = 160, .inFlight = 0},
         {.op = Op::Timeout, .level = kInitial, .t = 160, .alarm = 400, .mode = SendPTOInitial, .ptoCount = 1},
         {.op = Op::Send, .level = kInitial, .t = 160, .mode = SendAny},
     }},
    {.name = "PTOIn1RTT",
     .steps = {
         {.op = Op::Send, .level = k1RTT, .t = 0, .alarm = 200},
         {.op = Op::Ack, .level = k1RTT, .t = 40, .ranges = {{0, 0}}, .acked = {0}, .alarm = kUnset},
         // PTO = 40 + 4 x 20 + 25 (max ACK delay) = 145 ms after the send, then doubling.
         {.op = Op::Send, .level = k1RTT, .t = 50, .alarm = 195},
         {.op = Op::Timeout, .level = k1RTT, .t = 195, .alarm = 340, .mode = SendPTOAppData, .ptoCount = 1},
         {.op = Op::Timeout, .level = k1RTT, .t = 340, .alarm = 630, .mode = SendPTOAppData, .ptoCount = 2},
         {.op = Op::Probe, .level = k1RTT, .lost = {1}, .inFlight = 0},
     },
     .confirmed = true},
    {"NoAppDataPTOBeforeConfirmation",
     {
         {.op = Op::Send, .level = kHandshake, .t = 0},
         {.op = Op::Ack, .level = kHandshake, .t = 40, .ranges = {{0, 0}}, .acked = {0}, .alarm = kUnset},
         {.op = Op::Send, .level = k1RTT, .t = 50, .alarm = kUnset},
         {.op = Op::Drop, .level = kHandshake, .t = 60, .alarm = kUnset},
         {.op = Op::Confirm, .level = k1RTT, .t = 60, .alarm = 195},
     }},
    {"AckOfUnsentPacket",
     {
         {.op = Op::Send, .count = 2},
         {.op = Op::Ack, .t = 10, .ranges = {{5, 5}}, .error = "PROTOCOL_VIOLATION: received ACK for an unsent packet"},
     }},
    {"AckRangesSkippingPackets",
     {
         {.op = Op::Send, .t = 0},
         {.op = Op::Send, .t = 1},
         {.op = Op::Send, .t = 2},
         {.op = Op::Send, .t = 3},
         {.op = Op::Send, .t = 4},
         {.op = Op::Send, .t = 5},
         // 0 is 5 behind the largest: lost; 3 is 2 behind: loss timer at 3 + 45.
         {.op = Op::Ack, .t = 45, .ranges = {{4, 5}, {1, 2}}, .lost = {0}, .acked = {1, 2, 4, 5}, .alarm = 48,
          .inFlight = kLen},
     }},
    {"RetryResetsAndSamplesRTT",
     {
         {.op = Op::Send, .level = kInitial, .t = 0},
         {.op = Op::Send, .level = kInitial, .t = 10},
         {.op = Op::Send, .level = k0RTT, .t = 10},
         {.op = Op::Retry, .level = kInitial, .t = 30, .lost = {0, 1}, .alarm = kUnset, .ptoCount = 0, .inFlight = 0,
          .smoothedRTT = 30, .nextPN = 2},
         // The 0-RTT data was handed back too, and nothing of it is outstanding any more.
         {.op = Op::Probe, .level = k0RTT, .lost = {0}, .probeQueued = false},
         {.op = Op::Send, .level = kInitial, .t = 31, .alarm = 31 + 90},
     }},
    {"RetryRightAwayTakesTheMinimumRTT",
     {
         {.op = Op::Send, .level = kInitial, .t = 0},
         {.op = Op::Retry, .level = kInitial, .t = 1, .lost = {0}, .smoothedRTT = 5},
     }},
    {"RetryAfterPTOTakesNoSample",
     {
         {.op = Op::Send, .level = kInitial, .t = 0},
         {.op = Op::Timeout, .level = kInitial, .t = 200, .ptoCount = 1},
         {.op = Op::Retry, .level = kInitial, .t = 210, .lost = {0}, .ptoCount = 0, .smoothedRTT = 0},
     }},
    {"SendingHandshakeDropsInitial",
     {
         {.op = Op::Send, .level = kInitial, .t = 0},
         {.op = Op::Send, .level = kHandshake, .t = 5, .alarm = 205, .inFlight = kLen},
         {.op = Op::Drop, .level = kHandshake, .t = 10, .alarm = kUnset, .inFlight = 0},
     }},
    {"Dropping0RTTKeeps1RTT",
     {
         {.op = Op::Send, .level = k0RTT, .t = 0, .count = 2},
         {.op = Op::Send, .level = k1RTT, .t = 5, .inFlight = 3 * kLen},
         {.op = Op::Drop, .level = k0RTT, .t = 6, .inFlight = kLen},
         // The remaining 1-RTT packet is still acknowledged normally.
         {.op = Op::Ack, .level = k1RTT, .t = 40, .ranges = {{2, 2}}, .acked = {2}, .inFlight = 0},
     }},
    {.name = "RestoredRTTKeepsPTOMargin",
     .steps = {
         // 3 x the restored 10 ms, not 10 ms + 1 ms granularity.
         {.op = Op::Send, .level = kHandshake, .t = 0, .alarm = 30},
     },
     .restoredRTTms = 10},
};

INSTANTIATE_TEST_SUITE_P(Scripts, SentPacketScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- cases that need more than a script ----

TEST(SentPacketHandler, AckOfSkippedPacketNumberIsAProtocolViolation) {
  Harness hs(0);
  // Skipped numbers show up as gaps in the 1-RTT numbers; the first lies in [2, 513].
  PacketNumber skipped = -1;
  for (int i = 0; i < 600 && skipped < 0; ++i) {
    hs.send(k1RTT, 0);
    const auto& pns = hs.sent[k1RTT];
    if (pns.size() >= 2 && pns[pns.size() - 1] != pns[pns.size() - 2] + 1) skipped = pns[pns.size() - 1] - 1;
  }
  ASSERT_GE(skipped, 2);
  ASSERT_LE(skipped, 513);
  wire::AckFrame ack;
  ack.AckRanges = {{skipped - 1, skipped + 1}};
  auto r = hs.h->ReceivedAck(ack, k1RTT, hs.at(10));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "PROTOCOL_VIOLATION: received an ACK for skipped packet number: " + std::to_string(skipped) + " (1-RTT)");
  EXPECT_TRUE(hs.acked.empty()) << "no frame may be acknowledged by a rejected ACK";
}

TEST(SentPacketHandler, PTOSkipsAPacketNumberSoTheProbeIsAckedAtOnce) {
  Harness hs(0);
  hs.h->DropPackets(kHandshake, hs.at(0));
  hs.h->SetHandshakeConfirmed(hs.at(0));
  hs.send(k1RTT, 0);
  const PacketNumber before = hs.h->PeekPacketNumber(k1RTT).first;
  ASSERT_FALSE(hs.h->OnLossDetectionTimeout(hs.at(200)));
  const PacketNumber after = hs.h->PeekPacketNumber(k1RTT).first;
  EXPECT_GE(after, before + 1);
  hs.send(k1RTT, 200);
  // The number popped by the PTO is a placeholder: acknowledging it is a violation.
  wire::AckFrame ack;
  ack.AckRanges = {{before, before}};
  auto r = hs.h->ReceivedAck(ack, k1RTT, hs.at(210));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("skipped packet number"), std::string::npos);
}

TEST(SentPacketHandler, AckOfA1RTTPacketCarryingAnAckMovesLowestNotConfirmed) {
  Harness hs(0);
  hs.send(k1RTT, 0, true, kLen, /*largestAcked=*/7);
  hs.send(k1RTT, 1, true, kLen, /*largestAcked=*/3);  // an older ACK does not move it back
  EXPECT_EQ(hs.h->GetLowestPacketNotConfirmedAcked(), 0);
  auto r = hs.ack(k1RTT, 40, {{0, 1}});
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);  // a 1-RTT packet was acknowledged
  EXPECT_EQ(hs.h->GetLowestPacketNotConfirmedAcked(), 8);
}

TEST(SentPacketHandler, LossReducesTheCongestionWindowOncePerEvent) {
  Harness hs(0);
  const ByteCount initialWindow = hs.h->Congestion().GetCongestionWindow();
  for (int i = 0; i < 8; ++i) hs.send(kHandshake, i * 0.1);
  ASSERT_TRUE(hs.ack(kHandshake, 40, {{6, 6}}).has_value());  // 0 to 3 lost by packet threshold
  EXPECT_EQ(hs.take(hs.lost, kHandshake), (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(hs.h->Congestion().GetCongestionWindow(), static_cast<ByteCount>(initialWindow * 0.7));
  EXPECT_TRUE(hs.h->Congestion().InRecovery());
}

TEST(SentPacketHandler, SendModeLimitsTrackedPackets) {
  Harness hs(0);
  // One-byte packets keep the congestion window open, so only the record count limits.
  for (int i = 0; i < protocol::MaxOutstandingSentPackets - 1; ++i) hs.send(kHandshake, 0, true, 1);
  EXPECT_EQ(hs.h->SendMode(), SendAny);
  hs.send(kHandshake, 0, true, 1);
  EXPECT_EQ(hs.h->SendMode(), SendAck);
  for (int i = protocol::MaxOutstandingSentPackets; i < protocol::MaxTrackedSentPackets; ++i) {
    hs.send(kHandshake, 0, true, 1);
  }
  EXPECT_EQ(hs.h->SendMode(), SendNone);
}

TEST(SentPacketHandler, NonAckElicitingPacketsAreNotTracked) {
  Harness hs(0);
  hs.send(kHandshake, 0, /*ackEliciting=*/false);
  EXPECT_EQ(hs.h->BytesInFlight(), 0);
  EXPECT_EQ(hs.h->SendMode(), SendAny);
  // The client still keeps a PTO armed: the server has not validated its address.
  EXPECT_DOUBLE_EQ(hs.msOf(hs.h->GetLossDetectionTimeout()), 200);
  // An ACK for it is legal and acknowledges nothing.
  auto r = hs.ack(kHandshake, 40, {{0, 0}});
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
}

TEST(SendModeTest, Names) {
  EXPECT_EQ(String(SendNone), "none");
  EXPECT_EQ(String(SendPTOAppData), "pto (Application Data)");
  EXPECT_EQ(String(static_cast<SendMode>(9)), "invalid send mode: 9");
}

TEST(PacketNumberGenerator, SkipsAreSpreadAndNeverAdjacent) {
  skippingPacketNumberGenerator g(0, protocol::SkipPacketInitialPeriod, protocol::SkipPacketMaxPeriod);
  std::vector<PacketNumber> skips;
  PacketNumber prev = -1;
  while (skips.size() < 12) {
    EXPECT_EQ(g.Peek(), g.Peek());
    const PacketNumber pn = g.Pop();
    ASSERT_GT(pn, prev);
    ASSERT_LE(pn, prev + 2) << "two consecutive numbers skipped";
    if (pn == prev + 2) skips.push_back(prev + 1);
    prev = pn;
  }
  EXPECT_GE(skips[0], 2);
  EXPECT_LE(skips[0], 513);
  int64_t period = 512;
  for (size_t i = 1; i < skips.size(); ++i) {
    EXPECT_GE(skips[i], skips[i - 1] + 3);
    EXPECT_LE(skips[i], skips[i - 1] + 2 + 2 * period);
    period = std::min<int64_t>(2 * period, protocol::SkipPacketMaxPeriod);
  }

  sequentialPacketNumberGenerator s(7);
  EXPECT_EQ(s.Peek(), 7);
  EXPECT_EQ(s.Pop(), 7);
  EXPECT_EQ(s.Pop(), 8);
}

}  // namespace
}  // namespace quic::ackhandler

namespace quic::ackhandler {
namespace {

// Records what a delivery-rate based controller is told.
class recordingController final : public congestion::SendAlgorithmWithDebugInfos {
 public:
  Time TimeUntilSend(ByteCount) const override { return Time{}; }
  bool HasPacingBudget() const override { return true; }
  void OnPacketSent(Time, ByteCount, PacketNumber, ByteCount, bool) override {}
  bool CanSend(ByteCount) const override { return true; }
  void MaybeExitSlowStart() override {}
  void OnPacketAcked(PacketNumber, ByteCount, ByteCount, Time) override {}
  void OnPacketLost(PacketNumber, ByteCount, ByteCount) override {}
  void SetMaxDatagramSize(ByteCount) override {}
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  ByteCount GetCongestionWindow() const override { return 0; }
  void OnPacketLostDelivery(const congestion::DeliveryState& sent, ByteCount lostBytes, ByteCount totalLost) override {
    losses.push_back({sent, lostBytes, totalLost});
  }
  void OnCongestionEvent(const congestion::RateSample& rs, ByteCount bytesInFlight, uint64_t newlyCE, Time) override {
    events.push_back({rs, bytesInFlight, newlyCE});
  }

  struct loss {
    congestion::DeliveryState sent;
    ByteCount bytes, total;
  };
  struct event {
    congestion::RateSample rs;
    ByteCount inFlight;
    uint64_t ce;
  };
  std::vector<loss> losses;
  std::vector<event> events;
};

TEST(SentPacketHandler, DeliveryRateSamplesAndLossesReachTheController) {
  Harness hs(0);
  auto cc = std::make_unique<recordingController>();
  recordingController& rec = *cc;
  hs.h = std::make_unique<sentPacketHandler>(0, std::move(cc), hs.rtt, protocol::PerspectiveClient,
                                             std::make_shared<logutils::defaultLogger>());
  for (int i = 0; i < 6; ++i) hs.send(k1RTT, i);  // 1000 bytes each, 1 ms apart

  wire::AckFrame first = hs.ackFrame(k1RTT, {{0, 1}});
  first.ECNCE = 2;
  ASSERT_TRUE(hs.h->ReceivedAck(first, k1RTT, hs.at(40)).has_value());
  ASSERT_EQ(rec.events.size(), 1u);
  const congestion::RateSample& a = rec.events[0].rs;
  EXPECT_EQ(a.newlyAcked, 2000);
  EXPECT_EQ(a.totalDelivered, 2000);
  EXPECT_EQ(a.priorDelivered, 0);
  EXPECT_EQ(a.txInFlight, 2000);
  EXPECT_EQ(a.rtt, milliseconds(39));
  // From the flight's start to the ACK: 2000 bytes in 40 ms.
  EXPECT_EQ(a.interval, milliseconds(40));
  EXPECT_TRUE(a.hasRate);
  EXPECT_EQ(a.deliveryRate, congestion::BandwidthFromDelta(2000, milliseconds(40)));
  EXPECT_EQ(rec.events[0].inFlight, 4000);
  EXPECT_EQ(rec.events[0].ce, 2u);

  // Packet 5 acknowledged: packet 2 is lost by the packet threshold.
  wire::AckFrame second = hs.ackFrame(k1RTT, {{5, 5}});
  second.ECNCE = 2;
  ASSERT_TRUE(hs.h->ReceivedAck(second, k1RTT, hs.at(45)).has_value());
  ASSERT_EQ(rec.losses.size(), 1u);
  EXPECT_TRUE(rec.losses[0].sent.valid);
  EXPECT_EQ(rec.losses[0].sent.txInFlight, 3000);
  EXPECT_EQ(rec.losses[0].sent.delivered, 0);
  EXPECT_EQ(rec.losses[0].bytes, 1000);
  EXPECT_EQ(rec.losses[0].total, 1000);
  ASSERT_EQ(rec.events.size(), 2u);
  const congestion::RateSample& b = rec.events[1].rs;
  EXPECT_EQ(b.newlyAcked, 1000);
  EXPECT_EQ(b.newlyLost, 1000);
  EXPECT_EQ(b.lost, 1000);  // lost since packet 5 was sent
  EXPECT_EQ(b.txInFlight, 6000);
  EXPECT_EQ(b.totalDelivered, 3000);
  EXPECT_EQ(rec.events[1].inFlight, 2000);
  EXPECT_EQ(rec.events[1].ce, 0u) << "the CE count did not grow";
}

TEST(SentPacketHandler, ChoosesTheCongestionController) {
  FakeClock clock;
  congestion::RTTStats rtt;
  for (auto [cc, isBBR] : {std::pair{congestion::Algorithm::Cubic, false},
                                   std::pair{congestion::Algorithm::BBR, true}}) {
    sentPacketHandler h(0, protocol::InitialPacketSizeIPv4, rtt, protocol::PerspectiveClient,
                        std::make_shared<logutils::defaultLogger>(), clock, cc);
    EXPECT_EQ(h.Congestion().GetCongestionWindow(), 32 * protocol::InitialPacketSizeIPv4);
    EXPECT_EQ(dynamic_cast<const congestion::bbrSender*>(&h.Congestion()) != nullptr, isBBR);
  }
}

}  // namespace
}  // namespace quic::ackhandler
