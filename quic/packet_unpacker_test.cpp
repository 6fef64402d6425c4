/*
 * Checks the packet unpacker against packets built by the real packer through the same testKeys
 * fakes, and against published Initial, short-header and Retry packets. The fixture's packetAt
 * packs one packet for a level. Its unpack parses and opens that packet the way the connection
 * does, decrypting the vector in place, so cases that need the original bytes copy them first.
 * Tests cover every packet number length, missing and dropped keys, tampering, too-short packets,
 * reserved bits held back until authentication, and key updates, then the Retry check, error
 * classification and frame walk helpers.
 */
#include "quic/packet_unpacker.h"

#include <gtest/gtest.h>

#include "quic/internal/handshake/hex_test_util.h"
#include "quic/internal/qerr/errors.h"
#include "quic/packets_test_support.h"

namespace quic {
namespace {

using namespace testsupport;
using handshake::testutil::hex;
using handshake::testutil::unhex;
using protocol::PacketNumber;

// One fixed time is used for every pack and unpack, so no call depends on the real clock.
const Time kNow = Time{} + std::chrono::hours(1);

// Builds packets of every level with the packer, as the peer would send them.
class PacketUnpackerTest : public ::testing::Test {
 protected:
  // The packer sends as the client, using the fixture's fakes. The unpacker reads through the same
  // testKeys, so what is sealed here can be opened.
  PacketUnpackerTest()
      : packer(kClientConnID, [] { return kServerConnID; }, &initialStream, &handshakeStream, &pns, &rq, &keys,
               &framer, &acks, nullptr, protocol::PerspectiveClient, protocol::Version1, 1432) {}

  // One packet of `level` carrying a PING and `extra` bytes of STREAM data (1-RTT/0-RTT).
  std::vector<uint8_t> packetAt(EncryptionLevel level, size_t extra = 0) {
    std::optional<packedPacket> p;
    if (level == protocol::EncryptionInitial || level == protocol::EncryptionHandshake) {
      // extra + 1 bytes, so even with extra = 0 the queue holds CRYPTO data for the probe packet.
      auto f = wire::CryptoFrame{0, std::vector<uint8_t>(extra + 1, 'c')};
      level == protocol::EncryptionInitial ? rq.AddInitial(f) : rq.AddHandshake(f);
      auto r = packer.MaybePackProbePacket(level, kNow);
      EXPECT_TRUE(r && *r);
      p = std::move(**r);
    } else {
      auto saved = keys.state;
      // With the 1-RTT keys marked not yet available, the packer uses 0-RTT. The saved state is
      // restored right after packing, so unpacking sees the original keys.
      if (level == protocol::Encryption0RTT) keys.state[protocol::Encryption1RTT] = keyState::notYet;
      framer.control.push_back(wire::PingFrame{});
      framer.streamData.assign(extra, 's');
      auto r = packer.PackPacket(kNow);
      keys.state = saved;
      EXPECT_TRUE(r && *r);
      p = std::move(**r);
    }
    // Copies the bytes out first, so the returned packet does not depend on the released buffer.
    std::vector<uint8_t> d(p->buffer->Data.begin(), p->buffer->Data.end());
    p->buffer->Release();
    return d;
  }

  // Unpacks one packet the way the connection does; `pkt` is decrypted in place.
  net::Result<unpackedPacket> unpack(std::vector<uint8_t>& pkt, int connIDLen = 8) {
    wire::ParsedPacket pp;
    // connIDLen matters only for short headers, whose Destination Connection ID has no length on
    // the wire.
    if (net::Error err = wire::ParsePacket(pkt, connIDLen, pp)) return net::fail(err);
    // Each packet must stand alone, with nothing coalesced after it.
    EXPECT_TRUE(pp.rest.empty());
    return unpacker.Unpack(pp.hdr, kNow, std::span(pkt).first(pp.data.size()));
  }

  testKeys keys;
  testPacketNumbers pns;
  testAcks acks;
  testFramer framer;
  cryptoStreamImpl initialStream, handshakeStream;
  retransmissionQueue rq{protocol::Version1};
  packetPacker packer;
  packetUnpacker unpacker{&keys, protocol::Version1};
};

TEST_F(PacketUnpackerTest, HeaderProtectionUsesTheFullSampleWindowAndRestoresPayloadBytes) {
  // Removing header protection unmasks 4 packet number bytes; with a shorter packet number
  // the rest is ciphertext that must be put back, or the packet does not authenticate.
  for (auto level : {protocol::EncryptionInitial, protocol::Encryption1RTT}) {
    for (protocol::PacketNumberLen pnLen = 1; pnLen <= 4; ++pnLen) {
      SCOPED_TRACE(::testing::Message() << protocol::String(level) << " pnLen " << int(pnLen));
      // Forces the packer's packet number length. The expected full number is peeked before
      // packing uses it.
      pns.pnLen = pnLen;
      const PacketNumber want = pns.PeekPacketNumber(level).first;
      // 40 extra bytes keep the packet long enough for the 16-byte sample even with a 1-byte
      // packet number.
      auto pkt = packetAt(level, 40);
      auto u = unpack(pkt);
      ASSERT_TRUE(u) << u.error().message();
      EXPECT_EQ(u->hdr.PacketNumberLen, pnLen);
      EXPECT_EQ(u->packetNumber, want);
      EXPECT_EQ(u->encryptionLevel, level);
    }
  }
}

// Opens with the published key but decodes packet numbers as if packets up to
// `largest` had been received: the published short-header packet has a large number.
class openerAfter final : public handshake::ShortHeaderOpener {
 public:
  // Delegates header protection and decryption to the wrapped opener and replaces only packet
  // number decoding.
  openerAfter(std::shared_ptr<handshake::ShortHeaderOpener> o, PacketNumber largest) : o_(std::move(o)), largest_(largest) {}
  PacketNumber DecodePacketNumber(PacketNumber wirePN, protocol::PacketNumberLen wirePNLen) const override {
    // Decodes relative to the fixed largest_. With 654360563, the published 3-byte number must
    // come out as 654360564, as asserted below.
    return protocol::DecodePacketNumber(wirePNLen, largest_, wirePN);
  }
  void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte, std::span<uint8_t> pnBytes) override {
    o_->DecryptHeader(sample, firstByte, pnBytes);
  }
  net::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> src, Time rcvTime,
                                       PacketNumber pn, protocol::KeyPhaseBit kp,
                                       std::span<const uint8_t> ad) override {
    return o_->Open(dst, src, rcvTime, pn, kp, ad);
  }

 private:
  std::shared_ptr<handshake::ShortHeaderOpener> o_;
  PacketNumber largest_;
};

TEST(PacketUnpacker, OpensThePublishedPackets) {
  const ConnectionID dcid{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  testKeys keys;
  // Initial keys are derived from the client's original Destination Connection ID. The client's
  // perspective is the one that opens the server's Initial.
  keys.initialOpener = std::move(handshake::NewInitialAEAD(dcid, protocol::PerspectiveClient, protocol::Version1).opener);
  congestion::RTTStats rtt;
  auto chacha = std::make_shared<handshake::updatableAEAD>(rtt, std::make_shared<logutils::defaultLogger>(),
                                                           protocol::Version1);
  // The read key is set directly, so the short-header packet opens without a handshake.
  chacha->SetReadKey(*handshake::getCipherSuite(handshake::TLS_CHACHA20_POLY1305_SHA256),
                     unhex("9ac312a7f877468ebe69422748ad00a15443f18203a07d6060f688f30f21632b"));
  struct chachaKeys final : public openingManager {
    testKeys* k;
    std::shared_ptr<handshake::ShortHeaderOpener> oneRTT;
    net::Result<std::shared_ptr<handshake::LongHeaderOpener>> GetInitialOpener() override { return k->GetInitialOpener(); }
    net::Result<std::shared_ptr<handshake::LongHeaderOpener>> GetHandshakeOpener() override {
      return k->GetHandshakeOpener();
    }
    net::Result<std::shared_ptr<handshake::LongHeaderOpener>> Get0RTTOpener() override { return k->Get0RTTOpener(); }
    net::Result<std::shared_ptr<handshake::ShortHeaderOpener>> Get1RTTOpener() override { return oneRTT; }
  } openers;
  openers.k = &keys;
  openers.oneRTT = std::make_shared<openerAfter>(chacha, 654360563);
  packetUnpacker u(&openers, protocol::Version1);
  wire::FrameParser parser(false, protocol::Version1);

  // The server's Initial: a 2-byte packet number, ACK and CRYPTO frames.
  auto initial = unhex(R"(cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a
          5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3
          dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84
          022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4
          2158407dd074ee)");
  wire::ParsedPacket pp;
  // Long headers carry their connection ID lengths, so 0 is passed.
  ASSERT_FALSE(wire::ParsePacket(initial, 0, pp));
  auto r = u.Unpack(pp.hdr, kNow, initial);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->packetNumber, 1);
  EXPECT_EQ(r->hdr.PacketNumberLen, 2);
  EXPECT_EQ(hex(r->data.first(6)), "020000000006");  // ACK of packet 0, then CRYPTO
  std::vector<std::string> names;
  ASSERT_TRUE(handleFrames(parser, r->data, protocol::EncryptionInitial, [&](wire::Frame& f) {
    names.push_back(wire::FrameName(f));
    return net::Error{};
  }));
  EXPECT_EQ(names, (std::vector<std::string>{"AckFrame", "CryptoFrame"}));

  // The ChaCha20 short-header packet: 3-byte packet number, exactly 20 bytes after the
  // header, a PING as payload.
  auto shortPkt = unhex("4cfe4189655e5cd55c41f69080575d7999c25a5bfb");
  // 0 means this short header has no Destination Connection ID. That leaves 1 flag byte and then
  // the 20 bytes the sample check needs, 21 in all.
  ASSERT_FALSE(wire::ParsePacket(shortPkt, 0, pp));
  r = u.Unpack(pp.hdr, kNow, shortPkt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->packetNumber, 654360564);
  EXPECT_EQ(r->hdr.PacketNumberLen, 3);
  EXPECT_EQ(r->hdr.KeyPhase, protocol::KeyPhaseZero);
  EXPECT_EQ(hex(r->data), "01");
}

TEST_F(PacketUnpackerTest, MissingKeysAreReportedSoThePacketCanBeQueuedOrDropped) {
  struct Case {
    EncryptionLevel level;
    keyState state;
    const net::Error& want;
    unpackErrorAction action;
  } cases[] = {
      {protocol::EncryptionInitial, keyState::dropped, handshake::ErrKeysDropped(), unpackErrorAction::dropKeysDropped},
      {protocol::EncryptionHandshake, keyState::notYet, handshake::ErrKeysNotYetAvailable(), unpackErrorAction::queue},
      {protocol::EncryptionHandshake, keyState::dropped, handshake::ErrKeysDropped(),
       unpackErrorAction::dropKeysDropped},
      {protocol::Encryption0RTT, keyState::notYet, handshake::ErrKeysNotYetAvailable(), unpackErrorAction::queue},
      {protocol::Encryption1RTT, keyState::notYet, handshake::ErrKeysNotYetAvailable(), unpackErrorAction::queue},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << protocol::String(c.level));
    auto pkt = packetAt(c.level);
    const auto sent = pkt;
    // The packet was packed with working keys; only now does this level's key state change.
    keys.state[c.level] = c.state;
    auto r = unpack(pkt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(c.want)) << r.error().message();
    EXPECT_EQ(classifyUnpackError(r.error()), c.action);
    // Nothing was touched: the packet opens once the keys are there.
    EXPECT_EQ(pkt, sent);
    // Clearing the map restores every level, and the untouched packet now opens.
    keys.state.clear();
    EXPECT_TRUE(unpack(pkt));
  }
}

TEST_F(PacketUnpackerTest, CorruptedPacketsFailWithoutSideEffects) {
  for (auto level : {protocol::EncryptionInitial, protocol::EncryptionHandshake, protocol::Encryption1RTT}) {
    SCOPED_TRACE(protocol::String(level));
    // The intact packet still gets this number at the end, showing the failed attempts advanced no
    // packet number state.
    const PacketNumber want = pns.PeekPacketNumber(level).first;
    const auto good = packetAt(level, 30);
    // A flipped bit in the payload, in the tag, or in the Destination Connection ID (part
    // of the associated data).
    const size_t inConnID = level == protocol::Encryption1RTT ? 2 : 7;
    // size - 30 falls in the payload and size - 1 in the tag. inConnID lies inside the Destination
    // Connection ID, which starts at byte 1 in a short header and at byte 6 in a long one (flag
    // byte, 4 version bytes, length byte).
    for (size_t at : {good.size() - 30, good.size() - 1, inConnID}) {
      // Each flip starts from a fresh copy, since unpacking rewrites the bytes in place.
      auto bad = good;
      bad[at] ^= 0x10;
      auto r = unpack(bad);
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(handshake::ErrDecryptionFailed())) << r.error().message();
      EXPECT_EQ(classifyUnpackError(r.error()), unpackErrorAction::dropUndecryptable);
    }
    auto copy = good;
    auto r = unpack(copy);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->packetNumber, want);
  }
}

TEST_F(PacketUnpackerTest, PacketsTooShortForTheSampleAreDroppedAsBadHeaders) {
  // PING with a 1-byte packet number: padded to exactly 20 bytes after the header.
  pns.pnLen = 1;
  // 1 flag byte, the connection ID, then exactly 20 bytes: the smallest packet the sample check
  // accepts.
  auto pkt = packetAt(protocol::Encryption1RTT);
  ASSERT_EQ(pkt.size(), 1 + kServerConnID.Len() + 20u);
  // One byte less leaves 19 after the header, as the message reports. The headerParseError wrapper
  // makes it a bad-header drop.
  auto shorter = std::vector<uint8_t>(pkt.begin(), pkt.end() - 1);
  auto r = unpack(shorter);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Packet too small. Expected at least 20 bytes after the header, got 19");
  EXPECT_EQ(classifyUnpackError(r.error()), unpackErrorAction::dropBadHeader);
  EXPECT_TRUE(unpack(pkt));
}

TEST_F(PacketUnpackerTest, ReservedBitsAreCheckedOnlyAfterDecryption) {
  // A short header with both reserved bits set, sealed with the right key.
  auto& s = *keys.sender1RTT;
  // 0x40 is the fixed bit, 0x18 the two reserved bits, and 0x01 the packet number length code for
  // 2 bytes.
  std::vector<uint8_t> pkt = {static_cast<uint8_t>(0x40 | 0x18 | 0x01)};
  pkt.insert(pkt.end(), kServerConnID.Bytes().begin(), kServerConnID.Bytes().end());
  pkt.insert(pkt.end(), {0x00, 0x07});  // packet number 7
  const size_t hdrLen = pkt.size();
  pkt.insert(pkt.end(), {0x01, 0x00, 0x00, 0x00});  // PING and padding
  // Room for the AEAD overhead after the 4 payload bytes, which are sealed in place.
  pkt.resize(pkt.size() + s.Overhead());
  std::span<uint8_t> all(pkt);
  // hdrLen already includes the 2-byte packet number, so the associated data is the whole header.
  s.Seal(all.subspan(hdrLen), all.subspan(hdrLen, 4), 7, all.first(hdrLen));
  // The sample starts 4 bytes past the packet number start (hdrLen - 2); the first byte and both
  // packet number bytes are masked.
  s.EncryptHeader(all.subspan(hdrLen - 2 + 4, 16), &pkt[0], all.subspan(hdrLen - 2, 2));

  auto forged = pkt;
  // A changed tag byte must fail as undecryptable, not as reserved bits, because the reserved-bits
  // error is held back until the packet authenticates.
  forged.back() ^= 1;
  auto r = unpack(forged);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(handshake::ErrDecryptionFailed()));

  // The genuine packet decrypts, so the held-back reserved-bits error is returned.
  r = unpack(pkt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(wire::ErrInvalidReservedBits()));
  EXPECT_EQ(classifyUnpackError(r.error()), unpackErrorAction::closeProtocolViolation);
}

TEST(PacketUnpacker, FollowsThePeersKeyUpdate) {
  testKeys keys(protocol::Version1, 10);
  // Only the sender's handshake is marked confirmed. The loop then expects the key phase to move
  // from zero to one within 15 packets.
  keys.sender1RTT->SetHandshakeConfirmed();
  testPacketNumbers pns;
  testAcks acks;
  testFramer framer;
  cryptoStreamImpl is, hs;
  retransmissionQueue rq(protocol::Version1);
  packetPacker p(kClientConnID, [] { return kServerConnID; }, &is, &hs, &pns, &rq, &keys, &framer, &acks, nullptr,
                 protocol::PerspectiveClient, protocol::Version1, 1432);
  packetUnpacker u(&keys, protocol::Version1);
  std::vector<protocol::KeyPhaseBit> phases;
  for (int i = 0; i < 15; ++i) {
    framer.control.push_back(wire::PingFrame{});
    auto r = p.PackPacket(kNow);
    ASSERT_TRUE(r && *r);
    std::vector<uint8_t> d((*r)->buffer->Data.begin(), (*r)->buffer->Data.end());
    (*r)->buffer->Release();
    wire::ParsedPacket pp;
    ASSERT_FALSE(wire::ParsePacket(d, 8, pp));
    // One unpacker opens every packet, so its cached 1-RTT opener has to follow the phase change.
    auto up = u.Unpack(pp.hdr, kNow, d);
    ASSERT_TRUE(up) << i << ": " << up.error().message();
    // Packet numbers must run 0 to 14 with no gaps.
    EXPECT_EQ(up->packetNumber, i);
    phases.push_back(up->hdr.KeyPhase);
  }
  EXPECT_EQ(phases.front(), protocol::KeyPhaseZero);
  EXPECT_EQ(phases.back(), protocol::KeyPhaseOne);
  // Our own next packets follow the peer into the new phase.
  EXPECT_EQ(keys.receiver1RTT->KeyPhase(), protocol::KeyPhaseOne);
}

TEST(PacketUnpacker, RetryAndVersionNegotiationPacketsAreNotUnpacked) {
  testKeys keys;
  packetUnpacker u(&keys, protocol::Version1);
  auto retry = unhex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  wire::ParsedPacket pp;
  ASSERT_FALSE(wire::ParsePacket(retry, 0, pp));
  // Unpack rejects the Retry type in the default case, before asking for any keys, and the error
  // classifies as close.
  auto r = u.Unpack(pp.hdr, kNow, retry);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unknown packet type: Retry");
  EXPECT_EQ(classifyUnpackError(r.error()), unpackErrorAction::close);
}

TEST(RetryCheck, AcceptsOnlyTheFirstAuthenticRetry) {
  const ConnectionID odcid{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};
  const ConnectionID retrySCID{0xf0, 0x67, 0xa5, 0x50, 0x2a, 0x42, 0x62, 0xb5};
  const auto retry = unhex("ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba");
  // The vector is taken by value, so each flip makes its own copy.
  auto flipped = [](std::vector<uint8_t> v, size_t at) {
    v.at(at) ^= 1;
    return v;
  };
  const auto badTag = flipped(retry, retry.size() - 1);
  const auto badBody = flipped(retry, 20);  // in the token
  struct Case {
    const char* name;
    const std::vector<uint8_t>& pkt;
    ConnectionID dest;
    bool receivedFirstPacket, receivedRetry;
    const char* reason;
  } cases[] = {
      {"authentic", retry, odcid, false, false, nullptr},
      {"wrong tag", badTag, odcid, false, false, "Ignoring spoofed Retry. Integrity Tag doesn't match."},
      {"altered token", badBody, odcid, false, false, "Ignoring spoofed Retry. Integrity Tag doesn't match."},
      {"tag for another connection", retry, ConnectionID{1, 2, 3, 4, 5, 6, 7, 8}, false, false,
       "Ignoring spoofed Retry. Integrity Tag doesn't match."},
      {"after a packet", retry, odcid, true, false, "Ignoring Retry, since we already received a packet."},
      {"same connection ID", retry, retrySCID, false, false,
       "Ignoring Retry, since the server didn't change the Source Connection ID."},
      {"second Retry", retry, odcid, false, true, "Ignoring Retry, since a Retry was already received."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::ParsedPacket pp;
    ASSERT_FALSE(wire::ParsePacket(c.pkt, 0, pp));
    // A dest equal to retrySCID hits the unchanged-ID check. Any other wrong dest passes that
    // check but fails the recomputed tag.
    auto d = checkRetry(pp.hdr, c.pkt, c.dest, c.receivedFirstPacket, c.receivedRetry);
    // A case is accepted exactly when it expects no reason string.
    EXPECT_EQ(d.accept, c.reason == nullptr);
    EXPECT_STREQ(d.reason, c.reason);
  }
}

TEST(HandleFrames, LevelRulesAckElicitingAndErrors) {
  wire::FrameParser parser(true, protocol::Version1);
  // Accepts every frame, so only the parser's level rules and the payload decide each case.
  auto noop = [](wire::Frame&) { return net::Error{}; };
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    EncryptionLevel level;
    bool ok, ackEliciting;
  } cases[] = {
      {"ACK only", {0x02, 0x05, 0x00, 0x00, 0x00}, protocol::Encryption1RTT, true, false},
      {"ACK and CONNECTION_CLOSE", {0x02, 0x05, 0x00, 0x00, 0x00, 0x1c, 0x00, 0x00, 0x00}, protocol::Encryption1RTT,
       true, false},
      {"PING and padding", {0x01, 0x00, 0x00}, protocol::EncryptionHandshake, true, true},
      {"STREAM in an Initial", {0x08, 0x00, 0x61}, protocol::EncryptionInitial, false, false},
      {"HANDSHAKE_DONE in a Handshake packet", {0x1e}, protocol::EncryptionHandshake, false, false},
      {"HANDSHAKE_DONE at 1-RTT", {0x1e}, protocol::Encryption1RTT, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = handleFrames(parser, c.payload, c.level, noop);
    // STREAM in an Initial and HANDSHAKE_DONE in a Handshake packet break the level rules and end
    // the walk with an error, so ackEliciting is only compared on success.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
    if (r) {
      EXPECT_EQ(*r, c.ackEliciting);
    }
  }

  // An empty payload fails before the parser is asked, as a PROTOCOL_VIOLATION transport error.
  auto r = handleFrames(parser, {}, protocol::Encryption1RTT, noop);
  ASSERT_FALSE(r);
  const auto* te = r.error().as<qerr::TransportError>();
  ASSERT_TRUE(te);
  EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation);
  EXPECT_EQ(te->ErrorMessage, "empty packet");

  // The first handler error ends the walk.
  int handled = 0;
  const std::vector<uint8_t> twoPings = {0x01, 0x01};
  // The handler fails on the first PING, so the second is never handed over.
  r = handleFrames(parser, twoPings, protocol::Encryption1RTT, [&](wire::Frame&) {
    ++handled;
    return net::Error::msg("boom");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "boom");
  EXPECT_EQ(handled, 1);
}

}  // namespace
}  // namespace quic
