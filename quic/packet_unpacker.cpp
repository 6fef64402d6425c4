/*
 * Opens one received QUIC packet in place. Unpack picks the opener from the header type and caches
 * the 1-RTT one. unpackHeader removes header protection and parses the protected header fields;
 * Unpack then decodes the full packet number and decrypts the payload, using the header as
 * associated data. A reserved-bits error found while parsing is held back and reported only after
 * decryption succeeds. The free helpers map unpack errors to connection actions, vet a client's
 * Retry, and walk a decrypted payload's frames while noting whether it elicits an ACK.
 */
#include "quic/packet_unpacker.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "quic/internal/handshake/retry.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/reader.h"

namespace quic {

using protocol::ByteCount;

namespace {

// Header protection samples 16 bytes starting 4 bytes after the packet number field, as if
// the packet number were 4 bytes long.
constexpr size_t sampleOffset = 4;
// With 9 header bytes before the packet number, the sample is bytes 13..28, so the packet must be
// at least 29 bytes long.
constexpr size_t sampleLen = 16;

}  // namespace

net::Result<unpackedPacket> packetUnpacker::Unpack(const wire::Header& hdr, Time rcvTime, std::span<uint8_t> data) {
  unpackedPacket out;
  net::Error reservedBitsErr;
  if (hdr.IsLongHeader) {
    net::Result<std::shared_ptr<handshake::LongHeaderOpener>> opener;
    switch (hdr.Type) {
      case protocol::PacketTypeInitial:
        opener = cs->GetInitialOpener();
        out.encryptionLevel = protocol::EncryptionInitial;
        break;
      case protocol::PacketTypeHandshake:
        opener = cs->GetHandshakeOpener();
        out.encryptionLevel = protocol::EncryptionHandshake;
        break;
      case protocol::PacketType0RTT:
        opener = cs->Get0RTTOpener();
        out.encryptionLevel = protocol::Encryption0RTT;
        break;
      default:
        return net::fail("unknown packet type: " + protocol::String(hdr.Type));
    }
    // A missing opener returns its error unchanged before any byte of data is touched, so the
    // packet can be opened later as is.
    if (!opener) return net::fail(opener.error());
    auto ext = unpackHeader(**opener, hdr, data, reservedBitsErr);
    if (!ext) return net::fail(ext.error());
    out.hdr = std::move(*ext);
    // Only the low PacketNumberLen bytes are on the wire; the opener expands them to a full
    // number.
    out.packetNumber = (*opener)->DecodePacketNumber(out.hdr.PacketNumber, out.hdr.PacketNumberLen);
    const auto hdrLen = static_cast<size_t>(out.hdr.ParsedLen());
    auto body = data.subspan(hdrLen);
    // Source and destination are the same span, so this decrypts in place. The associated data
    // runs up to and including the unmasked packet number, because out.hdr.ParsedLen() counts it.
    auto plain = (*opener)->Open(body, body, out.packetNumber, data.first(hdrLen));
    if (!plain) return net::fail(plain.error());
    out.data = *plain;
  } else {
    // Fetched once and kept. Until the first success, each short-header packet asks the opening
    // manager again.
    if (!oneRTTOpener_) {
      auto opener = cs->Get1RTTOpener();
      if (!opener) return net::fail(opener.error());
      oneRTTOpener_ = std::move(*opener);
    }
    handshake::ShortHeaderOpener& opener = *oneRTTOpener_;
    out.encryptionLevel = protocol::Encryption1RTT;
    auto ext = unpackHeader(opener, hdr, data, reservedBitsErr);
    if (!ext) return net::fail(ext.error());
    out.hdr = std::move(*ext);
    out.packetNumber = opener.DecodePacketNumber(out.hdr.PacketNumber, out.hdr.PacketNumberLen);
    const auto hdrLen = static_cast<size_t>(out.hdr.ParsedLen());
    auto body = data.subspan(hdrLen);
    auto plain = opener.Open(body, body, rcvTime, out.packetNumber, out.hdr.KeyPhase, data.first(hdrLen));
    if (!plain) return net::fail(plain.error());
    out.data = *plain;
  }
  // Reserved bits are only trusted once the packet authenticated: before that they may be
  // noise from a forged packet, which must not close the connection.
  if (reservedBitsErr) return net::fail(reservedBitsErr);
  return out;
}

template <class Opener>
net::Result<wire::ExtendedHeader> packetUnpacker::unpackHeader(Opener& opener, const wire::Header& hdr,
                                                               std::span<uint8_t> data, net::Error& reservedBitsErr) {
  const auto hdrLen = static_cast<size_t>(hdr.ParsedLen());
  if (data.size() < hdrLen + sampleOffset + sampleLen) {
    // Clamped to 0 so that data shorter than the header doesn't wrap the unsigned subtraction in
    // the message.
    const long long after = data.size() > hdrLen ? static_cast<long long>(data.size() - hdrLen) : 0;
    return net::fail(net::Error::make<headerParseError>(net::Error::msg(
        net::sprintf("Packet too small. Expected at least 20 bytes after the header, got %lld", after))));
  }
  // Unmasking assumes a 4-byte packet number; the bytes past the real one belong to the
  // payload and are put back afterwards.
  std::array<uint8_t, 4> saved;
  std::memcpy(saved.data(), data.data() + hdrLen, saved.size());
  // Unmasks the first byte and all 4 candidate packet number bytes in place.
  opener.DecryptHeader(data.subspan(hdrLen + sampleOffset, sampleLen), &data[0], data.subspan(hdrLen, 4));

  wire::ExtendedHeader ext;
  quicvarint::Reader r(data);
  // The reader starts at the first byte, so the whole header is parsed again from the unmasked
  // bytes.
  net::Error err = hdr.ParseExtended(r, version, ext);
  // Only invalid reserved bits are deferred; any other parse error drops the packet as a bad
  // header.
  if (err && !err.is(wire::ErrInvalidReservedBits())) {
    return net::fail(net::Error::make<headerParseError>(std::move(err)));
  }
  reservedBitsErr = err;
  const auto pnLen = static_cast<size_t>(ext.PacketNumberLen);
  // For example, with a 2-byte packet number, bytes hdrLen+2 and hdrLen+3 were masked too and are
  // copied back from saved[2] and saved[3].
  if (pnLen < 4) std::memcpy(data.data() + hdrLen + pnLen, saved.data() + pnLen, 4 - pnLen);
  return ext;
}

unpackErrorAction classifyUnpackError(const net::Error& err) {
  // Keys that are not yet available may still arrive, so the packet is kept. Dropped keys never
  // return, so the packet is discarded.
  if (err.is(handshake::ErrKeysNotYetAvailable())) return unpackErrorAction::queue;
  if (err.is(handshake::ErrKeysDropped())) return unpackErrorAction::dropKeysDropped;
  if (err.is(handshake::ErrDecryptionFailed())) return unpackErrorAction::dropUndecryptable;
  // Matched by detail type, since it wraps whatever error the header parser returned.
  if (err.as<headerParseError>()) return unpackErrorAction::dropBadHeader;
  if (err.is(wire::ErrInvalidReservedBits())) return unpackErrorAction::closeProtocolViolation;
  return unpackErrorAction::close;
}

retryDecision checkRetry(const wire::Header& hdr, std::span<const uint8_t> packet,
                         const protocol::ConnectionID& destConnID, bool receivedFirstPacket, bool receivedRetry) {
  // The checks run in this order, so a Retry after the first packet gets that reason even if its
  // tag is also wrong.
  if (receivedFirstPacket) return {false, "Ignoring Retry, since we already received a packet."};
  if (hdr.SrcConnectionID == destConnID) {
    return {false, "Ignoring Retry, since the server didn't change the Source Connection ID."};
  }
  if (receivedRetry) return {false, "Ignoring Retry, since a Retry was already received."};
  constexpr size_t tagLen = 16;
  // A packet no longer than the 16-byte tag has no body to authenticate.
  if (packet.size() <= tagLen) {
    return {false, "Ignoring spoofed Retry. Integrity Tag doesn't match."};
  }
  const auto body = packet.first(packet.size() - tagLen);
  // The tag is recomputed over everything before it, using the client's current Destination
  // Connection ID and the Retry's version.
  const auto tag = handshake::GetRetryIntegrityTag(body, destConnID, hdr.Version);
  if (!std::equal(tag.begin(), tag.end(), packet.end() - tagLen)) {
    return {false, "Ignoring spoofed Retry. Integrity Tag doesn't match."};
  }
  return {true, nullptr};
}

net::Result<bool> handleFrames(wire::FrameParser& parser, std::span<const uint8_t> data,
                               protocol::EncryptionLevel level, const std::function<net::Error(wire::Frame&)>& handle) {
  if (data.empty()) {
    return net::fail(qerr::ToError(qerr::TransportError(false, 0, qerr::ProtocolViolation, "empty packet")));
  }
  quicvarint::Reader r(data);
  bool ackEliciting = false;
  for (;;) {
    auto f = parser.ParseNext(r, level);
    if (!f) return net::fail(f.error());
    // An empty result means the payload is used up.
    if (!*f) break;
    // The flag is set before the handler runs, but a handler error returns without it.
    if (!std::holds_alternative<wire::AckFrame>(**f) && !std::holds_alternative<wire::ConnectionCloseFrame>(**f)) {
      ackEliciting = true;
    }
    if (net::Error err = handle(**f)) return net::fail(err);
  }
  return ackEliciting;
}

}  // namespace quic
