// Packet headers (long and short), parsed in two stages because header protection hides
// the low bits of the first byte and the packet number: stage one (ParsePacket) reads the
// unprotected part and splits coalesced packets; stage two (ParseExtended) runs after the
// caller removed header protection in place.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "quic/internal/logutils/logger.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/quicvarint/reader.h"

namespace quic::wire {

// "unsupported version": the long header's version is not one we speak.
const net::Error& ErrUnsupportedVersion();
// "invalid reserved bits": returned together with a complete extended header.
const net::Error& ErrInvalidReservedBits();

struct ExtendedHeader;

struct Header {
  bool IsLongHeader = false;
  uint8_t typeByte = 0;               // first byte as received, still protected
  protocol::PacketType Type{};         // long headers only; 0 when unset
  protocol::VersionNumber Version{};  // long headers only; 0 for Version Negotiation
  protocol::ConnectionID SrcConnectionID;
  protocol::ConnectionID DestConnectionID;
  protocol::ByteCount Length = 0;  // bytes of packet number and payload that follow
  // Initial token or Retry token. After parsing, a view into the packet bytes: copy it
  // to keep it beyond the packet's lifetime.
  std::span<const uint8_t> Token;
  protocol::ByteCount parsedLen = 0;

  protocol::ByteCount ParsedLen() const noexcept { return parsedLen; }
  // The packet type's name, "1-RTT" for short headers.
  std::string PacketType() const;

  // Stage two: r is positioned at the first byte of this packet, already unprotected.
  // Read failures return only an error (out is unspecified); reserved bits that are not
  // zero give a complete header in out together with ErrInvalidReservedBits().
  net::Error ParseExtended(quicvarint::Reader& r, protocol::VersionNumber v, ExtendedHeader& out) const;
};

struct ExtendedHeader : Header {
  uint8_t typeByte = 0;  // first byte after header protection was removed
  protocol::KeyPhaseBit KeyPhase = protocol::KeyPhaseUndefined;  // short headers only
  protocol::PacketNumberLen PacketNumberLen = 0;
  protocol::PacketNumber PacketNumber = 0;  // truncated, as on the wire
  protocol::ByteCount parsedLen = 0;        // start of packet to end of packet number

  protocol::ByteCount ParsedLen() const noexcept { return parsedLen; }
  // Appends the header. Fails only on caller errors (connection ID longer than 20,
  // packet number length outside 1..4); a Length above 16383 aborts.
  net::Error Write(std::vector<uint8_t>& b, protocol::VersionNumber v) const;
  // Bytes Write appends (not meaningful for Retry).
  protocol::ByteCount GetLength(protocol::VersionNumber v) const noexcept;
  // One debug line describing the header.
  void Log(logutils::Logger& logger) const;
};

// Result of stage one on a datagram.
struct ParsedPacket {
  Header hdr;
  std::span<const uint8_t> data;  // this packet's bytes (a view into the datagram)
  std::span<const uint8_t> rest;  // the following coalesced packets, possibly empty
};

// Stage one on the first packet of data. On ErrUnsupportedVersion() out.hdr holds the
// version and connection IDs and out.data is empty; on other errors out is unspecified.
net::Error ParsePacket(std::span<const uint8_t> data, int shortHeaderConnIDLen, ParsedPacket& out);

// Stage one alone, on a reader at the packet start.
net::Error ParseHeader(quicvarint::Reader& r, int shortHeaderConnIDLen, Header& out);

// A Version Negotiation packet: its header and the offered versions.
struct VersionNegotiation {
  Header hdr;
  std::vector<protocol::VersionNumber> versions;
};
net::Result<VersionNegotiation> ParseVersionNegotiationPacket(std::span<const uint8_t> data);

// Quick tests on raw datagrams, before any parse.
bool IsVersionNegotiationPacket(std::span<const uint8_t> b) noexcept;
bool Is0RTTPacket(std::span<const uint8_t> b) noexcept;
net::Result<protocol::ConnectionID> ParseConnectionID(std::span<const uint8_t> data, int shortHeaderConnIDLen);

}  // namespace quic::wire
