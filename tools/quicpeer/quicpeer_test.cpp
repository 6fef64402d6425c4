/*
 * Tests drive a quicpeer Server in-process with the scripted client from the test support code,
 * sometimes through a udpfwd Forwarder that sits between them on loopback and impairs traffic in
 * each direction. Each session test starts a server from a Config, points ClientOptions at its
 * port and CA file, and runs one client session to its end. It then checks both the returned
 * ClientReport and the server's stats counters. The last group exercises udpfwd's Decider on its
 * own, feeding it hand-built datagrams to check its seeded drop, corruption and Initial-trimming
 * decisions.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "tools/quicpeer/quicpeer.h"
#include "tools/quicpeer/quicpeer_test_support.h"
#include "tools/quicpeer/udpfwd.h"

namespace quicpeer {
namespace {

using testing::ClientOptions;
using testing::ClientReport;
using testing::runClient;

// Records a failure through EXPECT and returns null when the server cannot start, so callers
// follow with ASSERT_TRUE to end the test rather than dereference it.
std::unique_ptr<Server> startServer(Config cfg) {
  auto s = Server::start(std::move(cfg));
  EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().message());
  return s ? std::move(*s) : nullptr;
}

// Baseline echo session: 1 << 20 = 1048576 bytes on one stream plus datagrams; tests then override
// port, datagram or sink fields as they need.
ClientOptions echoOptions(const Server& s, uint32_t version = kVersion1) {
  ClientOptions o;
  o.port = s.port();
  o.version = version;
  o.caFile = s.caFile();
  o.echoBytes = 1 << 20;
  o.datagram = true;
  return o;
}

// Shared pass criteria for an echo session: no error, a completed handshake, exactly bytes echoed
// back with FIN, every byte matching what was sent, and at least one datagram returned.
void expectEchoed(const ClientReport& r, uint64_t bytes) {
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.handshake);
  EXPECT_EQ(r.echoReceived, bytes);
  EXPECT_TRUE(r.echoIntact);
  EXPECT_TRUE(r.echoFin);
  EXPECT_TRUE(r.datagramEchoed);
}

// keyUpdateEvery of 0 asks for no forced key updates; an empty ciphers list leaves the server's
// default suite, so the cipher check below is skipped.
struct EchoCase {
  const char* name;
  uint32_t version;
  std::vector<std::string> ciphers;
  uint64_t keyUpdateEvery;
};

class EchoTest : public ::testing::TestWithParam<EchoCase> {};

// One megabyte and a datagram come back intact, whatever the version, suite or key phase.
TEST_P(EchoTest, StreamAndDatagramComeBack) {
  const EchoCase& c = GetParam();
  Config cfg;
  cfg.ciphers = c.ciphers;
  cfg.keyUpdateEvery = c.keyUpdateEvery;
  auto server = startServer(cfg);
  ASSERT_TRUE(server);
  ClientReport r = runClient(echoOptions(*server, c.version));
  expectEchoed(r, 1 << 20);
  EXPECT_EQ(r.version, c.version);
  if (!c.ciphers.empty()) {
    EXPECT_EQ(r.cipher, c.ciphers.front());
  }
  // With updates every 256 KiB, a 1 MiB echo crosses that amount several times, so the server must
  // count at least one key update.
  if (c.keyUpdateEvery) {
    EXPECT_GE(server->stats().keyUpdates, 1u);
  }
}

// The last argument names each instantiation after its case, so a failure reads as
// .../StreamAndDatagramComeBack/v1 rather than an index.
INSTANTIATE_TEST_SUITE_P(Configs, EchoTest,
                         ::testing::Values(EchoCase{"v1", kVersion1, {}, 0},
                                           EchoCase{"v2draft_chacha_keyupdates", kVersion2Draft,
                                                    {"CHACHA20-POLY1305"}, 256 * 1024},
                                           EchoCase{"draft29", kVersionDraft29, {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(QuicPeer, EchoSurvivesLossReorderingDuplicationAndCorruption) {
  auto server = startServer(Config{});
  ASSERT_TRUE(server);
  udpfwd::Config fc;
  fc.toPort = server->port();
  // Both directions get 5% drop, reorder and duplication and 2% corruption; the echo must still
  // arrive whole and intact.
  fc.toServer = fc.toClient = udpfwd::Impairment{.drop = 0.05, .reorder = 0.05, .dup = 0.05, .corrupt = 0.02};
  // A fixed seed makes each direction's sequence of per-datagram decisions repeatable (see
  // SameSeedSameDecisions).
  fc.seed = 7;
  auto fwd = udpfwd::Forwarder::start(fc);
  ASSERT_TRUE(fwd.has_value()) << fwd.error().message();
  ClientOptions o = echoOptions(*server);
  // The client talks to the forwarder's listening port instead of the server's, so every packet
  // passes through the impairments.
  o.port = (*fwd)->port();
  ClientReport r = runClient(o);
  expectEchoed(r, 1 << 20);
  // Each kind of impairment must actually have hit both directions; otherwise a passing echo would
  // prove nothing about recovery.
  for (const udpfwd::Counters& c : {(*fwd)->toServer(), (*fwd)->toClient()}) {
    EXPECT_GT(c.dropped, 0u);
    EXPECT_GT(c.reordered, 0u);
    EXPECT_GT(c.duplicated, 0u);
    EXPECT_GT(c.corrupted, 0u);
  }
}

TEST(QuicPeer, RetryComesFirstWhenAsked) {
  Config cfg;
  cfg.retry = true;
  auto server = startServer(cfg);
  ASSERT_TRUE(server);
  ClientReport r = runClient(echoOptions(*server));
  EXPECT_TRUE(r.retry);
  expectEchoed(r, 1 << 20);
  // Exactly one Retry: the server must not send a second one after the client comes back.
  EXPECT_EQ(server->stats().retries, 1u);
}

TEST(QuicPeer, VersionNegotiationListsTheGivenVersions) {
  Config cfg;
  // The server speaks only draft-29 while the client offers version 1, so the server must answer
  // with Version Negotiation instead of a handshake.
  cfg.versions = {kVersionDraft29};
  // The advertised list differs from the supported one; the extra version checks that the packet
  // carries exactly vnVersions, in order.
  cfg.vnVersions = {kVersionDraft29, 0x1a2a3a4a};
  auto server = startServer(cfg);
  ASSERT_TRUE(server);
  ClientReport r = runClient(echoOptions(*server, kVersion1));
  EXPECT_FALSE(r.handshake);
  EXPECT_EQ(r.vnVersions, (std::vector<uint32_t>{kVersionDraft29, 0x1a2a3a4a}));
  // A rejected version must leave no connection counted on the server.
  EXPECT_EQ(server->stats().connections, 0u);
}

TEST(QuicPeer, VanishedServerAnswersWithStatelessReset) {
  auto server = startServer(Config{});
  ASSERT_TRUE(server);
  ClientOptions o = echoOptions(*server);
  o.datagram = false;
  // Runs on the client's thread after the handshake; the server drops the connection, so the
  // client's next packets reach a server without state and must draw a Stateless Reset.
  o.afterHandshake = [&] {
    server->vanish();
    // The command runs on the server's thread; give it a moment before sending more.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  };
  ClientReport r = runClient(o);
  EXPECT_TRUE(r.handshake);
  EXPECT_TRUE(r.statelessReset);
  // The support client treats a draining end as planned, so a reset leaves error empty.
  EXPECT_EQ(r.error, "");
  EXPECT_GE(server->stats().statelessResets, 1u);
}

// The server closes with a chosen application error, after some bytes or on command (here in
// the middle of an endless download).
TEST(QuicPeer, ClosesWithTheChosenCode) {
  // Two runs: the server closes by itself after 100000 bytes, or the test closes it from another
  // thread in the middle of a download.
  for (bool onCommand : {false, true}) {
    SCOPED_TRACE(onCommand ? "on command" : "after bytes");
    Config cfg;
    cfg.sink = onCommand;
    if (!onCommand) {
      // 100000 bytes is well under the 1 MiB being echoed, so the session is cut before the echo
      // completes.
      cfg.closeAfterBytes = 100000;
      cfg.closeErrorCode = 0x1234;
    }
    auto server = startServer(cfg);
    ASSERT_TRUE(server);
    ClientOptions o = echoOptions(*server);
    o.datagram = false;
    std::thread closer;
    if (onCommand) {
      o.echoBytes = 0;
      // 2^40 bytes cannot finish within the client's timeout, so the session can only end through
      // the server's close.
      o.sinkBytes = uint64_t{1} << 40;
      o.afterHandshake = [&] {
        // A separate thread is used because afterHandshake runs inside the client's loop; sleeping
        // there would stall the download instead of letting it start.
        closer = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
          server->closeAll(0x1234);
        });
      };
    }
    ClientReport r = runClient(o);
    // Joined before any ASSERT can return, since destroying a joinable std::thread calls
    // std::terminate.
    if (closer.joinable()) closer.join();
    EXPECT_EQ(r.error, "");
    ASSERT_TRUE(r.appCloseCode.has_value());
    EXPECT_EQ(*r.appCloseCode, 0x1234u);
    if (onCommand) {
      EXPECT_GT(r.sinkReceived, 0u);
    } else {
      EXPECT_LT(r.echoReceived, 1u << 20);
    }
    EXPECT_EQ(server->stats().closedByServer, 1u);
  }
}

TEST(QuicPeer, SinkSendsTheRequestedBytes) {
  Config cfg;
  cfg.sink = true;
  auto server = startServer(cfg);
  ASSERT_TRUE(server);
  ClientOptions o;
  o.port = server->port();
  o.caFile = server->caFile();
  // An odd count that is not a multiple of the 251-byte pattern period checks that the server
  // stops exactly at the requested length.
  o.sinkBytes = 3'000'001;
  ClientReport r = runClient(o);
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.sinkReceived, 3'000'001u);
  EXPECT_TRUE(r.sinkIntact);
  EXPECT_TRUE(r.sinkFin);
}

// gtlsclient, an independent client program, resumes with 0-RTT: the server takes the early
// data only when told to.
TEST(QuicPeer, EarlyDataAcceptedOnlyWhenConfigured) {
  const char* client = "/usr/bin/gtlsclient";
  if (!std::filesystem::exists(client)) GTEST_SKIP() << client << " not installed";
  for (bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "accept" : "reject");
    Config cfg;
    cfg.alpns = {"h3"};
    cfg.acceptEarlyData = accept;
    auto server = startServer(cfg);
    ASSERT_TRUE(server);
    // The process ID in the directory name keeps concurrent test processes from sharing a session
    // ticket.
    auto dir = std::filesystem::temp_directory_path() / ("quicpeer-0rtt-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // timeout 10 bounds each run; output is discarded and only the exit status is checked.
    std::string cmd = std::string("timeout 10 ") + client + " --quiet --exit-on-all-streams-close --session-file=" +
                      (dir / "session").string() + " --tp-file=" + (dir / "tp").string() + " 127.0.0.1 " +
                      std::to_string(server->port()) + " https://localhost/ >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);  // full handshake; keeps the ticket
    ASSERT_EQ(std::system(cmd.c_str()), 0);  // resumes and sends its request as 0-RTT
    std::filesystem::remove_all(dir);
    Stats st = server->stats();
    // Both runs complete a handshake; only the second, resumed one can carry early data, so at
    // most one is accepted.
    EXPECT_EQ(st.handshakes, 2u);
    EXPECT_EQ(st.earlyDataAccepted, accept ? 1u : 0u);
  }
}

TEST(UdpFwd, SameSeedSameDecisions) {
  udpfwd::Impairment imp{.drop = 0.1, .reorder = 0.1, .dup = 0.1, .corrupt = 0.1};
  uint8_t pkt[100] = {0x40};
  // Records every field of 2000 decisions as one string, so two runs can be compared whole.
  auto run = [&](uint64_t seed) {
    udpfwd::Decider d(imp, seed);
    std::string trace;
    for (int i = 0; i < 2000; ++i) {
      auto x = d.decide(pkt, sizeof pkt);
      trace += std::to_string(x.drop) + std::to_string(x.reorder) + std::to_string(x.dup) +
               std::to_string(x.corruptAt) + ",";
    }
    return trace;
  };
  EXPECT_EQ(run(42), run(42));
  // A different seed must change at least one of the 8000 recorded outcomes.
  EXPECT_NE(run(42), run(43));
}

TEST(UdpFwd, HandshakeOnlyDropSparesShortHeaders) {
  // drop 1.0 with handshakeOnlyDrop: every long-header datagram (top bit 0x80 set) is dropped and
  // every short-header one passes.
  udpfwd::Decider d({.drop = 1.0, .handshakeOnlyDrop = true}, 1);
  uint8_t shortHeader[30] = {0x40}, longHeader[30] = {0xc0};
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(d.decide(shortHeader, sizeof shortHeader).drop);
    EXPECT_TRUE(d.decide(longHeader, sizeof longHeader).drop);
  }
}

TEST(UdpFwd, InitialOnlyKeepsTheLeadingInitialPacket) {
  // A long header: type bits, version, IDs of 2 and 1 bytes, a token of tokenLen bytes, a
  // payload of 20 bytes (Length 0x4014), then 30 bytes of a coalesced second packet.
  auto datagram = [](uint8_t type, uint32_t version, uint8_t tokenLen = 0) {
    // 0xc0 sets the top two bits of the first byte, and the type lands in bits 4-5.
    std::vector<uint8_t> d = {static_cast<uint8_t>(0xc0 | type << 4), static_cast<uint8_t>(version >> 24),
                              static_cast<uint8_t>(version >> 16), static_cast<uint8_t>(version >> 8),
                              static_cast<uint8_t>(version), 2, 0xaa, 0xbb, 1, 0xcc, tokenLen};
    d.insert(d.end(), tokenLen, 0x11);
    d.insert(d.end(), {0x40, 20});
    d.insert(d.end(), 20, 0x22);
    // 0xe0 opens the coalesced second packet, which the decider must trim away.
    d.push_back(0xe0);
    d.insert(d.end(), 29, 0x33);
    return d;
  };
  auto truncated = datagram(0, kVersion1);
  // Cut to 20 bytes, the 13 header bytes leave 7 while the Length field still claims 20, so the
  // Initial overruns the datagram.
  truncated.resize(20);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    size_t keep;  // 0: dropped
  } cases[] = {
      {"v1 Initial then Handshake", datagram(0, kVersion1), 33},
      {"v1 Initial with a token", datagram(0, kVersion1, 5), 38},
      {"draft-29 Initial", datagram(0, kVersionDraft29), 33},
      {"v2 draft Initial (type 1)", datagram(1, kVersion2Draft), 33},
      {"v1 Handshake first", datagram(2, kVersion1), 0},
      {"v2 draft type 0 is not Initial", datagram(0, kVersion2Draft), 0},
      {"Initial longer than the datagram", truncated, 0},
      {"short header", std::vector<uint8_t>(40, 0x40), 0},
  };
  // Kept length 33 = 1 first byte + 4 version + 3 for the 2-byte ID + 2 for the 1-byte ID + 1
  // token length + 2 Length + 20 payload; a 5-byte token makes it 38.
  udpfwd::Decider d({.initialOnly = true}, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto x = d.decide(c.data.data(), c.data.size());
    EXPECT_EQ(x.drop, c.keep == 0);
    if (c.keep) {
      EXPECT_EQ(x.keep, c.keep);
    }
  }
}

TEST(UdpFwd, CorruptionFlipsOneByteInRange) {
  // corrupt 1.0 on a 7-byte packet: every decision must pick an index inside it and a nonzero
  // mask, so the byte really changes.
  udpfwd::Decider d({.corrupt = 1.0}, 3);
  uint8_t pkt[7] = {};
  for (int i = 0; i < 200; ++i) {
    auto x = d.decide(pkt, sizeof pkt);
    ASSERT_GE(x.corruptAt, 0);
    ASSERT_LT(x.corruptAt, 7);
    ASSERT_NE(x.corruptMask, 0);
  }
}

}  // namespace
}  // namespace quicpeer
