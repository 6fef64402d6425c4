// Fixtures shared by the packer and unpacker tests: the keys of both directions for every
// level with switchable availability, a packet number source, a framer fed with known
// frames, and a receiver that splits, opens and parses a datagram.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <span>
#include <vector>

#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/logutils/logger.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"

namespace quic::testsupport {

using protocol::ConnectionID;
using protocol::EncryptionLevel;

// How a level's getters answer, see get: available returns the key, notYet fails with
// ErrKeysNotYetAvailable, and dropped fails with ErrKeysDropped.
enum class keyState { available, notYet, dropped };

// The server ID derives both Initial keys. Its length, 8, is what receive passes to ParsePacket
// for short headers. The client ID is not used in this file.
inline const ConnectionID kClientConnID{0xc1, 0xc2, 0xc3, 0xc4};
inline const ConnectionID kServerConnID{0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};

// A 32-byte secret of one repeated value. Using the same fill for a sealer and an opener gives a
// matching pair, and different fills keep the levels' keys apart.
inline std::vector<uint8_t> secret(uint8_t fill) { return std::vector<uint8_t>(32, fill); }

// The keys of one connection: the sealers of one side and the openers of the other, so
// that what the packer seals the unpacker opens. Each level can be made unavailable.
class testKeys final : public sealingManager, public openingManager {
 public:
  // Each 1-RTT AEAD gets the shared RTT stats, the version and the key update interval. They are
  // two separate objects, so the sender and the receiver each keep their own key phase.
  explicit testKeys(protocol::VersionNumber v = protocol::Version1, uint64_t keyUpdateInterval = 1000)
      : sender1RTT(std::make_shared<handshake::updatableAEAD>(rtt, log(), v, keyUpdateInterval)),
        receiver1RTT(std::make_shared<handshake::updatableAEAD>(rtt, log(), v, keyUpdateInterval)) {
    // The client's sealer and the server's opener both come from the server ID, so the client's
    // write key is the server's read key. Initial packets sealed here as the client therefore open
    // here as the server.
    auto initialClient = handshake::NewInitialAEAD(kServerConnID, protocol::PerspectiveClient, v);
    auto initialServer = handshake::NewInitialAEAD(kServerConnID, protocol::PerspectiveServer, v);
    initialSealer = std::move(initialClient.sealer);
    initialOpener = std::move(initialServer.opener);
    const auto& suite = *handshake::getCipherSuite(handshake::TLS_AES_128_GCM_SHA256);
    // Builds a sealer and an opener from the same secret, so what one seals the other opens.
    auto longHeader = [&](uint8_t fill) {
      auto s = secret(fill);
      return std::make_pair(
          std::make_shared<handshake::longHeaderSealer>(handshake::createAEAD(suite, s, v),
                                                        handshake::newHeaderProtector(suite, s, true, v)),
          std::make_shared<handshake::longHeaderOpener>(handshake::createAEAD(suite, s, v),
                                                        handshake::newHeaderProtector(suite, s, true, v)));
    };
    // The Handshake and 0-RTT keys use different fills. A packet opened at the wrong one of these
    // levels fails.
    std::tie(handshakeSealer, handshakeOpener) = longHeader(0x11);
    std::tie(zeroRTTSealer, zeroRTTOpener) = longHeader(0x22);
    // The write key and the read key use the same secret, so the two 1-RTT objects match each
    // other.
    sender1RTT->SetWriteKey(suite, secret(0x33));
    receiver1RTT->SetReadKey(suite, secret(0x33));
  }

  // Setting a level here affects both its sealer and its opener. A level that is missing, or set
  // to available, returns its key.
  std::map<EncryptionLevel, keyState> state;  // absent: available

  net::Result<std::shared_ptr<handshake::LongHeaderSealer>> GetInitialSealer() override {
    return get<handshake::LongHeaderSealer>(protocol::EncryptionInitial, initialSealer);
  }
  net::Result<std::shared_ptr<handshake::LongHeaderSealer>> GetHandshakeSealer() override {
    return get<handshake::LongHeaderSealer>(protocol::EncryptionHandshake, handshakeSealer);
  }
  net::Result<std::shared_ptr<handshake::LongHeaderSealer>> Get0RTTSealer() override {
    return get<handshake::LongHeaderSealer>(protocol::Encryption0RTT, zeroRTTSealer);
  }
  // The 1-RTT sealer and opener are the two different objects sender1RTT and receiver1RTT.
  net::Result<std::shared_ptr<handshake::ShortHeaderSealer>> Get1RTTSealer() override {
    return get<handshake::ShortHeaderSealer>(protocol::Encryption1RTT, sender1RTT);
  }
  net::Result<std::shared_ptr<handshake::LongHeaderOpener>> GetInitialOpener() override {
    return get<handshake::LongHeaderOpener>(protocol::EncryptionInitial, initialOpener);
  }
  net::Result<std::shared_ptr<handshake::LongHeaderOpener>> GetHandshakeOpener() override {
    return get<handshake::LongHeaderOpener>(protocol::EncryptionHandshake, handshakeOpener);
  }
  net::Result<std::shared_ptr<handshake::LongHeaderOpener>> Get0RTTOpener() override {
    return get<handshake::LongHeaderOpener>(protocol::Encryption0RTT, zeroRTTOpener);
  }
  net::Result<std::shared_ptr<handshake::ShortHeaderOpener>> Get1RTTOpener() override {
    return get<handshake::ShortHeaderOpener>(protocol::Encryption1RTT, receiver1RTT);
  }

  // Declared before sender1RTT and receiver1RTT, so it is already constructed when the initializer
  // list hands it to them.
  congestion::RTTStats rtt;
  std::shared_ptr<handshake::LongHeaderSealer> initialSealer, handshakeSealer, zeroRTTSealer;
  std::shared_ptr<handshake::LongHeaderOpener> initialOpener, handshakeOpener, zeroRTTOpener;
  std::shared_ptr<handshake::updatableAEAD> sender1RTT, receiver1RTT;

 private:
  // Each call makes a new default logger.
  static std::shared_ptr<logutils::Logger> log() { return std::make_shared<logutils::defaultLogger>(); }

  template <class T, class P>
  net::Result<std::shared_ptr<T>> get(EncryptionLevel level, const P& p) {
    auto it = state.find(level);
    // The state is checked before the key is handed out; notYet is tested first. Otherwise the
    // stored pointer is converted to the interface type T that the getter returns.
    if (it != state.end() && it->second == keyState::notYet) return net::fail(handshake::ErrKeysNotYetAvailable());
    if (it != state.end() && it->second == keyState::dropped) return net::fail(handshake::ErrKeysDropped());
    return std::shared_ptr<T>(p);
  }
};

// Packet numbers per level with a chosen length; popping checks nothing.
class testPacketNumbers final : public packetNumberManager {
 public:
  // A level that was never popped peeks 0. The length is pnLen for every level.
  std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(EncryptionLevel level) const override {
    auto sp = space(level);
    auto it = next.find(sp);
    return {it == next.end() ? 0 : it->second, pnLen};
  }
  // Returns the current number, then advances it, without comparing it to the last peek. Example:
  // a fresh Handshake level peeks 0, pops 0, then peeks 1.
  protocol::PacketNumber PopPacketNumber(EncryptionLevel level) override { return next[space(level)]++; }

  protocol::PacketNumberLen pnLen = protocol::PacketNumberLen2;
  std::map<EncryptionLevel, protocol::PacketNumber> next;

 private:
  // 0-RTT and 1-RTT share one number space, so a pop at 0-RTT also advances what 1-RTT peeks.
  static EncryptionLevel space(EncryptionLevel l) {
    return l == protocol::Encryption0RTT ? protocol::Encryption1RTT : l;
  }
};

// ACK frames set by the test, handed out once; records the byte budget it was given.
class testAcks final : public ackFrameSource {
 public:
  // lastMaxSize is recorded even when nothing is returned. There is no frame when the level has
  // none, when onlyIfQueued is set while queued is false, or when the frame is longer than
  // maxSize; in that last case the frame stays for a later call. A returned frame is removed, so a
  // second call for that level gets nothing.
  std::optional<wire::AckFrame> GetAckFrame(EncryptionLevel level, Time, bool onlyIfQueued,
                                            protocol::ByteCount maxSize) override {
    lastMaxSize = maxSize;
    auto it = acks.find(level);
    if (it == acks.end()) return std::nullopt;
    if (onlyIfQueued && !queued) return std::nullopt;
    if (it->second.Length(protocol::Version1) > maxSize) return std::nullopt;
    auto f = std::move(it->second);
    acks.erase(it);
    return f;
  }
  std::map<EncryptionLevel, wire::AckFrame> acks;
  bool queued = true;
  protocol::ByteCount lastMaxSize = 0;
};

// Control frames and STREAM data known in advance; a STREAM frame is cut to the budget.
class testFramer final : public frameSource {
 public:
  bool HasData() const override { return !control.empty() || !streamData.empty(); }
  // Takes frames from the front in order while they fit, and stops at the first one that does not
  // fit, even if a later, smaller frame would. Example: maxLen 10 with frames of length 4, 7 and 2
  // takes only the first and returns 4.
  protocol::ByteCount AppendControlFrames(std::vector<ackhandler::Frame>& frames, protocol::ByteCount maxLen) override {
    protocol::ByteCount n = 0;
    while (!control.empty() && n + wire::Length(control.front(), protocol::Version1) <= maxLen) {
      n += wire::Length(control.front(), protocol::Version1);
      frames.push_back(ackhandler::Frame{std::move(control.front()), {}, {}});
      control.erase(control.begin());
    }
    return n;
  }
  protocol::ByteCount AppendStreamFrames(std::vector<ackhandler::Frame>& frames, protocol::ByteCount maxLen) override {
    // Below a budget of 32 bytes no STREAM frame is made. Otherwise each call makes at most one
    // frame, on stream 4.
    if (streamData.empty() || maxLen < 32) return 0;
    wire::StreamFrame f;
    f.StreamID = 4;
    f.Offset = streamOffset;
    // MaxDataLen gives how much data fits in maxLen together with the frame's header at this
    // offset. Data left over stays for the next call, whose frame continues at the advanced
    // offset. The returned length includes the header.
    const auto take = std::min<size_t>(streamData.size(), static_cast<size_t>(f.MaxDataLen(maxLen, protocol::Version1)));
    f.Data.assign(streamData.begin(), streamData.begin() + static_cast<std::ptrdiff_t>(take));
    streamData.erase(streamData.begin(), streamData.begin() + static_cast<std::ptrdiff_t>(take));
    streamOffset += static_cast<protocol::ByteCount>(take);
    const auto len = f.Length(protocol::Version1);
    frames.push_back(ackhandler::Frame{std::move(f), [](wire::Frame&) {}, {}});
    return len;
  }
  std::vector<wire::Frame> control;
  std::vector<uint8_t> streamData;
  protocol::ByteCount streamOffset = 0;
};

// One packet of a received datagram, opened and parsed.
struct openedPacket {
  EncryptionLevel level;
  protocol::PacketNumber pn;
  wire::ExtendedHeader hdr;
  size_t size;  // bytes of the packet in the datagram
  std::vector<uint8_t> token;  // the Initial token (hdr.Token does not outlive receive)
  std::vector<uint8_t> payload;
  std::vector<wire::Frame> frames;
};

// Splits a datagram as the connection does and opens every packet; fails the test on any
// error. The datagram is copied: the pooled buffer stays as sent.
inline std::vector<openedPacket> receive(openingManager& keys, std::span<const uint8_t> datagram,
                                         protocol::VersionNumber v = protocol::Version1) {
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  std::vector<openedPacket> out;
  packetUnpacker u(&keys, v);
  wire::FrameParser parser(true, v);
  // rest walks through the coalesced packets. Each ParsePacket gives the bytes of one packet, and
  // rest then moves past them.
  std::span<uint8_t> rest(copy);
  while (!rest.empty()) {
    wire::ParsedPacket pp;
    // A short header does not carry the length of its connection ID, so the server ID's length is
    // given here.
    net::Error err = wire::ParsePacket(rest, static_cast<int>(kServerConnID.Len()), pp);
    EXPECT_FALSE(err) << err.message();
    // After a parse error the next packet cannot be found, so the packets opened so far are
    // returned; the EXPECT has already failed the test.
    if (err) return out;
    auto data = rest.first(pp.data.size());
    rest = rest.subspan(pp.data.size());
    auto up = u.Unpack(pp.hdr, Time{}, data);
    EXPECT_TRUE(up) << (up ? "" : up.error().message());
    if (!up) return out;
    openedPacket o{up->encryptionLevel, up->packetNumber, up->hdr, data.size(),
                   std::vector<uint8_t>(up->hdr.Token.begin(), up->hdr.Token.end()),
                   std::vector<uint8_t>(up->data.begin(), up->data.end()), {}};
    // After the copy to token, the header's own Token would still view the receive buffer;
    // clearing it leaves o.token as the only copy.
    o.hdr.Token = {};
    // 0-RTT payloads are checked for content only: the rules for them are the server's.
    const auto level = up->encryptionLevel == protocol::Encryption0RTT ? protocol::Encryption1RTT : up->encryptionLevel;
    // The callback keeps every frame, and returning no error lets parsing go on.
    auto r = handleFrames(parser, up->data, level, [&](wire::Frame& f) {
      o.frames.push_back(f);
      return net::Error{};
    });
    // If parsing fails, the packet is still kept, with the frames the callback received.
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    out.push_back(std::move(o));
  }
  return out;
}

// Returns the first frame of type F, or nullptr when there is none. The pointer is into frames and
// stays valid only while the vector is unchanged.
template <class F>
const F* find(const std::vector<wire::Frame>& frames) {
  for (const auto& f : frames) {
    if (auto* p = std::get_if<F>(&f)) return p;
  }
  return nullptr;
}

// An ACK frame with one range covering smallest through largest, for example ackOf(0, 3)
// acknowledges packets 0 to 3.
inline wire::AckFrame ackOf(protocol::PacketNumber smallest, protocol::PacketNumber largest) {
  wire::AckFrame a;
  a.AckRanges.push_back({smallest, largest});
  return a;
}

}  // namespace quic::testsupport
