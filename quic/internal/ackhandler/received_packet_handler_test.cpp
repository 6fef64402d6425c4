/*
 * Tests the receive side of loss recovery through NewAckHandler as a client. Scripted steps check
 * when ACKs become due and what they contain, and further tests cover ACK delay, ECN counts,
 * per-space alarms, 0-RTT ordering and forgetting what the peer saw acknowledged. The range
 * history and the byte budget of an ACK frame are tested directly. Times are milliseconds after
 * kBase.
 */
#include "quic/internal/ackhandler/received_packet_handler.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quic/internal/ackhandler/interfaces.h"

namespace quic::ackhandler {
namespace {

using protocol::EncryptionLevel;
using protocol::PacketNumber;
using wire::AckRange;

constexpr EncryptionLevel kInitial = protocol::EncryptionInitial;
constexpr EncryptionLevel kHandshake = protocol::EncryptionHandshake;
constexpr EncryptionLevel k0RTT = protocol::Encryption0RTT;
constexpr EncryptionLevel k1RTT = protocol::Encryption1RTT;
// A value msOf never returns, so a step with it skips the alarm check.
constexpr double kNoCheck = -2;
constexpr double kUnset = -1;

// An hour past Time{}, so at(0) is a real time and not the "unset" value the handlers use.
const Time kBase = Time{} + std::chrono::hours(1);
Time at(double ms) {
  return kBase + std::chrono::duration_cast<Duration>(std::chrono::duration<double, std::milli>(ms));
}
// Maps the unset Time{} to kUnset (-1), so "no alarm" compares like any other number of
// milliseconds.
double msOf(Time t) { return t == Time{} ? kUnset : std::chrono::duration<double, std::milli>(t - kBase).count(); }

struct Handlers {
  Handlers() : h(NewAckHandler(0, protocol::InitialPacketSizeIPv4, rtt, protocol::PerspectiveClient,
                               std::make_shared<logutils::defaultLogger>(), protocol::Version1)) {}
  // Declared before `h`, so it is constructed first and destroyed last, outliving the handlers as
  // NewAckHandler requires.
  congestion::RTTStats rtt;
  AckHandlers h;
};

// ---- the ACK schedule ----

struct RcvStep {
  // A negative number only skips feeding a packet; every step still asks for an ACK at t.
  PacketNumber pn;  // -1: no packet, only ask for an ACK at t
  double t;
  bool ackEliciting = true;
  // Expectations after the packet: the ACK alarm, then the ACK frame a packer asking
  // only for due ACKs gets at t (none if empty).
  std::vector<AckRange> ack{};
  double alarm = kNoCheck;
  bool duplicate = false;  // IsPotentiallyDuplicate before the packet
};

struct RcvScenario {
  const char* name;
  std::vector<RcvStep> steps;
};
void PrintTo(const RcvScenario& s, std::ostream* os) { *os << s.name; }

class AckSchedule : public ::testing::TestWithParam<RcvScenario> {};

// Each step asks for an ACK with onlyIfQueued set, and a returned frame is taken, so every
// expectation depends on the ACKs earlier steps already took.
TEST_P(AckSchedule, Run) {
  Handlers hs;
  ReceivedPacketHandler& r = *hs.h.Received;
  for (size_t i = 0; i < GetParam().steps.size(); ++i) {
    const RcvStep& s = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (s.pn >= 0) {
      EXPECT_EQ(r.IsPotentiallyDuplicate(s.pn, k1RTT), s.duplicate);
      // Every scripted packet is 1-RTT without ECN marks, so only the application data tracker is
      // exercised.
      ASSERT_FALSE(r.ReceivedPacket(s.pn, protocol::ECNNon, k1RTT, at(s.t), s.ackEliciting));
    }
    if (s.alarm != kNoCheck) {
      EXPECT_DOUBLE_EQ(msOf(r.GetAlarmTimeout()), s.alarm);
    }
    std::optional<wire::AckFrame> ack = r.GetAckFrame(k1RTT, at(s.t), true);
    if (s.ack.empty()) {
      EXPECT_FALSE(ack.has_value()) << "unexpected ACK up to " << ack->LargestAcked();
    } else {
      ASSERT_TRUE(ack.has_value());
      EXPECT_EQ(ack->AckRanges, s.ack);
    }
  }
}

// The numbers show the schedule: the first packet is acknowledged at once, a second ack-eliciting
// packet since the last ACK makes one due, and a lone one sets the alarm 25 ms after its arrival
// (packet 1 at 1 gives 26).
const RcvScenario kSchedules[] = {
    {"FirstAtOnceThenEverySecondPacket",
     {
         {.pn = 0, .t = 0, .ack = {{0, 0}}, .alarm = kUnset},
         {.pn = 1, .t = 1, .alarm = 26},
         {.pn = 2, .t = 2, .ack = {{0, 2}}, .alarm = kUnset},
         {.pn = 3, .t = 3, .alarm = 28},
         {.pn = 4, .t = 4, .ack = {{0, 4}}},
     }},
    {"TimerSendsALoneAck",
     {
         {.pn = 0, .t = 0, .ack = {{0, 0}}},
         {.pn = 1, .t = 1, .alarm = 26},
         {.pn = -1, .t = 25.9},
         {.pn = -1, .t = 26, .ack = {{0, 1}}},
         {.pn = -1, .t = 60},  // nothing new since
     }},
    {"NewGapAndFilledGapAckAtOnce",
     {
         {.pn = 1, .t = 0, .ack = {{1, 1}}},
         {.pn = 2, .t = 1},
         {.pn = -1, .t = 26, .ack = {{1, 2}}},
         // 3 is missing below the lone 4.
         {.pn = 4, .t = 30, .ack = {{4, 4}, {1, 2}}},
         // 3 was reported missing: it is acknowledged without delay.
         {.pn = 3, .t = 31, .ack = {{1, 4}}},
         // 0 lies below the largest reported and was not acknowledged: missing too.
         {.pn = 0, .t = 32, .ack = {{0, 4}}},
         // The normal schedule again.
         {.pn = 5, .t = 33, .alarm = 58},
         {.pn = -1, .t = 58, .ack = {{0, 5}}},
     }},
    {"NonAckElicitingWaitsForAnAckElicitingOne",
     {
         {.pn = 0, .t = 0, .ack = {{0, 0}}},
         {.pn = 1, .t = 1, .ackEliciting = false, .alarm = kUnset},
         {.pn = -1, .t = 100},
         {.pn = 2, .t = 101, .alarm = 126},
         {.pn = -1, .t = 126, .ack = {{0, 2}}},
     }},
    {"DuplicateIsNotNew",
     {
         {.pn = 0, .t = 0, .ack = {{0, 0}}},
         {.pn = 0, .t = 5, .duplicate = true},
         {.pn = -1, .t = 40},  // the duplicate set no pending ACK
         // It did count towards the two packets that make an ACK due.
         {.pn = 1, .t = 41, .ack = {{0, 1}}},
         {.pn = 1, .t = 42, .duplicate = true},
     }},
};

// Names each instance after its scenario, and PrintTo shows the same name in failure output.
INSTANTIATE_TEST_SUITE_P(Scripts, AckSchedule, ::testing::ValuesIn(kSchedules),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReceivedPacketHandler, AckDelayAndECNCounts) {
  Handlers hs;
  ReceivedPacketHandler& r = *hs.h.Received;
  ASSERT_FALSE(r.ReceivedPacket(0, protocol::ECT0, kInitial, at(0), true));
  ASSERT_FALSE(r.ReceivedPacket(0, protocol::ECNCE, k1RTT, at(0), true));
  ASSERT_FALSE(r.ReceivedPacket(1, protocol::ECT1, k1RTT, at(2), false));
  ASSERT_FALSE(r.ReceivedPacket(2, protocol::ECT0, k1RTT, at(3), true));

  // Asked with onlyIfQueued false, so a frame comes back even though no ACK is due yet.
  auto initial = r.GetAckFrame(kInitial, at(10), false);
  ASSERT_TRUE(initial.has_value());
  EXPECT_EQ(initial->DelayTime, Duration{0});  // ignored by the peer in this space
  EXPECT_EQ(initial->ECT0, 1u);

  auto app = r.GetAckFrame(k1RTT, at(10), false);
  ASSERT_TRUE(app.has_value());
  // Packet 2, the largest, arrived at 3 ms, and the frame is taken at 10 ms: 10 - 3 = 7.
  EXPECT_EQ(app->DelayTime, std::chrono::milliseconds(7));  // since the largest arrived
  EXPECT_EQ(app->AckRanges, (std::vector<AckRange>{{0, 2}}));
  // Counts are per space: the Initial packet's ECT0 mark is not counted here.
  EXPECT_EQ(app->ECT0, 1u);
  EXPECT_EQ(app->ECT1, 1u);  // non-ack-eliciting packets count too
  EXPECT_EQ(app->ECNCE, 1u);

  EXPECT_FALSE(r.GetAckFrame(k0RTT, at(10), false).has_value());
  EXPECT_FALSE(r.GetAckFrame(k1RTT, at(10), false).has_value()) << "nothing new since the last frame";
}

TEST(ReceivedPacketHandler, AlarmIsTheEarliestOfTheSpacesAndDroppedSpacesAreForgotten) {
  Handlers hs;
  ReceivedPacketHandler& r = *hs.h.Received;
  // Taking the immediate ACK for the first packet of each space leaves packet 1 alone pending, so
  // each space's alarm comes from the timer.
  for (EncryptionLevel l : {kInitial, kHandshake}) {
    ASSERT_FALSE(r.ReceivedPacket(0, protocol::ECNNon, l, at(0), true));
    ASSERT_TRUE(r.GetAckFrame(l, at(0), true).has_value());
  }
  ASSERT_FALSE(r.ReceivedPacket(1, protocol::ECNNon, kInitial, at(5), true));
  ASSERT_FALSE(r.ReceivedPacket(1, protocol::ECNNon, kHandshake, at(3), true));
  // Initial packet 1 at 5 ms gives 30 and Handshake packet 1 at 3 ms gives 28; the earliest wins.
  EXPECT_DOUBLE_EQ(msOf(r.GetAlarmTimeout()), 28);
  r.DropPackets(kHandshake);
  // With Handshake gone, only the Initial deadline at 30 remains.
  EXPECT_DOUBLE_EQ(msOf(r.GetAlarmTimeout()), 30);
  EXPECT_FALSE(r.GetAckFrame(kHandshake, at(40), false).has_value());
  r.DropPackets(k0RTT);  // shares the 1-RTT tracker: nothing to drop
  r.DropPackets(kInitial);
  // The application data tracker never received a packet, so no deadline remains once both early
  // spaces are dropped.
  EXPECT_EQ(r.GetAlarmTimeout(), Time{});
}

TEST(ReceivedPacketHandler, ZeroRTTAfter1RTT) {
  Handlers hs;
  ReceivedPacketHandler& r = *hs.h.Received;
  ASSERT_FALSE(r.ReceivedPacket(5, protocol::ECNNon, k1RTT, at(0), true));
  net::Error err = r.ReceivedPacket(10, protocol::ECNNon, k0RTT, at(1), true);
  // 10 is above the lowest 1-RTT number 5, so the 0-RTT packet is rejected.
  EXPECT_EQ(err.message(), "received packet number 10 on a 0-RTT packet after receiving 5 on a 1-RTT packet");
  EXPECT_FALSE(r.ReceivedPacket(4, protocol::ECNNon, k0RTT, at(1), true));
  // The 0-RTT packet went into the tracker shared with 1-RTT.
  EXPECT_TRUE(r.IsPotentiallyDuplicate(4, k1RTT));
}

TEST(ReceivedPacketHandler, ForgetsWhatThePeerSawAcknowledged) {
  Handlers hs;
  ReceivedPacketHandler& r = *hs.h.Received;
  for (PacketNumber pn = 5; pn <= 9; ++pn) ASSERT_FALSE(r.ReceivedPacket(pn, protocol::ECNNon, k1RTT, at(0), true));
  ASSERT_TRUE(r.GetAckFrame(k1RTT, at(0), false).has_value());

  // Our packet 0 carried an ACK up to 6; the peer acknowledges it.
  Packet p;
  // The first 1-RTT number from the sent handler, which NewAckHandler started at 0.
  p.PacketNumber = hs.h.Sent->PopPacketNumber(k1RTT);
  p.EncryptionLevel = k1RTT;
  p.Length = 100;
  p.SendTime = at(1);
  p.LargestAcked = 6;
  // The PING frame makes the packet ack-eliciting; OnLost must be set, while OnAcked stays empty.
  p.Frames.push_back(Frame{wire::PingFrame{}, [](wire::Frame&) {}, {}});
  hs.h.Sent->SentPacket(std::move(p));
  wire::AckFrame ack;
  ack.AckRanges = {{0, 0}};
  // A value, not an error: the peer has now confirmed our ACK up to 6.
  ASSERT_TRUE(hs.h.Sent->ReceivedAck(ack, k1RTT, at(30)).has_value());

  // The threshold is applied only when a 1-RTT packet arrives, so this packet is what makes 5 and
  // 6 forgotten.
  ASSERT_FALSE(r.ReceivedPacket(10, protocol::ECNNon, k1RTT, at(31), true));
  EXPECT_TRUE(r.IsPotentiallyDuplicate(6, k1RTT));
  ASSERT_FALSE(r.ReceivedPacket(6, protocol::ECNNon, k1RTT, at(32), true));  // reported anyway: not recorded
  auto frame = r.GetAckFrame(k1RTT, at(33), false);
  ASSERT_TRUE(frame.has_value());
  // 5 and 6 are gone and 6 was not recorded again, leaving 7 to 10.
  EXPECT_EQ(frame->AckRanges, (std::vector<AckRange>{{7, 10}}));
}

// ---- the range history ----

TEST(ReceivedPacketHistory, MergesRangesAndKeepsAtMost32) {
  receivedPacketHistory h;
  // Out of order arrivals merge into ranges: 11 joins 10 and 12, 9 joins 8 and 10.
  for (PacketNumber pn : {10, 12, 11, 8, 9, 20, 3}) EXPECT_TRUE(h.ReceivedPacket(pn));
  EXPECT_FALSE(h.ReceivedPacket(11));
  EXPECT_EQ(h.AppendAckRanges({}), (std::vector<AckRange>{{20, 20}, {8, 12}, {3, 3}}));
  for (PacketNumber pn : {7, 5, 4, 6}) EXPECT_TRUE(h.ReceivedPacket(pn));
  // Filling 4 to 7 in any order joins {3,3} and {8,12} into one range.
  EXPECT_EQ(h.AppendAckRanges({}), (std::vector<AckRange>{{20, 20}, {3, 12}}));

  receivedPacketHistory isolated;
  // The even numbers 0 to 64 are 33 ranges of one packet each, one more than the history keeps.
  for (PacketNumber pn = 0; pn <= 64; pn += 2) isolated.ReceivedPacket(pn);  // 33 ranges
  auto ranges = isolated.AppendAckRanges({});
  ASSERT_EQ(ranges.size(), 32u);
  // The lowest range {0,0} was dropped, so the last one kept is {2,2}.
  EXPECT_EQ(ranges.back(), (AckRange{2, 2}));
  EXPECT_FALSE(isolated.IsPotentiallyDuplicate(0)) << "the dropped range is forgotten, not remembered";
  EXPECT_TRUE(isolated.IsPotentiallyDuplicate(64));
  // 63 lies in a gap between the kept ranges 62 and 64.
  EXPECT_FALSE(isolated.IsPotentiallyDuplicate(63));

  receivedPacketHistory cut;
  for (PacketNumber pn = 5; pn <= 9; ++pn) cut.ReceivedPacket(pn);
  cut.ReceivedPacket(2);
  // Drops the range {2,2} and trims {5,9} to {7,9}.
  cut.DeleteBelow(7);
  EXPECT_EQ(cut.AppendAckRanges({}), (std::vector<AckRange>{{7, 9}}));
  EXPECT_TRUE(cut.IsPotentiallyDuplicate(6));
  // 6 is below the deletion point, so it is refused and never recorded again.
  EXPECT_FALSE(cut.ReceivedPacket(6));
}

// ---- the byte budget of an ACK frame ----

TEST(ReceivedPacketTracker, AckFrameFitsTheBudgetWithFirstRangeAndECN) {
  // 32 ranges: gaps above 2^30 cost 8 bytes each, range lengths of 100 cost 2, and the
  // ECN section adds 3 counters.
  const PacketNumber base = PacketNumber{1} << 40;
  // Gaps of about 2^31 between ranges make each gap cost the largest varint encoding.
  const PacketNumber stride = PacketNumber{1} << 31;
  auto makeTracker = [&] {
    auto t = std::make_unique<receivedPacketTracker>(std::make_shared<logutils::defaultLogger>(), protocol::Version1);
    for (int i = 0; i < 32; ++i) {
      const PacketNumber start = base + i * stride;
      // Each range starts and ends with an ack-eliciting marked packet, so every range adds one
      // ECT0 and one CE mark.
      t->ReceivedPacket(start, protocol::ECT0, at(0), true);
      for (PacketNumber pn = start + 1; pn < start + 100; ++pn) t->ReceivedPacket(pn, protocol::ECNNon, at(0), false);
      t->ReceivedPacket(start + 100, protocol::ECNCE, at(0), true);
    }
    return t;
  };
  // The unlimited frame gives fullLen, from which the budgets below are derived.
  std::optional<wire::AckFrame> full = makeTracker()->GetAckFrame(at(1), false, true, protocol::MaxAckFrameSize);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->AckRanges.size(), 32u);
  const protocol::ByteCount fullLen = full->Length(protocol::Version1);

  struct Case {
    protocol::ByteCount budget;
    size_t ranges;  // 0: no frame
  };
  // A range costs 10 bytes; a frame of the highest range alone costs 17.
  for (Case c : {Case{fullLen, 32}, Case{fullLen - 1, 31}, Case{fullLen - 10, 31}, Case{fullLen - 11, 30},
                 Case{27, 2}, Case{26, 1}, Case{17, 1}, Case{16, 0}}) {
    SCOPED_TRACE("budget " + std::to_string(c.budget));
    auto t = makeTracker();
    std::optional<wire::AckFrame> ack = t->GetAckFrame(at(1), false, true, c.budget);
    if (c.ranges == 0) {
      EXPECT_FALSE(ack.has_value());
      // A frame refused for size leaves the received ranges in place for a later, larger budget.
      EXPECT_TRUE(t->GetAckFrame(at(1), false, true, fullLen).has_value()) << "a frame that did not fit is not lost";
      continue;
    }
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->AckRanges.size(), c.ranges);
    std::vector<uint8_t> written;
    ASSERT_FALSE(ack->Write(written, protocol::Version1));
    // Checks the written bytes, not only Length, against the budget.
    EXPECT_LE(static_cast<protocol::ByteCount>(written.size()), c.budget);
    EXPECT_EQ(static_cast<protocol::ByteCount>(written.size()), ack->Length(protocol::Version1));
    EXPECT_EQ(ack->ECT0, 32u);
    // The ECN counts cover every packet received, not only those of the ranges that fit.
    EXPECT_EQ(ack->ECNCE, 32u);
    EXPECT_EQ(ack->LargestAcked(), base + 31 * stride + 100);  // the highest ranges are kept
  }
}

}  // namespace
}  // namespace quic::ackhandler
