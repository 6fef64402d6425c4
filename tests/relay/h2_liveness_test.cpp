// Dead relay paths over HTTP/2, with a real devrelay behind a TCP forwarder that freezes,
// resets and refuses on command: requests end within bounds, dead connections leave the
// pool, and tunnels work again once the path is back. Also the relay's stream limit of one.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <csignal>
#include <future>
#include <thread>

#include "net/network_change.h"
#include "relayclient/client.h"
#include "tests/support/io_threads.h"
#include "tests/support/process.h"
#include "tools/faultfwd/fault_forwarder.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using relayclient::ConnProxyClient;
using relayclient::ConnProxyStream;
using testsupport::RelayRig;
using Clock = std::chrono::steady_clock;

RelayRig& rig() { return testsupport::trustedRelayRig(); }

class H2LivenessTest : public testsupport::IoThreadsTest {
 protected:
  std::chrono::milliseconds savedBusy = relayclient::H2BusyPingAfter;
  std::chrono::milliseconds savedPingMin = relayclient::H2PingTimeoutMin;

  void SetUp() override {
    rig();
    // A relay on a loaded test machine may take a while to answer a PING: a healthy
    // connection must never be taken for a dead one here.
    relayclient::H2PingTimeoutMin = 3s;
    IoThreadsTest::SetUp();
  }
  void TearDown() override {
    relayclient::H2BusyPingAfter = savedBusy;
    relayclient::H2PingTimeoutMin = savedPingMin;
    IoThreadsTest::TearDown();
  }


  std::shared_ptr<ConnProxyClient> connect(int port) {
    auto c = run(ConnProxyClient::NewConnProxyClient(io.get_executor(), "127.0.0.1:" + std::to_string(port), {}));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  std::string target() const { return "127.0.0.1:" + std::to_string(rig().originPort); }

  // One small request through a fresh tunnel: true when the origin's answer came back.
  asio::awaitable<net::Result<bool>> hello(std::shared_ptr<ConnProxyClient> c) {
    auto s = co_await c->CreateTCPStream(target());
    if (!s) co_return net::fail(s.error());
    std::shared_ptr<ConnProxyStream> st = *s;
    if (auto w = co_await st->write_some(std::string_view("GET /hello HTTP/1.1\r\nHost: o\r\n\r\n")); !w)
      co_return net::fail(w.error());
    std::string got;
    char buf[4096];
    while (got.find("hello from testorigin") == std::string::npos) {
      auto n = co_await st->read_some(buf);
      if (!n) co_return net::fail(n.error());
      got.append(buf, *n);
    }
    st->close();
    co_return true;
  }

  // Waits until the pool holds n connections; the count it saw last.
  size_t waitPool(ConnProxyClient& c, size_t n, std::chrono::seconds within = 10s) {
    size_t got = 0;
    for (auto until = Clock::now() + within; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      if ((got = run(c.h2().poolSize())) == n) break;
    }
    return got;
  }

  // A tunnel that is open and idle (the origin keeps the connection alive), with a read
  // pending on it; the future ends when the read does.
  std::pair<std::shared_ptr<ConnProxyStream>, std::future<net::Result<size_t>>> idleTunnel(
      std::shared_ptr<ConnProxyClient> c) {
    auto s = run(c->CreateTCPStream(target()));
    EXPECT_TRUE(s) << s.error().message();
    if (!s) return {};
    auto read = asio::co_spawn(
        io,
        [](std::shared_ptr<ConnProxyStream> st) -> asio::awaitable<net::Result<size_t>> {
          std::vector<char> buf(4096);
          co_return co_await st->read_some(buf);
        }(*s),
        asio::use_future);
    return {*s, std::move(read)};
  }
};

// A relay that stops answering (the forwarder freezes: sockets open, nothing moves): a new
// tunnel request ends within seconds instead of waiting out the response timeout, the dead
// connection leaves the pool, and once the relay answers again the next tunnel works.
TEST_F(H2LivenessTest, FrozenRelayIsLeftQuicklyAndTheNextTunnelWorksOnceItIsBack) {
  int port;
  auto relay = rig().relay({}, &port);
  faultfwd::TcpFaultForwarder fwd("127.0.0.1", static_cast<uint16_t>(port));
  auto c = connect(fwd.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(run(hello(c)));
  ASSERT_EQ(run(c->h2().poolSize()), 1u);

  fwd.freeze();
  auto start = Clock::now();
  auto r = run(hello(c));
  auto took = Clock::now() - start;
  EXPECT_FALSE(r) << "a tunnel through a frozen relay worked";
  // The response timeout is 30 s; a wait for the PING, its limit (3 s each here) and a failed
  // dial (2 s) are far less.
  EXPECT_LT(took, 15s) << "the tunnel request waited for the response timeout";
  EXPECT_EQ(waitPool(*c, 0), 0u) << "the dead connection stayed in the pool";

  fwd.resume();
  start = Clock::now();
  auto again = run(hello(c));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_LT(Clock::now() - start, 10s);
}

// Tunnels in flight when the relay freezes end once their connection's PING goes
// unanswered (the relay's silence alone would never end them).
TEST_F(H2LivenessTest, TunnelsInFlightEndWhenTheRelayFreezes) {
  relayclient::H2BusyPingAfter = 1s;
  int port;
  auto relay = rig().relay({}, &port);
  faultfwd::TcpFaultForwarder fwd("127.0.0.1", static_cast<uint16_t>(port));
  auto c = connect(fwd.port());
  ASSERT_TRUE(c);
  auto [tunnel, read] = idleTunnel(c);
  ASSERT_TRUE(tunnel);
  // A quiet tunnel on a healthy path stays open: the PINGs are answered.
  EXPECT_EQ(read.wait_for(5s), std::future_status::timeout);

  fwd.freeze();
  ASSERT_EQ(read.wait_for(20s), std::future_status::ready) << "the tunnel outlived its dead relay";
  EXPECT_FALSE(read.get());
  EXPECT_EQ(waitPool(*c, 0), 0u);
  tunnel->close();
}

// A sleep or a network change makes every relay connection suspect: an idle one is closed at
// once, a busy one is checked at once (and here found dead, long before its quiet-time PING).
TEST_F(H2LivenessTest, NetworkChangeClosesIdleConnectionsAndChecksBusyOnes) {
  relayclient::H2BusyPingAfter = std::chrono::hours(1);
  int port;
  auto relay = rig().relay({}, &port);
  faultfwd::TcpFaultForwarder fwd("127.0.0.1", static_cast<uint16_t>(port));
  auto c = connect(fwd.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(run(hello(c)));
  ASSERT_EQ(run(c->h2().poolSize()), 1u);
  net::NetworkChangeNotifier::instance().notify(net::NetworkChange::AddressChange);
  EXPECT_EQ(waitPool(*c, 0), 0u) << "the idle connection was kept";

  auto [tunnel, read] = idleTunnel(c);
  ASSERT_TRUE(tunnel);
  fwd.freeze();
  EXPECT_EQ(read.wait_for(2s), std::future_status::timeout);
  net::NetworkChangeNotifier::instance().notify(net::NetworkChange::ClockJump);
  ASSERT_EQ(read.wait_for(15s), std::future_status::ready) << "the busy connection was not checked";
  EXPECT_FALSE(read.get());
  tunnel->close();

  // A busy connection on a healthy path survives the check.
  fwd.resume();
  auto [t2, r2] = idleTunnel(c);
  ASSERT_TRUE(t2);
  net::NetworkChangeNotifier::instance().notify(net::NetworkChange::ClockJump);
  EXPECT_EQ(r2.wait_for(5s), std::future_status::timeout);
  EXPECT_EQ(run(c->h2().poolSize()), 1u);
  t2->close();
}

// Connections cut from the relay's side (a reset, a relay restarted on a new port while the
// old one refuses): tunnels in flight end at once and the next tunnel works.
TEST_F(H2LivenessTest, RelayRestartOrResetIsRecoveredFromAtOnce) {
  int port;
  auto relay = rig().relay({}, &port);
  faultfwd::TcpFaultForwarder fwd("127.0.0.1", static_cast<uint16_t>(port));
  auto c = connect(fwd.port());
  ASSERT_TRUE(c);

  auto [t1, r1] = idleTunnel(c);
  ASSERT_TRUE(t1);
  fwd.resetAll();
  ASSERT_EQ(r1.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(r1.get());
  ASSERT_TRUE(run(hello(c)));
  t1->close();

  auto [t2, r2] = idleTunnel(c);
  ASSERT_TRUE(t2);
  relay->kill(SIGKILL);
  relay->wait();
  int port2;
  auto relay2 = rig().relay({}, &port2);
  fwd.setTarget(static_cast<uint16_t>(port2));
  ASSERT_EQ(r2.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(r2.get());
  auto start = Clock::now();
  auto again = run(hello(c));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_LT(Clock::now() - start, 10s);
  t2->close();
}

// A relay that takes one stream per connection: parallel tunnels placed on a connection
// before its SETTINGS said so are refused or withdrawn, and go to other connections instead
// of failing.
TEST_F(H2LivenessTest, StreamLimitOfOneServesTwentyParallelTunnels) {
  int port;
  auto relay = rig().relay({"--max-streams", "1"}, &port);
  auto c = connect(port);
  ASSERT_TRUE(c);
  for (int round = 0; round < 2; ++round) {
    std::vector<std::future<net::Result<bool>>> futs;
    for (int i = 0; i < 20; ++i) futs.push_back(asio::co_spawn(io, hello(c), asio::use_future));
    int ok = 0;
    for (auto& f : futs) {
      auto r = f.get();
      EXPECT_TRUE(r) << r.error().message();
      ok += r ? 1 : 0;
    }
    EXPECT_EQ(ok, 20) << "round " << round;
  }
}

}  // namespace
