// A test whose asynchronous code runs on an io_context served by two threads, so that the
// test thread can wait for a task's result while the code under test keeps running.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <thread>
#include <vector>

namespace testsupport {

class IoThreadsTest : public ::testing::Test {
 protected:
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::vector<std::thread> threads;

  void SetUp() override {
    for (int i = 0; i < 2; ++i) threads.emplace_back([this] { io.run(); });
  }
  void TearDown() override {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  // Runs a task on the io_context and waits for its result.
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return boost::asio::co_spawn(io, std::move(a), boost::asio::use_future).get();
  }
};

}  // namespace testsupport
