/*
 * Parses and writes QUIC packet headers in two stages. ParsePacket and ParseHeader read the fields
 * that header protection leaves readable: first byte, version, connection IDs, token and length.
 * ParsePacket also cuts the datagram at the packet's end so coalesced packets can follow. After
 * the caller removes protection, Header::ParseExtended rereads the first byte and decodes the
 * packet number and reserved bits into an ExtendedHeader. ExtendedHeader::Write and GetLength go
 * the other way. The free functions at the end inspect raw datagrams without a full parse.
 */
#include "quic/internal/wire/header.h"

#include "quic/internal/utils/byteorder.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::PacketType;
using protocol::VersionNumber;

// Built once on first call; every call returns a reference to the same object.
const net::Error& ErrUnsupportedVersion() {
  static const net::Error e = net::Error::msg("unsupported version");
  return e;
}

const net::Error& ErrInvalidReservedBits() {
  static const net::Error e = net::Error::msg("invalid reserved bits");
  return e;
}

namespace {

const net::Error& errNotQUIC() {
  static const net::Error e = net::Error::msg("not a QUIC packet");
  return e;
}

// Long-header packet type from bits 5-4 of the first byte; version 2 shifts the codes.
PacketType typeFromBits(uint8_t bits, VersionNumber v) {
  // Version 2 codes are the version 1 codes plus one, modulo 4. So 0b01 is Initial and 0b00 is
  // Retry. The caller masks bits to two bits, so each default case only sees its one leftover
  // code.
  if (v == protocol::Version2) {
    switch (bits) {
      case 0b01: return protocol::PacketTypeInitial;
      case 0b10: return protocol::PacketType0RTT;
      case 0b11: return protocol::PacketTypeHandshake;
      default: return protocol::PacketTypeRetry;
    }
  }
  switch (bits) {
    case 0b00: return protocol::PacketTypeInitial;
    case 0b01: return protocol::PacketType0RTT;
    case 0b10: return protocol::PacketTypeHandshake;
    default: return protocol::PacketTypeRetry;
  }
}

uint8_t bitsFromType(PacketType t, VersionNumber v) {
  uint8_t bits = 0;
  switch (t) {
    case protocol::PacketTypeInitial: bits = 0b00; break;
    case protocol::PacketType0RTT: bits = 0b01; break;
    case protocol::PacketTypeHandshake: bits = 0b10; break;
    case protocol::PacketTypeRetry: bits = 0b11; break;
    default: BUG_ABORT("unknown packet type");
  }
  // This is the inverse of typeFromBits. For example, Retry 0b11 becomes (3+1)&3 = 0b00 and
  // Handshake 0b10 becomes 0b11.
  if (v == protocol::Version2) bits = (bits + 1) & 0x3;
  return bits;
}

// Writes the low len bytes of pn, most significant first: pn 0x1234 with len 2 gives 0x12 0x34.
// Higher bytes are dropped.
void appendPacketNumber(std::vector<uint8_t>& b, protocol::PacketNumber pn, protocol::PacketNumberLen len) {
  for (int i = len - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(pn >> (8 * i)));
}

}  // namespace

// On success r sits just past Length for long headers, or past the destination ID for short
// headers. parsedLen counts those bytes from the packet start.
net::Error ParseHeader(quicvarint::Reader& r, int shortHeaderConnIDLen, Header& h) {
  const size_t start = r.Pos();
  auto tb = r.ReadByte();
  if (!tb) return tb.error();
  // Reset so no field from an earlier parse into h survives.
  h = Header{};
  h.typeByte = *tb;
  h.IsLongHeader = (*tb & 0x80) != 0;

  if (!h.IsLongHeader) {
    // Short headers must have the fixed bit 0x40 set.
    if ((*tb & 0x40) == 0) return errNotQUIC();
    // Short headers carry no ID length, so the caller supplies the length it issued.
    auto id = protocol::ReadConnectionID(r, shortHeaderConnIDLen);
    if (!id) return id.error();
    h.DestConnectionID = *id;
    h.parsedLen = static_cast<ByteCount>(r.Pos() - start);
    return {};
  }

  auto v = utils::BigEndian::ReadUint32(r);
  if (!v) return v.error();
  h.Version = static_cast<VersionNumber>(*v);
  // Version Negotiation (version 0) is exempt from the fixed-bit check.
  if (h.Version != 0 && (*tb & 0x40) == 0) return errNotQUIC();

  auto dlen = r.ReadByte();
  if (!dlen) return dlen.error();
  auto dcid = protocol::ReadConnectionID(r, *dlen);
  if (!dcid) return dcid.error();
  h.DestConnectionID = *dcid;
  auto slen = r.ReadByte();
  if (!slen) return slen.error();
  auto scid = protocol::ReadConnectionID(r, *slen);
  if (!scid) return scid.error();
  h.SrcConnectionID = *scid;

  // Nothing after the source ID belongs to the header here; the version list stays in r for
  // ParseVersionNegotiationPacket.
  if (h.Version == 0) {  // Version Negotiation
    h.parsedLen = static_cast<ByteCount>(r.Pos() - start);
    return {};
  }
  // parsedLen is set before failing so the caller still has the version and both IDs.
  if (!protocol::IsSupportedVersion(protocol::SupportedVersions, h.Version)) {
    h.parsedLen = static_cast<ByteCount>(r.Pos() - start);
    return ErrUnsupportedVersion();
  }

  // Type bits are decoded only now because their meaning depends on the version.
  h.Type = typeFromBits((*tb >> 4) & 0x3, h.Version);

  // Everything but the final 16-byte tag is token: with 40 bytes left, the token is 24 bytes.
  // Sixteen bytes or fewer leave no token, which is reported as EOF.
  if (h.Type == protocol::PacketTypeRetry) {
    if (r.Len() <= 16) return net::ErrEOF();
    auto tok = r.ReadN(r.Len() - 16);
    h.Token = *tok;
    r.Skip(16);  // integrity tag, checked by packet protection
    h.parsedLen = static_cast<ByteCount>(r.Pos() - start);
    return {};
  }

  if (h.Type == protocol::PacketTypeInitial) {
    auto tlen = quicvarint::Read(r);
    if (!tlen) return tlen.error();
    // Rejects a token length that runs past the buffer before ReadN is tried.
    if (*tlen > r.Len()) return net::ErrEOF();
    h.Token = *r.ReadN(static_cast<size_t>(*tlen));
  }

  // Length covers packet number plus payload. The packet number is still protected, so stage one
  // stops here.
  auto length = quicvarint::Read(r);
  if (!length) return length.error();
  h.Length = static_cast<ByteCount>(*length);
  h.parsedLen = static_cast<ByteCount>(r.Pos() - start);
  return {};
}

net::Error ParsePacket(std::span<const uint8_t> data, int shortHeaderConnIDLen, ParsedPacket& out) {
  quicvarint::Reader r(data);
  out.data = {};
  out.rest = {};
  net::Error err = ParseHeader(r, shortHeaderConnIDLen, out.hdr);
  if (err) return err;
  // Short-header packets run to the datagram's end, so rest stays empty.
  if (!out.hdr.IsLongHeader) {
    out.data = data;
    return {};
  }
  // Example: a 1200-byte datagram with parsedLen 50 and Length 300 gives data = first 350 bytes
  // and rest = 850 bytes for the next coalesced packet.
  const auto have = static_cast<ByteCount>(data.size()) - out.hdr.parsedLen;
  if (have < out.hdr.Length) {
    return net::Error::msg(net::sprintf("packet length (%lld bytes) is smaller than the expected length (%lld bytes)",
                                        static_cast<long long>(have), static_cast<long long>(out.hdr.Length)));
  }
  const size_t n = static_cast<size_t>(out.hdr.parsedLen + out.hdr.Length);
  out.data = data.first(n);
  out.rest = data.subspan(n);
  return {};
}

net::Error Header::ParseExtended(quicvarint::Reader& r, VersionNumber, ExtendedHeader& out) const {
  // Copies the stage-one fields. ExtendedHeader's own typeByte and parsedLen shadow the base ones
  // and are filled below.
  static_cast<Header&>(out) = *this;
  const size_t start = r.Pos();
  auto tb = r.ReadByte();
  if (!tb) return tb.error();
  out.typeByte = *tb;
  out.KeyPhase = protocol::KeyPhaseUndefined;
  // The first byte is already consumed, hence the +1; the stage-one bytes must be present before
  // seeking past them.
  if (r.Len() + 1 < static_cast<size_t>(parsedLen)) return net::ErrEOF();
  r.Seek(start + static_cast<size_t>(parsedLen));

  bool reservedOK;
  if (IsLongHeader) {
    // Long headers reserve bits 0x0c. Short headers reserve 0x18 and use 0x04 as key phase.
    reservedOK = (*tb & 0x0c) == 0;
  } else {
    out.KeyPhase = (*tb & 0x04) ? protocol::KeyPhaseOne : protocol::KeyPhaseZero;
    reservedOK = (*tb & 0x18) == 0;
  }
  // The low two bits hold length minus one, so 0b11 means a 4-byte packet number.
  out.PacketNumberLen = static_cast<protocol::PacketNumberLen>((*tb & 0x03) + 1);
  auto pn = r.ReadN(out.PacketNumberLen);
  if (!pn) return pn.error();
  protocol::PacketNumber v = 0;
  // Big-endian: bytes 0x01 0x02 give 258.
  for (uint8_t c : *pn) v = (v << 8) | c;
  out.PacketNumber = v;
  // The packet number and parsedLen are stored before the reserved-bit check, so out is complete
  // even when ErrInvalidReservedBits is returned.
  out.parsedLen = static_cast<ByteCount>(r.Pos() - start);
  if (!reservedOK) return ErrInvalidReservedBits();
  return {};
}

std::string Header::PacketType() const {
  if (IsLongHeader) return protocol::String(Type);
  return "1-RTT";
}

// All validation happens before anything is appended, so a failed call leaves b unchanged.
net::Error ExtendedHeader::Write(std::vector<uint8_t>& b, VersionNumber v) const {
  if (DestConnectionID.Len() > protocol::MaxConnIDLen) {
    return net::Error::msg(net::sprintf("invalid connection ID length: %d bytes", DestConnectionID.Len()));
  }
  if (SrcConnectionID.Len() > protocol::MaxConnIDLen) {
    return net::Error::msg(net::sprintf("invalid connection ID length: %d bytes", SrcConnectionID.Len()));
  }
  // Retry has no packet number, so its length is not checked.
  const bool hasPN = !IsLongHeader || Type != protocol::PacketTypeRetry;
  if (hasPN && (PacketNumberLen < 1 || PacketNumberLen > 4)) {
    return net::Error::msg(net::sprintf("invalid packet number length: %d", static_cast<int>(PacketNumberLen)));
  }

  if (!IsLongHeader) {
    // Sets the fixed bit and packet number length minus one. The reserved bits stay zero.
    uint8_t first = 0x40 | static_cast<uint8_t>(PacketNumberLen - 1);
    if (KeyPhase == protocol::KeyPhaseOne) first |= 0x04;
    b.push_back(first);
    auto id = DestConnectionID.Bytes();
    b.insert(b.end(), id.begin(), id.end());
    appendPacketNumber(b, PacketNumber, PacketNumberLen);
    return {};
  }

  // 0xc0 sets the long-header and fixed bits; the type goes in bits 5-4 using the version's
  // mapping.
  uint8_t first = 0xc0 | static_cast<uint8_t>(bitsFromType(Type, v) << 4);
  if (Type != protocol::PacketTypeRetry) first |= static_cast<uint8_t>(PacketNumberLen - 1);
  b.push_back(first);
  utils::BigEndian::WriteUint32(b, Version);
  auto d = DestConnectionID.Bytes();
  b.push_back(static_cast<uint8_t>(d.size()));
  b.insert(b.end(), d.begin(), d.end());
  auto s = SrcConnectionID.Bytes();
  b.push_back(static_cast<uint8_t>(s.size()));
  b.insert(b.end(), s.begin(), s.end());

  switch (Type) {
    // Retry ends with its token: no length, no packet number, and no integrity tag is appended
    // here.
    case protocol::PacketTypeRetry:
      b.insert(b.end(), Token.begin(), Token.end());
      return {};
    case protocol::PacketTypeInitial:
      quicvarint::Append(b, Token.size());
      b.insert(b.end(), Token.begin(), Token.end());
      break;
    default:
      break;
  }
  // Always a two-byte varint, matching the 2 counted by GetLength, so header size does not depend
  // on the Length value.
  quicvarint::AppendWithLen(b, static_cast<uint64_t>(Length), 2);
  appendPacketNumber(b, PacketNumber, PacketNumberLen);
  return {};
}

ByteCount ExtendedHeader::GetLength(VersionNumber) const noexcept {
  // Example: an 8-byte ID and a 2-byte packet number give 1+8+2 = 11.
  if (!IsLongHeader) return 1 + DestConnectionID.Len() + PacketNumberLen;
  // First byte, version, two length-prefixed IDs, 2-byte Length, then the packet number. With
  // 8-byte IDs and a 4-byte packet number this is 29; an empty Initial token adds a 1-byte varint,
  // giving 30.
  ByteCount n = 1 + 4 + 1 + DestConnectionID.Len() + 1 + SrcConnectionID.Len() + 2 + PacketNumberLen;
  if (Type == protocol::PacketTypeInitial) {
    n += quicvarint::Len(Token.size()) + static_cast<ByteCount>(Token.size());
  }
  return n;
}

namespace {
// Tokens let their holder skip address validation: log only their size.
std::string tokenText(std::span<const uint8_t> t) {
  if (t.empty()) return "Token: (empty), ";
  return net::sprintf("Token: (%zu bytes, redacted), ", t.size());
}
}  // namespace

void ExtendedHeader::Log(logutils::Logger& logger) const {
  // Returns before any string formatting when debug logging is off.
  if (!logger.Debug()) return;
  if (!IsLongHeader) {
    logger.Debugf("\tShort Header{DestConnectionID: %s, PacketNumber: %lld, PacketNumberLen: %d, KeyPhase: %s}",
                  DestConnectionID.String().c_str(), static_cast<long long>(PacketNumber),
                  static_cast<int>(PacketNumberLen), protocol::String(KeyPhase).c_str());
    return;
  }
  std::string token;
  // Only Initial and Retry carry tokens, so only they show a token field.
  if (Type == protocol::PacketTypeInitial || Type == protocol::PacketTypeRetry) token = tokenText(Token);
  if (Type == protocol::PacketTypeRetry) {
    logger.Debugf("\tLong Header{Type: %s, DestConnectionID: %s, SrcConnectionID: %s, %sVersion: %s}",
                  protocol::String(Type).c_str(), DestConnectionID.String().c_str(), SrcConnectionID.String().c_str(),
                  token.c_str(), protocol::String(Version).c_str());
    return;
  }
  logger.Debugf(
      "\tLong Header{Type: %s, DestConnectionID: %s, SrcConnectionID: %s, %sPacketNumber: %lld, "
      "PacketNumberLen: %d, Length: %lld, Version: %s}",
      protocol::String(Type).c_str(), DestConnectionID.String().c_str(), SrcConnectionID.String().c_str(),
      token.c_str(), static_cast<long long>(PacketNumber), static_cast<int>(PacketNumberLen),
      static_cast<long long>(Length), protocol::String(Version).c_str());
}

net::Result<VersionNegotiation> ParseVersionNegotiationPacket(std::span<const uint8_t> data) {
  quicvarint::Reader r(data);
  VersionNegotiation vn;
  // A connection ID length of 0 is harmless here, since version 0 always takes the long-header
  // path.
  if (net::Error err = ParseHeader(r, 0, vn.hdr)) return net::fail(std::move(err));
  if (r.Len() == 0) return net::fail("Version Negotiation packet has empty version list");
  // The list must be whole 4-byte versions: 12 bytes give three versions, 10 bytes fail.
  if (r.Len() % 4 != 0) return net::fail("Version Negotiation packet has a version list with an invalid length");
  vn.versions.reserve(r.Len() / 4);
  while (r.Len() > 0) vn.versions.push_back(static_cast<VersionNumber>(*utils::BigEndian::ReadUint32(r)));
  return vn;
}

bool IsVersionNegotiationPacket(std::span<const uint8_t> b) noexcept {
  // Tests only the long-header bit and a zero version; other bits of the first byte are not
  // checked.
  return b.size() >= 5 && (b[0] & 0x80) && b[1] == 0 && b[2] == 0 && b[3] == 0 && b[4] == 0;
}

bool Is0RTTPacket(std::span<const uint8_t> b) noexcept {
  if (b.size() < 5 || !(b[0] & 0x80)) return false;
  const auto v = static_cast<VersionNumber>((uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) |
                                            (uint32_t{b[3]} << 8) | b[4]);
  if (!protocol::IsSupportedVersion(protocol::SupportedVersions, v)) return false;
  const uint8_t bits = (b[0] >> 4) & 0x3;
  // The 0-RTT code is 0b01 in version 1 and 0b10 in version 2, as in bitsFromType.
  return v == protocol::Version2 ? bits == 0b10 : bits == 0b01;
}

// Reads the destination ID without a full parse. In a long header its length is at byte 5 (after
// the first byte and 4-byte version) and the ID follows from byte 6. In a short header the ID
// starts at byte 1.
net::Result<protocol::ConnectionID> ParseConnectionID(std::span<const uint8_t> data, int shortHeaderConnIDLen) {
  if (data.empty()) return net::fail(net::ErrEOF());
  if (data[0] & 0x80) {
    if (data.size() < 6) return net::fail(net::ErrEOF());
    const size_t len = data[5];
    if (data.size() < 6 + len) return net::fail(net::ErrEOF());
    if (len > static_cast<size_t>(protocol::MaxConnIDLen)) {
      return net::fail(net::sprintf("invalid connection ID length: %zu bytes", len));
    }
    return protocol::ConnectionID(data.subspan(6, len));
  }
  // A negative caller length is reported as EOF, like a datagram too short for the ID.
  if (shortHeaderConnIDLen < 0 || data.size() < 1 + static_cast<size_t>(shortHeaderConnIDLen)) {
    return net::fail(net::ErrEOF());
  }
  if (shortHeaderConnIDLen > protocol::MaxConnIDLen) {
    return net::fail(net::sprintf("invalid connection ID length: %d bytes", shortHeaderConnIDLen));
  }
  return protocol::ConnectionID(data.subspan(1, static_cast<size_t>(shortHeaderConnIDLen)));
}

}  // namespace quic::wire
