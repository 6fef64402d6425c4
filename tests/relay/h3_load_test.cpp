// Tunnels under load against a real devrelay and origin: more tunnels than the relay allows
// streams per connection, readers that stall, and many tunnels opened and closed.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "relayclient/client.h"
#include "relayclient/h3_client.h"
#include "relayclient/h3_pool.h"
#include "relayclient/transport.h"
#include "tests/support/io_threads.h"
#include "tests/support/process.h"

namespace {

namespace asio = boost::asio;
using relayclient::ConnProxyClient;
using relayclient::ConnProxyClientOptions;
using relayclient::ConnProxyStream;
using testsupport::RelayRig;
using StreamResult = net::Result<std::shared_ptr<ConnProxyStream>>;

RelayRig& rig() { return testsupport::trustedRelayRig(); }

std::string origin() { return "127.0.0.1:" + std::to_string(rig().originPort); }

std::string getBytes(size_t n) {
  return "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: o\r\nConnection: close\r\n\r\n";
}

std::string bodyOf(const std::string& resp) {
  size_t p = resp.find("\r\n\r\n");
  return p == std::string::npos ? std::string() : resp.substr(p + 4);
}

std::string sha256Hex(const std::string& s) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static const char* digits = "0123456789abcdef";
  std::string h;
  for (unsigned char c : md) {
    h += digits[c >> 4];
    h += digits[c & 15];
  }
  return h;
}

std::string originSha256(size_t n) {
  return testsupport::shell(testsupport::binDir() + "/testorigin --print-sha256 " + std::to_string(n)).substr(0, 64);
}

size_t ownDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Relay connections devrelay accepted over HTTP/3.
int h3Conns(const testsupport::Process& relay) {
  std::istringstream lines(relay.err());
  int n = 0;
  for (std::string l; std::getline(lines, l);) n += l.find("h3 conn") != std::string::npos && l.find(" from ") != std::string::npos;
  return n;
}

// Opens a tunnel, fetches /hello through it and keeps it open.
asio::awaitable<StreamResult> openHello(std::shared_ptr<ConnProxyClient> c) {
  auto st = co_await c->CreateTCPStream(origin());
  if (!st) co_return st;
  if (auto w = co_await (*st)->write_some(std::string_view("GET /hello HTTP/1.1\r\nHost: o\r\n\r\n")); !w) {
    co_return net::fail(w.error());
  }
  std::string got;
  char buf[4096];
  while (got.find("hello from testorigin") == std::string::npos) {
    auto n = co_await (*st)->read_some(buf);
    if (!n) co_return net::fail(n.error());
    got.append(buf, *n);
  }
  co_return st;
}

// Reads a stream to its end through copy_to, as the front end does.
class StringSink final : public net::ByteStream {
 public:
  std::string got;
  asio::awaitable<net::Result<size_t>> read_some(std::span<char>) override { co_return net::fail("sink"); }
  asio::awaitable<net::Result<size_t>> write_some(std::span<const char> data) override {
    got.append(data.data(), data.size());
    co_return data.size();
  }
  net::Error close() override { return {}; }
};

asio::awaitable<std::string> copyAll(std::shared_ptr<ConnProxyStream> st) {
  StringSink sink;
  std::vector<char> scratch(65536);
  while (co_await st->copy_to(sink, scratch)) {
  }
  co_return std::move(sink.got);
}

struct Transport {
  const char* name;
  bool h3;
};
const Transport kTransports[] = {{"HTTP/2", false}, {"HTTP/3", true}};

class TunnelLoadTest : public testsupport::IoThreadsTest {
 protected:
  size_t savedMaxConns = relayclient::MAX_H3_RELAY_CONNS;
  std::chrono::milliseconds savedIdle = relayclient::H3_IDLE_CONN_TIMEOUT;
  std::chrono::milliseconds savedResponse = relayclient::ConnectResponseTimeout;

  void SetUp() override {
    rig();
    IoThreadsTest::SetUp();
  }
  void TearDown() override {
    IoThreadsTest::TearDown();
    relayclient::MAX_H3_RELAY_CONNS = savedMaxConns;
    relayclient::H3_IDLE_CONN_TIMEOUT = savedIdle;
    relayclient::ConnectResponseTimeout = savedResponse;
  }


  // A client whose tunnels go over one transport only (no fallback to hide a failure).
  std::shared_ptr<ConnProxyClient> client(int port, bool h3) {
    ConnProxyClientOptions opt;
    opt.AuthToken = "tok";
    opt.H3Enabled = h3;
    opt.H3PreferredTCP = h3;
    opt.H2DisableTCP = h3;
    auto c = run(ConnProxyClient::NewConnProxyClient(io.get_executor(), "127.0.0.1:" + std::to_string(port), opt));
    EXPECT_TRUE(c) << c.error().message();
    return c ? *c : nullptr;
  }

  // Opens n tunnels at once, each fetching /hello and staying open.
  std::vector<StreamResult> openMany(std::shared_ptr<ConnProxyClient> c, int n) {
    std::vector<std::future<StreamResult>> futs;
    for (int i = 0; i < n; ++i) futs.push_back(asio::co_spawn(io, openHello(c), asio::use_future));
    std::vector<StreamResult> out;
    for (auto& f : futs) out.push_back(f.get());
    return out;
  }
};

// With a relay that allows 3 streams per connection, 20 tunnels open at once are all served
// over HTTP/3, on several relay connections; once they are closed, the extra connections
// close when idle, the descriptors return to where they were, and new tunnels open at once.
// HTTP/2 the same, at the relay's default limit (its small limits have their own test).
TEST_F(TunnelLoadTest, MoreTunnelsThanTheStreamLimitAreServedAndCloseAllThenOpenWorks) {
  relayclient::H3_IDLE_CONN_TIMEOUT = std::chrono::milliseconds(300);
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    int port;
    auto relay = rig().relay({"--token", "tok", "--max-streams", t.h3 ? "3" : "100"}, &port);
    auto c = client(port, t.h3);
    ASSERT_TRUE(c);
    // One tunnel first, so that the baseline holds the connection that stays.
    auto first = run(openHello(c));
    ASSERT_TRUE(first) << first.error().message();
    (*first)->close();
    const size_t idleFds = ownDescriptors();

    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto held = openMany(c, 20);
      for (auto& s : held) {
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ((*s)->IsH3, t.h3);
      }
      if (t.h3) {
        EXPECT_GE(h3Conns(*relay), 7);
      }
      for (auto& s : held) (*s)->close();
      held.clear();

      // HTTP/2 keeps its connections; HTTP/3 closes all but one after the idle time.
      size_t fds = ownDescriptors();
      const size_t want = t.h3 ? idleFds : fds;
      for (int i = 0; i < 250 && fds > want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fds = ownDescriptors();
      }
      EXPECT_LE(fds, want) << idleFds << " -> " << fds;

      auto next = run(openHello(c));
      ASSERT_TRUE(next) << next.error().message();
      (*next)->close();
    }
  }
}

// The pool at its bound with every slot taken: a new tunnel waits for a slot, gets the one a
// closed tunnel gives back (the relay raises its stream limit once both directions of the
// closed stream ended), and without one fails at the answer deadline, holding nothing.
TEST_F(TunnelLoadTest, H3TunnelWaitsForAFreedSlotOrFailsAtTheDeadline) {
  relayclient::MAX_H3_RELAY_CONNS = 2;
  relayclient::ConnectResponseTimeout = std::chrono::milliseconds(1500);
  int port;
  auto relay = rig().relay({"--token", "tok", "--max-streams", "2"}, &port);
  auto c = client(port, true);
  ASSERT_TRUE(c);
  auto held = openMany(c, 4);
  for (auto& s : held) ASSERT_TRUE(s) << s.error().message();
  const size_t fds = ownDescriptors();

  auto t0 = std::chrono::steady_clock::now();
  auto late = run(openHello(c));
  auto waited = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("timeout awaiting response headers"), std::string::npos)
      << late.error().message();
  EXPECT_GE(waited, std::chrono::milliseconds(1400));
  EXPECT_LT(waited, std::chrono::seconds(20));
  EXPECT_EQ(ownDescriptors(), fds);

  auto waiting = asio::co_spawn(io, openHello(c), asio::use_future);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (*held[1])->close();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto got = waiting.get();
  ASSERT_TRUE(got) << got.error().message();
  (*got)->close();
  for (auto& s : held) (*s)->close();
  EXPECT_EQ(h3Conns(*relay), 2);
}

// Tunnels whose readers stop hold back only their own streams: with several stopped far
// beyond their stream windows on the same relay connection, another tunnel carries a full
// download and a new tunnel opens, and the stopped ones later get all their bytes in order.
TEST_F(TunnelLoadTest, StalledReadersDoNotHoldBackOtherTunnels) {
  for (const Transport& t : kTransports) {
    SCOPED_TRACE(t.name);
    int port;
    auto relay = rig().relay({"--token", "tok"}, &port);
    auto c = client(port, t.h3);
    ASSERT_TRUE(c);

    const size_t slowSize = 12'000'000;
    std::vector<std::shared_ptr<ConnProxyStream>> slow;
    for (int i = 0; i < 4; ++i) {
      auto s = run(c->CreateTCPStream(origin()));
      ASSERT_TRUE(s) << s.error().message();
      ASSERT_TRUE(run((*s)->write_some(getBytes(slowSize))));
      slow.push_back(*s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // their windows fill meanwhile

    const size_t fastSize = 20'000'000;
    auto fastStream = run(c->CreateTCPStream(origin()));
    ASSERT_TRUE(fastStream) << fastStream.error().message();
    ASSERT_TRUE(run((*fastStream)->write_some(getBytes(fastSize))));
    auto fast = asio::co_spawn(io, copyAll(*fastStream), asio::use_future);
    ASSERT_EQ(fast.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the fast tunnel stalled";
    EXPECT_EQ(sha256Hex(bodyOf(fast.get())), originSha256(fastSize));
    (*fastStream)->close();

    auto fresh = asio::co_spawn(io, openHello(c), asio::use_future);
    ASSERT_EQ(fresh.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "a new tunnel stalled";
    auto f = fresh.get();
    ASSERT_TRUE(f) << f.error().message();
    (*f)->close();

    const std::string want = originSha256(slowSize);
    for (auto& s : slow) {
      auto rest = asio::co_spawn(io, copyAll(s), asio::use_future);
      ASSERT_EQ(rest.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a stopped tunnel never resumed";
      EXPECT_EQ(sha256Hex(bodyOf(rest.get())), want);
      s->close();
    }
  }
}

}  // namespace
