/*
 * Tests the synchronous pipe by running a writer coroutine and a reader coroutine against the two
 * ends on one io_context. runOn spawns each lambda's coroutine detached, runs the context on the
 * calling thread plus threads-1 extra threads, and returns once io.run has no work left, that is,
 * once every coroutine has finished. The cases check that a write returns only after all its bytes
 * were read, that closing the read side fails both pending and later writes, that closing the
 * write side fires the readable hook and yields end of stream, and that a stale owner cannot clear
 * a newer hook.
 */
#include "net/pipe.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <thread>

namespace {

namespace asio = boost::asio;

// Runs the coroutines on a context with the given number of threads until all are done.
template <class... F>
void runOn(int threads, F&&... fs) {
  asio::io_context io;
  (asio::co_spawn(io, std::forward<F>(fs)(), asio::detached), ...);
  std::vector<std::thread> extra;
  // The extra threads capture io by reference and share its queue, so they must be joined before
  // io goes out of scope.
  for (int i = 1; i < threads; ++i) extra.emplace_back([&] { io.run(); });
  io.run();
  for (auto& t : extra) t.join();
}
template <class... F>
void runAll(F&&... fs) {
  // Two threads, so the coroutines may resume on either one and the pipe's locking is exercised.
  runOn(2, std::forward<F>(fs)...);
}

TEST(Pipe, WriteCompletesOnlyWhenReaderTookEveryByte) {
  auto [r, w] = net::Pipe::make();
  std::string got;
  bool writeDone = false;
  std::atomic<size_t> takenWhenWriteReturned{0};
  std::atomic<size_t> taken{0};
  // One thread, so "taken" is updated before the writer can resume.
  runOn(1,
      [&, w = w]() -> asio::awaitable<void> {
        std::string data(100000, 'x');
        // A repeating alphabet makes position 26 an 'a' again, so the check at the end catches
        // reordered or repeated bytes and not just a wrong count.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + i % 26);
        auto n = co_await w->write_some(data);
        EXPECT_TRUE(n);
        EXPECT_EQ(*n, data.size());
        takenWhenWriteReturned = taken.load();
        writeDone = true;
        w->close();
      },
      [&, r = r]() -> asio::awaitable<void> {
        // Smaller than the write, so the 100000 bytes are taken in 129 reads (128 of 777 and one
        // of 544) while the one write stays pending.
        char buf[777];
        for (;;) {
          auto n = co_await r->read_some(buf);
          if (!n) {
            EXPECT_TRUE(n.error().is(net::ErrEOF()));
            break;
          }
          got.append(buf, *n);
          taken += *n;
        }
      });
  EXPECT_TRUE(writeDone);
  // Equal to the full size only if write_some returned after the reader had taken the last byte.
  EXPECT_EQ(takenWhenWriteReturned.load(), 100000u);
  ASSERT_EQ(got.size(), 100000u);
  EXPECT_EQ(got[26], 'a');
}

TEST(Pipe, ClosingTheReadSideFailsPendingAndLaterWrites) {
  auto [r, w] = net::Pipe::make();
  net::Error pendingErr, laterErr;
  runAll(
      [&, w = w]() -> asio::awaitable<void> {
        auto n = co_await w->write_some(std::string_view("hello"));
        pendingErr = n ? net::Error() : n.error();
        auto m = co_await w->write_some(std::string_view("again"));
        laterErr = m ? net::Error() : m.error();
      },
      [&, r = r]() -> asio::awaitable<void> {
        // The delay gives the writer time to be waiting inside its first write before the read
        // side closes.
        asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
        co_await t.async_wait(asio::use_awaitable);
        r->close();
      });
  EXPECT_TRUE(pendingErr.is(net::ErrClosed()));
  EXPECT_TRUE(laterErr.is(net::ErrClosed()));
}

TEST(Pipe, ClosingTheWriteSideGivesReadersEndOfStreamAndTryReadNeverBlocks) {
  auto [r, w] = net::Pipe::make();
  char buf[8];
  // With no writer pending, tryRead returns 0 at once instead of waiting.
  auto n = r->pipe().tryRead(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  int notified = 0;
  r->pipe().setOnReadable([&] { ++notified; });
  w->close();
  // The hook has already run by the time close returns, because closeWrite calls it directly.
  EXPECT_EQ(notified, 1);
  auto e = r->pipe().tryRead(buf);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().is(net::ErrEOF()));
}

TEST(Pipe, AStaleReaderCannotClearTheCurrentReadableHook) {
  auto [r, w] = net::Pipe::make();
  int oldCalls = 0, newCalls = 0;
  // Left uninitialised on purpose: only their addresses are used, as distinct owner tokens.
  int oldOwner, newOwner;
  r->pipe().setOnReadable([&] { ++oldCalls; }, &oldOwner);
  r->pipe().setOnReadable([&] { ++newCalls; }, &newOwner);  // a retry took the pipe over
  r->pipe().clearOnReadable(&oldOwner);                     // the first reader's late cleanup
  w->close();
  EXPECT_EQ(oldCalls, 0);
  EXPECT_EQ(newCalls, 1);
  // Clears the hook so the pipe is not left holding a callback that refers to this test's
  // counters.
  r->pipe().clearOnReadable(&newOwner);
}

}  // namespace
