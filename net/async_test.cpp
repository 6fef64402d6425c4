#include "net/async.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;

// Runs ctx on two threads until it has no more work.
void runOnTwoThreads(asio::io_context& ctx) {
  std::thread other([&] { ctx.run(); });
  ctx.run();
  other.join();
}

TEST(AsyncMutex, ExcludesHoldersAcrossSuspensionsAndHandsOverInArrivalOrder) {
  asio::io_context ctx;
  auto strand = asio::make_strand(ctx);
  net::AsyncMutex mu;
  int inside = 0;
  bool overlapped = false;
  std::vector<int> order;

  // Task 0 takes the free lock at once and keeps it across suspensions while the others
  // queue up behind it in the order they were started.
  constexpr int kTasks = 8;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(strand, [&, i]() -> asio::awaitable<void> {
      co_await mu.lock();
      net::AsyncLockGuard guard(mu);
      if (inside++ != 0) overlapped = true;
      order.push_back(i);
      for (int k = 0; k < 3; ++k) co_await asio::post(strand, asio::use_awaitable);
      --inside;
    }, asio::detached);
  }
  runOnTwoThreads(ctx);

  EXPECT_FALSE(overlapped);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(mu.try_lock()) << "the lock is free once every holder left";
}

TEST(ParkUntil, ReturnsAtOnceWhenReadyAndWakesOnAChangeFromAnotherThread) {
  asio::io_context ctx;
  std::mutex mu;
  net::Resumer slot;
  bool ready = true;
  int passes = 0;

  // A parked coroutine is no work of the context: keep it running until the task ends.
  auto work = asio::make_work_guard(ctx);
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
    co_await net::parkUntil(mu, slot, [&] { return ready; });
    ++passes;
    {
      std::lock_guard lk(mu);
      ready = false;
    }
    co_await net::parkUntil(mu, slot, [&] { return ready; });
    ++passes;
    work.reset();
  }, asio::detached);

  std::thread setter([&] {
    // Waits until the coroutine parked, then changes the state and wakes it.
    for (;;) {
      std::lock_guard lk(mu);
      if (slot) {
        ready = true;
        net::wake(slot);
        return;
      }
    }
  });
  ctx.run();
  setter.join();
  EXPECT_EQ(passes, 2);
}

}  // namespace
