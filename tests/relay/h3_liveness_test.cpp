// A relay path that dies, comes back or was never open to UDP, over HTTP/3: real devrelay
// processes, a UDP forwarder in front of the relay's HTTP/3 side that can blackhole the
// path, and the relay client on loopback. Bounds are generous; speed belongs in bench/.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <csignal>
#include <sstream>
#include <thread>

#include "relayclient/client.h"
#include "relayclient/h3_client.h"
#include "tests/support/io_threads.h"
#include "tests/support/process.h"
#include "tools/quicpeer/udpfwd.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using relayclient::ConnProxyClient;
using relayclient::ConnProxyClientOptions;
using relayclient::ConnProxyStream;
using testsupport::Process;

// Certificates and an origin for the whole binary. The relay's certificate is not checked
// here (Insecure): the trust anchors of this process belong to the other relay tests.
testsupport::RelayRig& rig() {
  static testsupport::RelayRig r;
  return r;
}

std::string originAddr() { return "127.0.0.1:" + std::to_string(rig().originPort); }

const std::string kHello = "GET /hello HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";

// A devrelay whose HTTP/2 side listens on tcpPort and whose HTTP/3 side (udpPort) is
// reached through a forwarder on UDP port tcpPort, so that one relay address serves both.
struct Relay {
  std::unique_ptr<Process> proc;
  int tcpPort = -1, udpPort = -1;
  std::unique_ptr<udpfwd::Forwarder> fwd;

  static std::unique_ptr<Process> start(std::vector<std::string> extra, int tcp, int udp) {
    std::vector<std::string> argv{testsupport::binDir() + "/devrelay", "--listen", "127.0.0.1:" + std::to_string(tcp),
                                  "--h3-listen", "127.0.0.1:" + std::to_string(udp), "--cert",
                                  rig().cert("cert.pem"), "--key", rig().cert("key.pem"), "--token", "tok"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(argv);
  }

  explicit Relay(bool forward = true, bool blackhole = false, std::vector<std::string> extra = {}) {
    proc = start(extra, 0, 0);
    udpPort = proc->portOf("h3 listening on");
    tcpPort = proc->portOf("listening on 127.0.0.1:");
    if (forward) {
      udpfwd::Config cfg;
      cfg.listenPort = static_cast<uint16_t>(tcpPort);
      cfg.toPort = static_cast<uint16_t>(udpPort);
      cfg.blackhole = blackhole;
      auto f = udpfwd::Forwarder::start(cfg);
      if (f) fwd = std::move(*f);
    }
  }

  // A new relay process on the same ports: it knows nothing of the old connections.
  void restart() {
    proc->kill(SIGKILL);
    proc->wait();
    proc = start({}, tcpPort, udpPort);
    proc->waitFor("h3 listening on");
  }

  std::string addr() const { return "127.0.0.1:" + std::to_string(tcpPort); }
};

// Restores a tuning variable at the end of a test.
template <class T>
struct Tuned {
  T& var;
  T old;
  Tuned(T& v, T value) : var(v), old(v) { v = value; }
  ~Tuned() { var = old; }
};

class H3LivenessTest : public testsupport::IoThreadsTest {
 protected:

  void SetUp() override {
    rig();
    IoThreadsTest::SetUp();
  }
  void TearDown() override {
    IoThreadsTest::TearDown();
  }


  std::shared_ptr<ConnProxyClient> facade(const std::string& addr, bool h2 = true) {
    ConnProxyClientOptions opt;
    opt.AuthToken = "tok";
    opt.Insecure = true;
    opt.H3Enabled = true;
    opt.H3PreferredTCP = true;
    opt.H2DisableTCP = !h2;
    auto c = run(ConnProxyClient::NewConnProxyClient(io.get_executor(), addr, opt));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  std::shared_ptr<relayclient::ProxyClient> h3Only(const std::string& addr) {
    relayclient::ProxyOptions o;
    o.AuthToken = "tok";
    o.Insecure = true;
    return *relayclient::ProxyClient::NewProxyClient(addr, o);
  }

  // Everything the tunnel yields after sending req, up to its end; the error that ended it,
  // if not the end of the stream.
  static asio::awaitable<std::pair<std::string, net::Error>> exchange(std::shared_ptr<net::ByteStream> s,
                                                                      std::string req) {
    std::string got;
    auto w = co_await s->write_some(req);
    if (!w) co_return std::make_pair(got, w.error());
    std::vector<char> buf(16384);
    for (;;) {
      auto n = co_await s->read_some(buf);
      if (!n) co_return std::make_pair(got, n.error().is(net::ErrEOF()) ? net::Error() : n.error());
      got.append(buf.data(), *n);
    }
  }

  // Opens a tunnel through c, fetches /hello and closes it: whether it went over HTTP/3 and
  // how long opening took.
  struct Fetched {
    bool ok = false, h3 = false;
    Clock::duration opened{};
    std::string err;
  };
  Fetched fetch(std::shared_ptr<ConnProxyClient> c) {
    Fetched f;
    auto t0 = Clock::now();
    auto s = run(c->CreateTCPStream(originAddr()));
    f.opened = Clock::now() - t0;
    if (!s) {
      f.err = s.error().message();
      return f;
    }
    f.h3 = (*s)->IsH3;
    auto [got, err] = run(exchange(*s, kHello));
    (*s)->close();
    f.ok = !err && got.ends_with("hello from testorigin\n");
    if (!f.ok) f.err = err ? err.message() : "short answer: " + got;
    return f;
  }
};

// The relay's HTTP/3 path goes silent after HTTP/3 is up. A tunnel in flight ends within
// the dead-path limit instead of hanging for the idle timeout; new tunnels go over HTTP/2
// at once or after the head start; once the path is back, HTTP/3 takes tunnels again.
TEST_F(H3LivenessTest, SilentPathEndsTunnelsMovesNewOnesToHTTP2AndHTTP3ComesBack) {
  Tuned backoff(relayclient::H3BrokenBackoff, std::chrono::milliseconds(1000));
  Relay relay;
  ASSERT_TRUE(relay.fwd);
  auto c = facade(relay.addr());
  ASSERT_TRUE(c);
  auto first = fetch(c);
  ASSERT_TRUE(first.ok && first.h3) << first.err;

  auto inFlight = run(c->CreateTCPStream(originAddr()));
  ASSERT_TRUE(inFlight && (*inFlight)->IsH3);
  relay.fwd->setBlackhole(true);
  auto t0 = Clock::now();
  auto [got, err] = run(exchange(*inFlight, kHello));
  EXPECT_LT(Clock::now() - t0, 20s);
  EXPECT_TRUE(err) << "a dead path must not look like a completed download: " << got;
  EXPECT_EQ(got, "");
  (*inFlight)->close();

  // Tunnels while the path stays dead (through the HTTP/3 connection's death, its failed
  // redial and the back-off that follows): every one over HTTP/2, none waiting long.
  auto until = Clock::now() + 9s;
  int n = 0;
  while (Clock::now() < until) {
    auto f = fetch(c);
    EXPECT_TRUE(f.ok) << n << ": " << f.err;
    EXPECT_FALSE(f.h3) << n;
    EXPECT_LT(f.opened, 5s) << n;
    ++n;
    std::this_thread::sleep_for(500ms);
  }

  relay.fwd->setBlackhole(false);
  bool backOnH3 = false;
  for (auto limit = Clock::now() + 30s; !backOnH3 && Clock::now() < limit;) {
    auto f = fetch(c);
    EXPECT_TRUE(f.ok) << f.err;
    backOnH3 = f.h3;
    if (!backOnH3) std::this_thread::sleep_for(300ms);
  }
  EXPECT_TRUE(backOnH3);
}

// A relay restart (new process, same port) cannot reset our connection: the dead path is
// noticed within seconds, the tunnel in flight ends and the next one works on a new
// connection. HTTP/3 alone, so that no HTTP/2 attempt hides the wait.
TEST_F(H3LivenessTest, RelayRestartIsNoticedWithinSeconds) {
  Relay relay(false);
  auto pc = h3Only("127.0.0.1:" + std::to_string(relay.udpPort));
  auto inFlight = run(pc->CreateTCPStream(originAddr()));
  ASSERT_TRUE(inFlight) << inFlight.error().message();
  relay.restart();

  auto t0 = Clock::now();
  auto [got, err] = run(exchange(*inFlight, kHello));
  EXPECT_LT(Clock::now() - t0, 15s);
  EXPECT_TRUE(err) << got;
  (*inFlight)->close();

  t0 = Clock::now();
  auto next = run(pc->CreateTCPStream(originAddr()));
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_LT(Clock::now() - t0, 10s);
  auto [body, err2] = run(exchange(*next, kHello));
  EXPECT_FALSE(err2) << err2.message();
  EXPECT_TRUE(body.ends_with("hello from testorigin\n")) << body;
  (*next)->close();

  // A request that goes out on a connection whose relay has died is sent again on a fresh
  // connection, as nothing of it but the request itself was sent.
  relay.restart();
  t0 = Clock::now();
  auto again = run(pc->CreateTCPStream(originAddr()));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_LT(Clock::now() - t0, 15s);
  (*again)->close();
}

// With UDP to the relay dropped from the start, the first tunnel waits for HTTP/3 no longer
// than the head start, and later ones not at all.
TEST_F(H3LivenessTest, UDPDroppedFromTheStartCostsOnlyTheFirstTunnelItsHeadStart) {
  Tuned headStart(relayclient::H3HeadStart, std::chrono::milliseconds(3000));
  Relay relay(true, true);
  ASSERT_TRUE(relay.fwd);
  auto c = facade(relay.addr());
  ASSERT_TRUE(c);
  auto f = fetch(c);
  EXPECT_TRUE(f.ok && !f.h3) << f.err;
  EXPECT_GE(f.opened, 2900ms);
  EXPECT_LT(f.opened, 12s);
  for (int i = 0; i < 4; ++i) {
    auto later = fetch(c);
    EXPECT_TRUE(later.ok && !later.h3) << i << ": " << later.err;
    EXPECT_LT(later.opened, 2500ms) << i;  // well below the head start
  }
}

// The relay takes the CONNECT and never answers: the request ends when the caller stops it
// or at the response deadline, through the HTTP/3 client alone and through the facade.
TEST_F(H3LivenessTest, UnansweredHTTP3RequestEndsOnStopOrAtTheDeadline) {
  Tuned deadline(relayclient::ConnectResponseTimeout, std::chrono::milliseconds(1500));
  Relay relay(false, false, {"--no-answer"});
  auto pc = h3Only("127.0.0.1:" + std::to_string(relay.udpPort));
  Relay facadeRelay(true, false, {"--no-answer"});
  auto c = facade(facadeRelay.addr(), false);
  ASSERT_TRUE(c);
  struct Case {
    bool stop;
    std::string err;
  } cases[] = {{true, "tunnel request canceled"}, {false, "timeout awaiting response headers"}};
  for (auto& cs : cases) {
    for (bool viaFacade : {false, true}) {
      std::stop_source stop;
      std::thread stopper;
      if (cs.stop) {
        stopper = std::thread([&stop] {
          std::this_thread::sleep_for(300ms);
          stop.request_stop();
        });
      }
      auto t0 = Clock::now();
      net::Error err;
      if (viaFacade) {
        testing::internal::CaptureStderr();
        auto s = run(c->CreateTCPStream(originAddr(), stop.get_token()));
        testing::internal::GetCapturedStderr();
        if (s) (*s)->close();
        err = s ? net::Error() : s.error();
      } else {
        auto s = run(pc->CreateTCPStream(originAddr(), stop.get_token(),
                                         std::make_shared<relayclient::TunnelFirstBytes>(std::string())));
        if (s) (*s)->close();
        err = s ? net::Error() : s.error();
      }
      auto took = Clock::now() - t0;
      if (stopper.joinable()) stopper.join();
      EXPECT_EQ(err.message(), cs.err) << viaFacade;
      EXPECT_LT(took, 8s) << viaFacade;
    }
  }
}

// HTTP/3 takes the CONNECT and never answers while HTTP/2 works: after the head start the
// tunnel opens over HTTP/2, taking its first bytes along when a second copy is harmless
// (none, or a TLS ClientHello). Bytes that must not reach the target twice stay with the
// HTTP/3 request that already sent them, and that request ends at its deadline.
TEST_F(H3LivenessTest, HTTP2StepsInAfterTheHeadStartAndNeverRepeatsUnsafeFirstBytes) {
  Tuned deadline(relayclient::ConnectResponseTimeout, std::chrono::milliseconds(2000));
  int h2Port = testsupport::freePort();
  auto h2relay = Relay::start({"--no-h3"}, h2Port, 0);
  ASSERT_TRUE(h2relay->waitFor("listening on"));
  auto h3relay = Relay::start({"--no-answer"}, 0, h2Port);
  ASSERT_TRUE(h3relay->waitFor("h3 listening on"));
  auto c = facade("127.0.0.1:" + std::to_string(h2Port));
  ASSERT_TRUE(c);

  const std::string clientHello("\x16\x03\x01\x00\x05hello", 10);
  struct Case {
    std::string first;
    bool opens;
  } cases[] = {{"", true}, {clientHello, true}, {"POST /form HTTP/1.1\r\nHost: o\r\n\r\n", false}};
  auto h2Tunnels = [&] {
    std::istringstream lines(h2relay->err());
    int k = 0;
    for (std::string l; std::getline(lines, l);) {
      k += l.find("CONNECT") != std::string::npos || l.find("open conn") != std::string::npos;
    }
    return k;
  };
  for (auto& cs : cases) {
    const int before = h2Tunnels();
    testing::internal::CaptureStderr();
    auto t0 = Clock::now();
    auto s = run(c->CreateTCPStream(originAddr(), {}, cs.first));
    auto took = Clock::now() - t0;
    std::string log = testing::internal::GetCapturedStderr();
    if (cs.opens) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_FALSE((*s)->IsH3);
      EXPECT_GE(took, relayclient::H3HeadStart);
      EXPECT_LT(took, 5s);
      EXPECT_NE(log.find("HTTP3 has not answered"), std::string::npos) << log;
      (*s)->close();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "timeout awaiting response headers");
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(h2Tunnels(), before) << h2relay->err();
    }
  }
}

// After a network change: a busy relay connection is checked at once, so a dead path ends
// its tunnel although the tunnel sends nothing; an idle one is closed. Either way the next
// tunnel works once the path is back.
TEST_F(H3LivenessTest, MarkSuspectChecksBusyConnectionsAndClosesIdleOnes) {
  Relay relay;
  ASSERT_TRUE(relay.fwd);
  auto pc = h3Only(relay.addr());
  auto busy = run(pc->CreateTCPStream(originAddr()));
  ASSERT_TRUE(busy) << busy.error().message();
  relay.fwd->setBlackhole(true);
  pc->MarkSuspect();
  auto t0 = Clock::now();
  std::vector<char> buf(100);
  auto r = run((*busy)->read_some(buf));
  EXPECT_FALSE(r);
  EXPECT_LT(Clock::now() - t0, 15s);
  (*busy)->close();
  relay.fwd->setBlackhole(false);

  auto next = run(pc->CreateTCPStream(originAddr()));
  ASSERT_TRUE(next) << next.error().message();
  auto [body, err] = run(exchange(*next, kHello));
  EXPECT_TRUE(body.ends_with("hello from testorigin\n")) << err.message();
  (*next)->close();

  // Idle now: closed at once, and the tunnel after it dials a new connection.
  auto conns = [&] {
    std::istringstream lines(relay.proc->err());
    int k = 0;
    for (std::string l; std::getline(lines, l);) k += l.find("h3 conn") != std::string::npos && l.find(" from ") != std::string::npos;
    return k;
  };
  const int before = conns();
  for (auto limit = Clock::now() + 5s; Clock::now() < limit;) {
    std::this_thread::sleep_for(200ms);  // the closed tunnel's stream completes
    pc->MarkSuspect();
    std::this_thread::sleep_for(100ms);
    auto again = run(pc->CreateTCPStream(originAddr()));
    ASSERT_TRUE(again) << again.error().message();
    (*again)->close();
    if (conns() > before) break;
  }
  EXPECT_GT(conns(), before) << relay.proc->err();
}

}  // namespace

namespace {

// The relay dropped the connection idle between two tunnels (its 1 s limit is below the 5 s
// our side assumes at least for a peer, so our side cannot know): the second request goes
// unanswered until the path counts as dead, then opens on a new connection, well before our
// idle timeout would have ended the wait.
TEST_F(H3LivenessTest, ConnectionThatDiedIdleIsReplacedOverHTTP3) {
  Relay relay(false, false, {"--h3-idle-timeout", "1"});
  auto pc = h3Only("127.0.0.1:" + std::to_string(relay.udpPort));
  auto first = run(pc->CreateTCPStream(originAddr()));
  ASSERT_TRUE(first);
  auto [b1, e1] = run(exchange(*first, kHello));
  EXPECT_FALSE(e1) << e1.message();
  (*first)->close();
  std::this_thread::sleep_for(2500ms);
  auto t0 = Clock::now();
  auto second = run(pc->CreateTCPStream(originAddr()));
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_LT(Clock::now() - t0, 4800ms);
  (*second)->close();
}

}  // namespace
