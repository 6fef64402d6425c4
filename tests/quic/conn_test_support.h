// Test support: an io_context on background threads, running coroutines to completion
// with a deadline, and an echo exchange over one stream.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "quic/client.h"
#include "quic/connection.h"

namespace quic::testsupport {

namespace asio = boost::asio;

class ioRunner {
 public:
  explicit ioRunner(int threads = 2);
  ~ioRunner();
  asio::io_context& io() { return io_; }

  // Runs the coroutine on the io_context; nullopt when it did not finish in time.
  template <class T>
  std::optional<T> run(asio::awaitable<T> a, std::chrono::seconds timeout = std::chrono::seconds(30)) {
    auto f = asio::co_spawn(io_, std::move(a), asio::use_future);
    if (f.wait_for(timeout) != std::future_status::ready) return std::nullopt;
    return f.get();
  }

 private:
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

// One runner for the whole test program, never destroyed: closed connections keep tasks
// and timers on it for the router's retirement delay, beyond the test that made them.
ioRunner& sharedIO();

// The i-th byte of every test payload.
inline uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>((i * 7 + i / 251) & 0xff); }

struct echoResult {
  uint64_t sent = 0;
  uint64_t received = 0;
  bool intact = true;
  bool eof = false;
  std::string error;  // empty when the exchange ended as planned
};

// Opens a stream, writes n bytes and FIN while reading the echo back to its end.
asio::awaitable<echoResult> echo(std::shared_ptr<Connection> conn, uint64_t n);

handshake::TLSConfig tlsConfig(const std::string& alpn = "quicpeer-echo");

// "127.0.0.1:port"
std::string loopback(uint16_t port);

}  // namespace quic::testsupport
