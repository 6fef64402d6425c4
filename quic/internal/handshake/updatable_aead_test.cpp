#include "quic/internal/handshake/updatable_aead.h"

#include <gtest/gtest.h>

#include "quic/internal/handshake/hex_test_util.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {
namespace {

using std::chrono::milliseconds;
using protocol::KeyPhaseBit;
using protocol::KeyPhaseOne;
using protocol::KeyPhaseZero;
using protocol::PacketNumber;
using testutil::hex;
using testutil::unhex;

const auto kClientSecret = unhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b");
const auto kServerSecret = unhex("c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea");
const Time t0 = Time{} + std::chrono::hours(1);

std::shared_ptr<logutils::Logger> quietLogger() { return std::make_shared<logutils::defaultLogger>(); }

// A client and a server 1-RTT object for one suite, with matching secrets.
struct Endpoints {
  explicit Endpoints(uint16_t suiteID = TLS_AES_128_GCM_SHA256, uint64_t interval = 10,
                     std::shared_ptr<logutils::Logger> log = quietLogger())
      : client(rtt, log, protocol::Version1, interval), server(rtt, log, protocol::Version1, interval) {
    const auto& suite = *getCipherSuite(suiteID);
    client.SetWriteKey(suite, kClientSecret);
    client.SetReadKey(suite, kServerSecret);
    server.SetWriteKey(suite, kServerSecret);
    server.SetReadKey(suite, kClientSecret);
  }
  congestion::RTTStats rtt;
  updatableAEAD client;
  updatableAEAD server;
};

struct Packet {
  PacketNumber pn;
  KeyPhaseBit kp;
  std::vector<uint8_t> data;
};

const std::vector<uint8_t> kAD = {0x40, 0x01, 0x02};

// Seals one packet the way the packer does: key phase first, then the payload.
Packet send(updatableAEAD& a, PacketNumber pn, std::string_view text = "hello") {
  Packet p{pn, a.KeyPhase(), std::vector<uint8_t>(text.size() + a.Overhead())};
  a.Seal(p.data, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), pn, kAD);
  return p;
}

net::Result<std::string> receive(updatableAEAD& a, const Packet& p, Time at = t0) {
  std::vector<uint8_t> out(p.data.size());
  auto r = a.Open(out, p.data, at, p.pn, p.kp, kAD);
  if (!r) return net::fail(r.error());
  return std::string(r->begin(), r->end());
}

const qerr::TransportError* transportError(const net::Error& e) { return e.as<qerr::TransportError>(); }

TEST(UpdatableAEAD, ChaChaShortHeaderPacketMatchesPublishedPacket) {
  congestion::RTTStats rtt;
  updatableAEAD server(rtt, quietLogger(), protocol::Version1);
  server.SetWriteKey(*getCipherSuite(TLS_CHACHA20_POLY1305_SHA256), kClientSecret);
  ASSERT_EQ(server.KeyPhase(), KeyPhaseZero);
  std::vector<uint8_t> pkt = unhex("4200bff4");
  pkt.push_back(0x01);
  pkt.resize(pkt.size() + server.Overhead());
  auto body = std::span(pkt).subspan(4);
  server.Seal(body, body.first(1), 654360564, std::span(pkt).first(4));
  server.EncryptHeader(std::span(pkt).subspan(5, 16), &pkt[0], std::span(pkt).subspan(1, 3));
  EXPECT_EQ(hex(pkt), "4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
}

TEST(UpdatableAEAD, RoundTripAndPacketNumberDecoding) {
  Endpoints e;
  auto p = send(e.client, 0x1234);
  EXPECT_EQ(p.kp, KeyPhaseZero);
  EXPECT_EQ(receive(e.server, p).value(), "hello");
  EXPECT_EQ(e.server.DecodePacketNumber(0x35, 1), 0x1235);
  // The wrong packet number, a flipped bit, or a client opening its own packet all fail.
  auto bad = p;
  bad.pn++;
  EXPECT_TRUE(receive(e.server, bad).error().is(ErrDecryptionFailed()));
  bad = p;
  bad.data[0] ^= 0x80;
  EXPECT_TRUE(receive(e.server, bad).error().is(ErrDecryptionFailed()));
  EXPECT_TRUE(receive(e.client, p).error().is(ErrDecryptionFailed()));
}

TEST(UpdatableAEAD, FirstUpdateWaitsForConfirmationAndTheInterval) {
  Endpoints e;
  for (PacketNumber pn = 0; pn < 20; ++pn) EXPECT_EQ(send(e.client, pn).kp, KeyPhaseZero);
  e.client.SetHandshakeConfirmed();
  // 20 packets were sent under phase 0, more than the interval of 10: the next packet rolls.
  auto p = send(e.client, 20);
  EXPECT_EQ(p.kp, KeyPhaseOne);
  // The new send key is derived with "quic ku" from the client's write secret.
  auto next = hkdfExpandLabel(HashFunction::SHA256, kClientSecret, {}, "quic ku", 32);
  auto aead = createAEAD(*getCipherSuite(TLS_AES_128_GCM_SHA256), next, protocol::Version1);
  std::vector<uint8_t> out(p.data.size());
  EXPECT_TRUE(aead->Open(out, p.data, 20, kAD));

  // The server follows the peer's update and answers under the new phase.
  EXPECT_EQ(receive(e.server, p).value(), "hello");
  EXPECT_EQ(send(e.server, 0).kp, KeyPhaseOne);
}

TEST(UpdatableAEAD, DefaultIntervalCountsReceivedPacketsToo) {
  Endpoints e(TLS_AES_128_GCM_SHA256, protocol::KeyUpdateInterval);
  e.server.SetHandshakeConfirmed();
  for (PacketNumber pn = 0; pn < static_cast<PacketNumber>(protocol::KeyUpdateInterval); ++pn) {
    auto p = send(e.client, pn, "");
    ASSERT_TRUE(receive(e.server, p));
    if (pn + 1 < static_cast<PacketNumber>(protocol::KeyUpdateInterval)) {
      ASSERT_EQ(e.server.KeyPhase(), KeyPhaseZero);
    }
  }
  EXPECT_EQ(e.server.KeyPhase(), KeyPhaseOne);
  EXPECT_EQ(e.client.KeyPhase(), KeyPhaseZero);  // never confirmed: never initiates
}

// The client starts an update; returns the first packet under phase 1.
Packet clientUpdates(Endpoints& e, PacketNumber& pn) {
  e.client.SetHandshakeConfirmed();
  e.server.SetHandshakeConfirmed();
  for (int i = 0; i < 10; ++i) {
    auto p = send(e.client, pn++);
    EXPECT_TRUE(receive(e.server, p));
  }
  auto p = send(e.client, pn++);
  EXPECT_EQ(p.kp, KeyPhaseOne);
  return p;
}

TEST(UpdatableAEAD, PreviousKeysServeLatePacketsUntilThreePTO) {
  Endpoints e;
  PacketNumber cpn = 0;
  PacketNumber spn = 0;
  auto late = send(e.server, spn++);  // sent under phase 0, delivered after the update
  clientUpdates(e, cpn);

  // Before the peer's first phase-1 packet the old keys stay, with no timer running.
  EXPECT_EQ(receive(e.client, late, t0 + std::chrono::hours(1)).value(), "hello");
  auto p = send(e.client, cpn++);
  ASSERT_TRUE(receive(e.server, p));  // server updates
  auto first = send(e.server, spn++);
  ASSERT_EQ(first.kp, KeyPhaseOne);
  ASSERT_TRUE(receive(e.client, first, t0));  // client: peer confirmed, drop timer at t0 + 3 PTO

  // No RTT sample: PTO is 200 ms, so the old keys go after 600 ms.
  EXPECT_EQ(receive(e.client, late, t0 + milliseconds(600)).value(), "hello");
  EXPECT_TRUE(receive(e.client, late, t0 + milliseconds(601)).error().is(ErrKeysDropped()));
  // Current-phase packets are unaffected.
  EXPECT_TRUE(receive(e.client, send(e.server, spn++), t0 + milliseconds(700)));
}

TEST(UpdatableAEAD, DropTimerFollowsTheRTT) {
  Endpoints e;
  e.rtt.UpdateRTT(milliseconds(10), congestion::Duration(0), t0);  // PTO = 10 + 20 = 30 ms
  PacketNumber cpn = 0;
  auto late = send(e.client, cpn++);
  auto p = clientUpdates(e, cpn);
  ASSERT_TRUE(receive(e.server, p, t0));  // server rolls, drop timer at t0 + 90 ms
  EXPECT_TRUE(receive(e.server, late, t0 + milliseconds(90)));
  EXPECT_TRUE(receive(e.server, late, t0 + milliseconds(91)).error().is(ErrKeysDropped()));
}

TEST(UpdatableAEAD, NextUpdateWaitsForAnAckOfTheCurrentPhase) {
  Endpoints e;
  PacketNumber cpn = 0;
  auto p = clientUpdates(e, cpn);
  const PacketNumber firstOfPhase1 = p.pn;
  ASSERT_TRUE(receive(e.server, p));
  for (int i = 0; i < 30; ++i) EXPECT_EQ(send(e.client, cpn++).kp, KeyPhaseOne);
  // An ACK below the first phase-1 packet does not allow another update.
  ASSERT_TRUE(e.client.SetLargestAcked(firstOfPhase1 - 1).ok());
  EXPECT_EQ(send(e.client, cpn++).kp, KeyPhaseOne);
  // The peer's phase-1 packet plus an ACK covering the first phase-1 packet do.
  ASSERT_TRUE(receive(e.client, send(e.server, 0)));
  ASSERT_TRUE(e.client.SetLargestAcked(firstOfPhase1).ok());
  auto q = send(e.client, cpn++);
  EXPECT_EQ(q.kp, KeyPhaseZero);  // phase 2
  EXPECT_TRUE(receive(e.server, q));
}

TEST(UpdatableAEAD, AckOfNewPhaseWithoutPeerUpdateIsAKeyUpdateError) {
  Endpoints e;
  PacketNumber cpn = 0;
  auto p = clientUpdates(e, cpn);
  auto err = e.client.SetLargestAcked(p.pn);
  ASSERT_TRUE(err);
  const auto* te = transportError(err);
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::KeyUpdateError);
  EXPECT_EQ(te->ErrorMessage, "received ACK for key phase 1, but peer didn't update keys");
}

TEST(UpdatableAEAD, PeerUpdatingTwiceBeforeWeSentIsAKeyUpdateError) {
  Endpoints e;
  PacketNumber cpn = 0;
  auto p = clientUpdates(e, cpn);
  ASSERT_TRUE(receive(e.server, p));  // server at phase 1, nothing sent under it
  // A misbehaving client seals with the phase-2 keys right away.
  auto s1 = hkdfExpandLabel(HashFunction::SHA256, kClientSecret, {}, "quic ku", 32);
  auto s2 = hkdfExpandLabel(HashFunction::SHA256, s1, {}, "quic ku", 32);
  auto phase2 = createAEAD(*getCipherSuite(TLS_AES_128_GCM_SHA256), s2, protocol::Version1);
  Packet q{cpn, KeyPhaseZero, std::vector<uint8_t>(5 + 16)};
  phase2->Seal(q.data, std::span(reinterpret_cast<const uint8_t*>("hello"), 5), q.pn, kAD);
  auto r = receive(e.server, q);
  ASSERT_FALSE(r);
  const auto* te = transportError(r.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, qerr::KeyUpdateError);
  EXPECT_EQ(te->ErrorMessage, "keys updated too quickly");
}

TEST(UpdatableAEAD, ForgedNextPhasePacketChangesNoKeys) {
  Endpoints e;
  auto forged = send(e.client, 5);
  forged.kp = KeyPhaseOne;  // claims an update the peer never made
  EXPECT_TRUE(receive(e.server, forged).error().is(ErrDecryptionFailed()));
  EXPECT_EQ(receive(e.server, send(e.client, 6)).value(), "hello");
  EXPECT_EQ(send(e.server, 0).kp, KeyPhaseZero);
}

TEST(UpdatableAEAD, IntegrityLimitEndsTheConnection) {
  struct Case {
    uint16_t suite;
    uint64_t limit;
  } cases[] = {{TLS_CHACHA20_POLY1305_SHA256, uint64_t{1} << 36},
               {TLS_AES_128_GCM_SHA256, uint64_t{1} << 52},
               {TLS_AES_256_GCM_SHA384, uint64_t{1} << 52}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    Endpoints e(c.suite);
    auto bad = send(e.client, 1);
    bad.data.back() ^= 1;
    e.server.SetInvalidPacketCountForTesting(c.limit - 2);
    EXPECT_TRUE(receive(e.server, bad).error().is(ErrDecryptionFailed()));
    auto r = receive(e.server, bad);  // the limit-th failure
    ASSERT_FALSE(r);
    const auto* te = transportError(r.error());
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->ErrorCode, qerr::AEADLimitReached);
    EXPECT_EQ(te->ErrorMessage, "");
  }
}

TEST(UpdatableAEAD, DebugLoggingOfAKeyUpdateCycle) {
  // Runs a full update cycle with debug lines on, so every log format is exercised.
  auto log = std::make_shared<logutils::defaultLogger>(logutils::LogLevelDebug, "test");
  Endpoints e(TLS_AES_256_GCM_SHA384, 10, log);
  PacketNumber cpn = 0;
  auto p = clientUpdates(e, cpn);
  ASSERT_TRUE(receive(e.server, p));
  ASSERT_TRUE(receive(e.client, send(e.server, 0)));
  ASSERT_TRUE(e.client.SetLargestAcked(p.pn).ok());
  for (int i = 0; i < 9; ++i) ASSERT_EQ(send(e.client, cpn++).kp, KeyPhaseOne);  // 10 with p
  auto q = send(e.client, cpn++);  // phase 2, dropping phase 0 before its timer
  EXPECT_EQ(q.kp, KeyPhaseZero);
  EXPECT_TRUE(receive(e.server, q, t0 + milliseconds(1)));
  EXPECT_TRUE(receive(e.server, send(e.client, cpn++), t0 + std::chrono::seconds(1)));  // drop timer fired
}

}  // namespace
}  // namespace quic::handshake
