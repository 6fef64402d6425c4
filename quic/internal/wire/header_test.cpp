/*
 * Checks the QUIC packet header codec by writing headers with ExtendedHeader::Write and reading
 * them back in two stages. ParsePacket splits a datagram into the first packet's header, that
 * packet's bytes and the rest; ParseExtended on that header then reads the packet number, its
 * length and the key phase. Hand-built byte strings pin exact first-byte type codes, Length field
 * encoding, coalesced-packet splitting, error sentinels and messages for truncated or malformed
 * input, and reserved-bit handling. Further tests cover Version Negotiation parsing, quick
 * connection ID extraction and log formatting.
 */
#include "quic/internal/wire/header.h"

#include <gtest/gtest.h>

#include <regex>

#include "quic/internal/utils/byteorder.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

using namespace quic::protocol;
using Bytes = std::vector<uint8_t>;

// An 8-byte destination ID and a 3-byte source ID; InitialLengthFieldIsTwoBytes relies on these
// lengths to find the Length field.
const ConnectionID kDest{0xde, 0xca, 0xfb, 0xad, 1, 2, 3, 4};
const ConnectionID kSrc{0xbe, 0xef, 5};

// Builds a long header with Length fixed at 100. The packet number keeps only as many low bytes of
// 0x01020304 as pnLen allows: pnLen 2 masks with 0xffff, giving 0x0304 = 772, and pnLen 1 gives 4,
// which are the values LogLines expects.
ExtendedHeader longHeader(PacketType t, VersionNumber v, std::span<const uint8_t> token, PacketNumberLen pnLen) {
  ExtendedHeader h;
  h.IsLongHeader = true;
  h.Type = t;
  h.Version = v;
  h.DestConnectionID = kDest;
  h.SrcConnectionID = kSrc;
  h.Token = token;
  h.Length = 100;
  h.PacketNumber = 0x01020304 & ((int64_t{1} << (8 * pnLen)) - 1);
  h.PacketNumberLen = pnLen;
  return h;
}

// Writes h, appends payload so the Length field is satisfied, then runs both stages.
void roundTrip(const ExtendedHeader& h, VersionNumber v) {
  Bytes b;
  // Write returns an error value, so false means success.
  ASSERT_FALSE(h.Write(b, v));
  if (h.Type != PacketTypeRetry) {
    // For every other type GetLength must predict the exact byte count Write produced, so the two
    // can't drift apart.
    EXPECT_EQ(static_cast<ByteCount>(b.size()), h.GetLength(v));
  }
  const size_t hdrLen = b.size();
  if (h.Type == PacketTypeRetry) {
    b.resize(b.size() + 16, 0xaa);  // integrity tag
  } else if (h.IsLongHeader) {
    b.resize(b.size() + static_cast<size_t>(h.Length) - h.PacketNumberLen, 0xee);
  }
  ParsedPacket p;
  // The connection ID length argument is what lets a short header, which carries no ID length
  // byte, be split off.
  net::Error err = ParsePacket(b, h.DestConnectionID.Len(), p);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(p.hdr.IsLongHeader, h.IsLongHeader);
  EXPECT_EQ(p.hdr.DestConnectionID, h.DestConnectionID);
  // The single packet must span the whole buffer, leaving nothing in rest.
  EXPECT_EQ(p.data.size(), b.size());
  EXPECT_TRUE(p.rest.empty());
  if (h.IsLongHeader) {
    EXPECT_EQ(p.hdr.Type, h.Type);
    EXPECT_EQ(p.hdr.Version, h.Version);
    EXPECT_EQ(p.hdr.SrcConnectionID, h.SrcConnectionID);
    EXPECT_TRUE(std::ranges::equal(p.hdr.Token, h.Token));
    // Is0RTTPacket works on raw bytes, so it is checked against the same buffer.
    EXPECT_EQ(Is0RTTPacket(b), h.Type == PacketType0RTT);
  }
  if (h.Type == PacketTypeRetry) {
    // Retry ends the checks here: its parsed header is expected to cover the whole buffer, tag
    // included, and the test reads no packet number for it.
    EXPECT_EQ(p.hdr.ParsedLen(), static_cast<ByteCount>(b.size()));
    return;
  }
  // Short headers report Length 0.
  EXPECT_EQ(p.hdr.Length, h.IsLongHeader ? h.Length : 0);
  // The reader starts at the packet's first byte; after ParseExtended the parsed length must equal
  // the header bytes Write produced, excluding the appended payload.
  quicvarint::Reader r(p.data);
  ExtendedHeader eh;
  err = p.hdr.ParseExtended(r, v, eh);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(eh.PacketNumber, h.PacketNumber);
  EXPECT_EQ(eh.PacketNumberLen, h.PacketNumberLen);
  EXPECT_EQ(eh.ParsedLen(), static_cast<ByteCount>(hdrLen));
  if (!h.IsLongHeader) {
    EXPECT_EQ(eh.KeyPhase, h.KeyPhase);
  }
}

TEST(Header, RoundTripEveryTypeAndVersion) {
  const Bytes token = {1, 2, 3, 4, 5, 6};
  // Covers every supported version, each long-header type and every packet number length; only
  // Initial and Retry carry a token.
  for (VersionNumber v : SupportedVersions) {
    for (PacketType t : {PacketTypeInitial, PacketType0RTT, PacketTypeHandshake, PacketTypeRetry}) {
      for (PacketNumberLen pnLen : {1, 2, 3, 4}) {
        SCOPED_TRACE(testing::Message() << String(v) << " " << String(t) << " pn " << int(pnLen));
        const bool hasToken = t == PacketTypeInitial || t == PacketTypeRetry;
        roundTrip(longHeader(t, v, hasToken ? std::span<const uint8_t>(token) : std::span<const uint8_t>(), pnLen),
                  v);
      }
    }
    // An Initial without a token.
    roundTrip(longHeader(PacketTypeInitial, v, {}, 2), v);
  }
  // Short headers: only destination ID, key phase and packet number are set, and roundTrip
  // compares KeyPhase only when IsLongHeader is false.
  for (KeyPhaseBit kp : {KeyPhaseZero, KeyPhaseOne}) {
    for (PacketNumberLen pnLen : {1, 2, 3, 4}) {
      ExtendedHeader h;
      h.DestConnectionID = kDest;
      h.KeyPhase = kp;
      h.PacketNumberLen = pnLen;
      h.PacketNumber = 0x42;
      roundTrip(h, Version1);
    }
  }
}

TEST(Header, FirstByteTypeCodesPerVersion) {
  Bytes b;
  ASSERT_FALSE(longHeader(PacketTypeInitial, Version2, {}, 4).Write(b, Version2));
  // The low two bits hold the packet number length minus one, so pnLen 4 adds 3 to the version 2
  // Initial code 0xd0; a version 1 Initial with pnLen 1 is 0xc0 with those bits zero.
  EXPECT_EQ(b[0], 0xd0 | 3);
  b.clear();
  ASSERT_FALSE(longHeader(PacketTypeInitial, Version1, {}, 1).Write(b, Version1));
  EXPECT_EQ(b[0], 0xc0);

  // 0xd0 is an Initial in version 2 and 0-RTT in version 1.
  for (auto [v, want] : {std::pair{Version2, PacketTypeInitial}, std::pair{Version1, PacketType0RTT},
                         std::pair{VersionDraft29, PacketType0RTT}}) {
    // Minimal packet: type byte, version, zero-length IDs, a token length only for Initial, Length
    // 1 and one packet number byte (low bits 0 mean pnLen 1).
    Bytes pkt = {0xd0};
    utils::BigEndian::WriteUint32(pkt, v);
    pkt.insert(pkt.end(), {0, 0});  // empty IDs
    if (want == PacketTypeInitial) pkt.push_back(0);  // token length
    pkt.insert(pkt.end(), {0x01, 0x00});  // Length 1, one byte packet number
    ParsedPacket p;
    // The same first byte must give different types depending on the version that follows it.
    ASSERT_FALSE(ParsePacket(pkt, 0, p)) << String(v);
    EXPECT_EQ(p.hdr.Type, want) << String(v);
  }
}

TEST(Header, InitialLengthFieldIsTwoBytes) {
  Bytes b;
  auto h = longHeader(PacketTypeInitial, Version1, {}, 4);
  ASSERT_FALSE(h.Write(b, Version1));
  // first byte, version, dcid len + 8, scid len + 3, token length 0, Length, pn
  const size_t lengthAt = 1 + 4 + 1 + 8 + 1 + 3 + 1;
  // 100 is 0x64 in a two-byte varint, whose top bits 01 give the 0x40 prefix; the four packet
  // number bytes then end the header at 25 bytes.
  EXPECT_EQ(b[lengthAt], 0x40);
  EXPECT_EQ(b[lengthAt + 1], 0x64);
  EXPECT_EQ(b.size(), lengthAt + 2 + 4);
}

// Initial header with the given Length followed by payload zero bytes; callers choose whether
// payload matches Length.
Bytes initialBytes(ByteCount length, size_t payload) {
  auto h = longHeader(PacketTypeInitial, Version1, {}, 2);
  h.Length = length;
  Bytes b;
  EXPECT_FALSE(h.Write(b, Version1));
  b.resize(b.size() + payload, 0);
  return b;
}

TEST(Header, CoalescedPacketsSplit) {
  Bytes first = initialBytes(50, 48);  // Length counts the 2-byte packet number too
  auto hs = longHeader(PacketTypeHandshake, Version1, {}, 1);
  hs.Length = 20;
  Bytes second;
  ASSERT_FALSE(hs.Write(second, Version1));
  // Handshake Length 20 minus its 1-byte packet number leaves 19 payload bytes.
  second.resize(second.size() + 19, 0);
  Bytes dgram = first;
  dgram.insert(dgram.end(), second.begin(), second.end());

  ParsedPacket p;
  ASSERT_FALSE(ParsePacket(dgram, 0, p));
  EXPECT_EQ(p.hdr.Type, PacketTypeInitial);
  EXPECT_EQ(p.data.size(), first.size());
  // data and rest are views into dgram, not copies: their pointers must equal offsets into it.
  EXPECT_EQ(p.data.data(), dgram.data());
  ASSERT_EQ(p.rest.size(), second.size());
  EXPECT_EQ(p.rest.data(), dgram.data() + first.size());
  ParsedPacket q;
  // Parsing rest yields the second packet, and nothing remains after it.
  ASSERT_FALSE(ParsePacket(p.rest, 0, q));
  EXPECT_EQ(q.hdr.Type, PacketTypeHandshake);
  EXPECT_TRUE(q.rest.empty());

  // One byte short of the announced Length.
  Bytes cut(first.begin(), first.end() - 1);
  // The header announces 50 bytes after Length but only 49 are there.
  auto err = ParsePacket(cut, 0, p);
  EXPECT_EQ(err.message(), "packet length (49 bytes) is smaller than the expected length (50 bytes)");
}

TEST(Header, MalformedAndTruncatedInputs) {
  const net::Error& eof = net::ErrEOF();
  struct Case {
    const char* name;
    Bytes in;
    // shortLen is the destination ID length passed to ParsePacket; sentinel, when set, must match
    // via is(), and text, when set, must equal the message exactly.
    int shortLen;
    const net::Error* sentinel;
    const char* text;
  };
  // Retry with empty IDs and only the 16-byte tag after them; the test expects EOF.
  Bytes retryNoToken = {0xf0, 0, 0, 0, 1, 0, 0};
  retryNoToken.resize(retryNoToken.size() + 16, 0xaa);
  const Case cases[] = {
      {"empty", {}, 0, &eof, nullptr},
      {"short without fixed bit", {0x00, 1, 2}, 0, nullptr, "not a QUIC packet"},
      {"v1 long without fixed bit", {0x80, 0, 0, 0, 1, 0, 0, 0, 0}, 0, nullptr, "not a QUIC packet"},
      {"short ID cut", {0x40, 1, 2}, 4, &eof, nullptr},
      {"version cut", {0xc0, 0, 0}, 0, &eof, nullptr},
      {"dest ID cut", {0xc0, 0, 0, 0, 1, 5, 1, 2}, 0, &eof, nullptr},
      {"src ID length missing", {0xc0, 0, 0, 0, 1, 1, 9}, 0, &eof, nullptr},
      {"retry with empty token", retryNoToken, 0, &eof, nullptr},
      {"initial token longer than rest", {0xc0, 0, 0, 0, 1, 0, 0, 5, 1, 2}, 0, &eof, nullptr},
      {"initial length missing", {0xc0, 0, 0, 0, 1, 0, 0, 0}, 0, &eof, nullptr},
      {"length varint cut", {0xc0, 0, 0, 0, 1, 0, 0, 0, 0x40}, 0, &eof, nullptr},
      {"dest ID over 20", {0xc0, 0, 0, 0, 1, 21}, 0, nullptr, "invalid connection ID length: 21 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedPacket p;
    net::Error err = ParsePacket(c.in, c.shortLen, p);
    ASSERT_TRUE(err);
    if (c.sentinel) {
      EXPECT_TRUE(err.is(*c.sentinel)) << err.message();
    }
    if (c.text) {
      EXPECT_EQ(err.message(), c.text);
    }
  }
}

TEST(Header, UnsupportedVersionKeepsIDs) {
  // Unknown version 0x1a2a3a4a, a 2-byte destination ID, a 1-byte source ID, then two trailing
  // bytes.
  Bytes b = {0xc0, 0x1a, 0x2a, 0x3a, 0x4a, 2, 0xaa, 0xbb, 1, 0xcc, 0xff, 0xff};
  ParsedPacket p;
  net::Error err = ParsePacket(b, 0, p);
  // Even on ErrUnsupportedVersion, version and both IDs are filled in, while data stays empty and
  // the packet is not taken as 0-RTT.
  ASSERT_TRUE(err.is(ErrUnsupportedVersion()));
  EXPECT_EQ(err.message(), "unsupported version");
  EXPECT_EQ(p.hdr.Version, static_cast<VersionNumber>(0x1a2a3a4a));
  EXPECT_EQ(p.hdr.DestConnectionID, (ConnectionID{0xaa, 0xbb}));
  EXPECT_EQ(p.hdr.SrcConnectionID, (ConnectionID{0xcc}));
  EXPECT_TRUE(p.data.empty());
  EXPECT_FALSE(Is0RTTPacket(b));
}

TEST(Header, ReservedBitsComeWithAUsableHeader) {
  struct Case {
    Bytes pkt;
    bool bad;
  };
  const Case cases[] = {
      {{0x40 | 0x18, 1, 2, 3, 4, 0x07}, true},          // short, reserved 0x18
      {{0x40 | 0x08, 1, 2, 3, 4, 0x07}, true},
      {{0x40 | 0x04 | 0x20, 1, 2, 3, 4, 0x07}, false},  // key phase and spin bit are fine
  };
  for (const auto& c : cases) {
    ParsedPacket p;
    // ParsePacket accepts reserved bits; only ParseExtended flags them, and it still fills the
    // packet number and destination ID.
    ASSERT_FALSE(ParsePacket(c.pkt, 4, p));
    quicvarint::Reader r(p.data);
    ExtendedHeader eh;
    net::Error err = p.hdr.ParseExtended(r, Version1, eh);
    EXPECT_EQ(err.is(ErrInvalidReservedBits()), c.bad);
    EXPECT_EQ(eh.PacketNumber, 7);
    EXPECT_EQ(eh.DestConnectionID, (ConnectionID{1, 2, 3, 4}));
  }
  // Long header reserved bits 0x0c.
  Bytes b = initialBytes(3, 1);
  b[0] |= 0x04;
  ParsedPacket p;
  ASSERT_FALSE(ParsePacket(b, 0, p));
  quicvarint::Reader r(p.data);
  ExtendedHeader eh;
  EXPECT_TRUE(p.hdr.ParseExtended(r, Version1, eh).is(ErrInvalidReservedBits()));
  EXPECT_EQ(eh.PacketNumberLen, 2);
}

TEST(Header, WriteRefusesBadFields) {
  ExtendedHeader h;
  h.DestConnectionID = kDest;
  // Packet number lengths outside 1..4 are refused by Write with an exact message.
  h.PacketNumberLen = 5;
  Bytes b;
  EXPECT_EQ(h.Write(b, Version1).message(), "invalid packet number length: 5");
  h.PacketNumberLen = 0;
  EXPECT_EQ(h.Write(b, Version1).message(), "invalid packet number length: 0");
}

TEST(Header, VersionNegotiation) {
  // Version 0 marks Version Negotiation; destination ID 0x11, source ID 0x22 0x33, and no versions
  // yet.
  Bytes b = {0x80, 0, 0, 0, 0, 1, 0x11, 2, 0x22, 0x33};
  EXPECT_TRUE(IsVersionNegotiationPacket(b));
  EXPECT_EQ(ParseVersionNegotiationPacket(b).error().message(), "Version Negotiation packet has empty version list");
  Bytes odd = b;
  // Five bytes is not a multiple of four.
  odd.insert(odd.end(), {0, 0, 0, 1, 0xff});
  EXPECT_EQ(ParseVersionNegotiationPacket(odd).error().message(),
            "Version Negotiation packet has a version list with an invalid length");
  // Twelve bytes make three versions, expected as Version1, Version2 and an unknown value kept as
  // is.
  b.insert(b.end(), {0, 0, 0, 1, 0x70, 0x9a, 0x50, 0xc4, 0x1a, 0x2a, 0x3a, 0x4a});
  auto vn = ParseVersionNegotiationPacket(b);
  ASSERT_TRUE(vn) << vn.error().message();
  EXPECT_EQ(vn->hdr.DestConnectionID, (ConnectionID{0x11}));
  EXPECT_EQ(vn->hdr.SrcConnectionID, (ConnectionID{0x22, 0x33}));
  EXPECT_EQ(vn->versions, (std::vector<VersionNumber>{Version1, Version2, static_cast<VersionNumber>(0x1a2a3a4a)}));
  // A packet too short for a version, a nonzero version and a short header are all rejected.
  EXPECT_FALSE(IsVersionNegotiationPacket(Bytes{0x80, 0, 0, 0}));
  EXPECT_FALSE(IsVersionNegotiationPacket(Bytes{0x80, 0, 0, 0, 1}));
  EXPECT_FALSE(IsVersionNegotiationPacket(Bytes{0x40, 0, 0, 0, 0}));
}

TEST(Header, QuickConnectionIDParse) {
  Bytes lh;
  ASSERT_FALSE(longHeader(PacketTypeHandshake, Version1, {}, 2).Write(lh, Version1));
  // For a long header the ID length comes from the packet and the given 0 is ignored; for a short
  // header the given length 3 is used.
  EXPECT_EQ(*ParseConnectionID(lh, 0), kDest);
  EXPECT_EQ(*ParseConnectionID(Bytes{0x40, 9, 8, 7}, 3), (ConnectionID{9, 8, 7}));
  // Empty input, a missing ID length, a 4-byte ID with 3 bytes present, and a short header with
  // fewer than 2 ID bytes all fail with EOF.
  for (const Bytes& in : {Bytes{}, Bytes{0xc0, 0, 0, 0, 1}, Bytes{0xc0, 0, 0, 0, 1, 4, 1, 2, 3}, Bytes{0x40, 1}}) {
    auto r = ParseConnectionID(in, 2);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(net::ErrEOF()));
  }
}

// Logger that reports every level as enabled and keeps only the last message, so each Log call can
// be checked in turn.
struct CaptureLogger final : logutils::Logger {
  std::string last;
  bool Debug() const override { return true; }
  void SetLogLevel(logutils::LogLevel) override {}
  std::shared_ptr<Logger> WithPrefix(std::string_view) const override { return nullptr; }

 protected:
  bool enabled(logutils::LogLevel) const override { return true; }
  void logMessage(std::string_view t) override { last = t; }
};

TEST(Header, LogLines) {
  CaptureLogger l;
  const Bytes token = {0xab, 0xcd};
  auto h = longHeader(PacketTypeInitial, Version1, token, 2);
  h.Log(l);
  // The token value is redacted, showing only its length; PacketNumber 772 is 0x0304 from
  // longHeader.
  EXPECT_EQ(l.last,
            "\tLong Header{Type: Initial, DestConnectionID: decafbad01020304, SrcConnectionID: beef05, "
            "Token: (2 bytes, redacted), "
            "PacketNumber: 772, PacketNumberLen: 2, Length: 100, Version: v1}");
  h = longHeader(PacketTypeRetry, Version2, {}, 2);
  h.Log(l);
  // Retry lines omit PacketNumber, PacketNumberLen and Length.
  EXPECT_EQ(l.last,
            "\tLong Header{Type: Retry, DestConnectionID: decafbad01020304, SrcConnectionID: beef05, Token: (empty), "
            "Version: v2}");
  h = longHeader(PacketTypeHandshake, Version1, {}, 1);
  h.Log(l);
  // Handshake lines omit Token.
  EXPECT_EQ(l.last,
            "\tLong Header{Type: Handshake, DestConnectionID: decafbad01020304, SrcConnectionID: beef05, "
            "PacketNumber: 4, PacketNumberLen: 1, Length: 100, Version: v1}");
  ExtendedHeader s;
  s.KeyPhase = KeyPhaseOne;
  s.PacketNumber = 1337;
  s.PacketNumberLen = 2;
  s.Log(l);
  // Short headers print KeyPhase and report the type 1-RTT.
  EXPECT_EQ(l.last, "\tShort Header{DestConnectionID: (empty), PacketNumber: 1337, PacketNumberLen: 2, KeyPhase: 1}");
  EXPECT_EQ(s.PacketType(), "1-RTT");
}

}  // namespace
}  // namespace quic::wire
