/*
 * Implements the test helpers: a thread pool running an io_context, a shared runner, a TLS config
 * for local peers, and an echo exchange where a spawned coroutine writes patterned bytes while the
 * caller reads the echo and checks each byte by its offset.
 */
#include "tests/quic/conn_test_support.h"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace quic::testsupport {

ioRunner::ioRunner(int threads) {
  // The work guard keeps run() from returning while no handler is queued.
  work_.emplace(io_.get_executor());
  for (int i = 0; i < threads; i++) threads_.emplace_back([this] { io_.run(); });
}

ioRunner::~ioRunner() {
  // Drops the guard and stops the context so every thread's run() returns, even with work pending.
  work_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
}

ioRunner& sharedIO() {
  static auto* r = new ioRunner(2);
  return *r;
}

handshake::TLSConfig tlsConfig(const std::string& alpn) {
  handshake::TLSConfig c;
  c.ServerName = "localhost";
  c.ALPN = {alpn};
  c.Verification = handshake::CertCheck::None;
  return c;
}

std::string loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

namespace {
asio::awaitable<net::Error> writeAll(std::shared_ptr<Stream> s, uint64_t n) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t off = 0;
  while (off < n) {
    const size_t len = static_cast<size_t>(std::min<uint64_t>(buf.size(), n - off));
    // The pattern follows the absolute offset, so the second chunk starts at patternByte(65536).
    for (size_t i = 0; i < len; i++) buf[i] = patternByte(off + i);
    auto r = co_await s->Write(std::span<const uint8_t>(buf.data(), len));
    if (r.err) co_return r.err;
    off += len;
  }
  co_return s->Close();
}
}  // namespace

asio::awaitable<echoResult> echo(std::shared_ptr<Connection> conn, uint64_t n) {
  echoResult res;
  auto st = co_await conn->OpenStreamSync();
  if (!st) {
    res.error = "open: " + st.error().message();
    co_return res;
  }
  auto s = *st;
  auto ex = co_await asio::this_coro::executor;
  // The writer runs alongside the read loop so the echo is drained as it comes.
  auto writer = asio::co_spawn(ex, writeAll(s, n), asio::use_future);
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    auto r = co_await s->Read(buf);
    for (size_t i = 0; i < r.n; i++) {
      if (buf[i] != patternByte(res.received + i)) res.intact = false;
    }
    res.received += r.n;
    // Bytes are counted before the error, since a Read can return data together with it.
    if (r.err) {
      if (r.err.is(net::ErrEOF())) {
        res.eof = true;
      } else {
        res.error = "read: " + r.err.message();
      }
      break;
    }
  }
  // The writer has finished once the peer's FIN came back.
  if (writer.wait_for(std::chrono::seconds(5)) == std::future_status::ready) {
    // A read error takes precedence over a write error.
    if (auto err = writer.get(); err && res.error.empty()) res.error = "write: " + err.message();
  }
  res.sent = n;
  co_return res;
}

}  // namespace quic::testsupport
