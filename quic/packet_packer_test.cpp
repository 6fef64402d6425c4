/*
 * Exercises the packet packer end to end against test doubles for keys, packet numbers, ACKs, the
 * framer and a one-slot datagram source, then opens each produced datagram with the same keys to
 * check levels, frames, padding and sizes. The fixture builds the packer lazily on first use, so a
 * test can change key states or retarget ackSource before packing. Each test hands every pooled
 * buffer back through take. Several tests turn packets into sent-packet records with
 * ToAckHandlerPacket and fire their lost callbacks to see what reaches the retransmission queue.
 * The last test checks that queue on its own.
 */
#include "quic/packet_packer.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include "quic/packets_test_support.h"

namespace quic {
namespace {

using namespace testsupport;
using protocol::ByteCount;

// A fixed send time one hour past the clock's default value, so every packet and record in a test
// carries the same timestamp and the SendTime checks can compare it exactly.
const Time kNow = Time{} + std::chrono::hours(1);

// Holds at most one DATAGRAM frame; Get hands it out and empties the slot, so the packer is
// offered a given frame only once.
class datagramSlot final : public datagramSource {
 public:
  std::optional<wire::DatagramFrame> Get() override { return std::exchange(frame, std::nullopt); }
  std::optional<wire::DatagramFrame> frame;
};

class PacketPackerTest : public ::testing::Test {
 protected:
  // Built on first call from the fixture's members, as a client speaking version 1 with the IPv4
  // initial size of 1432; the packer keeps the ackSource pointer it is given, so a test that swaps
  // ackSource must do so before this first call.
  packetPacker& packer() {
    if (!packer_) {
      packer_ = std::make_unique<packetPacker>(kClientConnID, [] { return kServerConnID; }, &initialStream,
                                               &handshakeStream, &pns, &rq, &keys, &framer, ackSource, &datagrams,
                                               protocol::PerspectiveClient, protocol::Version1,
                                               protocol::InitialPacketSizeIPv4);
    }
    return *packer_;
  }

  // The datagram's bytes; the pooled buffer goes back.
  static std::vector<uint8_t> take(packetBuffer* b) {
    // Copies the bytes before Release so that the returned vector no longer depends on the pooled
    // buffer once it has been handed back.
    std::vector<uint8_t> d(b->Data.begin(), b->Data.end());
    b->Release();
    return d;
  }

  coalescedPacket mustCoalesce() {
    // Both an error and an empty optional (nothing to send) count as failures here; in either case
    // an empty coalescedPacket is returned.
    auto r = packer().PackCoalescedPacket(kNow);
    EXPECT_TRUE(r) << r.error().message();
    if (!r || !*r) {
      ADD_FAILURE() << "nothing packed";
      return {};
    }
    return std::move(**r);
  }

  // Reduces the opened packets to their levels in datagram order, so coalescing order can be
  // checked in one assertion.
  static std::vector<EncryptionLevel> levelsOf(const std::vector<openedPacket>& ps) {
    std::vector<EncryptionLevel> l;
    for (const auto& p : ps) l.push_back(p.level);
    return l;
  }

  // keys.state maps a level to notYet or dropped; a level absent from the map has keys, so an
  // empty map means every level is available.
  testKeys keys;
  testPacketNumbers pns;
  testAcks acks;
  // Points at the stub by default; a test may point it at a real received packet handler, but only
  // before packer() is first called.
  ackFrameSource* ackSource = &acks;
  testFramer framer;
  datagramSlot datagrams;
  cryptoStreamImpl initialStream, handshakeStream;
  retransmissionQueue rq{protocol::Version1};
  std::unique_ptr<packetPacker> packer_;
};

// The client's Initial packet is the only packet, so its recorded length must equal the whole
// padded datagram.
TEST_F(PacketPackerTest, ClientInitialIsPaddedToThePacketSizeBetweenAckAndCrypto) {
  initialStream.Write(std::vector<uint8_t>(300, 'h'));
  acks.acks[protocol::EncryptionInitial] = ackOf(0, 3);
  auto c = mustCoalesce();
  auto d = take(c.buffer);
  EXPECT_EQ(d.size(), static_cast<size_t>(protocol::InitialPacketSizeIPv4));
  ASSERT_EQ(c.packets.size(), 1u);
  EXPECT_EQ(c.packets[0].length, static_cast<ByteCount>(d.size()));

  auto got = receive(keys, d);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].frames.size(), 2u);
  const auto* ack = std::get_if<wire::AckFrame>(&got[0].frames[0]);
  const auto* crypto = std::get_if<wire::CryptoFrame>(&got[0].frames[1]);
  ASSERT_TRUE(ack && crypto);
  EXPECT_EQ(ack->LargestAcked(), 3);
  EXPECT_EQ(crypto->Data, std::vector<uint8_t>(300, 'h'));
  // ACK first, then the zero padding, and the CRYPTO frame ends the payload.
  const auto& p = got[0].payload;
  // The checks use byte offsets: the payload starts with the ACK's type byte, the byte right after
  // the ACK's encoded length is zero padding, and the CRYPTO type byte sits cryptoLen bytes before
  // the payload's end.
  const size_t ackLen = static_cast<size_t>(ack->Length(protocol::Version1));
  const size_t cryptoLen = static_cast<size_t>(crypto->Length(protocol::Version1));
  EXPECT_EQ(p[0], 0x02);
  EXPECT_EQ(p[ackLen], 0);
  EXPECT_EQ(p[p.size() - cryptoLen], 0x06);
}

TEST_F(PacketPackerTest, CoalescesInitialHandshakeAndOneRTTInThatOrder) {
  initialStream.Write(std::vector<uint8_t>(100, 'i'));
  handshakeStream.Write(std::vector<uint8_t>(200, 'h'));
  framer.control.push_back(wire::MaxDataFrame{12345});
  framer.streamData.assign(50, 's');
  // Every level has an ACK queued, yet only the first packet of the datagram is expected to carry
  // one.
  acks.acks[protocol::EncryptionInitial] = ackOf(0, 0);
  acks.acks[protocol::EncryptionHandshake] = ackOf(0, 1);
  acks.acks[protocol::Encryption1RTT] = ackOf(0, 2);

  auto c = mustCoalesce();
  auto d = take(c.buffer);
  EXPECT_EQ(d.size(), static_cast<size_t>(protocol::InitialPacketSizeIPv4));
  auto got = receive(keys, d);
  ASSERT_EQ(levelsOf(got), (std::vector<EncryptionLevel>{protocol::EncryptionInitial, protocol::EncryptionHandshake,
                                                         protocol::Encryption1RTT}));
  ASSERT_EQ(c.packets.size(), 3u);
  // Each record's length must match the size of the packet as opened, padding included.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(c.packets[i].length, static_cast<ByteCount>(got[i].size));

  EXPECT_TRUE(find<wire::AckFrame>(got[0].frames));
  EXPECT_EQ(find<wire::CryptoFrame>(got[0].frames)->Data.size(), 100u);
  // ACKs of later levels go only into the first packet of a datagram.
  EXPECT_FALSE(find<wire::AckFrame>(got[1].frames));
  EXPECT_EQ(find<wire::CryptoFrame>(got[1].frames)->Data.size(), 200u);
  EXPECT_FALSE(find<wire::AckFrame>(got[2].frames));
  EXPECT_EQ(find<wire::MaxDataFrame>(got[2].frames)->MaximumData, 12345);
  EXPECT_EQ(find<wire::StreamFrame>(got[2].frames)->Data, std::vector<uint8_t>(50, 's'));
  // The Handshake entry is still in the stub's map after packing, so that ACK was left where it
  // was.
  EXPECT_EQ(acks.acks.count(protocol::EncryptionHandshake), 1u);

  // The sent-packet records.
  const EncryptionLevel want[] = {protocol::EncryptionInitial, protocol::EncryptionHandshake,
                                  protocol::Encryption1RTT};
  // Only the Initial packet carried an ACK, so only its record has LargestAcked set, to the upper
  // bound 0 of ackOf(0, 0); every frame has a lost callback, either its own or the one
  // ToAckHandlerPacket installs for its level's retransmission queue.
  for (size_t i = 0; i < 3; ++i) {
    auto rec = ToAckHandlerPacket(c.packets[i], kNow, &rq);
    EXPECT_EQ(rec.EncryptionLevel, want[i]);
    EXPECT_EQ(rec.PacketNumber, got[i].pn);
    EXPECT_EQ(rec.LargestAcked, i == 0 ? 0 : protocol::InvalidPacketNumber);
    EXPECT_EQ(rec.Length, c.packets[i].length);
    EXPECT_EQ(rec.SendTime, kNow);
    for (const auto& f : rec.Frames) EXPECT_TRUE(f.OnLost);
  }
}

TEST_F(PacketPackerTest, AFullInitialLeavesNoRoomForOtherLevels) {
  // 3000 bytes of Initial CRYPTO data are more than one packet holds, so the Handshake data and
  // the PING stay queued.
  initialStream.Write(std::vector<uint8_t>(3000, 'i'));
  handshakeStream.Write(std::vector<uint8_t>(10, 'h'));
  framer.control.push_back(wire::PingFrame{});
  auto c = mustCoalesce();
  auto d = take(c.buffer);
  auto got = receive(keys, d);
  ASSERT_EQ(levelsOf(got), std::vector<EncryptionLevel>{protocol::EncryptionInitial});
  EXPECT_EQ(d.size(), static_cast<size_t>(protocol::InitialPacketSizeIPv4));
  // The CRYPTO data stays within the 1200-byte client limit, the rest is padding.
  const auto* cf = find<wire::CryptoFrame>(got[0].frames);
  EXPECT_GT(cf->Data.size(), 1100u);
  // The packet size minus the plaintext payload is the header and AEAD tag; with the CRYPTO frame
  // added it must not exceed 1200, while the datagram itself is 1432.
  EXPECT_LE(got[0].size - got[0].payload.size() + cf->Length(protocol::Version1), 1200u);
  EXPECT_TRUE(handshakeStream.HasData());
}

// In every case the datagram is padded to full size only when it contains an Initial packet, and
// 0-RTT takes the place of 1-RTT only when 1-RTT keys are not yet there and 0-RTT keys are.
TEST_F(PacketPackerTest, LevelsWithoutKeysAreLeftOut) {
  struct Case {
    const char* name;
    std::map<EncryptionLevel, keyState> state;
    std::vector<EncryptionLevel> want;
    bool padded;
  } cases[] = {
      {"all keys", {}, {protocol::EncryptionInitial, protocol::EncryptionHandshake, protocol::Encryption1RTT}, true},
      {"Initial dropped",
       {{protocol::EncryptionInitial, keyState::dropped}},
       {protocol::EncryptionHandshake, protocol::Encryption1RTT},
       false},
      {"Handshake not yet",
       {{protocol::EncryptionHandshake, keyState::notYet}},
       {protocol::EncryptionInitial, protocol::Encryption1RTT},
       true},
      {"0-RTT instead of 1-RTT",
       {{protocol::EncryptionHandshake, keyState::notYet}, {protocol::Encryption1RTT, keyState::notYet}},
       {protocol::EncryptionInitial, protocol::Encryption0RTT},
       true},
      {"no application keys",
       {{protocol::EncryptionHandshake, keyState::notYet},
        {protocol::Encryption1RTT, keyState::notYet},
        {protocol::Encryption0RTT, keyState::dropped}},
       {protocol::EncryptionInitial},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keys.state = c.state;
    // Each case queues 50 bytes at both handshake levels, 50 bytes of stream data and a 1-RTT ACK,
    // so every level with keys has something to send.
    initialStream.Write(std::vector<uint8_t>(50, 'i'));
    handshakeStream.Write(std::vector<uint8_t>(50, 'h'));
    framer.streamData.assign(50, 's');
    acks.acks[protocol::Encryption1RTT] = ackOf(0, 0);
    auto cp = mustCoalesce();
    auto d = take(cp.buffer);
    auto got = receive(keys, d);
    EXPECT_EQ(levelsOf(got), c.want);
    EXPECT_EQ(d.size() == static_cast<size_t>(protocol::InitialPacketSizeIPv4), c.padded) << d.size();
    // 0-RTT packets never carry ACKs.
    for (const auto& p : got) {
      if (p.level == protocol::Encryption0RTT) {
        EXPECT_FALSE(find<wire::AckFrame>(p.frames));
      }
    }
    // Drain whatever this case left behind.
    while (initialStream.HasData()) initialStream.PopCryptoFrame(10000);
    while (handshakeStream.HasData()) handshakeStream.PopCryptoFrame(10000);
    framer.streamData.clear();
    acks.acks.clear();
  }
  // With everything drained, PackCoalescedPacket returns an empty optional instead of an empty
  // datagram.
  auto none = packer().PackCoalescedPacket(kNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The packer counts consecutive ACK-only packets in numNonAckElicitingAcks; on the 20th it adds a
// PING so the packet is ack-eliciting, and the 21st is plain again because the PING restarted the
// count.
TEST_F(PacketPackerTest, EveryTwentiethAckOnlyPacketAsksForAnAck) {
  for (int i = 1; i <= 21; ++i) {
    SCOPED_TRACE(i);
    acks.acks[protocol::Encryption1RTT] = ackOf(0, i);
    auto r = packer().PackPacket(kNow);
    ASSERT_TRUE(r && *r);
    auto p = std::move(**r);
    take(p.buffer);
    // The PING must be the first frame of the packet's frame list.
    const bool ping = !p.contents.frames.empty() && std::holds_alternative<wire::PingFrame>(p.contents.frames[0].frame);
    EXPECT_EQ(ping, i == 20);
    EXPECT_EQ(p.contents.IsAckEliciting(), i == 20);
  }
  // A packet with frames starts the count again.
  framer.control.push_back(wire::MaxDataFrame{1});
  acks.acks[protocol::Encryption1RTT] = ackOf(0, 30);
  auto r = packer().PackPacket(kNow);
  ASSERT_TRUE(r && *r);
  take((*r)->buffer);
  for (int i = 0; i < 19; ++i) {
    acks.acks[protocol::Encryption1RTT] = ackOf(0, 40 + i);
    auto a = packer().PackPacket(kNow);
    ASSERT_TRUE(a && *a);
    take((*a)->buffer);
    EXPECT_TRUE((*a)->contents.frames.empty());
  }
}

TEST_F(PacketPackerTest, ConnectionCloseGoesOutInEveryLevelWithKeys) {
  // A transport close with a TLS alert loses its reason; an application close is sent as
  // APPLICATION_ERROR without reason below 1-RTT.
  keys.state[protocol::Encryption1RTT] = keyState::notYet;
  // The second argument is the frame type, as the FrameType check further down shows.
  auto tr = packer().PackConnectionClose(qerr::TransportError(false, 0, static_cast<qerr::TransportErrorCode>(0x128),
                                                              "tls: bad certificate"));
  ASSERT_TRUE(tr) << tr.error().message();
  auto d = take(tr->buffer);
  EXPECT_EQ(d.size(), static_cast<size_t>(protocol::InitialPacketSizeIPv4));
  auto got = receive(keys, d);
  ASSERT_EQ(levelsOf(got), (std::vector<EncryptionLevel>{protocol::EncryptionInitial, protocol::EncryptionHandshake,
                                                         protocol::Encryption0RTT}));
  for (const auto& p : got) {
    const auto* cc = find<wire::ConnectionCloseFrame>(p.frames);
    ASSERT_TRUE(cc);
    EXPECT_FALSE(cc->IsApplicationError);
    EXPECT_EQ(cc->ErrorCode, 0x128u);
    EXPECT_EQ(cc->ReasonPhrase, "");
  }

  // Dropping 0-RTT and restoring 1-RTT keys moves the application close to Initial, Handshake and
  // 1-RTT; only the 1-RTT packet carries the application's own code and reason.
  keys.state[protocol::Encryption0RTT] = keyState::dropped;
  keys.state.erase(protocol::Encryption1RTT);
  auto app = packer().PackApplicationClose(qerr::ApplicationError(false, 0x42, "going away"));
  ASSERT_TRUE(app) << app.error().message();
  d = take(app->buffer);
  got = receive(keys, d);
  ASSERT_EQ(levelsOf(got), (std::vector<EncryptionLevel>{protocol::EncryptionInitial, protocol::EncryptionHandshake,
                                                         protocol::Encryption1RTT}));
  for (size_t i = 0; i < 2; ++i) {
    const auto* cc = find<wire::ConnectionCloseFrame>(got[i].frames);
    EXPECT_FALSE(cc->IsApplicationError);
    EXPECT_EQ(cc->ErrorCode, qerr::ApplicationErrorErrorCode);
    EXPECT_EQ(cc->ReasonPhrase, "");
  }
  const auto* cc = find<wire::ConnectionCloseFrame>(got[2].frames);
  EXPECT_TRUE(cc->IsApplicationError);
  EXPECT_EQ(cc->ErrorCode, 0x42u);
  EXPECT_EQ(cc->ReasonPhrase, "going away");

  // With the handshake levels gone, one 1-RTT packet, not padded; a plain transport error
  // keeps its reason and frame type.
  keys.state[protocol::EncryptionInitial] = keyState::dropped;
  keys.state[protocol::EncryptionHandshake] = keyState::dropped;
  auto late = packer().PackConnectionClose(qerr::TransportError(false, 0x08, qerr::FlowControlError, "too much"));
  ASSERT_TRUE(late);
  d = take(late->buffer);
  got = receive(keys, d);
  ASSERT_EQ(levelsOf(got), std::vector<EncryptionLevel>{protocol::Encryption1RTT});
  EXPECT_LT(d.size(), 100u);
  cc = find<wire::ConnectionCloseFrame>(got[0].frames);
  EXPECT_EQ(cc->ReasonPhrase, "too much");
  EXPECT_EQ(cc->FrameType, 0x08u);
}

TEST_F(PacketPackerTest, PacketSizeFollowsTheAddressAndThePeer) {
  namespace ip = boost::asio::ip;
  const ip::udp::endpoint v4(ip::make_address("192.0.2.1"), 443);
  const ip::udp::endpoint mapped(ip::make_address("::ffff:192.0.2.1"), 443);
  const ip::udp::endpoint v6(ip::make_address("2001:db8::1"), 443);
  // An IPv4-mapped IPv6 address counts as IPv4 and gets 1432, a plain IPv6 peer 1412, and nullptr,
  // meaning not a UDP peer, 1200.
  EXPECT_EQ(getMaxPacketSize(&v4), 1432);
  EXPECT_EQ(getMaxPacketSize(&mapped), 1432);
  EXPECT_EQ(getMaxPacketSize(&v6), 1412);
  EXPECT_EQ(getMaxPacketSize(nullptr), 1200);

  wire::TransportParameters tp;
  // A zero max_udp_payload_size is not taken as a limit, and 1500 is larger than 1432, so neither
  // changes the size; only 1350 lowers it.
  tp.MaxUDPPayloadSize = 0;
  packer().HandleTransportParameters(tp);
  EXPECT_EQ(packer().MaxPacketSize(), 1432);
  tp.MaxUDPPayloadSize = 1500;
  packer().HandleTransportParameters(tp);
  EXPECT_EQ(packer().MaxPacketSize(), 1432);
  tp.MaxUDPPayloadSize = 1350;
  packer().HandleTransportParameters(tp);
  EXPECT_EQ(packer().MaxPacketSize(), 1350);

  // The smaller size holds for padded Initials and for full 1-RTT packets.
  initialStream.Write(std::vector<uint8_t>(10, 'i'));
  // Without Handshake or 1-RTT keys the datagram holds only an Initial, padded to the lowered 1350
  // rather than 1432.
  keys.state[protocol::EncryptionHandshake] = keyState::notYet;
  keys.state[protocol::Encryption1RTT] = keyState::notYet;
  EXPECT_EQ(take(mustCoalesce().buffer).size(), 1350u);
  keys.state.clear();
  // 5000 bytes of stream data fill a 1-RTT packet; the bounds allow up to 5 bytes of slack below
  // 1350 in how the STREAM frame is cut.
  framer.streamData.assign(5000, 's');
  auto r = packer().PackPacket(kNow);
  ASSERT_TRUE(r && *r);
  const auto full = take((*r)->buffer).size();
  EXPECT_LE(full, 1350u);
  EXPECT_GE(full, 1345u);
}

TEST_F(PacketPackerTest, MTUProbeHasExactlyTheRequestedSize) {
  bool lost = false;
  // The PING brings its own lost callback; the record must keep it rather than routing the frame
  // into the retransmission queue, so the queue stays empty after the callback fires.
  ackhandler::Frame ping{wire::PingFrame{}, [&](wire::Frame&) { lost = true; }, {}};
  // 1452 is above the packer's 1432 limit, yet the probe is padded to exactly the requested size.
  auto r = packer().PackMTUProbePacket(ping, 1452);
  ASSERT_TRUE(r) << r.error().message();
  auto d = take(r->buffer);
  EXPECT_EQ(d.size(), 1452u);
  EXPECT_TRUE(r->contents.isMTUProbePacket);
  auto got = receive(keys, d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(find<wire::PingFrame>(got[0].frames));
  auto rec = ToAckHandlerPacket(std::move(r->contents), kNow, &rq);
  EXPECT_TRUE(rec.IsPathMTUProbePacket);
  rec.Frames[0].OnLost(rec.Frames[0].frame);
  EXPECT_TRUE(lost);  // the finder's own callback is kept
  EXPECT_FALSE(rq.HasAppData());
}

TEST_F(PacketPackerTest, ProbePackets) {
  // An Initial probe carries the lost CRYPTO data and is padded.
  rq.AddInitial(wire::CryptoFrame{0, std::vector<uint8_t>(40, 'c')});
  auto r = packer().MaybePackProbePacket(protocol::EncryptionInitial, kNow);
  ASSERT_TRUE(r && *r);
  auto d = take((*r)->buffer);
  EXPECT_EQ(d.size(), 1432u);
  auto got = receive(keys, d);
  EXPECT_EQ(find<wire::CryptoFrame>(got.at(0).frames)->Data.size(), 40u);

  // Nothing to send: no packet, and the caller queues a PING.
  r = packer().MaybePackProbePacket(protocol::Encryption1RTT, kNow);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  // A 1-RTT probe may carry an ACK.
  acks.acks[protocol::Encryption1RTT] = ackOf(0, 7);
  framer.control.push_back(wire::PingFrame{});
  r = packer().MaybePackProbePacket(protocol::Encryption1RTT, kNow);
  ASSERT_TRUE(r && *r);
  got = receive(keys, take((*r)->buffer));
  EXPECT_TRUE(find<wire::AckFrame>(got.at(0).frames) && find<wire::PingFrame>(got.at(0).frames));

  // Missing keys are the caller's error.
  keys.state[protocol::EncryptionHandshake] = keyState::notYet;
  r = packer().MaybePackProbePacket(protocol::EncryptionHandshake, kNow);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(handshake::ErrKeysNotYetAvailable()));
}

TEST_F(PacketPackerTest, AckOnlyPacketsPerLevel) {
  // Before confirmation Initial ACKs come first (padded for a client), then Handshake.
  acks.acks[protocol::EncryptionInitial] = ackOf(0, 1);
  acks.acks[protocol::EncryptionHandshake] = ackOf(0, 2);
  acks.acks[protocol::Encryption1RTT] = ackOf(0, 3);
  std::vector<std::pair<EncryptionLevel, size_t>> seen;
  // Each call yields one ACK-only packet for the next level that has an ACK; the loop stops at the
  // first empty result, so it ends after the three queued ACKs.
  for (;;) {
    auto r = packer().MaybePackAckPacket(false, kNow);
    ASSERT_TRUE(r);
    if (!*r) break;
    auto d = take((*r)->buffer);
    auto got = receive(keys, d);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(find<wire::AckFrame>(got[0].frames));
    EXPECT_TRUE((*r)->contents.frames.empty());
    seen.emplace_back(got[0].level, d.size());
  }
  ASSERT_EQ(seen.size(), 3u);
  // The Initial ACK is padded to 1432 as a client Initial; the Handshake one is not padded and
  // stays under 100 bytes.
  EXPECT_EQ(seen[0], std::make_pair(protocol::EncryptionInitial, size_t{1432}));
  EXPECT_EQ(seen[1].first, protocol::EncryptionHandshake);
  EXPECT_LT(seen[1].second, 100u);
  EXPECT_EQ(seen[2].first, protocol::Encryption1RTT);

  // After confirmation only 1-RTT ACKs are looked for.
  acks.acks[protocol::EncryptionHandshake] = ackOf(0, 4);
  auto r = packer().MaybePackAckPacket(true, kNow);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
}

TEST_F(PacketPackerTest, AckFrameIsCutToTheByteBudget) {
  congestion::RTTStats rtt;
  auto handlers = ackhandler::NewAckHandler(0, 1452, rtt, protocol::PerspectiveClient,
                                            std::make_shared<logutils::defaultLogger>(), protocol::Version1);
  receivedPacketHandlerAcks realAcks(*handlers.Received);
  // Set before packer() is first called, since the packer stores the pointer when it is built.
  ackSource = &realAcks;
  // Every other packet received: one ACK range per packet.
  for (protocol::PacketNumber pn = 0; pn < 400; pn += 2) {
    ASSERT_FALSE(handlers.Received->ReceivedPacket(pn, protocol::ECNNon, protocol::Encryption1RTT, kNow, true));
  }
  // With a 120-byte packet the frame must be cut: it keeps the largest acked, 398, and only part
  // of the ranges, while the datagram stays within 120 bytes.
  packer().SetMaxPacketSize(120);
  auto r = packer().MaybePackAckPacket(true, kNow + std::chrono::seconds(1));
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  auto d = take((*r)->buffer);
  EXPECT_LE(d.size(), 120u);
  auto got = receive(keys, d);
  const auto* ack = find<wire::AckFrame>(got.at(0).frames);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->LargestAcked(), 398);
  EXPECT_GT(ack->AckRanges.size(), 10u);
  EXPECT_LT(ack->AckRanges.size(), 200u);
}

TEST_F(PacketPackerTest, TokenGoesIntoInitialPacketsOnly) {
  // The token is set before the first pack, so it appears in the Initial header and must not show
  // up in the Handshake header of the same datagram.
  packer().SetToken({1, 2, 3, 4, 5});
  initialStream.Write(std::vector<uint8_t>(10, 'i'));
  handshakeStream.Write(std::vector<uint8_t>(10, 'h'));
  auto got = receive(keys, take(mustCoalesce().buffer));
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[0].token, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(got[1].level, protocol::EncryptionHandshake);
  EXPECT_TRUE(got[1].token.empty());
}

TEST_F(PacketPackerTest, LostFramesAreSentAgainOnce) {
  initialStream.Write(std::vector<uint8_t>(100, 'i'));
  framer.control.push_back(wire::MaxDataFrame{777});
  keys.state[protocol::EncryptionHandshake] = keyState::notYet;
  auto c = mustCoalesce();
  take(c.buffer);
  ASSERT_EQ(c.packets.size(), 2u);
  // Firing every lost callback routes the CRYPTO frame to the Initial queue and MAX_DATA to the
  // application queue, through the callbacks ToAckHandlerPacket installed for frames without one.
  for (auto& p : c.packets) {
    auto rec = ToAckHandlerPacket(std::move(p), kNow, &rq);
    for (auto& f : rec.Frames) f.OnLost(f.frame);
  }
  EXPECT_TRUE(rq.HasInitialData());
  EXPECT_TRUE(rq.HasAppData());

  // The next datagram re-sends the lost data from the queues: CRYPTO from offset 0 with all 100
  // bytes, and the same MAX_DATA value.
  auto got = receive(keys, take(mustCoalesce().buffer));
  ASSERT_EQ(got.size(), 2u);
  const auto* cf = find<wire::CryptoFrame>(got[0].frames);
  ASSERT_TRUE(cf);
  EXPECT_EQ(cf->Offset, 0);
  EXPECT_EQ(cf->Data.size(), 100u);
  EXPECT_EQ(find<wire::MaxDataFrame>(got[1].frames)->MaximumData, 777);

  // Both queues and the crypto stream are now empty, so each lost frame went out exactly once and
  // a third call has nothing to send.
  auto none = packer().PackCoalescedPacket(kNow);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

TEST_F(PacketPackerTest, DatagramFrameTakesThePlaceOfTheAck) {
  // A 100-byte DATAGRAM frame and a queued 1-RTT ACK: the packet carries the DATAGRAM and no ACK.
  datagrams.frame = wire::DatagramFrame{true, std::vector<uint8_t>(100, 'd')};
  acks.acks[protocol::Encryption1RTT] = ackOf(0, 5);
  auto r = packer().PackPacket(kNow);
  ASSERT_TRUE(r && *r);
  auto got = receive(keys, take((*r)->buffer));
  EXPECT_EQ(find<wire::DatagramFrame>(got.at(0).frames)->Data.size(), 100u);
  EXPECT_FALSE(find<wire::AckFrame>(got.at(0).frames));
  // Never retransmitted.
  auto rec = ToAckHandlerPacket(std::move((*r)->contents), kNow, &rq);
  rec.Frames[0].OnLost(rec.Frames[0].frame);
  EXPECT_FALSE(rq.HasAppData());
}

TEST_F(PacketPackerTest, PacketNumberMismatchIsReported) {
  // A packet number source that skips between peek and pop.
  class skipping final : public packetNumberManager {
   public:
    std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(EncryptionLevel) const override {
      return {5, 2};
    }
    protocol::PacketNumber PopPacketNumber(EncryptionLevel) override { return 6; }
  } skip;
  packetPacker p(kClientConnID, [] { return kServerConnID; }, &initialStream, &handshakeStream, &skip, &rq, &keys,
                 &framer, &acks, nullptr, protocol::PerspectiveClient, protocol::Version1, 1432);
  framer.control.push_back(wire::PingFrame{});
  auto r = p.PackPacket(kNow);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "packetPacker BUG: Peeked and Popped packet numbers do not match");
}

TEST(RetransmissionQueue, CryptoDataFirstAndSplitToFit) {
  retransmissionQueue q(protocol::Version1);
  // The PING is queued before the CRYPTO frame, but CRYPTO data is handed out first.
  q.AddHandshake(wire::PingFrame{});
  q.AddHandshake(wire::CryptoFrame{10, std::vector<uint8_t>(100, 'c')});
  EXPECT_FALSE(q.HasInitialData());
  // Only a piece fits: it is split off and the rest stays first in line.
  auto f = q.GetHandshakeFrame(50);
  ASSERT_TRUE(f);
  const auto piece = std::get<wire::CryptoFrame>(*f);
  EXPECT_EQ(piece.Offset, 10);
  EXPECT_LE(piece.Length(protocol::Version1), 50);
  f = q.GetHandshakeFrame(1000);
  const auto rest = std::get<wire::CryptoFrame>(*f);
  EXPECT_EQ(rest.Offset, 10 + static_cast<ByteCount>(piece.Data.size()));
  EXPECT_EQ(piece.Data.size() + rest.Data.size(), 100u);
  // After the CRYPTO data, the PING is still returned with a budget of one byte.
  EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(*q.GetHandshakeFrame(1)));
  EXPECT_FALSE(q.HasHandshakeData());

  // Application frames come back in order, only when they fit.
  q.AddAppData(wire::MaxDataFrame{1});
  q.AddAppData(wire::PingFrame{});
  // One byte is too small for the MAX_DATA frame at the head, and the PING behind it is not taken
  // in its place.
  EXPECT_FALSE(q.GetAppDataFrame(1));
  EXPECT_TRUE(std::holds_alternative<wire::MaxDataFrame>(*q.GetAppDataFrame(10)));
  EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(*q.GetAppDataFrame(10)));

  // DropPackets for the Initial level discards frames queued at that level.
  q.AddInitial(wire::CryptoFrame{0, {1, 2, 3}});
  q.DropPackets(protocol::EncryptionInitial);
  EXPECT_FALSE(q.HasInitialData());
}

}  // namespace
}  // namespace quic
