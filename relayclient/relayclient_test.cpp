/*
 * Tests the relay client's plumbing around its transports. It covers which relay addresses
 * parseAddr accepts, how tunnelAuthority normalises a destination, and how choosePoolConn picks an
 * HTTP/2 pool member and counts spare capacity. It also covers which first bytes TunnelFirstBytes
 * lets a second attempt resend, and the order in which ConnProxyClient tries HTTP/3 and HTTP/2 and
 * what it logs on falling back. FakeConn and FakeH3 replace real connections, and the HTTP/2
 * client is never connected.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>

#include "relayclient/client.h"
#include "relayclient/transport.h"

namespace {

namespace asio = boost::asio;
using relayclient::choosePoolConn;

TEST(ParseAddr, AcceptsHostAndPortOnly) {
  struct Case {
    std::string addr;
    std::string err;  // empty: accepted
  } cases[] = {
      {"example.com:443", ""},
      {":443", ""},
      {"1.2.3.4:65535", ""},
      {"h:+80", ""},
      {"example.com", "addr example.com is not in ip:port format or is ipv6"},
      {"a:b:443", "addr a:b:443 is not in ip:port format or is ipv6"},
      {"[::1]:443", "addr [::1]:443 is not in ip:port format or is ipv6"},
      {"example.com:0", "addr example.com:0 does not have a valid port"},
      {"example.com:65536", "addr example.com:65536 does not have a valid port"},
      {"example.com:", "addr example.com: does not have a valid port"},
      {"example.com:8o", "addr example.com:8o does not have a valid port"},
      {"example.com:4294967739", "addr example.com:4294967739 does not have a valid port"},
  };
  // An empty host and a signed port such as +80 are accepted. Refused are: no colon, a second
  // colon (so any IPv6 form), and a port that is 0, above 65535, empty, not all digits, or above
  // the 32-bit range. An empty message means accepted.
  for (auto& c : cases) {
    EXPECT_EQ(relayclient::parseAddr(c.addr).message(), c.err) << c.addr;
  }
}

TEST(TunnelAuthority, LowersNamesKeepsNumbersRefusesOddHosts) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"Example.COM:443", "example.com:443"},
      {"10.0.0.1:8080", "10.0.0.1:8080"},
      {"1host:80", "1host:80"},
      {"a+b-c.d:1", "a+b-c.d:1"},
      {"my_host:443", ""},
      {":443", ""},
      {"-x:443", ""},
  };
  // Host names are lowered and names starting with a digit are kept. An underscore, an empty host
  // or a leading hyphen all give the same refusal.
  for (auto& c : cases) {
    auto got = relayclient::tunnelAuthority(c.addr);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.addr;
      EXPECT_EQ(got.error().message(), "an invalid destination addr: not a IPPort or URL");
    } else {
      ASSERT_TRUE(got) << c.addr;
      EXPECT_EQ(*got, c.want);
    }
  }
}

// A pool member with a fixed state; reservations count as reserved streams.
struct FakeConn {
  net::H2ConnState s;
  bool canReserve = true;
  net::H2ConnState state() const { return s; }
  // Each successful reservation raises streamsReserved, which is how the test sees which member
  // was chosen.
  bool reserveNewRequest() {
    if (!canReserve) return false;
    s.streamsReserved++;
    return true;
  }
};

std::shared_ptr<FakeConn> conn(uint32_t limit, uint32_t active, bool closed = false) {
  auto c = std::make_shared<FakeConn>();
  c->s.maxConcurrentStreams = limit;
  c->s.streamsActive = active;
  c->s.closed = closed;
  return c;
}

// A connection that received GOAWAY: it takes no new stream.
std::shared_ptr<FakeConn> goingAway(uint32_t limit, uint32_t active) {
  // Besides the closing flag, every reservation fails, so this member can never be the pick.
  auto c = conn(limit, active);
  c->s.closing = true;
  c->canReserve = false;
  return c;
}

TEST(PoolChoice, WalksWholePoolPrunesClosedAndPicksFirstSuitable) {
  struct Case {
    const char* name;
    std::vector<std::shared_ptr<FakeConn>> pool;
    bool lowlatency, makingSpare;
    int chosen;
    uint32_t spare;
    bool startSpare;
    size_t sizeAfter;
  } cases[] = {
      {"empty pool", {}, false, false, -1, 0, false, 0},
      {"limit 100, one in use", {conn(100, 1)}, false, false, 0, 99, false, 1},
      {"limit 0 counts as 100", {conn(0, 1)}, false, false, 0, 99, false, 1},
      {"spare 20 after the pick: no spare conn", {conn(100, 80)}, false, false, 0, 20, false, 1},
      {"spare 19: start one", {conn(100, 81)}, false, false, 0, 19, true, 1},
      {"spare 19 but one is being made", {conn(100, 81)}, false, true, 0, 19, false, 1},
      {"one slot left is not enough", {conn(100, 99)}, false, false, -1, 1, false, 1},
      {"closed pruned, walk continues in order", {conn(100, 0, true), conn(100, 99), conn(100, 10), conn(100, 0, true)},
       false, false, 1, 91, false, 2},
      {"low latency skips busy conns", {conn(100, 5), conn(100, 4)}, true, false, 1, 191, false, 2},
      {"low latency, all busy", {conn(100, 5), conn(100, 50)}, true, false, -1, 145, false, 2},
      {"over the limit counts no spare", {conn(10, 30), conn(100, 0)}, false, false, 1, 100, false, 2},
      {"going away offers no spare slots", {goingAway(100, 0), conn(100, 85)}, false, false, 1, 15, true, 2},
  };
  // spareCount sums limit minus active over the pool left after pruning. A limit of 0 is read as
  // 100, and a member over its limit or going away adds 0. In the pruning case (100, 99) and (100,
  // 10) remain, giving 1 + 90 = 91, and the pick is index 1 of that pruned pool. A spare count of
  // 19 starts a spare connection unless one is being made; 20 does not.
  for (auto& c : cases) {
    auto pool = c.pool;
    // With low latency, a member with 5 active streams is passed over and one with 4 is taken. In
    // the low-latency cases, 95 + 96 = 191 and 95 + 50 = 145.
    auto got = choosePoolConn(pool, c.lowlatency, c.makingSpare);
    EXPECT_EQ(got.chosen, c.chosen) << c.name;
    EXPECT_EQ(got.spareCount, c.spare) << c.name;
    EXPECT_EQ(got.startSpare, c.startSpare) << c.name;
    EXPECT_EQ(pool.size(), c.sizeAfter) << c.name;
    if (c.chosen >= 0) {
      // The chosen member, found by its index in the pruned pool, holds exactly one reservation.
      EXPECT_EQ(pool[static_cast<size_t>(c.chosen)]->s.streamsReserved, 1u) << c.name;
    }
  }
  // The pick is the first suitable one even when a later one has more room.
  std::vector pool{conn(100, 50), conn(100, 0)};
  // Index 0 with 50 streams in use is picked over an idle member behind it.
  EXPECT_EQ(choosePoolConn(pool, false, false).chosen, 0);
}

// Which first bytes may reach the target twice, and who may send them once one attempt has.
TEST(TunnelFirstBytes, ReplaySafetyAndClaims) {
  struct Case {
    std::string bytes;
    bool safe;
  } cases[] = {
      {"", true},
      {std::string("\x16\x03\x01\x02\x00", 5), true},  // TLS handshake record
      {"GET / HTTP/1.1\r\n", true},
      {"HEAD / HTTP/1.1\r\n", true},
      {"OPTIONS * HTTP/1.1\r\n", true},
      {"POST /form HTTP/1.1\r\n", false},
      {"PUT /x HTTP/1.1\r\n", false},
      {"GETX / HTTP/1.1\r\n", false},
      {std::string("\x17\x03\x03", 3), false},  // application data of a session that is not ours
      {"\x16", false},
  };
  for (auto& c : cases) {
    // Replay-safe bytes may reach the target from a second attempt too, while unsafe bytes belong
    // to whichever attempt claims them first until it releases them. The method must match
    // exactly, so GETX is unsafe, as is a lone first byte.
    relayclient::TunnelFirstBytes f(c.bytes);
    EXPECT_EQ(f.replaySafe(), c.safe) << c.bytes;
    // Two attempts share the same bytes, and before any claim either may send.
    const uint64_t a = f.newAttempt(), b = f.newAttempt();
    EXPECT_TRUE(f.available(b));
    EXPECT_TRUE(f.claim(a));
    EXPECT_TRUE(f.claim(a));  // the owner may write again
    EXPECT_EQ(f.available(b), c.safe);
    EXPECT_EQ(f.claim(b), c.safe);
    f.release(a);  // the relay refused the owner's tunnel: the bytes never went anywhere
    // After the release, the second attempt may claim even unsafe bytes.
    EXPECT_TRUE(f.claim(b));
  }
}

// An HTTP/3 client that records calls and succeeds or fails as told.
struct FakeH3 : relayclient::H3ProxyClient {
  bool succeed = false;
  int calls = 0;
  std::atomic<int> suspected{0};
  void MarkSuspect() override { ++suspected; }
  asio::awaitable<net::Result<std::shared_ptr<net::ByteStream>>> CreateTCPStream(
      std::string, std::stop_token, std::shared_ptr<relayclient::TunnelFirstBytes>) override {
    ++calls;
    // A failure carries the text h3 down, which the expected errors and fallback lines quote.
    if (!succeed) co_return net::fail("h3 down");
    auto [r, w] = net::Pipe::make();
    co_return std::shared_ptr<net::ByteStream>(r);
  }
};

TEST(ConnProxyClient, OrderOfAttempts) {
  // The HTTP/2 client here was never connected, so every HTTP/2 attempt fails with
  // "HTTP2 connection has not been established".
  const std::string h2err = "HTTP2 connection has not been established";
  const std::string to3 = "Failed to create HTTP2 TCP stream, falling back to HTTP3: " + h2err;
  const std::string to2 = "Failed to create HTTP3 TCP stream, falling back to HTTP2: h3 down";
  struct Case {
    bool h3, pref, h2off, h3ok;
    int h3calls;
    std::string err;     // empty: an HTTP/3 stream
    std::string logged;  // the one fallback line, if any
  } cases[] = {
      {false, false, false, false, 0, h2err, ""},
      {false, true, true, false, 0, "TCP streams disabled for this ConnProxyClient", ""},
      {true, false, false, true, 1, "", to3},
      {true, false, false, false, 1, "h3 down", to3},
      {true, false, true, false, 1, "h3 down", ""},
      {true, true, false, false, 1, h2err, to2},
      {true, true, false, true, 1, "", ""},
      {true, true, true, false, 2, "h3 down", to2},
  };
  // With HTTP/3 off, only HTTP/2 is tried, or the call fails as disabled when HTTP/2 TCP is off
  // too. With HTTP/3 on but not preferred, HTTP/2 goes first and its failure logs the fall back to
  // HTTP/3; with HTTP/2 disabled, HTTP/3 is tried alone with no log. With HTTP/3 preferred, it
  // goes first and its failure logs the fall back to HTTP/2; if HTTP/2 is also disabled, HTTP/3 is
  // called twice and its error is returned.
  asio::io_context io;
  for (auto& c : cases) {
    relayclient::ConnProxyClientOptions opt;
    opt.H3Enabled = c.h3;
    opt.H3PreferredTCP = c.pref;
    opt.H2DisableTCP = c.h2off;
    auto h3 = std::make_shared<FakeH3>();
    h3->succeed = c.h3ok;
    // The HTTP/2 client is built with empty arguments and never connected, so every HTTP/2 attempt
    // yields h2err.
    auto h2 = relayclient::HttpClient::NewHttpClient(io.get_executor(), "relay:443", "", nullptr, "", {});
    relayclient::ConnProxyClient client("relay:443", opt, h2, c.h3 ? h3 : nullptr);
    auto fut = asio::co_spawn(io, client.CreateTCPStream("example.com:443"), asio::use_future);
    // Capture begins before run(), since the attempts and their log lines happen only inside it.
    testing::internal::CaptureStderr();
    io.restart();
    io.run();
    std::string log = testing::internal::GetCapturedStderr();
    auto r = fut.get();
    // Each case is named by its four flags as digits, such as 1101.
    std::string label = std::to_string(c.h3) + std::to_string(c.pref) + std::to_string(c.h2off) + std::to_string(c.h3ok);
    if (c.logged.empty()) {
      EXPECT_EQ(log.find("Failed to create"), std::string::npos) << label << ": " << log;
    } else {
      // One line: the date, the time, then the text.
      EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << label << ": " << log;
      EXPECT_TRUE(log.ends_with(" " + c.logged + "\n")) << label << ": " << log;
    }
    EXPECT_EQ(h3->calls, c.h3calls) << label;
    if (c.err.empty()) {
      ASSERT_TRUE(r) << label;
      // A returned stream must come from HTTP/3, since the HTTP/2 side cannot succeed here.
      EXPECT_TRUE((*r)->IsH3);
      (*r)->close();
    } else {
      ASSERT_FALSE(r) << label;
      EXPECT_EQ(r.error().message(), c.err) << label;
    }
  }
}

// A network change or a resume reaches the HTTP/3 relay connections through the facade, for
// as long as the facade lives.
TEST(ConnProxyClient, NetworkChangeMarksHTTP3ConnectionsSuspect) {
  asio::io_context io;
  relayclient::ConnProxyClientOptions opt;
  opt.H3Enabled = true;
  auto h3 = std::make_shared<FakeH3>();
  auto h2 = relayclient::HttpClient::NewHttpClient(io.get_executor(), "relay:443", "", nullptr, "", {});
  {
    relayclient::ConnProxyClient client("relay:443", opt, h2, h3);
    // The count is checked right after notify with no handlers run, so the notice reaches
    // MarkSuspect before notify returns.
    net::NetworkChangeNotifier::instance().notify(net::NetworkChange::AddressChange);
    EXPECT_EQ(h3->suspected, 1);
  }
  // The facade is gone while h3 stays alive through its shared_ptr, so a further notice must leave
  // the count at 1.
  net::NetworkChangeNotifier::instance().notify(net::NetworkChange::ClockJump);
  EXPECT_EQ(h3->suspected, 1);
}

}  // namespace
