/*
 * Drives a real router on a loopback UDP socket, with its io_context run by two threads while a
 * peer socket sends synchronously from the test thread. recordingHandler records every call under
 * a mutex and wakes waiters through a condition variable. Because datagrams on one socket are
 * handled in order, a packet reaching the sentinel handler proves every earlier datagram was
 * routed or dropped. The tests cover routing, stateless resets sent and received, retirement,
 * closed replacements, destruction, refusals, key-derived tokens, socket options and the
 * multiplexer.
 */
#include "quic/packet_handler_map.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
#include <optional>
#include <thread>
#include <vector>

#include "quic/internal/qerr/errors.h"
#include "quic/multiplexer.h"

namespace quic {
namespace {

using namespace std::chrono_literals;
using protocol::ConnectionID;
using Bytes = std::vector<uint8_t>;

// A packetHandler that records what the router does to it.
class recordingHandler final : public packetHandler {
 public:
  // Finishes at once, so the router's close does not wait on it.
  asio::awaitable<void> destroy(net::Error err) override {
    {
      std::lock_guard lk(mu_);
      destroyed_.push_back(std::move(err));
    }
    cv_.notify_all();
    co_return;
  }
  protocol::Perspective getPerspective() const override { return protocol::PerspectiveClient; }
  // The router must hand over its only reference, and the handler, having taken it, releases it.
  void handlePacket(receivedPacket p) override {
    EXPECT_EQ(p.buffer->RefCount(), 1);
    {
      std::lock_guard lk(mu_);
      packets_.emplace_back(p.data.begin(), p.data.end());
    }
    p.buffer->Release();
    cv_.notify_all();
  }
  void shutdown() override {
    {
      std::lock_guard lk(mu_);
      ++shutdowns_;
    }
    cv_.notify_all();
  }
  void handleConnectionRefused(const net::Error& err) override {
    {
      std::lock_guard lk(mu_);
      refusals_.push_back(err);
    }
    cv_.notify_all();
  }

  std::vector<Bytes> packets() {
    std::lock_guard lk(mu_);
    return packets_;
  }
  std::vector<net::Error> destroyed() {
    std::lock_guard lk(mu_);
    return destroyed_;
  }
  int shutdowns() {
    std::lock_guard lk(mu_);
    return shutdowns_;
  }
  std::vector<net::Error> refusals() {
    std::lock_guard lk(mu_);
    return refusals_;
  }
  // pred runs with mu_ held, so it must use the *Locked accessors; calling packets() would lock
  // the non-recursive mutex again. Gives false after five seconds.
  template <class Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return pred(*this); });
  }
  size_t numPacketsLocked() const { return packets_.size(); }
  size_t numDestroyedLocked() const { return destroyed_.size(); }
  size_t numRefusalsLocked() const { return refusals_.size(); }
  int shutdownsLocked() const { return shutdowns_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Bytes> packets_;
  std::vector<net::Error> destroyed_;
  std::vector<net::Error> refusals_;
  int shutdowns_ = 0;
};

// 0x40 marks a short header; with a 4-byte ID and the default payload the datagram is 25 bytes.
Bytes shortHeader(const ConnectionID& dcid, size_t payload = 20) {
  Bytes b{0x40};
  b.insert(b.end(), dcid.Bytes().begin(), dcid.Bytes().end());
  b.resize(b.size() + payload, 0xee);
  return b;
}

// First byte 0xc0 and version 1, with the ID length at byte 5, where parseDestConnID reads it.
Bytes longHeader(const ConnectionID& dcid) {
  Bytes b{0xc0, 0, 0, 0, 1, static_cast<uint8_t>(dcid.Len())};
  b.insert(b.end(), dcid.Bytes().begin(), dcid.Bytes().end());
  b.push_back(0);  // empty source connection ID
  b.resize(b.size() + 30, 0xee);
  return b;
}

// Four bytes, matching the length makeRouter passes for short headers.
const ConnectionID idA{1, 2, 3, 4};
const ConnectionID idB{5, 6, 7, 8};
const ConnectionID idLong{9, 9, 9, 9, 9, 9, 9, 9};  // only seen in long headers
const ConnectionID idSentinel{0xf, 0xf, 0xf, 0xf};

// A router on a loopback socket, a peer socket that sends to it, and a sentinel handler:
// the receive task handles datagrams in order, so once the sentinel has its packet every
// datagram sent before it has been routed or dropped.
class RouterTest : public ::testing::Test {
 protected:
  // Two threads run the router's tasks and timers alongside the test thread; peerIO is never run,
  // and the peer socket is only used with blocking calls.
  void SetUp() override {
    threads.emplace_back([this] { io.run(); });
    threads.emplace_back([this] { io.run(); });
    peer.open(asio::ip::udp::v4());
    peer.bind({asio::ip::address_v4::loopback(), 0});
  }

  // The router is destroyed before io stops, since Destroy needs the executor running.
  void TearDown() override {
    if (router) destroyRouter();
    guard.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }

  std::shared_ptr<packetConn> newSocket() {
    asio::ip::udp::socket s(io, asio::ip::udp::v4());
    s.bind({asio::ip::address_v4::loopback(), 0});
    return std::make_shared<packetConn>(std::move(s));
  }

  // An empty key means random tokens and no resets sent. The sentinel is registered first, so
  // flush works in every test.
  void makeRouter(congestion::Duration grace = protocol::RetiredConnectionIDDeleteTimeout,
                  std::shared_ptr<packetConn> socket = nullptr) {
    conn = socket ? socket : newSocket();
    packetHandlerMapOptions opts;
    opts.deleteRetiredConnsAfter = grace;
    auto r = newPacketHandlerMap(conn, 4, {}, logutils::DefaultLogger(), std::move(opts));
    ASSERT_TRUE(r) << r.error().message();
    router = *r;
    ASSERT_TRUE(router->Add(idSentinel, sentinel));
  }

  // The future blocks the test thread while the io threads run Destroy.
  net::Error destroyRouter() {
    auto err = asio::co_spawn(io, router->Destroy(), asio::use_future).get();
    router.reset();
    return err;
  }

  void send(const Bytes& b) { peer.send_to(asio::buffer(b), conn->LocalAddr()); }

  // Sends a packet to the sentinel and waits until it arrived.
  void flush() {
    const size_t before = sentinel->packets().size();
    send(shortHeader(idSentinel));
    ASSERT_TRUE(sentinel->waitFor([&](auto& h) { return h.numPacketsLocked() > before; }));
  }

  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard{io.get_executor()};
  std::vector<std::thread> threads;
  asio::io_context peerIO;
  asio::ip::udp::socket peer{peerIO};
  std::shared_ptr<packetConn> conn;
  std::shared_ptr<packetHandlerManager> router;
  std::shared_ptr<recordingHandler> sentinel = std::make_shared<recordingHandler>();
};

TEST_F(RouterTest, DeliversByDestinationConnectionID) {
  makeRouter();
  auto a = std::make_shared<recordingHandler>();
  auto b = std::make_shared<recordingHandler>();
  ASSERT_TRUE(router->Add(idA, a));
  ASSERT_TRUE(router->Add(idLong, b));
  EXPECT_FALSE(router->Add(idA, b)) << "an ID belongs to one handler";

  const Bytes toA = shortHeader(idA), longToA = longHeader(idA), toB = longHeader(idLong);
  // Dropped: unknown IDs, and datagrams too short to carry the ID they announce.
  Bytes tooLongID = longHeader(idA);
  // An announced length of 21, which the router must drop.
  tooLongID[5] = 21;
  // In order: unknown short ID, unknown long ID, a short header shorter than 5 bytes, a long
  // header of only 5 bytes, and a long header announcing 8 ID bytes but carrying 2.
  for (const Bytes& junk : {shortHeader(idB), longHeader(idB), Bytes{0x40, 1, 2}, Bytes{0xc0, 0, 0, 0, 1},
                            Bytes{0xc0, 0, 0, 0, 1, 8, 9, 9}, tooLongID}) {
    send(junk);
  }
  send(toA);
  send(longToA);
  send(toB);
  flush();

  // Both header forms reach the same handler, in the order sent.
  EXPECT_EQ(a->packets(), (std::vector<Bytes>{toA, longToA}));
  EXPECT_EQ(b->packets(), (std::vector<Bytes>{toB}));

  router->Remove(idA);
  send(toA);
  flush();
  EXPECT_EQ(a->packets().size(), 2u);
}

TEST_F(RouterTest, StatelessResetIsRecognisedByItsToken) {
  makeRouter();
  auto h = std::make_shared<recordingHandler>();
  ASSERT_TRUE(router->Add(idA, h));
  // The token starts like a short header, so that the token alone is a 16-byte datagram.
  const protocol::StatelessResetToken token{0x41, 0xa1, 0xa2, 0xa3, 0xa4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  router->AddResetToken(token, h);

  Bytes reset{0x40};
  reset.insert(reset.end(), token.begin(), token.end());
  Bytes otherToken = reset;
  otherToken.back() ^= 1;
  Bytes longWithToken = longHeader(idA);
  longWithToken.insert(longWithToken.end(), token.begin(), token.end());

  // Not resets: the bare 16-byte token is under 17 bytes, otherToken differs in its last byte, and
  // long headers are never checked for a token.
  for (const Bytes& notReset : {Bytes(token.begin(), token.end()), otherToken, longWithToken}) send(notReset);
  flush();
  EXPECT_TRUE(h->destroyed().empty());

  send(reset);
  // The destroy runs on its own task, so the test waits for it.
  ASSERT_TRUE(h->waitFor([](auto& r) { return r.numDestroyedLocked() == 1; }));
  auto* e = h->destroyed()[0].as<qerr::StatelessResetError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Token, token);
  // The long header packet ending in the token was routed normally; the reset was not.
  EXPECT_EQ(h->packets(), (std::vector<Bytes>{longWithToken}));

  // Without the token, the datagram's ID (the token's first four bytes) is unknown and it is
  // simply dropped.
  router->RemoveResetToken(token);
  send(reset);
  flush();
  EXPECT_EQ(h->destroyed().size(), 1u);
}

TEST_F(RouterTest, RetiredIDRoutesDuringTheGracePeriodOnly) {
  makeRouter(1s);
  auto h = std::make_shared<recordingHandler>();
  ASSERT_TRUE(router->Add(idA, h));
  ASSERT_TRUE(router->Add(idB, h));
  router->Retire(idA);
  send(shortHeader(idA));
  flush();
  EXPECT_EQ(h->packets().size(), 1u);

  // Once the grace period is over, datagrams for the retired ID are dropped.
  bool gone = false;
  // Polls every 100ms for up to about five seconds until the one-second grace period has ended.
  for (int i = 0; i < 50 && !gone; ++i) {
    std::this_thread::sleep_for(100ms);
    const size_t before = h->packets().size();
    send(shortHeader(idA));
    flush();
    gone = h->packets().size() == before;
  }
  EXPECT_TRUE(gone);
  const size_t before = h->packets().size();
  send(shortHeader(idB));  // the connection's other ID stays
  flush();
  EXPECT_EQ(h->packets().size(), before + 1);
  EXPECT_TRUE(h->destroyed().empty());
}

TEST_F(RouterTest, ReplaceWithClosedRoutesToTheClosedHandlerThenShutsItDown) {
  makeRouter(1s);
  auto connection = std::make_shared<recordingHandler>();
  auto closed = std::make_shared<recordingHandler>();
  ASSERT_TRUE(router->Add(idA, connection));
  router->ReplaceWithClosed(idA, closed);
  send(shortHeader(idA));
  flush();
  EXPECT_TRUE(connection->packets().empty());
  EXPECT_EQ(closed->packets().size(), 1u);
  EXPECT_EQ(closed->shutdowns(), 0);

  // shutdown comes from the grace timer, about a second later.
  ASSERT_TRUE(closed->waitFor([](auto& r) { return r.shutdownsLocked() == 1; }));
  send(shortHeader(idA));
  flush();
  EXPECT_EQ(closed->packets().size(), 1u);
}

TEST_F(RouterTest, DestroyClosesTheSocketAndEveryConnection) {
  makeRouter();
  auto h = std::make_shared<recordingHandler>();
  ASSERT_TRUE(router->Add(idA, h));
  ASSERT_TRUE(router->Add(idB, h));
  // No error from closing the socket; the connections are destroyed with the read error that ended
  // the loop, which is why d[0] is set.
  EXPECT_FALSE(destroyRouter());
  auto d = h->destroyed();
  ASSERT_EQ(d.size(), 1u) << "one destroy per connection, not per ID";
  EXPECT_TRUE(d[0]);
  EXPECT_EQ(sentinel->destroyed().size(), 1u);
}

// A connected socket hears the ICMP port unreachable of a closed port as "connection
// refused" on its next read: every connection is told once, and reading goes on.
TEST_F(RouterTest, RefusalIsPassedToEachConnectionAndReadingGoesOn) {
  // The socket is closed at once, leaving a port with nothing bound.
  UDPAddr closedPort;
  {
    asio::ip::udp::socket s(io, {asio::ip::address_v4::loopback(), 0});
    closedPort = s.local_endpoint();
  }
  asio::ip::udp::socket s(io, asio::ip::udp::v4());
  s.bind({asio::ip::address_v4::loopback(), 0});
  // Connected, so the port-unreachable reply is reported to this socket as a refused read.
  s.connect(closedPort);
  makeRouter(protocol::RetiredConnectionIDDeleteTimeout, std::make_shared<packetConn>(std::move(s)));
  auto h = std::make_shared<recordingHandler>();
  ASSERT_TRUE(router->Add(idA, h));
  ASSERT_TRUE(router->Add(idB, h));
  ASSERT_FALSE(asio::co_spawn(io, conn->WriteTo(shortHeader(idA), closedPort), asio::use_future).get());
  ASSERT_TRUE(h->waitFor([](auto& r) { return r.numRefusalsLocked() > 0; }));
  ASSERT_TRUE(sentinel->waitFor([](auto& r) { return r.numRefusalsLocked() > 0; }));
  auto refusals = h->refusals();
  // h is registered under two IDs but is notified once.
  ASSERT_EQ(refusals.size(), 1u) << "one notice per connection, not per ID";
  EXPECT_TRUE(refusals[0].is(std::error_code(boost::system::error_code(asio::error::connection_refused))))
      << refusals[0].message();
  EXPECT_EQ(sentinel->refusals().size(), 1u);

  // The router still reads: a datagram from the connected address, now open, arrives.
  asio::ip::udp::socket reopened(peerIO, closedPort);
  reopened.send_to(asio::buffer(shortHeader(idA)), conn->LocalAddr());
  ASSERT_TRUE(h->waitFor([](auto& r) { return r.numPacketsLocked() > 0; }));
  EXPECT_TRUE(h->destroyed().empty());
}

TEST_F(RouterTest, StatelessResetTokensFollowTheKey) {
  // A fresh router for each call, so equal tokens show they depend only on key and ID.
  auto tokensFor = [&](const Bytes& key) {
    auto r = newPacketHandlerMap(newSocket(), 4, key, logutils::DefaultLogger());
    EXPECT_TRUE(r);
    auto t = std::pair{(*r)->GetStatelessResetToken(idA), (*r)->GetStatelessResetToken(idB)};
    if (!key.empty()) {
      EXPECT_EQ((*r)->GetStatelessResetToken(idA), t.first);
    }
    asio::co_spawn(io, (*r)->Destroy(), asio::use_future).get();
    return t;
  };
  const Bytes key(32, 7);
  auto [a1, b1] = tokensFor(key);
  auto [a2, b2] = tokensFor(key);
  EXPECT_EQ(a1, a2) << "a key gives the same token for an ID on every socket";
  EXPECT_NE(a1, b1);
  auto [r1, r2] = tokensFor({});
  // Random tokens without a key.
  EXPECT_NE(r1, a1);
}

TEST_F(RouterTest, AnswersUnknownShortHeaderPacketsWithAResetWhenKeyed) {
  conn = newSocket();
  auto r = newPacketHandlerMap(conn, 4, Bytes(32, 7), logutils::DefaultLogger());
  ASSERT_TRUE(r);
  router = *r;
  // A receive timeout, so a missing reset fails the test instead of hanging it.
  timeval tv{.tv_sec = 5, .tv_usec = 0};
  ASSERT_EQ(setsockopt(peer.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv), 0);

  // Only the third datagram is answered, so the first one received is its reset.
  send(shortHeader(idA, protocol::MinStatelessResetSize - 5));  // 42 bytes: too small to answer
  send(longHeader(idA));                                        // long headers are never answered
  send(shortHeader(idB, 100));
  Bytes got(1500);
  UDPAddr from;
  got.resize(peer.receive_from(asio::buffer(got), from));
  ASSERT_EQ(got.size(), static_cast<size_t>(protocol::MinStatelessResetSize));
  EXPECT_EQ(got[0] & 0xc0, 0x40) << "looks like a short header packet";
  const auto token = router->GetStatelessResetToken(idB);
  // The reset ends in the token the router derives for idB.
  EXPECT_TRUE(std::equal(token.begin(), token.end(), got.end() - 16));
}

TEST_F(RouterTest, SocketPreparation) {
  int protectedHandle = -1;
  SetSocketProtector([&](socketHandle h) { protectedHandle = h; });
  makeRouter();
  SetSocketProtector(nullptr);
  EXPECT_EQ(protectedHandle, conn->NativeHandle());
  // IP_PMTUDISC_DO sets the don't-fragment flag on outgoing datagrams.
  auto df = conn->GetOption(IPPROTO_IP, IP_MTU_DISCOVER);
  ASSERT_TRUE(df);
  EXPECT_EQ(*df, IP_PMTUDISC_DO);
  // A closed socket reports itself as such, which keeps the receive buffer warning quiet.
  auto c = newSocket();
  c->Close();
  EXPECT_EQ(setReceiveBuffer(*c, *logutils::DefaultLogger()).message(),
            "failed to determine receive buffer size: use of closed network connection");
}

TEST_F(RouterTest, Multiplexer) {
  connMultiplexer m;
  auto c = newSocket();
  const Bytes key(16, 1);
  // A router is keyed by its socket, and a later AddConn must match its ID length and reset key.
  auto r1 = m.AddConn(c, 4, key);
  ASSERT_TRUE(r1);
  auto same = m.AddConn(c, 4, {});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, *r1) << "one router per socket";

  auto otherLen = m.AddConn(c, 8, key);
  ASSERT_FALSE(otherLen);
  EXPECT_EQ(otherLen.error().message(),
            "cannot use 8 byte connection IDs on a connection that is already using 4 byte connction IDs");
  auto otherKey = m.AddConn(c, 4, Bytes(16, 2));
  ASSERT_FALSE(otherKey);
  EXPECT_EQ(otherKey.error().message(), "cannot use different stateless reset keys on the same packet conn");

  EXPECT_EQ(m.RemoveConn(*newSocket()).message(), "cannote remove connection, connection is unknown");

  // A router whose socket is gone leaves the multiplexer.
  asio::co_spawn(io, (*r1)->Destroy(), asio::use_future).get();
  EXPECT_EQ(m.RemoveConn(*c).message(), "cannote remove connection, connection is unknown");
  auto c2 = newSocket();
  auto r2 = m.AddConn(c2, 4, {});
  ASSERT_TRUE(r2);
  EXPECT_FALSE(m.RemoveConn(*c2));
  asio::co_spawn(io, (*r2)->Destroy(), asio::use_future).get();
}

}  // namespace
}  // namespace quic
