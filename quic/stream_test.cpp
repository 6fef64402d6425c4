/*
 * Exercises the send half, the receive half, the bidirectional stream, their behaviour under
 * threads, and convertStreamError. In the single-threaded tests, stepper spawns each Read or Write
 * as a coroutine and polls once, so the test body plays the connection between steps. Between
 * those steps it calls popStreamFrame and handleStreamFrame and acknowledges or loses frames
 * through OnAcked and OnLost. recorder stands in for the connection and counts what a stream asks
 * of it. flowControllers gives each stream its own flow controller under one connection
 * controller. The concurrency tests run a streamLink on several threads.
 */
#include "quic/stream.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/streams_map_errors.h"
#include "quic/stream_test_support.h"

namespace quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::patternByte;

// Byte i is the pattern byte for position from+i, so a slice starting at stream offset k compares
// equal to pattern(len, k).
std::vector<uint8_t> pattern(size_t n, uint64_t from = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = patternByte(from + i);
  return b;
}

// Runs ctx on threads until every task has finished; a hang ends after a minute and
// shows as unfinished tasks.
void runOn(asio::io_context& ctx, int threads) {
  std::vector<std::thread> ts;
  // All threads run the same ctx, and each returns when the work runs out or after 60 seconds.
  for (int i = 0; i < threads; ++i) ts.emplace_back([&] { ctx.run_for(60s); });
  for (auto& t : ts) t.join();
}

// The connection as the stream sees it: records what the stream asks for.
struct recorder final : streamSender {
  std::mutex m;
  int hasData = 0;
  int completed = 0;
  std::vector<wire::Frame> frames;
  // Counted under m because a stream may call from any thread.
  void onHasStreamData(protocol::StreamID) override {
    std::lock_guard lk(m);
    hasData++;
  }
  void onStreamCompleted(protocol::StreamID) override {
    std::lock_guard lk(m);
    completed++;
  }
  void queueControlFrame(wire::Frame f) override {
    std::lock_guard lk(m);
    frames.push_back(std::move(f));
  }
};

struct flowControllers {
  congestion::RTTStats rtt;
  std::shared_ptr<flowcontrol::ConnectionFlowController> conn =
      flowcontrol::NewConnectionFlowController(1 << 20, 1 << 24, nullptr, nullptr, &rtt, nullptr);
  // The connection send window is set far above any stream's, so only a stream's own limit can
  // block in these tests.
  flowControllers() { conn->UpdateSendWindow(ByteCount{1} << 40); }
  // Both stream windows default to 1 << 20 bytes unless a fixture passes smaller ones.
  std::shared_ptr<flowcontrol::StreamFlowController> stream(protocol::StreamID id, ByteCount sendWindow = 1 << 20,
                                                            ByteCount receiveWindow = 1 << 20) {
    return flowcontrol::NewStreamFlowController(id, conn, receiveWindow, 1 << 24, sendWindow, nullptr, &rtt, nullptr);
  }
};

// Single-threaded stepping: operations are started as tasks and ctx is polled, so the test
// body plays the connection between steps.
struct stepper {
  asio::io_context ctx;
  void poll() {
    // poll leaves the context stopped once it runs out of work, and without restart every later
    // poll would do nothing.
    ctx.restart();
    ctx.poll();
  }
  // The task holds the stream, as an application's task would.
  std::shared_ptr<std::optional<IOResult>> write(std::shared_ptr<SendStream> s, std::vector<uint8_t> data) {
    auto out = std::make_shared<std::optional<IOResult>>();
    // Write borrows the caller's span, so the bytes live in a shared buffer captured by the
    // coroutine until the Write returns.
    auto buf = std::make_shared<std::vector<uint8_t>>(std::move(data));
    asio::co_spawn(ctx, [s, out, buf]() -> asio::awaitable<void> { *out = co_await s->Write(*buf); }, asio::detached);
    // One poll runs the task up to its first wait, so an empty result means the Write is still
    // pending.
    poll();
    return out;
  }
  std::shared_ptr<std::optional<IOResult>> read(std::shared_ptr<ReceiveStream> s,
                                                std::shared_ptr<std::vector<uint8_t>> buf) {
    auto out = std::make_shared<std::optional<IOResult>>();
    asio::co_spawn(ctx, [s, out, buf]() -> asio::awaitable<void> { *out = co_await s->Read(*buf); }, asio::detached);
    poll();
    return out;
  }
};

// Returns a default StreamFrame when nothing was popped, which is why callers test for empty data
// without FIN. It also checks that every popped frame fits within maxBytes.
wire::StreamFrame popFrame(sendStreamI& s, ByteCount maxBytes, ackhandler::Frame* record = nullptr,
                           bool* more = nullptr) {
  auto [f, m] = s.popStreamFrame(maxBytes);
  if (more) *more = m;
  if (!f) return {};
  EXPECT_LE(f->Length(protocol::Version1), maxBytes);
  // Copied before record takes the wrapped frame by move.
  wire::StreamFrame copy = std::get<wire::StreamFrame>(f->frame);
  if (record) *record = std::move(*f);
  return copy;
}

wire::StreamFrame dataFrame(ByteCount offset, std::vector<uint8_t> data, bool fin = false) {
  wire::StreamFrame f;
  f.StreamID = 4;
  f.Offset = offset;
  f.Data = std::move(data);
  f.Fin = fin;
  f.DataLenPresent = true;
  return f;
}

// Gives NoError both for an empty error and for one without a TransportError, so the cases
// expecting NoError also expect no error at all.
qerr::TransportErrorCode codeOf(const net::Error& e) {
  auto* t = e.as<qerr::TransportError>();
  return t ? t->ErrorCode : qerr::NoError;
}

// ---- send half ----

struct sendFixture {
  stepper st;
  flowControllers fc;
  std::shared_ptr<recorder> rec = std::make_shared<recorder>();
  std::shared_ptr<sendStream> s;
  explicit sendFixture(ByteCount sendWindow = 1 << 20) {
    // Stream ID 4, with the send window chosen by the test (1 << 20 by default).
    s = newSendStream(4, rec, fc.stream(4, sendWindow), protocol::Version1);
  }
};

TEST(SendStream, SmallWriteReturnsAtOnceAndCloseSetsFinOnItsFrame) {
  sendFixture f;
  // A 1452-byte write is no larger than the one packet's worth Write may leave unpacked, so it
  // returns before any frame is popped.
  auto w = f.st.write(f.s, pattern(1452));
  ASSERT_TRUE(w->has_value());
  EXPECT_EQ((*w)->n, 1452u);
  EXPECT_FALSE((*w)->err);
  EXPECT_EQ(f.rec->hasData, 1);
  ASSERT_FALSE(f.s->Close());
  // A budget too small for a single byte leaves the buffered data in place.
  auto [none, pending] = f.s->popStreamFrame(3);
  EXPECT_FALSE(none);
  EXPECT_TRUE(pending);

  ackhandler::Frame rec;
  bool more = true;
  // The data and the FIN leave in one frame, and nothing remains after it.
  wire::StreamFrame fr = popFrame(*f.s, 1500, &rec, &more);
  EXPECT_EQ(fr.Data, pattern(1452));
  EXPECT_TRUE(fr.Fin);
  EXPECT_EQ(fr.Offset, 0);
  EXPECT_FALSE(more);
  EXPECT_FALSE(f.s->popStreamFrame(1500).first);
  EXPECT_EQ(f.rec->completed, 0);
  // Only acknowledging the FIN-bearing frame completes the send half.
  rec.OnAcked(rec.frame);
  EXPECT_EQ(f.rec->completed, 1);
}

TEST(SendStream, LargeWriteIsPackedFromTheCallersBuffer) {
  sendFixture f;
  const auto data = pattern(10000);
  auto w = f.st.write(f.s, data);
  // 10000 bytes is more than the shortcut allows, so Write waits until the packer has taken most
  // of it.
  EXPECT_FALSE(w->has_value());
  std::vector<uint8_t> got;
  std::vector<ackhandler::Frame> flight;
  int popsBeforeReturn = 0;
  while (!w->has_value()) {
    ackhandler::Frame r;
    wire::StreamFrame fr = popFrame(*f.s, 1200, &r);
    ASSERT_EQ(fr.Offset, static_cast<ByteCount>(got.size()));
    got.insert(got.end(), fr.Data.begin(), fr.Data.end());
    flight.push_back(std::move(r));
    popsBeforeReturn++;
    // Polling after each pop lets the waiting writer see the progress and possibly return.
    f.st.poll();
  }
  // Write returned while at most one packet's worth was left unpacked.
  EXPECT_GE(got.size(), data.size() - 1452);
  EXPECT_EQ((*w)->n, data.size());
  // Close after the Write returned; the remaining bytes and the FIN follow in order.
  ASSERT_FALSE(f.s->Close());
  for (;;) {
    ackhandler::Frame r;
    bool more = false;
    wire::StreamFrame fr = popFrame(*f.s, 1200, &r, &more);
    // An empty non-FIN frame means nothing is left to pop.
    if (fr.Data.empty() && !fr.Fin) break;
    ASSERT_EQ(fr.Offset, static_cast<ByteCount>(got.size()));
    got.insert(got.end(), fr.Data.begin(), fr.Data.end());
    flight.push_back(std::move(r));
    if (fr.Fin) break;
  }
  EXPECT_EQ(got, data);
  EXPECT_TRUE(std::get<wire::StreamFrame>(flight.back().frame).Fin);
  // The completion count stays 0 before each ack and reaches 1 only after the last frame, the one
  // with the FIN, is acknowledged.
  for (auto& r : flight) {
    EXPECT_EQ(f.rec->completed, 0);
    r.OnAcked(r.frame);
  }
  EXPECT_EQ(f.rec->completed, 1);
}

TEST(SendStream, LostFramesGoFirstSplitToFitAndDelayCompletion) {
  sendFixture f;
  // The result is ignored: 1000 bytes is within the shortcut, so the Write finishes at once.
  f.st.write(f.s, pattern(1000));
  ASSERT_FALSE(f.s->Close());
  ackhandler::Frame first;
  popFrame(*f.s, 1200, &first);
  first.OnLost(first.frame);
  // Each of the three steps calls onHasStreamData once, the loss included, because queuing a
  // retransmission needs the packer again.
  EXPECT_EQ(f.rec->hasData, 3);  // the write, Close and the loss

  // The lost frame comes back in pieces that fit, FIN on the last one.
  std::vector<uint8_t> got;
  std::vector<ackhandler::Frame> flight;
  bool more = true;
  while (more) {
    ackhandler::Frame r;
    // A 400-byte budget, header included, cannot hold the lost 1000 bytes, so they return as
    // several frames at consecutive offsets.
    wire::StreamFrame fr = popFrame(*f.s, 400, &r, &more);
    if (fr.Data.empty() && !fr.Fin) break;
    EXPECT_EQ(fr.Offset, static_cast<ByteCount>(got.size()));
    EXPECT_TRUE(fr.DataLenPresent);
    got.insert(got.end(), fr.Data.begin(), fr.Data.end());
    flight.push_back(std::move(r));
  }
  EXPECT_EQ(got, pattern(1000));
  // Three or more pieces, since three frames of at most 400 bytes each, headers included, cannot
  // carry 1000 bytes.
  ASSERT_GE(flight.size(), 3u);
  EXPECT_TRUE(std::get<wire::StreamFrame>(flight.back().frame).Fin);
  for (auto& r : flight) {
    EXPECT_EQ(f.rec->completed, 0);
    r.OnAcked(r.frame);
  }
  EXPECT_EQ(f.rec->completed, 1);
}

TEST(SendStream, FlowControlBlocksOnceAndResumes) {
  // The stream may send only 1000 bytes until MAX_STREAM_DATA raises the limit.
  sendFixture f(1000);
  auto w = f.st.write(f.s, pattern(3000));
  bool more = false;
  // Flow control, not the 1200-byte budget, limits the first frame to 1000 bytes.
  EXPECT_EQ(popFrame(*f.s, 1200, nullptr, &more).DataLen(), 1000);
  // The limit is reported once; the stream stays active in the meantime.
  EXPECT_EQ(popFrame(*f.s, 1200, nullptr, &more).DataLen(), 0);
  EXPECT_FALSE(more);
  EXPECT_EQ(popFrame(*f.s, 1200, nullptr, &more).DataLen(), 0);
  EXPECT_TRUE(more);
  ASSERT_EQ(f.rec->frames.size(), 1u);
  auto* blocked = std::get_if<wire::StreamDataBlockedFrame>(&f.rec->frames[0]);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->StreamID, 4);
  // The blocked frame reports the limit reached, 1000.
  EXPECT_EQ(blocked->MaximumStreamData, 1000);

  const int before = f.rec->hasData;
  // Raising the limit to 5000 asks the connection for the packer exactly once.
  f.s->updateSendWindow(5000);
  EXPECT_EQ(f.rec->hasData, before + 1);
  wire::StreamFrame fr = popFrame(*f.s, 1200);
  EXPECT_EQ(fr.Offset, 1000);
  // Sending resumes at offset 1000 with the next bytes of the pattern.
  EXPECT_EQ(fr.Data, pattern(fr.Data.size(), 1000));
}

TEST(SendStream, CloseWriteAndCancelErrors) {
  {
    sendFixture f;
    ASSERT_FALSE(f.s->Close());
    auto w = f.st.write(f.s, pattern(10));
    // Closing first makes any later Write fail, and the message names the stream.
    EXPECT_EQ((*w)->err.message(), "write on closed stream 4");
  }
  {
    // Cancelling forgets frames in flight: completion at once, later acks are ignored.
    sendFixture f;
    f.st.write(f.s, pattern(500));
    ackhandler::Frame r;
    popFrame(*f.s, 1200, &r);
    // Cancelled after 500 bytes were popped.
    f.s->CancelWrite(21);
    EXPECT_EQ(f.rec->completed, 1);
    r.OnAcked(r.frame);
    EXPECT_EQ(f.rec->completed, 1);
    EXPECT_EQ(f.s->Close().message(), "close called for canceled stream 4");
    auto w = f.st.write(f.s, pattern(10));
    EXPECT_EQ((*w)->err.message(), "Write on stream 4 canceled with error code 21");
    ASSERT_EQ(f.rec->frames.size(), 1u);
    auto* reset = std::get_if<wire::ResetStreamFrame>(&f.rec->frames[0]);
    ASSERT_TRUE(reset);
    EXPECT_EQ(reset->ErrorCode, 21u);
    // The final size is the 500 bytes handed to the packer, not what was written but never sent.
    EXPECT_EQ(reset->FinalSize, 500);
    // After a cancel the packer gets nothing, not even the lost or unacknowledged data.
    EXPECT_FALSE(f.s->popStreamFrame(1200).first);
    f.s->CancelWrite(22);  // a second cancel does nothing
    EXPECT_EQ(f.rec->frames.size(), 1u);
  }
  {
    sendFixture f;
    f.s->closeForShutdown(net::Error::msg("connection gone"));
    // Close on a shut-down stream returns no error, while Write returns the shutdown error itself.
    EXPECT_FALSE(f.s->Close());
    auto w = f.st.write(f.s, pattern(10));
    EXPECT_EQ((*w)->err.message(), "connection gone");
    // Gone with its connection (or a refused 0-RTT phase, after which a new stream may
    // carry the same ID): a cancel tells the peer nothing.
    f.s->CancelWrite(7);
    EXPECT_TRUE(f.rec->frames.empty());
  }
}

TEST(SendStream, FramesInFlightOutliveACanceledStream) {
  // After a cancel the connection forgets the stream while its frames are still in flight.
  sendFixture f;
  // 5000 bytes keep the writer waiting, holding its reference to the stream.
  f.st.write(f.s, pattern(5000));
  ackhandler::Frame a, b;
  popFrame(*f.s, 1200, &a);
  popFrame(*f.s, 1200, &b);
  f.s->CancelWrite(1);
  ASSERT_EQ(f.rec->completed, 1);
  // The cancel wakes the writer, which returns and drops its reference.
  f.st.poll();  // the writer sees the cancel and lets go of the stream
  std::weak_ptr<sendStream> gone = f.s;
  f.s.reset();
  // With every owner gone, the frames' weak references can no longer reach the stream.
  ASSERT_TRUE(gone.expired());
  // Acknowledging or losing a frame of a destroyed stream must do nothing, so the completion count
  // stays 1.
  a.OnAcked(a.frame);
  b.OnLost(b.frame);
  EXPECT_EQ(f.rec->completed, 1);
}

// ---- receive half ----

struct receiveFixture {
  stepper st;
  flowControllers fc;
  std::shared_ptr<recorder> rec = std::make_shared<recorder>();
  // The receive fixture uses stream 4 with a send window of 0 and a receive window of 10000 bytes.
  std::shared_ptr<receiveStream> s = newReceiveStream(4, rec, fc.stream(4, 0, 10000), protocol::Version1);
  std::shared_ptr<std::vector<uint8_t>> buf = std::make_shared<std::vector<uint8_t>>(4096);
};

TEST(ReceiveStream, ShutStreamSendsNoStopSending) {
  receiveFixture f;
  f.s->closeForShutdown(net::Error::msg("0-RTT rejected"));
  f.s->CancelRead(7);
  EXPECT_TRUE(f.rec->frames.empty());
}

TEST(ReceiveStream, ReordersAndEndsWithAFinOnlyFrame) {
  receiveFixture f;
  auto r = f.st.read(f.s, f.buf);
  EXPECT_FALSE(r->has_value());
  // Data at 1000..1500 arrives first and leaves a hole at the read position, so the reader keeps
  // waiting.
  ASSERT_FALSE(f.s->handleStreamFrame(dataFrame(1000, pattern(500, 1000))));
  f.st.poll();
  EXPECT_FALSE(r->has_value());  // a gap at the read position
  ASSERT_FALSE(f.s->handleStreamFrame(dataFrame(0, pattern(1000))));
  // This frame covers 500..1200 and overlaps both earlier ranges. The reader then gets 0..1500
  // contiguous, 1500 bytes in all.
  ASSERT_FALSE(f.s->handleStreamFrame(dataFrame(500, pattern(700, 500))));  // overlaps both
  f.st.poll();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->n, 1500u);
  EXPECT_FALSE((*r)->err);
  EXPECT_TRUE(std::equal(f.buf->begin(), f.buf->begin() + 1500, pattern(1500).begin()));

  r = f.st.read(f.s, f.buf);
  EXPECT_FALSE(r->has_value());
  // A FIN-only frame at offset 1500 sets the final size to what has already been read.
  ASSERT_FALSE(f.s->handleStreamFrame(dataFrame(1500, {}, true)));
  f.st.poll();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->n, 0u);
  // The end comes as zero bytes with EOF and completes the receive half.
  EXPECT_TRUE((*r)->err.same(net::ErrEOF()));
  EXPECT_EQ(f.rec->completed, 1);
  // Reading again returns EOF at once, without waiting, and does not complete a second time.
  r = f.st.read(f.s, f.buf);
  EXPECT_TRUE((*r)->err.same(net::ErrEOF()));
  EXPECT_EQ(f.rec->completed, 1);
}

TEST(ReceiveStream, ConnectionErrorsFromFramesAndResets) {
  struct Case {
    const char* name;
    std::vector<std::variant<wire::StreamFrame, wire::ResetStreamFrame>> frames;
    qerr::TransportErrorCode code;  // of the last frame
  };
  const Case cases[] = {
      {"data beyond the final size", {dataFrame(0, pattern(100), true), dataFrame(100, pattern(50))}, qerr::FinalSizeError},
      {"a reset below received data", {dataFrame(0, pattern(300)), wire::ResetStreamFrame{4, 1, 200}}, qerr::FinalSizeError},
      {"a second reset with another size",
       {wire::ResetStreamFrame{4, 1, 200}, wire::ResetStreamFrame{4, 1, 250}},
       qerr::FinalSizeError},
      {"a second reset with the same size", {wire::ResetStreamFrame{4, 1, 200}, wire::ResetStreamFrame{4, 2, 200}}, qerr::NoError},
      {"data beyond the window", {dataFrame(9000, pattern(1001))}, qerr::FlowControlError},
      {"a FIN twice", {dataFrame(0, pattern(10), true), dataFrame(0, pattern(10), true)}, qerr::NoError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiveFixture f;
    net::Error err;
    for (const auto& fr : c.frames) {
      err = std::holds_alternative<wire::StreamFrame>(fr)
                ? f.s->handleStreamFrame(std::get<wire::StreamFrame>(fr))
                : f.s->handleResetStreamFrame(std::get<wire::ResetStreamFrame>(fr));
    }
    // The code is taken from the last frame's error only; earlier frames may fail or succeed.
    EXPECT_EQ(codeOf(err), c.code) << err.message();
  }
}

TEST(ReceiveStream, DuplicateResetKeepsTheFirstCodeAndCompletesOnce) {
  receiveFixture f;
  // A reset with final size 100 and no data received.
  ASSERT_FALSE(f.s->handleResetStreamFrame({4, 7, 100}));
  ASSERT_FALSE(f.s->handleResetStreamFrame({4, 8, 100}));
  // The duplicate neither completes the stream again nor replaces the first code.
  EXPECT_EQ(f.rec->completed, 1);
  auto r = f.st.read(f.s, f.buf);
  auto* se = (*r)->err.as<StreamError>();
  ASSERT_TRUE(se);
  EXPECT_EQ(se->ErrorCode, 7u);
  EXPECT_EQ((*r)->err.message(), "stream 4 canceled with error code 7");
  // The unread 100 bytes were handed back to the connection window.
  f.fc.conn->AddBytesRead(1 << 18, {});
  // The expected update sums the 1 << 18 bytes read here, the 100 unread bytes of the reset and 1
  // << 20: 1310820 in all.
  EXPECT_EQ(f.fc.conn->GetWindowUpdate({}), (1 << 18) + 100 + (1 << 20));
}

// A reset that arrives once every byte up to the FIN is in hands the reader the data and
// the end of the stream; a reset while anything is missing ends the read with its code.
TEST(ReceiveStream, ResetAfterTheCompleteDataKeepsItReadable) {
  struct Case {
    const char* name;
    std::vector<wire::StreamFrame> frames;
    bool complete;
  };
  const Case cases[] = {
      {"data with FIN", {dataFrame(0, pattern(300), true)}, true},
      {"data, then a FIN-only frame", {dataFrame(0, pattern(300)), dataFrame(300, {}, true)}, true},
      {"out of order, no gap left", {dataFrame(200, pattern(100, 200), true), dataFrame(0, pattern(200))}, true},
      {"a gap before the FIN", {dataFrame(200, pattern(100, 200), true), dataFrame(0, pattern(100))}, false},
      {"no FIN yet", {dataFrame(0, pattern(300))}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    receiveFixture f;
    for (const auto& fr : c.frames) ASSERT_FALSE(f.s->handleStreamFrame(fr));
    // The reset's final size of 300 matches the data, so it raises no connection error. Its code
    // appears in decimal in the error message.
    ASSERT_FALSE(f.s->handleResetStreamFrame({4, 0x10c, 300}));
    std::vector<uint8_t> got;
    net::Error err;
    // Up to ten reads, stopping at the first error, collect whatever the stream still hands out.
    for (int i = 0; i < 10 && !err; ++i) {
      auto r = f.st.read(f.s, f.buf);
      ASSERT_TRUE(r->has_value());
      got.insert(got.end(), f.buf->begin(), f.buf->begin() + static_cast<std::ptrdiff_t>((*r)->n));
      err = (*r)->err;
    }
    if (c.complete) {
      EXPECT_TRUE(err.same(net::ErrEOF())) << err.message();
      EXPECT_EQ(got, pattern(300));
      EXPECT_EQ(f.rec->completed, 1);
    } else {
      EXPECT_EQ(err.message(), "stream 4 canceled with error code 268");
    }
  }
}

// Data left in its packet keeps the packet's buffer referenced exactly as long as the
// stream holds some of it: a duplicate lets go at once, and whatever is read or still
// queued lets go with the stream.
TEST(ReceiveStream, DataInItsPacketHoldsTheBufferUntilTheStreamLetsGo) {
  for (bool readFirst : {true, false}) {
    SCOPED_TRACE(readFirst ? "read, then the stream ends" : "the stream ends unread");
    receiveFixture f;
    packetBuffer* pb = getPacketBuffer();
    const std::vector<uint8_t> payload = pattern(1200);
    pb->Data.assign(payload.begin(), payload.end());
    auto inPlace = [&](ByteCount offset, size_t len) {
      wire::StreamFrame fr;
      fr.StreamID = 4;
      fr.Offset = offset;
      // The frame's data is a view into the packet buffer, not a copy.
      fr.InPlace = std::span<const uint8_t>(pb->Data).subspan(static_cast<size_t>(offset), len);
      return fr;
    };
    ASSERT_FALSE(f.s->handleStreamFrame(inPlace(600, 600), pb));
    ASSERT_FALSE(f.s->handleStreamFrame(inPlace(0, 600), pb));
    ASSERT_FALSE(f.s->handleStreamFrame(inPlace(0, 600), pb));  // a duplicate
    // The test holds one reference, and each of the two distinct ranges holds another; the
    // duplicate kept none.
    EXPECT_EQ(pb->RefCount(), 3);
    if (readFirst) {
      auto r = f.st.read(f.s, f.buf);
      f.st.poll();
      ASSERT_TRUE(r->has_value());
      ASSERT_EQ((*r)->n, 1200u);
      EXPECT_TRUE(std::equal(payload.begin(), payload.end(), f.buf->begin()));
    }
    // Dropping the last owner of the stream releases every range it still holds, read or not.
    f.s.reset();
    EXPECT_EQ(pb->RefCount(), 1);
    // Returns the test's own reference from getPacketBuffer.
    pb->Release();
  }
}

// A packet buffer holding bytes [from, from+len) of the test pattern, and STREAM frames
// that leave their data in it.
struct inPlacePacket {
  packetBuffer* pb = getPacketBuffer();
  ByteCount from;
  inPlacePacket(ByteCount from_, size_t len) : from(from_) {
    const auto b = pattern(len, static_cast<uint64_t>(from_));
    pb->Data.assign(b.begin(), b.end());
  }
  wire::StreamFrame frame(ByteCount offset, size_t len, bool fin = false) const {
    wire::StreamFrame fr;
    fr.StreamID = 4;
    fr.Offset = offset;
    fr.Fin = fin;
    // The view starts at offset - from because the buffer begins at stream offset from.
    fr.InPlace = std::span<const uint8_t>(pb->Data).subspan(static_cast<size_t>(offset - from), len);
    return fr;
  }
};

std::vector<uint8_t> joined(const std::vector<std::span<const uint8_t>>& views) {
  std::vector<uint8_t> out;
  for (auto v : views) out.insert(out.end(), v.begin(), v.end());
  return out;
}

// Views lent by Peek cover several packets in order, stay valid (and their buffers held)
// while the stream is reset under them, and go back as the reader consumes them.
TEST(ReceiveStream, PeekLendsDataInPlaceUntilConsumed) {
  receiveFixture f;
  // Packet a holds stream bytes 0..1000, and packet b holds 1000..2000.
  inPlacePacket a(0, 1000), b(1000, 1000);
  // b arrives first, so its data waits behind a gap until a's two ranges come in.
  ASSERT_FALSE(f.s->handleStreamFrame(b.frame(1000, 1000), b.pb));
  ASSERT_FALSE(f.s->handleStreamFrame(a.frame(0, 600), a.pb));
  ASSERT_FALSE(f.s->handleStreamFrame(a.frame(600, 400), a.pb));

  std::vector<std::span<const uint8_t>> views;
  std::optional<net::Error> peeked;
  auto peek = [&](size_t max) {
    peeked.reset();
    asio::co_spawn(f.st.ctx, [&, max]() -> asio::awaitable<void> { peeked = co_await f.s->Peek(views, max); },
                   asio::detached);
    f.st.poll();
  };
  // 1500 bytes span three views: a's 0..600, a's 600..1000 and the first 500 bytes of b.
  peek(1500);
  ASSERT_TRUE(peeked.has_value());
  ASSERT_FALSE(*peeked);
  ASSERT_EQ(views.size(), 3u);
  EXPECT_EQ(joined(views), pattern(1500));
  // Packet a is held by its own two ranges and by the test.
  EXPECT_EQ(a.pb->RefCount(), 3);

  // Consuming part of a view keeps its packet; the first range goes back.
  f.s->Consume(700);
  EXPECT_EQ(a.pb->RefCount(), 2);
  // The second Peek lends everything left: 1300 bytes from offset 700.
  peek(100000);
  ASSERT_FALSE(*peeked);
  EXPECT_EQ(joined(views), pattern(1300, 700));

  // A reset leaves lent views intact; the next Peek reports it.
  ASSERT_FALSE(f.s->handleResetStreamFrame({4, 9, 2500}));
  EXPECT_EQ(joined(views), pattern(1300, 700));
  // Consuming the lent 1300 bytes releases both packets even though the stream was reset.
  f.s->Consume(1300);
  EXPECT_EQ(a.pb->RefCount(), 1);
  EXPECT_EQ(b.pb->RefCount(), 1);
  peek(100000);
  ASSERT_TRUE(peeked.has_value());
  EXPECT_EQ(peeked->message(), "stream 4 canceled with error code 9");
  a.pb->Release();
  b.pb->Release();
}

// A reader that consumes up to the FIN ends the stream once, whether the FIN came with the
// data or alone afterwards; Peek then reports the end. What a Consume takes is counted
// for flow control: the window opens again.
TEST(ReceiveStream, ConsumingToTheFinCompletesOnce) {
  for (bool finAlone : {false, true}) {
    SCOPED_TRACE(finAlone ? "FIN-only frame" : "FIN with the data");
    receiveFixture f;
    // 9000 bytes fit in the 10000-byte window, with or without the FIN.
    ASSERT_FALSE(f.s->handleStreamFrame(dataFrame(0, pattern(9000), !finAlone)));
    std::vector<std::span<const uint8_t>> views;
    std::optional<net::Error> peeked;
    auto peek = [&] {
      peeked.reset();
      asio::co_spawn(f.st.ctx, [&]() -> asio::awaitable<void> { peeked = co_await f.s->Peek(views, 1 << 20); },
                     asio::detached);
      f.st.poll();
    };
    peek();
    ASSERT_TRUE(peeked.has_value() && !*peeked);
    EXPECT_EQ(joined(views), pattern(9000));
    f.s->Consume(9000);
    if (finAlone) {
      // Consuming 9000 bytes lets the limit move to 9000 + 10000 = 19000.
      EXPECT_EQ(f.s->getWindowUpdate({}), 19000);
      EXPECT_EQ(f.rec->completed, 0);
      peek();
      // Everything lent was consumed and the final size is unknown, so the Peek waits.
      EXPECT_FALSE(peeked.has_value());  // waits for more data or the end
      ASSERT_FALSE(f.s->handleStreamFrame(dataFrame(9000, {}, true)));
      f.st.poll();
      ASSERT_TRUE(peeked.has_value());
    } else {
      peek();
    }
    EXPECT_TRUE(peeked->same(net::ErrEOF())) << peeked->message();
    EXPECT_EQ(f.rec->completed, 1);
    peek();
    EXPECT_TRUE(peeked->same(net::ErrEOF()));
    EXPECT_EQ(f.rec->completed, 1);
  }
}

// A frame refused because of too many holes in the received data lets go of its packet;
// the ranges queued before it go back with the stream.
TEST(ReceiveStream, FrameRefusedForTooManyGapsReleasesItsBuffer) {
  receiveFixture f;
  // The receive side's limit on holes, taken from protocol.
  const int n = protocol::MaxStreamFrameSorterGaps;
  inPlacePacket p(0, 1);
  // One byte each, every other offset: each leaves a hole behind it.
  auto oneByte = [&](int i) {
    wire::StreamFrame fr = p.frame(0, 1);
    // Bytes at offsets 1, 3, 5 and so on each leave a one-byte hole before them (0, 2, 4 and so
    // on).
    fr.Offset = 2 * i + 1;
    return fr;
  };
  for (int i = 0; i < n - 1; i++) ASSERT_FALSE(f.s->handleStreamFrame(oneByte(i), p.pb)) << i;
  // n - 1 queued ranges plus the test's reference make n.
  EXPECT_EQ(p.pb->RefCount(), n);
  net::Error err = f.s->handleStreamFrame(oneByte(n - 1), p.pb);
  EXPECT_EQ(err.message(), "too many gaps in received data");
  // The refused frame leaves the reference count where it was, so it holds the buffer no longer.
  EXPECT_EQ(p.pb->RefCount(), n);
  f.s.reset();
  EXPECT_EQ(p.pb->RefCount(), 1);
  p.pb->Release();
}

// ---- bidirectional ----

TEST(BidirectionalStream, CompletesOnceWhenBothHalvesAreDone) {
  stepper st;
  flowControllers fc;
  auto rec = std::make_shared<recorder>();
  auto s = newStream(0, rec, fc.stream(0), protocol::Version1);
  // A FIN-only frame at offset 0 ends the receive direction with no data.
  ASSERT_FALSE(s->handleStreamFrame(dataFrame(0, {}, true)));
  auto buf = std::make_shared<std::vector<uint8_t>>(10);
  auto r = st.read(s, buf);
  // The read returns EOF before any polling. The receive half is done, but the stream is not yet
  // reported complete.
  EXPECT_TRUE((*r)->err.same(net::ErrEOF()));
  EXPECT_EQ(rec->completed, 0);  // the send direction is still open

  ASSERT_FALSE(s->Close());
  ackhandler::Frame fin;
  // A FIN-only frame fits in a 100-byte budget.
  wire::StreamFrame fr = popFrame(*s, 100, &fin);
  EXPECT_TRUE(fr.Fin);
  EXPECT_EQ(rec->completed, 0);
  fin.OnAcked(fin.frame);
  // The connection is told once, when the second half finishes.
  EXPECT_EQ(rec->completed, 1);
}

// ---- concurrency: run these under the tsan preset ----

// Read copies out; Peek and Consume lend the data in place, here with a reader that takes
// a random part of what it is lent.
TEST(StreamConcurrency, TenMegabytesWithLossAndReorderingArriveIntact) {
  for (bool viaPeek : {false, true}) {
    SCOPED_TRACE(viaPeek ? "Peek and Consume" : "Read");
    testsupport::linkOptions o;
    // 5% of frames are lost and 2% are reported lost spuriously, with batches of 8 reordered; the
    // fixed seed makes runs repeatable.
    o.lossRate = 0.05;
    o.spuriousLossRate = 0.02;
    o.reorderBatch = 8;
    o.seed = 7;
    testsupport::streamLink link(o);
    const auto data = pattern(10 * 1000 * 1000);
    // The running checksum starts from that of empty data, so chaining it over pieces should match
    // the checksum of all the data.
    uint64_t received = 0, sum = testsupport::checksum({});
    bool writerDone = false, readerDone = false, linkDone = false;
    net::Error writeErr, readErr;

    asio::io_context ctx;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      std::mt19937 rng(1);
      size_t off = 0;
      while (off < data.size()) {
        // Writes of 1 to 70000 bytes from a seeded generator, capped at what is left.
        const size_t n = std::min<size_t>(data.size() - off, 1 + rng() % 70000);
        IOResult r = co_await link.sender->Write(std::span(data).subspan(off, n));
        // The offset advances by what was taken even when the Write fails.
        off += r.n;
        if (r.err) {
          writeErr = r.err;
          break;
        }
      }
      // Close only after every Write succeeded.
      if (!writeErr) writeErr = link.sender->Close();
      writerDone = true;
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      std::mt19937 rng(2);
      std::vector<uint8_t> buf(100000);
      std::vector<std::span<const uint8_t>> views;
      while (viaPeek) {
        // Asks for 1 to 100000 bytes; an error ends the loop, and EOF counts as success.
        net::Error err = co_await link.receiver->Peek(views, 1 + rng() % 100000);
        if (err) {
          if (!err.same(net::ErrEOF())) readErr = err;
          break;
        }
        size_t n = 0, want = 1 + rng() % 100000;
        for (auto v : views) {
          // Trims views so the total stops at want, and what is checksummed is exactly what is
          // consumed.
          v = v.first(std::min(v.size(), want - n));
          sum = testsupport::checksum(v, sum);
          n += v.size();
          if (n == want) break;
        }
        received += n;
        // Consumes no more than was lent, as Consume requires.
        link.receiver->Consume(n);
      }
      while (!viaPeek) {
        IOResult r = co_await link.receiver->Read(std::span(buf).first(1 + rng() % buf.size()));
        // Bytes are checksummed before the error check because the last Read can return data
        // together with EOF.
        sum = testsupport::checksum(std::span(buf).first(r.n), sum);
        received += r.n;
        if (r.err) {
          if (!r.err.same(net::ErrEOF())) readErr = r.err;
          break;
        }
      }
      readerDone = true;
    }, asio::detached);
    // link.run is on a strand so its handlers never run at the same time on the three threads.
    auto strand = asio::make_strand(ctx);
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
      co_await link.run();
      linkDone = true;
    }, asio::detached);
    runOn(ctx, 3);

    ASSERT_TRUE(writerDone && readerDone && linkDone);
    EXPECT_FALSE(link.connError) << link.connError.message();
    EXPECT_FALSE(writeErr) << writeErr.message();
    EXPECT_FALSE(readErr) << readErr.message();
    EXPECT_EQ(received, data.size());
    EXPECT_EQ(sum, testsupport::checksum(data));
    // At least one frame was lost, so retransmission really ran.
    EXPECT_GT(link.framesLost, 0u);
    // Each half completes exactly once.
    EXPECT_EQ(link.sendCompletions, 1);
    EXPECT_EQ(link.receiveCompletions, 1);
  }
}

TEST(StreamConcurrency, ConcurrentWritesDoNotInterleave) {
  testsupport::streamLink link;
  const std::vector<uint8_t> a(200000, 'a'), b(200000, 'b');
  std::vector<uint8_t> got;
  std::atomic<int> writers{0};
  asio::io_context ctx;
  for (const auto* d : {&a, &b}) {
    asio::co_spawn(ctx, [&, d]() -> asio::awaitable<void> {
      // Each 200000-byte Write is far more than one packet, so each lasts over many pops.
      co_await link.sender->Write(*d);
      // Atomic because the two writers may finish on different threads; the second to finish
      // closes the stream.
      if (++writers == 2) (void)link.sender->Close();
    }, asio::detached);
  }
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(5000);
    for (;;) {
      IOResult r = co_await link.receiver->Read(buf);
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(r.n));
      if (r.err) break;
    }
  }, asio::detached);
  asio::co_spawn(asio::make_strand(ctx), link.run(), asio::detached);
  runOn(ctx, 3);

  ASSERT_EQ(got.size(), a.size() + b.size());
  int runs = 1;
  // Counts changes between neighbouring bytes: 2 runs means all of one buffer arrived before any
  // of the other.
  for (size_t i = 1; i < got.size(); ++i) runs += got[i] != got[i - 1];
  EXPECT_EQ(runs, 2);
}

TEST(StreamConcurrency, PendingCallsWokenByResetsCancelsAndShutdown) {
  enum Op { kRead, kWrite };
  struct Case {
    const char* name;
    Op op;
    std::function<void(stream&)> act;
    std::function<void(const net::Error&)> check;
  };
  const Case cases[] = {
      {"RESET_STREAM wakes Read", kRead, [](stream& s) { (void)s.handleResetStreamFrame({0, 7, 0}); },
       [](const net::Error& e) {
         auto* se = e.as<StreamError>();
         ASSERT_TRUE(se);
         EXPECT_EQ(se->StreamID, 0);
         EXPECT_EQ(se->ErrorCode, 7u);
       }},
      {"CancelRead wakes Read", kRead, [](stream& s) { s.CancelRead(5); },
       [](const net::Error& e) { EXPECT_EQ(e.message(), "Read on stream 0 canceled with error code 5"); }},
      {"STOP_SENDING wakes Write", kWrite, [](stream& s) { s.handleStopSendingFrame({0, 9}); },
       [](const net::Error& e) {
         auto* se = e.as<StreamError>();
         ASSERT_TRUE(se);
         EXPECT_EQ(se->ErrorCode, 9u);
       }},
      {"CancelWrite wakes Write", kWrite, [](stream& s) { s.CancelWrite(3); },
       [](const net::Error& e) { EXPECT_EQ(e.message(), "Write on stream 0 canceled with error code 3"); }},
      {"shutdown wakes Read", kRead, [](stream& s) { s.closeForShutdown(net::Error::msg("gone")); },
       [](const net::Error& e) { EXPECT_EQ(e.message(), "gone"); }},
      {"shutdown wakes Write", kWrite, [](stream& s) { s.closeForShutdown(net::Error::msg("gone")); },
       [](const net::Error& e) { EXPECT_EQ(e.message(), "gone"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    flowControllers fc;
    auto rec = std::make_shared<recorder>();
    auto s = newStream(0, rec, fc.stream(0), protocol::Version1);
    std::optional<IOResult> result;
    std::atomic<bool> started{false};
    asio::io_context ctx;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      // No data arrives for the Read, and the Write exceeds the shortcut with no packer running,
      // so either one waits.
      std::vector<uint8_t> buf(100000);  // a Write this large waits for the packer
      started = true;
      if (c.op == kRead) {
        result = co_await s->Read(buf);
      } else {
        result = co_await s->Write(buf);
      }
    }, asio::detached);
    // After 20 ms, possibly on the other thread, the action wakes the waiting call.
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      c.act(*s);
    }, asio::detached);
    runOn(ctx, 2);
    ASSERT_TRUE(result.has_value());
    // The call returns with nothing transferred and only the error.
    EXPECT_EQ(result->n, 0u);
    c.check(result->err);
  }
}

TEST(StreamConcurrency, DeadlinesExpireOnReadAndWrite) {
  flowControllers fc;
  auto rec = std::make_shared<recorder>();
  auto s = newStream(0, rec, fc.stream(0), protocol::Version1);
  asio::io_context ctx;
  std::optional<IOResult> read, write, moved;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(100);
    // The first Read has a 30 ms deadline and no data, so it fails with the deadline error.
    s->SetReadDeadline(std::chrono::steady_clock::now() + 30ms);
    read = co_await s->Read(buf);
    // A deadline moved while Read waits takes effect at once.
    s->SetReadDeadline({});
    asio::co_spawn(co_await asio::this_coro::executor, [&]() -> asio::awaitable<void> {
      asio::steady_timer t(co_await asio::this_coro::executor, 20ms);
      co_await t.async_wait(asio::use_awaitable);
      // Moving the deadline into the past while the Read waits ends it at once.
      s->SetReadDeadline(std::chrono::steady_clock::now() - 1s);
    }, asio::detached);
    moved = co_await s->Read(buf);
  }, asio::detached);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    std::vector<uint8_t> buf(100000);
    s->SetWriteDeadline(std::chrono::steady_clock::now() + 30ms);
    write = co_await s->Write(buf);
  }, asio::detached);
  runOn(ctx, 2);

  for (auto* r : {&read, &write, &moved}) {
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->n, 0u);
    EXPECT_TRUE((*r)->err.same(errDeadline()));
    EXPECT_EQ((*r)->err.message(), "deadline exceeded");
    // is() finds the system timed-out error through the deadline error's cause.
    EXPECT_TRUE((*r)->err.is(std::make_error_code(std::errc::timed_out)));
    EXPECT_TRUE((*r)->err.as<deadlineError>()->Timeout());
  }
  // Nothing was lent to the stream after the failed Write.
  EXPECT_FALSE(s->popStreamFrame(1200).first);
}

}  // namespace
}  // namespace quic

namespace quic {
namespace {

TEST(ConvertStreamError, NumbersBecomeStreamIDs) {
  // Stream numbers 3 and 0, each filled into a "%d" after conversion.
  const net::Error e = net::Error::make<streamError>("peer tried to open stream %d (current limit: %d)",
                                                     std::vector<protocol::StreamNum>{3, 0});
  struct Case {
    protocol::StreamType t;
    protocol::Perspective p;
    const char* want;
  };
  // Number 3 becomes a different ID for each type and perspective (8 to 11 here), while number 0
  // becomes -1 in every case.
  const Case cases[] = {
      {protocol::StreamTypeBidi, protocol::PerspectiveClient, "peer tried to open stream 8 (current limit: -1)"},
      {protocol::StreamTypeBidi, protocol::PerspectiveServer, "peer tried to open stream 9 (current limit: -1)"},
      {protocol::StreamTypeUni, protocol::PerspectiveClient, "peer tried to open stream 10 (current limit: -1)"},
      {protocol::StreamTypeUni, protocol::PerspectiveServer, "peer tried to open stream 11 (current limit: -1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(convertStreamError(e, c.t, c.p).message(), c.want);
  const net::Error other = net::Error::msg("other");
  // An error that is not a streamError comes back as the same error.
  EXPECT_TRUE(convertStreamError(other, protocol::StreamTypeBidi, protocol::PerspectiveClient).same(other));
}

}  // namespace
}  // namespace quic
