#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>
#include <vector>

#include "quic/client.h"
#include "quic/connection.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/header.h"
#include "tests/quic/conn_test_support.h"
#include "tools/quicpeer/quicpeer.h"
#include "tools/quicpeer/udpfwd.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quic {
namespace {

using namespace std::chrono_literals;
using testsupport::echo;
using testsupport::echoResult;
using testsupport::ioRunner;
using testsupport::loopback;
using testsupport::tlsConfig;

std::unique_ptr<quicpeer::Server> startServer(quicpeer::Config cfg) {
  auto s = quicpeer::Server::start(std::move(cfg));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

void expectEchoed(const std::optional<echoResult>& r, uint64_t n) {
  ASSERT_TRUE(r.has_value()) << "echo did not finish";
  EXPECT_EQ(r->error, "");
  EXPECT_EQ(r->received, n);
  EXPECT_TRUE(r->intact);
  EXPECT_TRUE(r->eof);
}

// Dials, echoes n bytes on one stream and closes.
asio::awaitable<echoResult> dialAndEcho(std::string addr, Config conf, uint64_t n) {
  auto tls = tlsConfig();
  auto c = co_await DialAddr(addr, &tls, &conf);
  if (!c) co_return echoResult{.error = "dial: " + c.error().message()};
  auto res = co_await echo(*c, n);
  co_await (*c)->CloseWithError(0, "");
  co_return res;
}

// Dials and returns the dial's error (empty when it succeeded).
asio::awaitable<net::Error> dialError(std::string addr, Config conf) {
  auto tls = tlsConfig();
  auto c = co_await DialAddr(addr, &tls, &conf);
  co_return c ? net::Error() : c.error();
}

// One echo under a QUIC version, a cipher suite of the server, or a path that loses,
// reorders, duplicates or corrupts datagrams.
struct echoCase {
  const char* name;
  protocol::VersionNumber version = protocol::Version1;
  std::vector<std::string> serverCiphers;
  std::optional<udpfwd::Impairment> path;  // set: through a forwarder doing this both ways
  uint64_t bytes = 10 << 20;

  // The case's name in test output, instead of its bytes.
  friend void PrintTo(const echoCase& c, std::ostream* os) { *os << c.name; }
};

class ConnEchoTest : public ::testing::TestWithParam<echoCase> {};

// The handshake completes once and the data comes back intact.
TEST_P(ConnEchoTest, EchoIntact) {
  const auto& c = GetParam();
  quicpeer::Config sc;
  sc.ciphers = c.serverCiphers;
  auto server = startServer(sc);
  ASSERT_TRUE(server);
  std::unique_ptr<udpfwd::Forwarder> fwd;
  if (c.path) {
    udpfwd::Config fc;
    fc.toPort = server->port();
    fc.toServer = fc.toClient = *c.path;
    fc.seed = 7;
    auto f = udpfwd::Forwarder::start(fc);
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fwd = std::move(*f);
  }
  ioRunner& io = testsupport::sharedIO();
  Config conf;
  conf.Versions = {c.version};
  if (c.path) conf.HandshakeIdleTimeout = 10s;
  const uint16_t port = fwd ? fwd->port() : server->port();
  expectEchoed(io.run(dialAndEcho(loopback(port), conf, c.bytes), 60s), c.bytes);
  EXPECT_EQ(server->stats().handshakes, 1u);
  if (c.path && c.path->drop > 0) {
    EXPECT_GT(fwd->toServer().dropped + fwd->toClient().dropped, 0u);
  }
}

echoCase direct(const char* name, protocol::VersionNumber v, std::vector<std::string> serverCiphers = {}) {
  return {name, v, std::move(serverCiphers), std::nullopt, 10 << 20};
}
echoCase lossy(const char* name, udpfwd::Impairment imp, uint64_t bytes = 10 << 20) {
  return {name, protocol::Version1, {}, imp, bytes};
}

INSTANTIATE_TEST_SUITE_P(
    Echo, ConnEchoTest,
    ::testing::Values(direct("v1", protocol::Version1), direct("v2draft", protocol::Version2),
                      direct("draft29", protocol::VersionDraft29),
                      direct("v1chacha", protocol::Version1, {"CHACHA20-POLY1305"}),
                      lossy("drop5reorderdup", {.drop = 0.05, .reorder = 0.05, .dup = 0.05}),
                      lossy("corrupt1", {.corrupt = 0.01}),
                      lossy("handshakeDrop30", {.drop = 0.3, .handshakeOnlyDrop = true}, 64 << 10),
                      // Paths narrower than the first datagram (1432 bytes): a tunnel, a small MTU.
                      lossy("narrowPath1372", {.maxSize = 1372}), lossy("narrowPath1280", {.maxSize = 1280})),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Behaviour of the peer that the client must follow ----

asio::awaitable<void> sleepFor(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

TEST(ConnTest, Retry) {
  quicpeer::Config sc;
  sc.retry = true;
  auto server = startServer(sc);
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  expectEchoed(io.run(dialAndEcho(loopback(server->port()), {}, 1 << 20)), 1 << 20);
  EXPECT_EQ(server->stats().retries, 1u);
  EXPECT_EQ(server->stats().handshakes, 1u);
}

// A Version Negotiation naming one of our versions restarts the dial with it.
TEST(ConnTest, VersionNegotiationToCommonVersion) {
  quicpeer::Config sc;
  sc.versions = {quicpeer::kVersion1};
  auto server = startServer(sc);
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  Config conf;
  conf.Versions = {protocol::Version2, protocol::Version1};
  expectEchoed(io.run(dialAndEcho(loopback(server->port()), conf, 64 << 10)), 64 << 10);
  EXPECT_EQ(server->stats().versionNegotiations, 1u);
  EXPECT_EQ(server->stats().handshakes, 1u);
}

TEST(ConnTest, VersionNegotiationWithoutCommonVersion) {
  quicpeer::Config sc;
  sc.versions = {quicpeer::kVersion1};
  auto server = startServer(sc);
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  Config conf;
  conf.Versions = {protocol::Version2, protocol::VersionDraft29};
  auto res = io.run(dialError(loopback(server->port()), conf));
  ASSERT_TRUE(res.has_value());
  auto* vn = res->as<qerr::VersionNegotiationError>();
  ASSERT_NE(vn, nullptr) << res->message();

  EXPECT_EQ(vn->Theirs, std::vector<protocol::VersionNumber>{protocol::Version1});
  EXPECT_EQ(vn->Ours, conf.Versions);
}

// A key update started by the peer and the peer's extra connection IDs during a transfer.
TEST(ConnTest, PeerKeyUpdatesAndNewConnectionIDs) {
  quicpeer::Config sc;
  sc.keyUpdateEvery = 1 << 20;
  auto server = startServer(sc);
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  constexpr uint64_t n = 6 << 20;
  expectEchoed(io.run(dialAndEcho(loopback(server->port()), {}, n)), n);
  // How many updates the peer manages depends on its timing; one proves the point.
  EXPECT_GE(server->stats().keyUpdates, 1u);
  EXPECT_GE(server->stats().connectionIds, 1u);
}

// The peer closes with an application error: the application sees it, marked remote.
TEST(ConnTest, PeerClosesWithApplicationError) {
  quicpeer::Config sc;
  sc.closeAfterBytes = 10000;
  sc.closeErrorCode = 0x42;
  auto server = startServer(sc);
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  auto res = io.run(dialAndEcho(loopback(server->port()), {}, 1 << 20));
  ASSERT_TRUE(res.has_value());
  EXPECT_NE(res->error, "");
  auto err = io.run([](std::string addr) -> asio::awaitable<net::Error> {
    auto tls = tlsConfig();
    auto c = co_await DialAddr(addr, &tls, nullptr);
    if (!c) co_return c.error();
    co_await echo(*c, 1 << 20);
    auto s = co_await (*c)->AcceptStream();  // fails with the close error
    co_return s ? net::Error() : s.error();
  }(loopback(server->port())));
  ASSERT_TRUE(err.has_value());
  auto* ae = err->as<qerr::ApplicationError>();
  ASSERT_NE(ae, nullptr) << err->message();
  EXPECT_TRUE(ae->Remote);
  EXPECT_EQ(ae->ErrorCode, 0x42u);
}

// After the peer forgot the connection, its stateless reset ends it.
TEST(ConnTest, StatelessResetAfterPeerVanished) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  auto err = io.run([](quicpeer::Server* server) -> asio::awaitable<net::Error> {
    auto tls = tlsConfig();
    auto c = co_await DialAddr(loopback(server->port()), &tls, nullptr);
    if (!c) co_return c.error();
    auto first = co_await echo(*c, 1000);
    if (!first.error.empty()) co_return net::Error::msg(first.error);
    server->vanish();
    co_await echo(*c, 1000);  // provokes the reset
    auto s = co_await (*c)->AcceptStream();
    co_return s ? net::Error() : s.error();
  }(server.get()));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->as<qerr::StatelessResetError>(), nullptr) << err->message();
  EXPECT_GE(server->stats().statelessResets, 1u);
}

TEST(ConnTest, IdleTimeout) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  Config conf;
  conf.MaxIdleTimeout = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto err = io.run([](std::string addr, Config conf) -> asio::awaitable<net::Error> {
    auto tls = tlsConfig();
    auto c = co_await DialAddr(addr, &tls, &conf);
    if (!c) co_return c.error();
    auto s = co_await (*c)->AcceptStream();
    co_return s ? net::Error() : s.error();
  }(loopback(server->port()), conf));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->as<qerr::IdleTimeoutError>(), nullptr) << err->message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

// A peer that never answers: the handshake gives up after the handshake idle timeout.
TEST(ConnTest, HandshakeIdleTimeoutWithSilentPeer) {
  ioRunner& io = testsupport::sharedIO();
  asio::ip::udp::socket silent(io.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Config conf;
  conf.HandshakeIdleTimeout = 500ms;
  const auto start = std::chrono::steady_clock::now();
  auto err = io.run(dialError(loopback(silent.local_endpoint().port()), conf));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->as<qerr::IdleTimeoutError>(), nullptr) << err->message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

// A port where nothing listens answers the Initial with an ICMP port unreachable: the dial
// fails with the refusal, not with a timeout (both timeouts are far away).
TEST(ConnTest, DialToAClosedPortFailsWithTheRefusal) {
  ioRunner& io = testsupport::sharedIO();
  uint16_t port;
  {
    asio::ip::udp::socket s(io.io(), asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = s.local_endpoint().port();
  }
  Config conf;
  conf.HandshakeIdleTimeout = 60s;
  auto err = io.run(
      [](std::string addr, Config conf) -> asio::awaitable<net::Error> {
        auto tls = tlsConfig();
        auto c = co_await DialAddr(addr, &tls, &conf);
        co_return c ? net::Error() : c.error();
      }(loopback(port), conf),
      120s);
  ASSERT_TRUE(err.has_value());
  auto* te = err->as<qerr::TransportError>();
  ASSERT_NE(te, nullptr) << err->message();
  EXPECT_EQ(te->ErrorCode, qerr::ConnectionRefused);
  EXPECT_EQ(err->message(), "CONNECTION_REFUSED: nothing listens on UDP " + loopback(port) + " (Connection refused)");
}

// Once the peer has answered, a refusal reported by the socket does not end the connection.
TEST(ConnTest, RefusalAfterTheHandshakeIsIgnored) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  auto res = io.run([](std::string addr) -> asio::awaitable<echoResult> {
    auto tls = tlsConfig();
    auto c = co_await DialAddr(addr, &tls, nullptr);
    if (!c) co_return echoResult{.error = c.error().message()};
    auto qc = std::dynamic_pointer_cast<quicConn>(*c);
    if (!qc) co_return echoResult{.error = "not a quicConn"};
    qc->handleConnectionRefused(net::Error::sys(std::make_error_code(std::errc::connection_refused)));
    // The connection judges it on its strand: once this passes the strand, it has.
    co_await asio::post(qc->get_executor(), asio::use_awaitable);
    auto r = co_await echo(*c, 100000);
    co_await (*c)->CloseWithError(0, "");
    co_return r;
  }(loopback(server->port())));
  expectEchoed(res, 100000);
}

// A peer that never gets past its first flight but stays busy: once the client's first
// Initial arrives it sends a fresh Initial packet holding a PING every 300 ms and never
// sends a ServerHello. Its packets are valid, so each one restarts the client's idle timer.
class stallingPeer {
 public:
  stallingPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{0, 50000};
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return;
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~stallingPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int sent() const { return sent_; }

 private:
  void run() {
    std::optional<handshake::InitialAEAD> keys;
    sockaddr_storage client{};
    socklen_t clientLen = 0;
    protocol::ConnectionID clientID;
    auto next = std::chrono::steady_clock::now();
    while (!stop_) {
      uint8_t in[2048];
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      const ssize_t n = ::recvfrom(fd_, in, sizeof in, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (n > 0 && !keys) {
        wire::ParsedPacket p;
        if (!wire::ParsePacket({in, static_cast<size_t>(n)}, 0, p) && p.hdr.Type == protocol::PacketTypeInitial) {
          keys = handshake::NewInitialAEAD(p.hdr.DestConnectionID, protocol::PerspectiveServer, protocol::Version1);
          clientID = p.hdr.SrcConnectionID;
          client = from;
          clientLen = fromLen;
        }
      }
      if (!keys || std::chrono::steady_clock::now() < next) continue;
      next = std::chrono::steady_clock::now() + 300ms;
      const auto datagram = initialWithPing(*keys->sealer, clientID, sent_);
      ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&client), clientLen);
      ++sent_;
    }
  }

  // One Initial packet with a PING, padded to 1200 bytes, packet number pn.
  static std::vector<uint8_t> initialWithPing(handshake::LongHeaderSealer& sealer, const protocol::ConnectionID& dest,
                                              protocol::PacketNumber pn) {
    wire::ExtendedHeader h;
    h.IsLongHeader = true;
    h.Type = protocol::PacketTypeInitial;
    h.Version = protocol::Version1;
    h.DestConnectionID = dest;
    h.SrcConnectionID = protocol::ConnectionID{1, 2, 3, 4, 5, 6, 7, 8};
    h.PacketNumberLen = protocol::PacketNumberLen2;
    h.PacketNumber = pn;
    const size_t overhead = sealer.Overhead();
    const size_t payloadLen = 1200 - h.GetLength(protocol::Version1) - overhead;
    h.Length = static_cast<protocol::ByteCount>(h.PacketNumberLen + payloadLen + overhead);
    std::vector<uint8_t> b;
    (void)h.Write(b, protocol::Version1);
    const size_t payloadOffset = b.size();
    (void)wire::PingFrame{}.Write(b, protocol::Version1);
    b.resize(payloadOffset + payloadLen + overhead, 0);  // PADDING frames, then room for the tag
    std::span<uint8_t> all(b);
    sealer.Seal(all.subspan(payloadOffset), all.subspan(payloadOffset, payloadLen), pn, all.first(payloadOffset));
    const size_t pnOffset = payloadOffset - h.PacketNumberLen;
    sealer.EncryptHeader(all.subspan(pnOffset + 4, 16), &b[0], all.subspan(pnOffset, h.PacketNumberLen));
    return b;
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> sent_{0};
  std::thread thread_;
};

// A handshake kept busy but never complete ends at the handshake timeout, 10 s at the
// least, not at the handshake idle timeout.
TEST(ConnTest, HandshakeTimeoutWithStalledHandshake) {
  stallingPeer peer;
  ASSERT_NE(peer.port(), 0);
  ioRunner& io = testsupport::sharedIO();
  Config conf;
  conf.HandshakeIdleTimeout = 2s;
  const auto start = std::chrono::steady_clock::now();
  auto err = io.run(dialError(loopback(peer.port()), conf));
  ASSERT_TRUE(err.has_value());
  EXPECT_NE(err->as<qerr::HandshakeTimeoutError>(), nullptr) << err->message();
  EXPECT_EQ(err->message(), "timeout: handshake did not complete in time");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_GT(peer.sent(), 10);
}

// Keep-alive PINGs keep an idle connection open well past its idle timeout.
TEST(ConnTest, KeepAliveKeepsIdleConnectionOpen) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  Config conf;
  conf.MaxIdleTimeout = 400ms;
  conf.KeepAlivePeriod = 100ms;
  auto res = io.run([](std::string addr, Config conf) -> asio::awaitable<echoResult> {
    auto tls = tlsConfig();
    auto c = co_await DialAddr(addr, &tls, &conf);
    if (!c) co_return echoResult{.error = c.error().message()};
    co_await sleepFor(1500ms);
    auto r = co_await echo(*c, 1000);
    co_await (*c)->CloseWithError(0, "");
    co_return r;
  }(loopback(server->port()), conf));
  expectEchoed(res, 1000);
}

// Closing wakes a blocked Read and a blocked OpenStreamSync with the close error, and
// CloseWithError returns only after the connection ended.
TEST(ConnTest, CloseWakesPendingOperations) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  struct outcome {
    net::Error read, open;
  };
  auto res = io.run([](std::string addr) -> asio::awaitable<outcome> {
    outcome o;
    auto tls = tlsConfig();
    auto c = co_await DialAddr(addr, &tls, nullptr);
    if (!c) {
      o.read = o.open = c.error();
      co_return o;
    }
    auto conn = *c;
    std::vector<std::shared_ptr<Stream>> streams;
    // The peer allows 100 streams: the 101st open waits.
    for (int i = 0; i < 100; i++) {
      auto s = conn->OpenStream();
      if (!s) {
        o.open = s.error();
        co_return o;
      }
      streams.push_back(*s);
    }
    auto ex = co_await asio::this_coro::executor;
    auto reader = asio::co_spawn(
        ex,
        [](std::shared_ptr<Stream> s) -> asio::awaitable<net::Error> {
          std::vector<uint8_t> buf(100);
          auto r = co_await s->Read(buf);
          co_return r.err;
        }(streams[0]),
        asio::use_future);
    auto opener = asio::co_spawn(
        ex,
        [](std::shared_ptr<Connection> c) -> asio::awaitable<net::Error> {
          auto s = co_await c->OpenStreamSync();
          co_return s ? net::Error() : s.error();
        }(conn),
        asio::use_future);
    co_await sleepFor(100ms);
    co_await conn->CloseWithError(0x100, "bye");
    o.read = reader.get();
    o.open = opener.get();
    co_return o;
  }(loopback(server->port())));
  ASSERT_TRUE(res.has_value());
  for (const net::Error* e : {&res->read, &res->open}) {
    auto* ae = e->as<qerr::ApplicationError>();
    ASSERT_NE(ae, nullptr) << e->message();
    EXPECT_FALSE(ae->Remote);
    EXPECT_EQ(ae->ErrorCode, 0x100u);
  }
}

// DATAGRAM frames: the peer echoes them; a payload above the largest frame the peer
// takes fails at once.
TEST(ConnTest, Datagrams) {
  auto server = startServer({});
  ASSERT_TRUE(server);
  ioRunner& io = testsupport::sharedIO();
  struct outcome {
    std::string error;
    std::vector<uint8_t> echoed;
    bool supports = false;
    net::Error tooLarge;
  };
  auto res = io.run([](std::string addr) -> asio::awaitable<outcome> {
    outcome o;
    auto tls = tlsConfig();
    Config conf;
    conf.EnableDatagrams = true;
    auto c = co_await DialAddr(addr, &tls, &conf);
    if (!c) {
      o.error = c.error().message();
      co_return o;
    }
    o.supports = (*c)->ConnectionState().SupportsDatagrams;
    std::vector<uint8_t> msg(1000);
    for (size_t i = 0; i < msg.size(); i++) msg[i] = testsupport::patternByte(i);
    net::Error err = co_await (*c)->SendMessage(msg);
    if (err) {
      o.error = err.message();
      co_return o;
    }
    auto got = co_await (*c)->ReceiveMessage();
    if (got) o.echoed = *got;
    o.tooLarge = co_await (*c)->SendMessage(std::vector<uint8_t>(70000));
    co_await (*c)->CloseWithError(0, "");
    co_return o;
  }(loopback(server->port())));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->error, "");
  EXPECT_TRUE(res->supports);
  ASSERT_EQ(res->echoed.size(), 1000u);
  for (size_t i = 0; i < res->echoed.size(); i++) ASSERT_EQ(res->echoed[i], testsupport::patternByte(i));
  EXPECT_EQ(res->tooLarge.message(), "message too large");
  EXPECT_GE(server->stats().datagramsIn, 1u);
}

// Resumption: the second connection sends its first stream in 0-RTT. A server that
// cannot resume (a new instance on the same port, other ticket keys) rejects it: that
// stream fails with "0-RTT rejected", and streams opened once the handshake is complete
// work. Both connections go through one forwarder, so that the ticket is kept for the
// address dialled; when rejecting, it holds the server's answers back 20 ms on their way
// to the client, so that the first stream is surely opened before the rejection arrives.
class ConnZeroRTTTest : public ::testing::TestWithParam<bool> {};

TEST_P(ConnZeroRTTTest, Resumption) {
  const bool accept = GetParam();
  quicpeer::Config sc;
  sc.acceptEarlyData = true;
  auto server = startServer(sc);
  ASSERT_TRUE(server);
  udpfwd::Config fc;
  fc.toPort = server->port();
  if (!accept) {
    fc.toClient.reorder = 1.0;  // every datagram is held until its time is up
    fc.reorderDepth = 1 << 20;
    fc.reorderHoldMs = 20;
  }
  auto fwd = udpfwd::Forwarder::start(fc);
  ASSERT_TRUE(fwd.has_value()) << fwd.error().message();
  const std::string addr = loopback((*fwd)->port());
  ioRunner& io = testsupport::sharedIO();
  auto tls = tlsConfig();
  tls.Sessions = handshake::NewLRUTicketCache(4);

  auto first = io.run([](std::string addr, handshake::TLSConfig tls) -> asio::awaitable<std::string> {
    auto c = co_await DialAddr(addr, &tls, nullptr);
    if (!c) co_return c.error().message();
    auto r = co_await echo(*c, 1000);  // the session ticket arrives meanwhile
    co_await (*c)->CloseWithError(0, "");
    co_return r.error;
  }(addr, tls));
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(*first, "");
  if (!accept) {
    sc.port = server->port();
    server.reset();
    server = startServer(sc);
    ASSERT_TRUE(server);
  }

  struct outcome {
    std::string dial;
    echoResult early, late;
  };
  auto res = io.run([](std::string addr, handshake::TLSConfig tls) -> asio::awaitable<outcome> {
    outcome o;
    auto c = co_await DialAddrEarly(addr, &tls, nullptr);
    if (!c) {
      o.dial = c.error().message();
      co_return o;
    }
    o.early = co_await echo(*c, 20000);
    net::Error err = co_await (*c)->HandshakeComplete();
    if (err) {
      o.late.error = err.message();
      co_return o;
    }
    o.late = co_await echo(*c, 20000);
    co_await (*c)->CloseWithError(0, "");
    co_return o;
  }(addr, tls));
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->dial, "");
  if (accept) {
    expectEchoed(res->early, 20000);
    EXPECT_EQ(server->stats().earlyDataAccepted, 1u);
  } else {
    EXPECT_NE(res->early.error.find("0-RTT rejected"), std::string::npos) << res->early.error;
    EXPECT_EQ(server->stats().earlyDataAccepted, 0u);
  }
  expectEchoed(res->late, 20000);
}

INSTANTIATE_TEST_SUITE_P(EarlyData, ConnZeroRTTTest, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "accepted" : "rejected"); });

}  // namespace
}  // namespace quic
