/*
 * Tests datagramQueue on an io_context polled by hand, except the last test, which runs it on
 * three threads against a packer thread. dgFixture counts hasData calls in scheduled and captures
 * debug lines through captureLogger. Its send and receive start AddAndWait or Receive as pending
 * coroutines. The cases cover slot order, close, cancellation, the receive bound and concurrent
 * use.
 */
#include "quic/datagram_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "quic/streams_map_errors.h"
#include "quic/streams_map_test_support.h"

namespace quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::pending;
using testsupport::poll;
using testsupport::start;

// Records debug lines.
struct captureLogger final : logutils::Logger {
  std::vector<std::string> lines;
  bool Debug() const override { return true; }
  void SetLogLevel(logutils::LogLevel) override {}
  std::shared_ptr<Logger> WithPrefix(std::string_view) const override { return nullptr; }

 protected:
  bool enabled(logutils::LogLevel) const override { return true; }
  // Each debug message becomes one entry of lines, which the receive-bound test matches verbatim.
  void logMessage(std::string_view text) override { lines.emplace_back(text); }
};

wire::DatagramFrame datagram(uint8_t tag, size_t n = 10) {
  wire::DatagramFrame f;
  // n copies of tag, so the first byte identifies the sender and the length identifies the frame.
  f.Data.assign(n, tag);
  return f;
}

struct dgFixture {
  // Declared before ctx so that it is destroyed after it, since members are destroyed in reverse
  // order.
  testsupport::signalKeeper signals;  // outlives ctx
  asio::io_context ctx;
  int scheduled = 0;
  std::shared_ptr<captureLogger> log = std::make_shared<captureLogger>();
  datagramQueue q{[this] { scheduled++; }, log};

  pending<net::Error> send(uint8_t tag) {
    return start<net::Error>(ctx, signals, [this, tag] { return q.AddAndWait(datagram(tag)); });
  }
  pending<net::Result<std::vector<uint8_t>>> receive() {
    return start<net::Result<std::vector<uint8_t>>>(ctx, signals, [this] { return q.Receive(); });
  }
};

TEST(DatagramQueue, SendersWaitUntilTheirFrameIsPackedOneAtATime) {
  dgFixture f;
  EXPECT_FALSE(f.q.Get());
  auto s1 = f.send(1);
  auto s2 = f.send(2);
  auto s3 = f.send(3);
  poll(f.ctx);
  // Only s1 got the slot and called hasData; s2 and s3 wait in waitingForSlot.
  EXPECT_EQ(f.scheduled, 1);  // only one frame waits in the queue
  EXPECT_FALSE(s1.done() || s2.done() || s3.done());

  for (uint8_t want : {1, 2, 3}) {
    auto got = f.q.Get();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Data, std::vector<uint8_t>(10, want));
    EXPECT_FALSE(f.q.Get());  // the next sender has not run yet
    poll(f.ctx);
  }
  ASSERT_TRUE(s1.done() && s2.done() && s3.done());
  // Each AddAndWait returned a default net::Error, which tests false, meaning success.
  EXPECT_FALSE(s1.get() || s2.get() || s3.get());
  // One hasData call per frame, as each sender in turn takes the slot.
  EXPECT_EQ(f.scheduled, 3);
}

TEST(DatagramQueue, CloseWakesSendersAndReceivers) {
  dgFixture f;
  auto queued = f.send(1);
  auto waiting = f.send(2);
  auto r = f.receive();
  poll(f.ctx);
  EXPECT_FALSE(queued.done() || waiting.done() || r.done());
  const auto closeErr = net::Error::msg("connection closed");
  f.q.CloseWithError(closeErr);
  poll(f.ctx);
  ASSERT_TRUE(queued.done() && waiting.done() && r.done());
  // queued wakes in the second wait loop and waiting in the first; both see closed under the lock
  // and return closeErr.
  EXPECT_TRUE(queued.get().same(closeErr));
  EXPECT_TRUE(waiting.get().same(closeErr));
  EXPECT_TRUE(r.get().error().same(closeErr));
  // A sender arriving after the close fails at once from the closed check, without waiting.
  auto later = f.send(3);
  poll(f.ctx);
  ASSERT_TRUE(later.done());
  EXPECT_TRUE(later.get().same(closeErr));
}

TEST(DatagramQueue, CancelledSenderWithdrawsItsFrame) {
  dgFixture f;
  auto s1 = f.send(1);
  auto s2 = f.send(2);
  poll(f.ctx);
  // s1 holds the slot; cancelling it withdraws frame 1 and posts to s2, which claims the slot on
  // the next poll.
  s1.cancel->emit(asio::cancellation_type::terminal);
  poll(f.ctx);
  ASSERT_TRUE(s1.done());
  EXPECT_TRUE(s1.get().same(errContextCanceled()));
  auto got = f.q.Get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data[0], 2);
  poll(f.ctx);
  ASSERT_TRUE(s2.done());
  EXPECT_FALSE(s2.get());
}

TEST(DatagramQueue, ReceiveQueueHolds128AndDropsTheRest) {
  dgFixture f;
  // Frame i carries 1+i bytes of value i. The last one, with i equal to DatagramRcvQueueLen, finds
  // the queue full and is the only one logged, as 129 bytes.
  for (int i = 0; i < protocol::DatagramRcvQueueLen + 1; ++i) f.q.HandleDatagramFrame(datagram(uint8_t(i), 1 + i));
  ASSERT_EQ(f.log->lines.size(), 1u);
  EXPECT_EQ(f.log->lines[0], "Discarding DATAGRAM frame (129 bytes payload)");
  for (int i = 0; i < protocol::DatagramRcvQueueLen; ++i) {
    auto r = f.receive();
    poll(f.ctx);
    // Each receive finds a payload already queued and returns without waiting, in arrival order.
    ASSERT_TRUE(r.done() && r.get());
    EXPECT_EQ(*r.get(), std::vector<uint8_t>(1 + i, uint8_t(i)));
  }
  // Empty again: a receiver waits for the next one.
  auto r = f.receive();
  poll(f.ctx);
  EXPECT_FALSE(r.done());
  // The arrival wakes the registered receiver, which loops and takes the payload.
  f.q.HandleDatagramFrame(datagram(7));
  poll(f.ctx);
  ASSERT_TRUE(r.done() && r.get());
  EXPECT_EQ(*r.get(), std::vector<uint8_t>(10, 7));
}

// Senders on several threads against a packer thread: every frame is packed once and
// every sender returns.
TEST(DatagramQueue, ConcurrentSendersAndPacker) {
  constexpr int kSenders = 100;
  asio::io_context ctx;
  std::atomic<int> scheduled{0};
  // No logger: this test never receives frames, so the discard log is never reached.
  datagramQueue q([&] { scheduled++; }, nullptr);
  std::atomic<int> ok{0};
  for (int i = 0; i < kSenders; ++i) {
    asio::co_spawn(ctx, [&, i]() -> asio::awaitable<void> {
      // ok counts senders whose AddAndWait returned no error.
      if (!co_await q.AddAndWait(datagram(uint8_t(i)))) ok++;
    }, asio::detached);
  }
  std::set<int> packed;
  std::thread packer([&] {
    const auto giveUp = std::chrono::steady_clock::now() + 60s;
    // The deadline stops the packer from spinning forever if some frame is never offered.
    while (packed.size() < kSenders && std::chrono::steady_clock::now() < giveUp) {
      if (auto f = q.Get()) {
        // insert fails for a tag already seen, which catches a frame packed twice.
        EXPECT_TRUE(packed.insert(f->Data[0]).second);
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> ts;
  // run_for returns once every sender coroutine has finished and the context has no work left, or
  // after 60 seconds.
  for (int i = 0; i < 3; ++i) ts.emplace_back([&] { ctx.run_for(60s); });
  packer.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), kSenders);
  EXPECT_EQ(packed.size(), static_cast<size_t>(kSenders));
}

}  // namespace
}  // namespace quic
