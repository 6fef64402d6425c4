// Dialing against real sockets while other threads act on it: the connection state read
// during the handshake, a dial cancelled through its context, and a round tripper closed
// while its first dial is still under way.
#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/async.h"
#include "quic/client.h"
#include "quic/connection.h"
#include "quic/http3/roundtrip.h"
#include "tests/quic/conn_test_support.h"
#include "tools/quicpeer/quicpeer.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using testsupport::ioRunner;
using testsupport::loopback;
using testsupport::tlsConfig;

// Records every connection the dialer creates, for as long as it lives.
class connRecorder {
 public:
  connRecorder() {
    newClientConnection = [this](asio::any_io_executor ex, clientConnectionParams p) {
      auto c = newClientConnectionImpl(std::move(ex), std::move(p));
      std::lock_guard lk(mu_);
      conns_.push_back(c);
      return c;
    };
  }
  ~connRecorder() { newClientConnection = newClientConnectionImpl; }

  std::vector<std::shared_ptr<quicConn>> conns() {
    std::lock_guard lk(mu_);
    return conns_;
  }
  // Waits (bounded) until the dialer has created a connection.
  std::shared_ptr<quicConn> waitFirst() {
    for (int i = 0; i < 3000; ++i) {
      if (auto cs = conns(); !cs.empty()) return cs.front();
      std::this_thread::sleep_for(1ms);
    }
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::vector<std::shared_ptr<quicConn>> conns_;
};

// True once every recorded connection's run loop has ended.
bool allEnded(ioRunner& io, connRecorder& rec) {
  for (auto& c : rec.conns()) {
    auto ended = io.run([](std::shared_ptr<quicConn> c) -> asio::awaitable<bool> {
      co_await c->Context();
      co_return true;
    }(c));
    if (!ended) return false;
  }
  return true;
}

// The connection state is read by other tasks while the run loop drives the TLS engine: a
// reader on another thread polls it through the whole handshake (a data race there is what
// the thread sanitizer build reports), and afterwards it describes the finished handshake.
TEST(DialTest, ConnectionStateIsReadableFromAnyThreadDuringTheHandshake) {
  auto server = quicpeer::Server::start({});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  connRecorder rec;
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      for (auto& c : rec.conns()) {
        (void)c->ConnectionState();
        reads.fetch_add(1);
      }
    }
  });
  auto res = testsupport::sharedIO().run([](std::string addr) -> asio::awaitable<net::Result<ConnectionState>> {
    auto tls = tlsConfig();
    Config conf;
    conf.EnableDatagrams = true;
    auto c = co_await DialAddr(addr, &tls, &conf);
    if (!c) co_return net::fail(c.error());
    ConnectionState st = (*c)->ConnectionState();
    co_await (*c)->CloseWithError(0, "");
    co_return st;
  }(loopback((*server)->port())));
  stop = true;
  reader.join();
  ASSERT_TRUE(res.has_value());
  ASSERT_TRUE(res->has_value()) << res->error().message();
  EXPECT_TRUE((*res)->TLS.Complete);
  EXPECT_EQ((*res)->TLS.ALPN, "quicpeer-echo");
  EXPECT_FALSE((*res)->TLS.PeerChain.empty());
  EXPECT_TRUE((*res)->SupportsDatagrams);
}

// The HTTP/3 layer's dialer ends the dial when the request's context ends, whichever thread
// ends it and at whatever point of the dial: the dial fails with "context canceled" and the
// connection it started ends with it (a silent peer, so nothing else would end it soon).
TEST(DialTest, CancellingTheContextEndsTheDialAndItsConnection) {
  ioRunner& io = testsupport::sharedIO();
  asio::ip::udp::socket silent(io.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  for (auto delay : {0ms, 1ms, 3ms, 10ms, 30ms}) {
    SCOPED_TRACE("cancelled after " + std::to_string(delay.count()) + " ms");
    connRecorder rec;
    auto ctx = http3::Context::WithCancel();
    std::thread canceller([ctx, delay] {
      std::this_thread::sleep_for(delay);
      ctx->Cancel();
    });
    Config conf;
    conf.HandshakeIdleTimeout = 60s;
    auto res = io.run(http3::defaultDialer()(ctx, loopback(silent.local_endpoint().port()), tlsConfig("h3"), conf));
    canceller.join();
    ASSERT_TRUE(res.has_value()) << "the dial did not end";
    ASSERT_FALSE(res->has_value());
    EXPECT_EQ(res->error().message(), "context canceled");
    EXPECT_TRUE(allEnded(io, rec));
  }
}

// RoundTripper::Close while the first request's dial is under way: the request fails with
// ErrRoundTripperClosed and no connection stays open, both when the handshake is still
// going (the dial is cancelled) and when the dial brings its connection only after Close.
TEST(DialTest, RoundTripperCloseDuringTheDial) {
  ioRunner& io = testsupport::sharedIO();
  asio::ip::udp::socket silent(io.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  quicpeer::Config pc;
  pc.alpns = {"h3"};
  auto server = quicpeer::Server::start(pc);
  ASSERT_TRUE(server.has_value()) << server.error().message();
  const uint16_t serverPort = (*server)->port();

  for (bool handshakeDone : {false, true}) {
    SCOPED_TRACE(handshakeDone ? "connection arrives after Close" : "handshake still going");
    connRecorder rec;
    http3::RoundTripper rt;
    rt.TLSClientConfig = tlsConfig("h3");
    Config conf;
    conf.HandshakeIdleTimeout = 60s;
    rt.QuicConfig = conf;
    // A dial that holds on to its finished connection until the test lets it go.
    std::mutex mu;
    net::Resumer slot;
    bool release = false;
    std::atomic<bool> dialled{false};
    if (handshakeDone) {
      rt.Dial = [&](std::shared_ptr<http3::Context> ctx, std::string addr, handshake::TLSConfig tls,
                    Config c) -> asio::awaitable<net::Result<std::shared_ptr<EarlyConnection>>> {
        auto res = co_await http3::defaultDialer()(ctx, addr, tls, c);
        dialled = true;
        co_await net::parkUntil(mu, slot, [&] { return release; });
        co_return res;
      };
    }
    const uint16_t port = handshakeDone ? serverPort : silent.local_endpoint().port();
    http3::Request req;
    req.URL = boost::urls::url("https://" + loopback(port) + "/");
    auto f = asio::co_spawn(io.io(), rt.RoundTrip(std::move(req)), asio::use_future);

    if (handshakeDone) {
      for (int i = 0; i < 3000 && !dialled; ++i) std::this_thread::sleep_for(1ms);
      ASSERT_TRUE(dialled.load());
    } else {
      ASSERT_NE(rec.waitFirst(), nullptr);
    }
    auto closeErr = io.run(rt.Close());
    ASSERT_TRUE(closeErr.has_value()) << "Close waited for the dial";
    EXPECT_FALSE(*closeErr);
    {
      std::lock_guard lk(mu);
      release = true;
      net::wake(slot);
    }
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    auto res = f.get();
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().is(http3::ErrRoundTripperClosed())) << res.error().message();
    ASSERT_FALSE(rec.conns().empty());
    EXPECT_TRUE(allEnded(io, rec)) << "a connection stayed open";
  }
}

}  // namespace
}  // namespace quic
