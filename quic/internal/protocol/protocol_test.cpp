/*
 * Tests the protocol vocabulary: printed names of the enums and version numbers, version choice,
 * stream-ID arithmetic, packet-number decoding and header lengths, and generating, printing,
 * comparing and reading connection IDs. Each check is table-driven or a direct call with a
 * hand-traced expected value.
 */
#include "quic/internal/protocol/protocol.h"

#include <gtest/gtest.h>

#include <vector>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/version.h"

namespace quic::protocol {
namespace {

TEST(Protocol, PrintedNames) {
  EXPECT_EQ(String(PerspectiveServer), "Server");
  EXPECT_EQ(String(PerspectiveClient), "Client");
  // 0 is not a Perspective value, so String falls through to its fallback text.
  EXPECT_EQ(String(static_cast<Perspective>(0)), "invalid perspective");
  EXPECT_EQ(Opposite(PerspectiveClient), PerspectiveServer);
  EXPECT_EQ(Opposite(PerspectiveServer), PerspectiveClient);

  EXPECT_EQ(String(EncryptionInitial), "Initial");
  EXPECT_EQ(String(EncryptionHandshake), "Handshake");
  EXPECT_EQ(String(Encryption0RTT), "0-RTT");
  EXPECT_EQ(String(Encryption1RTT), "1-RTT");
  EXPECT_EQ(String(EncryptionUnspecified), "unknown");

  EXPECT_EQ(String(PacketTypeInitial), "Initial");
  EXPECT_EQ(String(PacketTypeRetry), "Retry");
  EXPECT_EQ(String(PacketTypeHandshake), "Handshake");
  EXPECT_EQ(String(PacketType0RTT), "0-RTT Protected");
  EXPECT_EQ(String(static_cast<PacketType>(7)), "unknown packet type: 7");

  EXPECT_EQ(String(KeyPhaseUndefined), "undefined");
  EXPECT_EQ(String(KeyPhaseZero), "0");
  EXPECT_EQ(String(KeyPhaseOne), "1");
  EXPECT_EQ(Bit(0), KeyPhaseZero);
  // Bit depends only on the parity of the key-update count: 0 is even and 7 is odd.
  EXPECT_EQ(Bit(7), KeyPhaseOne);
}

TEST(Protocol, VersionNames) {
  struct Case {
    uint32_t v;
    const char* name;
  };
  // 0x51303433 runs through the legacy formula as 10 × 0x403 / 256 + 3 = 40 + 3 = 43; 0x51303030
  // and 0x5130343a lie just outside the legacy range and print as hex.
  const Case cases[] = {
      {0x1, "v1"},
      {0x709a50c4, "v2"},
      {0xff00001d, "draft-29"},
      {0xfffffffe, "whatever"},
      {0xffffffff, "unknown"},
      {0x51303433, "gQUIC 43"},  // "Q043"
      {0x51303331, "gQUIC 31"},
      {0x51303031, "gQUIC 1"},
      {0x51303439, "gQUIC 49"},
      {0x51303030, "0x51303030"},
      {0x5130343a, "0x5130343a"},
      {0x1234, "0x1234"},
      {0x0, "0x0"},
  };
  for (const auto& c : cases) EXPECT_EQ(String(static_cast<VersionNumber>(c.v)), c.name) << std::hex << c.v;
}

TEST(Protocol, VersionChoice) {
  EXPECT_TRUE(IsValidVersion(Version1));
  EXPECT_TRUE(IsValidVersion(Version2));
  EXPECT_TRUE(IsValidVersion(VersionDraft29));
  EXPECT_FALSE(IsValidVersion(VersionWhatever));
  const std::vector<VersionNumber> theirs = {static_cast<VersionNumber>(0x1a2a3a4a), VersionDraft29, Version2};
  // Our order decides: their list has draft-29 before v2, but ours lists v2 first, so v2 is
  // chosen.
  EXPECT_EQ(ChooseSupportedVersion(SupportedVersions, theirs), Version2);
  const std::vector<VersionNumber> none = {static_cast<VersionNumber>(0x1a2a3a4a)};
  EXPECT_FALSE(ChooseSupportedVersion(SupportedVersions, none).has_value());
  // An empty peer list chooses nothing.
  EXPECT_FALSE(ChooseSupportedVersion(SupportedVersions, {}).has_value());
}

TEST(Protocol, StreamIDs) {
  struct Case {
    StreamID id;
    Perspective by;
    StreamType type;
    StreamNum num;
  };
  // For 15: odd means server, bit 1 set means unidirectional, and 15 / 4 + 1 = 4.
  const Case cases[] = {
      {0, PerspectiveClient, StreamTypeBidi, 1}, {1, PerspectiveServer, StreamTypeBidi, 1},
      {2, PerspectiveClient, StreamTypeUni, 1},  {3, PerspectiveServer, StreamTypeUni, 1},
      {8, PerspectiveClient, StreamTypeBidi, 3}, {15, PerspectiveServer, StreamTypeUni, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InitiatedBy(c.id), c.by) << c.id;
    EXPECT_EQ(TypeOf(c.id), c.type) << c.id;
    EXPECT_EQ(NumOf(c.id), c.num) << c.id;
    EXPECT_EQ(ToStreamID(c.num, c.type, c.by), c.id) << c.id;
  }
  // Stream numbers count from 1, so number 0 has no ID.
  EXPECT_EQ(ToStreamID(0, StreamTypeBidi, PerspectiveClient), InvalidStreamID);
}

TEST(Protocol, DecodePacketNumber) {
  struct Case {
    PacketNumberLen len;
    PacketNumber last, wire, want;
  };
  // In the first case the epoch is 0xa82f0000 and the same-epoch candidate 0xa82f9b32 lies closest
  // to the target 0xa82f30eb.
  const Case cases[] = {
      {2, 0xa82f30ea, 0x9b32, 0xa82f9b32},  // RFC 9000, Appendix A.3
      {1, 0, 0xff, 0xff},
      {1, 0x7f, 0x00, 0x100},     // equally far either way: the later candidate wins
      {1, 0xfe, 0x01, 0x101},     // wraps into the next epoch
      {1, 0x101, 0xff, 0xff},     // just below the current epoch
      {1, 0x1ff, 0x00, 0x200},
      {2, 0xffff, 0x0000, 0x10000},
      {3, 0x1000000, 0xffffff, 0xffffff},
      {4, 0x1'0000'0005, 0x6, 0x1'0000'0006},
      {4, 0, 0x12345678, 0x12345678},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DecodePacketNumber(c.len, c.last, c.wire), c.want)
        << "len " << int(c.len) << " last " << std::hex << c.last << " wire " << c.wire;
  }
}

TEST(Protocol, PacketNumberLengthForHeader) {
  // 32767 is the last distance below 2^15; one more needs 3 bytes.
  EXPECT_EQ(GetPacketNumberLengthForHeader(32767, 0), PacketNumberLen2);
  EXPECT_EQ(GetPacketNumberLengthForHeader(32768, 0), PacketNumberLen3);
  EXPECT_EQ(GetPacketNumberLengthForHeader(100 + 8388607, 100), PacketNumberLen3);
  EXPECT_EQ(GetPacketNumberLengthForHeader(100 + 8388608, 100), PacketNumberLen4);
  // Distance 0 still gives 2 bytes, since a 1-byte length is never chosen.
  EXPECT_EQ(GetPacketNumberLengthForHeader(5, 5), PacketNumberLen2);
}

TEST(ConnectionID, PrintingAndEquality) {
  EXPECT_EQ(ConnectionID().String(), "(empty)");
  EXPECT_EQ((ConnectionID{0xde, 0xad}).String(), "dead");
  EXPECT_EQ(ConnectionID(), ConnectionID());
  EXPECT_EQ((ConnectionID{1, 2, 3}), (ConnectionID{1, 2, 3}));
  EXPECT_NE((ConnectionID{1, 2, 3}), (ConnectionID{1, 2}));
  EXPECT_NE((ConnectionID{1, 2, 3}), (ConnectionID{1, 2, 4}));
}

TEST(ConnectionID, Generate) {
  // Many draws sample the random length, which must stay within 8..20.
  for (int i = 0; i < 300; ++i) {
    auto c = GenerateConnectionIDForInitial();
    ASSERT_TRUE(c);
    EXPECT_GE(c->Len(), 8);
    EXPECT_LE(c->Len(), 20);
  }
  auto a = GenerateConnectionID(16), b = GenerateConnectionID(16);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Len(), 16);
  // Two random 16-byte IDs are expected to differ.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(GenerateConnectionID(0)->Len(), 0);
}

TEST(ConnectionID, Read) {
  const std::vector<uint8_t> data = {1, 2, 3, 4, 5};
  quicvarint::Reader r(data);
  auto none = ReadConnectionID(r, 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Len(), 0);
  // A zero-length read consumes nothing.
  EXPECT_EQ(r.Pos(), 0u);
  auto four = ReadConnectionID(r, 4);
  ASSERT_TRUE(four);
  EXPECT_EQ(*four, (ConnectionID{1, 2, 3, 4}));
  // Only one byte is left after reading four, so asking for two ends in end-of-input.
  auto cut = ReadConnectionID(r, 2);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(net::ErrEOF()));
}

}  // namespace
}  // namespace quic::protocol
