#include "quic/send_queue.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace quic {
namespace {

using namespace std::chrono_literals;
constexpr auto awaitableTuple = asio::as_tuple(asio::use_awaitable);

// Records what is written; optionally holds each write until the test allows it, and
// fails writes with queued errors.
class fakeSendConn final : public sendConn {
 public:
  explicit fakeSendConn(bool gated) : gated_(gated), permits_(asio::system_executor(), 1000) {}

  net::Error Close() override { return {}; }
  UDPAddr LocalAddr() const override { return {}; }
  UDPAddr RemoteAddr() const override { return {}; }
  asio::awaitable<net::Error> Write(std::span<const uint8_t> b) override {
    {
      std::lock_guard lk(mu_);
      ++started_;
    }
    cv_.notify_all();
    if (gated_) co_await permits_.async_receive(awaitableTuple);
    std::lock_guard lk(mu_);
    written_.emplace_back(b.begin(), b.end());
    if (errors_.empty()) co_return net::Error{};
    auto e = errors_.front();
    errors_.pop_front();
    co_return e;
  }

  // Without waiting: the next queued outcome (true: written), else "not now".
  net::Result<bool> TryWrite(std::span<const uint8_t> b) override {
    std::lock_guard lk(mu_);
    if (tryOutcomes_.empty()) return false;
    auto r = tryOutcomes_.front();
    tryOutcomes_.pop_front();
    if (r && *r) written_.emplace_back(b.begin(), b.end());
    return r;
  }
  void tryNext(net::Result<bool> r) {
    std::lock_guard lk(mu_);
    tryOutcomes_.push_back(std::move(r));
  }

  void allow(int n) {
    for (int i = 0; i < n; ++i) permits_.try_send(boost::system::error_code{});
  }
  void failNext(boost::system::error_code ec) {
    std::lock_guard lk(mu_);
    errors_.push_back(net::Error::sys(ec));
  }
  bool waitStarted(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return started_ >= n; });
  }
  std::vector<std::vector<uint8_t>> written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  const bool gated_;
  signalChannel permits_;
  std::mutex mu_;
  std::condition_variable cv_;
  int started_ = 0;
  std::deque<net::Error> errors_;
  std::deque<net::Result<bool>> tryOutcomes_;
  std::vector<std::vector<uint8_t>> written_;
};

packetBuffer* datagram(uint8_t tag) {
  packetBuffer* b = getPacketBuffer();
  b->Data.assign(10, tag);
  return b;
}

class SendQueueTest : public ::testing::Test {
 protected:
  void start(bool gated) {
    conn = std::make_shared<fakeSendConn>(gated);
    q = std::make_unique<sendQueue>(io.get_executor(), conn);
    runResult = asio::co_spawn(io, q->Run(), asio::use_future);
    thread = std::thread([this] { io.run(); });
  }
  void TearDown() override {
    guard.reset();
    io.stop();
    if (thread.joinable()) thread.join();
  }
  void close() { asio::co_spawn(io, q->Close(), asio::use_future).get(); }
  // A fresh ungated queue on the same I/O context, for one case of a table.
  void restart() {
    TearDown();
    io.restart();
    guard.emplace(io.get_executor());
    start(/*gated=*/false);
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::thread thread;
  std::shared_ptr<fakeSendConn> conn;
  std::unique_ptr<sendQueue> q;
  std::future<net::Error> runResult;
};

TEST_F(SendQueueTest, BlocksAtEightQueuedAndSignalsAvailable) {
  start(/*gated=*/true);
  q->Send(datagram(0));
  ASSERT_TRUE(conn->waitStarted(1));  // the first datagram is being written
  for (uint8_t i = 1; i <= 8; ++i) {
    EXPECT_FALSE(q->WouldBlock());
    q->Send(datagram(i));
  }
  EXPECT_TRUE(q->WouldBlock());

  auto available = asio::co_spawn(io, q->Available().async_receive(awaitableTuple), asio::use_future);
  conn->allow(1);
  ASSERT_EQ(available.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(conn->waitStarted(2));
  EXPECT_FALSE(q->WouldBlock());

  // Close writes everything still queued, in order, before Run ends.
  auto closed = asio::co_spawn(io, q->Close(), asio::use_future);
  conn->allow(100);
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(runResult.get());
  auto w = conn->written();
  ASSERT_EQ(w.size(), 9u);
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i], std::vector<uint8_t>(10, static_cast<uint8_t>(i)));
}

// Write errors: "message too large" and "connection refused" lose the datagram only;
// any other error ends Run.
struct writeErrorCase {
  boost::system::error_code ec;
  bool endsRun;
};
const writeErrorCase writeErrorCases[] = {
    {asio::error::message_size, false},
    {asio::error::connection_refused, false},
    {asio::error::network_unreachable, true},
};

TEST_F(SendQueueTest, WriteErrors) {
  for (const writeErrorCase& c : writeErrorCases) {
    SCOPED_TRACE(c.ec.message());
    restart();
    conn->failNext(c.ec);
    q->Send(datagram(1));
    q->Send(datagram(2));
    if (c.endsRun) {
      ASSERT_EQ(runResult.wait_for(5s), std::future_status::ready);
      net::Error err = runResult.get();
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.is(std::error_code(c.ec)));
      // After Run ended, a datagram is dropped and its buffer goes back to the pool.
      packetBuffer* late = datagram(3);
      q->Send(late);
      packetBuffer* next = getPacketBuffer();
      EXPECT_EQ(next, late);
      next->Release();
      close();  // returns at once
    } else {
      close();
      EXPECT_FALSE(runResult.get());
      EXPECT_EQ(conn->written().size(), 2u);
    }
  }
}

// A Run still waiting when its I/O context goes away ends with it: nothing of the queue may
// stay behind in a process-wide context that would resume it after the context is gone.
TEST(SendQueueLifetime, AWaitingRunEndsWithItsIOContext) {
  auto token = std::make_shared<int>(0);
  {
    asio::io_context io;
    auto q = std::make_shared<sendQueue>(io.get_executor(), std::make_shared<fakeSendConn>(false));
    asio::co_spawn(io, [q, token]() -> asio::awaitable<void> { co_await q->Run(); }, asio::detached);
    io.poll();  // Run now waits for a datagram
  }
  EXPECT_EQ(token.use_count(), 1);
}

// A datagram is written at once only when nothing is queued or being written, so the
// order on the wire is the order of Send; what cannot go at once waits for Run.
TEST_F(SendQueueTest, ImmediateWritesKeepTheOrder) {
  start(/*gated=*/true);
  conn->tryNext(true);
  q->Send(datagram(0));  // written at once
  conn->tryNext(false);
  q->Send(datagram(1));  // would block: Run writes it (held by the gate)
  ASSERT_TRUE(conn->waitStarted(1));
  conn->tryNext(true);   // not used while Run writes
  q->Send(datagram(2));
  conn->allow(2);
  ASSERT_TRUE(conn->waitStarted(2));
  auto closed = asio::co_spawn(io, q->Close(), asio::use_future);
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  auto w = conn->written();
  ASSERT_EQ(w.size(), 3u);
  for (size_t i = 0; i < w.size(); ++i) EXPECT_EQ(w[i], std::vector<uint8_t>(10, static_cast<uint8_t>(i)));
}

// An immediate write that fails: "message too large" or "connection refused" drops the
// datagram and sending goes on; another error leaves the datagram to Run, whose write
// reports it and ends Run.
TEST_F(SendQueueTest, ImmediateWriteErrors) {
  for (const writeErrorCase& c : writeErrorCases) {
    SCOPED_TRACE(c.ec.message());
    restart();
    conn->tryNext(net::fail(net::Error::sys(c.ec)));
    if (c.endsRun) conn->failNext(c.ec);
    q->Send(datagram(1));
    if (c.endsRun) {
      ASSERT_EQ(runResult.wait_for(5s), std::future_status::ready);
      EXPECT_TRUE(runResult.get().is(std::error_code(c.ec)));
      close();
    } else {
      conn->tryNext(true);
      q->Send(datagram(2));
      close();
      EXPECT_FALSE(runResult.get());
      auto w = conn->written();
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(w[0], std::vector<uint8_t>(10, 2));
    }
  }
}

using SendQueueDeathTest = ::testing::Test;

TEST_F(SendQueueDeathTest, SendOnAFullQueueAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        asio::io_context io;
        sendQueue q(io.get_executor(), std::make_shared<fakeSendConn>(false));
        for (int i = 0; i < 9; ++i) q.Send(datagram(0));
      },
      "sendQueue.Send would have blocked");
}

}  // namespace
}  // namespace quic
