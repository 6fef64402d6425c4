/*
 * Tests the connection and stream flow controllers together through their public interfaces. Each
 * test builds a Fixture, which wires one connection controller to recording callbacks and hands
 * out stream controllers that share it. The test then drives received offsets, reads, sends and
 * timestamps, and checks the advertised limits, the callback counts and the errors. Expected
 * limits are traced by hand from the window constants, for example an update falling due once a
 * quarter of a window has been read, or a window doubling under fast reading.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {
namespace {

using std::chrono::milliseconds;
using protocol::StreamID;

// t0 is an hour after Time{}, so no test timestamp equals the default Time that Reset treats as
// "no auto-tuning epoch started".
const Time t0 = Time{} + std::chrono::hours(1);
constexpr ByteCount kStreamWindow = 524288;
constexpr ByteCount kMaxStreamWindow = 6291456;
// This is 1.5 times kStreamWindow. Tests that give the Fixture kMaxConnWindow instead keep the
// connection from limiting or tuning while a stream is under test.
constexpr ByteCount kConnWindow = 786432;
constexpr ByteCount kMaxConnWindow = 15728640;

// One connection controller and its stream controllers, with the update requests recorded.
struct Fixture {
  congestion::RTTStats rtt;
  int connUpdates = 0;
  std::vector<StreamID> streamUpdates;
  std::vector<ByteCount> allowed;  // increases offered to the permission callback
  // The permission callback returns this, so a test can refuse every increase.
  bool allow = true;
  std::shared_ptr<ConnectionFlowController> conn;

  explicit Fixture(ByteCount connWindow = kConnWindow) {
    conn = NewConnectionFlowController(
        connWindow, kMaxConnWindow,
        [this](ByteCount inc) {
          allowed.push_back(inc);
          return allow;
        },
        [this] { ++connUpdates; }, &rtt, nullptr);
    // The send window starts at 0, so the peer's 1 MiB limit is applied here before any send test
    // runs.
    conn->UpdateSendWindow(1 << 20);
  }
  // Every stream shares conn. Its receive window is kStreamWindow and its send window defaults to
  // 1000 bytes.
  std::unique_ptr<StreamFlowController> stream(StreamID id = 4, ByteCount sendWindow = 1000) {
    return NewStreamFlowController(id, conn, kStreamWindow, kMaxStreamWindow, sendWindow,
                                   [this](StreamID s) { streamUpdates.push_back(s); }, &rtt, nullptr);
  }
};

// Returns NoError for an error that is not a TransportError, which is how the tables mark an
// accepted step.
qerr::TransportErrorCode codeOf(const net::Error& e) {
  auto* t = e.as<qerr::TransportError>();
  return t ? t->ErrorCode : qerr::NoError;
}
std::string messageOf(const net::Error& e) {
  auto* t = e.as<qerr::TransportError>();
  // For any other error, falls back to the plain message.
  return t ? t->ErrorMessage : e.message();
}

TEST(StreamFlowController, WindowUpdateAfterAQuarterIsRead) {
  Fixture f(kMaxConnWindow);
  auto s = f.stream();
  ASSERT_FALSE(s->UpdateHighestReceived(kStreamWindow, false));
  // After 131071 bytes, 524288 - 131071 = 393217 is still above three quarters of the window
  // (393216), so no update is due. One more byte makes the two equal and the update falls due.
  s->AddBytesRead(131071, t0);
  EXPECT_TRUE(f.streamUpdates.empty());
  EXPECT_EQ(s->GetWindowUpdate(t0), 0);
  s->AddBytesRead(1, t0);
  EXPECT_EQ(f.streamUpdates, std::vector<StreamID>{4});
  // The new limit is what was read plus the unchanged window size.
  EXPECT_EQ(s->GetWindowUpdate(t0), 131072 + kStreamWindow);
  // The update was taken: nothing more until another quarter is read.
  EXPECT_EQ(s->GetWindowUpdate(t0), 0);
  // The connection counted the same bytes (its window is large, so no MAX_DATA yet).
  EXPECT_EQ(f.connUpdates, 0);
  // The new limit is enforced: data up to it is fine, one byte more is not.
  EXPECT_FALSE(s->UpdateHighestReceived(131072 + kStreamWindow, false));
  EXPECT_EQ(codeOf(s->UpdateHighestReceived(131072 + kStreamWindow + 1, false)), qerr::FlowControlError);
}

TEST(StreamFlowController, NoUpdateOnceTheFinalSizeIsKnown) {
  Fixture f(kMaxConnWindow);
  auto s = f.stream();
  // The final size is known, so reads never queue a MAX_STREAM_DATA.
  ASSERT_FALSE(s->UpdateHighestReceived(300000, true));
  s->AddBytesRead(300000, t0);
  EXPECT_TRUE(f.streamUpdates.empty());
  EXPECT_EQ(s->GetWindowUpdate(t0), 0);
}

TEST(ConnectionFlowController, WindowUpdateAndReceiveLimit) {
  Fixture f;
  auto a = f.stream(0), b = f.stream(4);
  // Both streams count against the connection window.
  ASSERT_FALSE(a->UpdateHighestReceived(400000, false));
  ASSERT_FALSE(b->UpdateHighestReceived(386432, false));
  net::Error err = b->UpdateHighestReceived(386433, false);
  EXPECT_EQ(codeOf(err), qerr::FlowControlError);
  // 400000 + 386433 = 786433 exceeds the connection window of 786432, and the connection is what
  // reports it.
  EXPECT_EQ(messageOf(err), "received 786433 bytes for the connection, allowed 786432 bytes");

  a->AddBytesRead(196607, t0);
  EXPECT_EQ(f.connUpdates, 0);
  // Once 196608 bytes are read, 589824 remain unread, exactly three quarters of 786432. The read
  // that completes this queues one MAX_DATA.
  b->AddBytesRead(1, t0);
  EXPECT_EQ(f.connUpdates, 1);
  EXPECT_EQ(f.conn->GetWindowUpdate(t0), 196608 + kConnWindow);
}

TEST(StreamFlowController, AbandonReleasesUnreadDataToTheConnection) {
  Fixture f;
  auto s = f.stream();
  ASSERT_FALSE(s->UpdateHighestReceived(250000, true));
  s->AddBytesRead(1000, t0);
  EXPECT_EQ(f.connUpdates, 0);
  s->Abandon(t0);  // 249000 unread bytes: more than a quarter of the connection window
  EXPECT_EQ(f.connUpdates, 1);
  // The connection has now counted 1000 bytes read plus 249000 released, 250000 in all, so its
  // limit becomes 250000 + 786432.
  EXPECT_EQ(f.conn->GetWindowUpdate(t0), 250000 + kConnWindow);
}

TEST(FlowControlAutoTuning, FastReaderDoublesTheWindowUpToItsMaximum) {
  Fixture f(kMaxConnWindow);
  // A 20 ms RTT puts the read at 30 ms below within two RTTs.
  f.rtt.UpdateRTT(milliseconds(20), {}, t0);
  auto s = f.stream();
  ASSERT_FALSE(s->UpdateHighestReceived(kStreamWindow, false));
  // More than half of the window within less than 2 RTTs of the first read.
  s->AddBytesRead(1, t0);
  s->AddBytesRead(kStreamWindow / 2, t0 + milliseconds(30));
  // 262145 bytes read is more than half of 524288, so the window doubles to 1048576. The limit is
  // what was read plus the doubled window.
  EXPECT_EQ(s->GetWindowUpdate(t0 + milliseconds(30)), kStreamWindow / 2 + 1 + 2 * kStreamWindow);

  // Keep reading fast: the window doubles each epoch until it reaches its maximum.
  ByteCount read = kStreamWindow / 2 + 1, window = 2 * kStreamWindow;
  Time now = t0 + milliseconds(30);
  for (int i = 0; i < 4; ++i) {
    const ByteCount limit = read + window;
    ASSERT_FALSE(s->UpdateHighestReceived(limit, false));
    now += milliseconds(1);
    s->AddBytesRead(limit - read, now);
    read = limit;
    // 1048576 doubles to 2097152 and then 4194304; 8388608 is capped to 6291456, which the fourth
    // round keeps.
    window = std::min(2 * window, kMaxStreamWindow);
    ASSERT_EQ(s->GetWindowUpdate(now), read + window);
  }
  EXPECT_EQ(window, kMaxStreamWindow);
  // 1.5 x the largest stream window is below the connection's window: nothing asked.
  EXPECT_TRUE(f.allowed.empty());
}

TEST(FlowControlAutoTuning, ConnectionWindowFollowsStreamWindow) {
  Fixture f(kConnWindow);
  f.rtt.UpdateRTT(milliseconds(20), {}, t0);
  auto s = f.stream();
  ASSERT_FALSE(s->UpdateHighestReceived(kStreamWindow, false));
  s->AddBytesRead(kStreamWindow / 2 + 1, t0);
  // The growth makes the stream ask the connection for 1.5 × 1048576. The 786432-byte difference
  // is offered to the permission callback.
  ASSERT_EQ(s->GetWindowUpdate(t0 + milliseconds(5)), kStreamWindow / 2 + 1 + 2 * kStreamWindow);
  // 1.5 x 1048576 = 1572864; the connection window was 786432.
  EXPECT_EQ(f.allowed, std::vector<ByteCount>{1572864 - kConnWindow});
  // The connection's next update uses the raised size.
  f.conn->AddBytesRead(kConnWindow / 2, t0 + milliseconds(100));
  const ByteCount read = kStreamWindow / 2 + 1 + kConnWindow / 2;
  // The test expects no further doubling at this slower pace, so the limit is what was read plus
  // 1572864.
  EXPECT_EQ(f.conn->GetWindowUpdate(t0 + milliseconds(1000)), read + 1572864);
}

TEST(FlowControlAutoTuning, PermissionAndPaceDecide) {
  struct Case {
    const char* name;
    bool allow;
    bool haveRTT;
    Time readAt;  // when more than half of the window has been read
    ByteCount wantSize;
  };
  // Each case reads 393217 bytes, just over half of 786432, ending at readAt. Only the fast
  // reader, with an RTT and with permission, is expected to double.
  const Case cases[] = {
      {"fast reader", true, true, t0 + milliseconds(10), 2 * kConnWindow},
      {"slow reader", true, true, t0 + milliseconds(500), kConnWindow},
      {"no RTT yet", true, false, t0 + milliseconds(10), kConnWindow},
      {"increase refused", false, true, t0 + milliseconds(10), kConnWindow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.allow = c.allow;
    if (c.haveRTT) f.rtt.UpdateRTT(milliseconds(20), {}, t0);
    f.conn->AddBytesRead(1, t0);
    f.conn->AddBytesRead(kConnWindow / 2, c.readAt);
    const ByteCount read = kConnWindow / 2 + 1;
    EXPECT_EQ(f.conn->GetWindowUpdate(c.readAt), read + c.wantSize);
  }
}

TEST(FlowControlAutoTuning, ConnectionGrowthStopsAtItsMaximum) {
  Fixture f;
  // The request is capped at kMaxConnWindow, so the single offer is 15728640 - 786432.
  f.conn->EnsureMinimumWindowSize(100 * kMaxConnWindow, t0);
  EXPECT_EQ(f.allowed, std::vector<ByteCount>{kMaxConnWindow - kConnWindow});
  f.conn->AddBytesRead(kMaxConnWindow, t0);
  // An hour later the reader is slow and the window is already at its maximum. The limit is the
  // 15728640 bytes read plus the 15728640-byte window.
  EXPECT_EQ(f.conn->GetWindowUpdate(t0 + std::chrono::hours(1)), 2 * kMaxConnWindow);
  f.conn->EnsureMinimumWindowSize(kConnWindow, t0);  // smaller: no change, no offer
  EXPECT_EQ(f.allowed.size(), 1u);
}

TEST(StreamFlowController, ReceiveViolations) {
  struct Step {
    ByteCount offset;
    bool final;
  };
  struct Case {
    const char* name;
    std::vector<Step> accepted;
    Step last;
    qerr::TransportErrorCode code;  // NoError: accepted
    const char* message;
  };
  // Each case feeds its accepted steps first, then checks the last step's code and transport error
  // message.
  const Case cases[] = {
      {"up to the window", {}, {kStreamWindow, false}, qerr::NoError, ""},
      {"one byte beyond the window",
       {},
       {kStreamWindow + 1, false},
       qerr::FlowControlError,
       "received 524289 bytes on stream 4, allowed 524288 bytes"},
      {"final size beyond the window", {}, {kStreamWindow + 1, true}, qerr::FlowControlError,
       "received 524289 bytes on stream 4, allowed 524288 bytes"},
      {"reordered data", {{2000, false}}, {1000, false}, qerr::NoError, ""},
      {"same final size twice", {{2000, true}}, {2000, true}, qerr::NoError, ""},
      {"data below a known final size", {{2000, true}}, {1500, false}, qerr::NoError, ""},
      {"a different final size",
       {{2000, true}},
       {2500, true},
       qerr::FinalSizeError,
       "received inconsistent final offset for stream 4 (old: 2000, new: 2500 bytes)"},
      {"a smaller final size after it was known",
       {{2000, true}},
       {1500, true},
       qerr::FinalSizeError,
       "received inconsistent final offset for stream 4 (old: 2000, new: 1500 bytes)"},
      {"data beyond the final size",
       {{2000, true}},
       {2001, false},
       qerr::FinalSizeError,
       "received offset 2001 for stream 4, but final offset was already received at 2000"},
      {"final size below received data",
       {{3000, false}},
       {2000, true},
       qerr::FinalSizeError,
       "received final offset 2000 for stream 4, but already received offset 3000 before"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(kMaxConnWindow);
    auto s = f.stream();
    for (const auto& st : c.accepted) ASSERT_FALSE(s->UpdateHighestReceived(st.offset, st.final));
    const net::Error err = s->UpdateHighestReceived(c.last.offset, c.last.final);
    EXPECT_EQ(codeOf(err), c.code);
    if (c.code != qerr::NoError) {
      EXPECT_EQ(messageOf(err), c.message);
      // The full message is expected to be the code's name, a colon and the detail.
      EXPECT_EQ(err.message(), std::string(qerr::String(c.code)) + ": " + c.message);
    }
  }
}

TEST(FlowControlSend, BlockedIsReportedOncePerLimit) {
  Fixture f;
  auto s = f.stream(4, 1000);
  EXPECT_EQ(s->SendWindowSize(), 1000);
  EXPECT_EQ(s->IsNewlyBlocked(), std::make_pair(false, ByteCount{0}));
  s->AddBytesSent(1000);
  EXPECT_EQ(s->SendWindowSize(), 0);
  // The first check after the window is used up reports the limit. The second check reports
  // nothing, because that limit was already reported.
  EXPECT_EQ(s->IsNewlyBlocked(), std::make_pair(true, ByteCount{1000}));
  EXPECT_EQ(s->IsNewlyBlocked(), std::make_pair(false, ByteCount{0}));
  s->UpdateSendWindow(900);  // smaller limit: ignored
  EXPECT_EQ(s->SendWindowSize(), 0);
  s->UpdateSendWindow(1500);
  EXPECT_EQ(s->SendWindowSize(), 500);
  s->AddBytesSent(500);
  // With a larger limit in place, using it up is reported again, now at 1500.
  EXPECT_EQ(s->IsNewlyBlocked(), std::make_pair(true, ByteCount{1500}));
}

TEST(FlowControlSend, StreamWindowIsBoundedByTheConnection) {
  Fixture f;
  f.conn->UpdateSendWindow(1 << 20);
  f.conn->UpdateSendWindow(100);  // a smaller MAX_DATA does not shrink it
  // Both streams allow 2 MiB, twice the connection's 1 MiB, so the connection window decides.
  auto a = f.stream(0, 1 << 21), b = f.stream(4, 1 << 21);
  EXPECT_EQ(a->SendWindowSize(), 1 << 20);
  a->AddBytesSent((1 << 20) - 10);
  // Stream a used 1048566 of the connection's 1048576 bytes, leaving 10 for b.
  EXPECT_EQ(b->SendWindowSize(), 10);
  b->AddBytesSent(10);
  EXPECT_EQ(a->SendWindowSize(), 0);
  // The stream's own window is not used up: only the connection reports the block.
  EXPECT_FALSE(b->IsNewlyBlocked().first);
  EXPECT_EQ(f.conn->IsNewlyBlocked(), std::make_pair(true, ByteCount{1 << 20}));
}

TEST(ConnectionFlowController, ResetOnlyBeforeAnyData) {
  {
    Fixture f;
    f.conn->AddBytesSent(1 << 20);
    ASSERT_TRUE(f.conn->IsNewlyBlocked().first);
    EXPECT_FALSE(f.conn->Reset());
    EXPECT_EQ(f.conn->SendWindowSize(), 1 << 20);  // the window stays, the count restarts
    f.conn->AddBytesSent(1 << 20);
    EXPECT_TRUE(f.conn->IsNewlyBlocked().first);  // the block is reported again
  }
  for (bool read : {false, true}) {
    Fixture f;
    auto s = f.stream();
    // Receiving 10 bytes raises the connection's highestReceived, so Reset fails even when nothing
    // was read.
    ASSERT_FALSE(s->UpdateHighestReceived(10, false));
    if (read) s->AddBytesRead(10, t0);
    EXPECT_EQ(f.conn->Reset().message(), "flow controller reset after reading data");
  }
}

}  // namespace
}  // namespace quic::flowcontrol
