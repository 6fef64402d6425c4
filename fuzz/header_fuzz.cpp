// Header parser: stage one and two on arbitrary datagrams; whatever parses is written
// again and must parse back to the same fields, with GetLength equal to the bytes written.
#include <algorithm>
#include <span>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "quic/internal/wire/header.h"

using namespace quic;
using namespace quic::protocol;

namespace {

// Writes the header, parses it again, and requires the same fields, then runs the second stage and
// checks the packet number, key phase and full parsed length.
void checkRoundTrip(const wire::ExtendedHeader& h) {
  if (h.IsLongHeader && h.Length > 16383) return;  // the writer's precondition
  std::vector<uint8_t> b;
  FUZZ_CHECK(!h.Write(b, h.Version));
  if (h.IsLongHeader && h.Type == PacketTypeRetry) {
    // A Retry packet gets 16 extra zero bytes and skips the GetLength check.
    b.resize(b.size() + 16);
  } else {
    FUZZ_CHECK(static_cast<ByteCount>(b.size()) == h.GetLength(h.Version));
  }
  quicvarint::Reader r(b);
  wire::Header back;
  // The destination ID length is passed for short headers, which carry no length of their own.
  FUZZ_CHECK(!wire::ParseHeader(r, h.DestConnectionID.Len(), back));
  FUZZ_CHECK(back.IsLongHeader == h.IsLongHeader);
  FUZZ_CHECK(back.DestConnectionID == h.DestConnectionID);
  FUZZ_CHECK(back.SrcConnectionID == h.SrcConnectionID);
  FUZZ_CHECK(back.Type == h.Type && back.Version == h.Version);
  FUZZ_CHECK(std::ranges::equal(back.Token, h.Token));
  // A Retry packet has no Length and no packet number to compare.
  if (h.IsLongHeader && h.Type == PacketTypeRetry) return;
  FUZZ_CHECK(back.Length == h.Length);
  quicvarint::Reader r2(b);
  wire::ExtendedHeader eh;
  FUZZ_CHECK(!back.ParseExtended(r2, h.Version, eh));
  FUZZ_CHECK(eh.PacketNumber == h.PacketNumber && eh.PacketNumberLen == h.PacketNumberLen);
  FUZZ_CHECK(eh.KeyPhase == h.KeyPhase);
  // Only a header was written, so the second stage must account for every byte.
  FUZZ_CHECK(eh.ParsedLen() == static_cast<ByteCount>(b.size()));
}

}  // namespace

extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks the short-header connection ID length.
  const int shortLen = data[0] % 21;
  std::span<const uint8_t> dgram(data + 1, size - 1);

  (void)wire::IsVersionNegotiationPacket(dgram);
  (void)wire::Is0RTTPacket(dgram);
  // Any connection ID that parses must fit MaxConnIDLen.
  if (auto id = wire::ParseConnectionID(dgram, shortLen)) FUZZ_CHECK(id->Len() <= MaxConnIDLen);
  if (wire::IsVersionNegotiationPacket(dgram)) {
    if (auto vn = wire::ParseVersionNegotiationPacket(dgram)) FUZZ_CHECK(!vn->versions.empty());
  }

  // Walk the coalesced packets.
  for (int i = 0; i < 16 && !dgram.empty(); ++i) {
    wire::ParsedPacket p;
    // A nonzero error stops the walk.
    if (wire::ParsePacket(dgram, shortLen, p)) break;
    // data and rest must split the datagram without losing or overlapping bytes.
    FUZZ_CHECK(p.data.size() + p.rest.size() == dgram.size());
    FUZZ_CHECK(static_cast<size_t>(p.hdr.ParsedLen()) <= p.data.size());
    if (p.hdr.IsLongHeader && p.hdr.Version == 0) break;  // Version Negotiation
    if (p.hdr.IsLongHeader && p.hdr.Type == PacketTypeRetry) {
      wire::ExtendedHeader eh;
      // Retry packets skip the second stage, so only the first-stage fields are copied into the
      // extended header.
      static_cast<wire::Header&>(eh) = p.hdr;
      checkRoundTrip(eh);
    } else {
      quicvarint::Reader r(p.data);
      wire::ExtendedHeader eh;
      net::Error err = p.hdr.ParseExtended(r, p.hdr.Version, eh);
      // Invalid reserved bits still leave a parsed length that is checked, but only a clean parse
      // is round-tripped.
      if (!err || err.is(wire::ErrInvalidReservedBits())) {
        FUZZ_CHECK(static_cast<size_t>(eh.ParsedLen()) <= p.data.size());
        if (!err) checkRoundTrip(eh);
      }
    }
    // Moves on to the next coalesced packet.
    dgram = p.rest;
  }
  return 0;
}
