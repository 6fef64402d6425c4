/*
 * Builds outgoing QUIC packets: it picks the frames for each packet, chooses the encryption level
 * and sealer, writes header and payload into a pooled buffer, seals the payload and protects the
 * header. The public Pack methods collect frames from the crypto streams, the retransmission
 * queue, the ACK source, the datagram queue and the framer. Each frame set is sized against a byte
 * budget and becomes a plannedPacket. writeSinglePacket or writeCoalesced then hand each
 * plannedPacket to appendPacket. Packet numbers are only peeked while planning and are popped in
 * appendPacket after a packet is written, so a planned packet that is never written uses no
 * number. maxPacketSize is shared state that HandleTransportParameters can only lower.
 */
#include "quic/packet_packer.h"

#include <boost/asio/ip/udp.hpp>

#include "quic/internal/protocol/params.h"

namespace quic {

using protocol::ByteCount;
using protocol::EncryptionLevel;

namespace {

// True for the two key errors that callers treat as "skip this encryption level" instead of
// returning a failure; any other sealer error is passed on.
bool keysUnavailable(const net::Error& e) {
  return e.is(handshake::ErrKeysNotYetAvailable()) || e.is(handshake::ErrKeysDropped());
}

// Lost frames that nobody wants back (PING, DATAGRAM) still need a callback: a frame
// without one would be handed to the retransmission queue.
void dropLostFrame(wire::Frame&) {}

// Leaves OnLost empty, so ToAckHandlerPacket later attaches a callback that puts the frame back
// into the retransmission queue for the packet's level.
ackhandler::Frame frameRecord(wire::Frame f) { return ackhandler::Frame{std::move(f), {}, {}}; }

}  // namespace

// ---- packetContents ----

protocol::EncryptionLevel packetContents::EncryptionLevel() const {
  // Short-header packets are always 1-RTT. Long-header packets map their type to a level, and any
  // other long-header type aborts.
  if (!header.IsLongHeader) return protocol::Encryption1RTT;
  switch (header.Type) {
    case protocol::PacketTypeInitial:
      return protocol::EncryptionInitial;
    case protocol::PacketTypeHandshake:
      return protocol::EncryptionHandshake;
    case protocol::PacketType0RTT:
      return protocol::Encryption0RTT;
    default:
      BUG_ABORT("can't determine encryption level");
  }
}

// ACK and CONNECTION_CLOSE frames do not elicit an ACK; any other frame in frames does. An ACK
// held in the separate ack field is not in frames, so an ACK-only packet returns false.
bool packetContents::IsAckEliciting() const {
  for (const auto& f : frames) {
    if (!std::holds_alternative<wire::AckFrame>(f.frame) && !std::holds_alternative<wire::ConnectionCloseFrame>(f.frame)) {
      return true;
    }
  }
  return false;
}

// Turns written contents into the record the ACK handler tracks. Frames that already have an
// OnLost callback keep it. The others get one that requeues the lost frame at the same level, and
// 0-RTT and 1-RTT share the application-data queue. Each callback keeps the raw pointer q, so the
// queue must outlive the packet record.
ackhandler::Packet ToAckHandlerPacket(packetContents p, Time sendTime, retransmissionQueue* q) {
  const EncryptionLevel level = p.EncryptionLevel();
  for (auto& f : p.frames) {
    if (f.OnLost) continue;
    switch (level) {
      case protocol::EncryptionInitial:
        f.OnLost = [q](wire::Frame& lost) { q->AddInitial(std::move(lost)); };
        break;
      case protocol::EncryptionHandshake:
        f.OnLost = [q](wire::Frame& lost) { q->AddHandshake(std::move(lost)); };
        break;
      default:
        f.OnLost = [q](wire::Frame& lost) { q->AddAppData(std::move(lost)); };
        break;
    }
  }
  ackhandler::Packet r;
  r.PacketNumber = p.header.PacketNumber;
  // InvalidPacketNumber marks a packet that carried no ACK.
  r.LargestAcked = p.ack ? p.ack->LargestAcked() : protocol::InvalidPacketNumber;
  r.Frames = std::move(p.frames);
  r.Length = p.length;
  r.EncryptionLevel = level;
  r.SendTime = sendTime;
  r.IsPathMTUProbePacket = p.isMTUProbePacket;
  return r;
}

// With no known remote address the minimum initial size is used. IPv4 and IPv4-mapped IPv6
// addresses get the IPv4 size, and any other IPv6 address gets the IPv6 size.
ByteCount getMaxPacketSize(const boost::asio::ip::udp::endpoint* remote) {
  if (!remote) return protocol::MinInitialPacketSize;
  const auto addr = remote->address();
  if (addr.is_v4() || (addr.is_v6() && addr.to_v6().is_v4_mapped())) return protocol::InitialPacketSizeIPv4;
  return protocol::InitialPacketSizeIPv6;
}

// ---- packetPacker ----

packetPacker::packetPacker(protocol::ConnectionID srcConnID, std::function<protocol::ConnectionID()> getDestConnID,
                           cryptoStream* initialStream, cryptoStream* handshakeStream, packetNumberManager* pnManager,
                           retransmissionQueue* retransmissionQueue, sealingManager* cryptoSetup, frameSource* framer,
                           ackFrameSource* acks, datagramSource* datagramQueue, protocol::Perspective perspective,
                           protocol::VersionNumber version, ByteCount maxPacketSize)
    : srcConnID(srcConnID),
      getDestConnID(std::move(getDestConnID)),
      perspective(perspective),
      version(version),
      cryptoSetup(cryptoSetup),
      initialStream(initialStream),
      handshakeStream(handshakeStream),
      pnManager(pnManager),
      framer(framer),
      acks(acks),
      datagramQueue(datagramQueue),
      retransmissionQueue_(retransmissionQueue),
      maxPacketSize(maxPacketSize) {}

// A MaxUDPPayloadSize of 0 is ignored; otherwise the size can only shrink. Example: with
// maxPacketSize 1452, a peer value of 1200 gives 1200, while 65527 leaves 1452.
void packetPacker::HandleTransportParameters(const wire::TransportParameters& params) {
  if (params.MaxUDPPayloadSize != 0 && params.MaxUDPPayloadSize < maxPacketSize) {
    maxPacketSize = params.MaxUDPPayloadSize;
  }
}

wire::ExtendedHeader packetPacker::getLongHeader(EncryptionLevel level) const {
  // The number is only peeked. appendPacket pops it after writing and fails if the two differ, so
  // at each level a header must be written before the next header for that level is built.
  auto [pn, pnLen] = pnManager->PeekPacketNumber(level);
  wire::ExtendedHeader h;
  h.IsLongHeader = true;
  h.Version = version;
  h.SrcConnectionID = srcConnID;
  h.DestConnectionID = getDestConnID();
  h.PacketNumber = pn;
  h.PacketNumberLen = pnLen;
  switch (level) {
    case protocol::EncryptionInitial:
      h.Type = protocol::PacketTypeInitial;
      h.Token = token;
      break;
    case protocol::EncryptionHandshake:
      h.Type = protocol::PacketTypeHandshake;
      break;
    case protocol::Encryption0RTT:
      h.Type = protocol::PacketType0RTT;
      break;
    default:
      BUG_ABORT("unexpected encryption level for a long header");
  }
  return h;
}

// A short header carries no version and no source connection ID, only the destination ID, packet
// number and key phase.
wire::ExtendedHeader packetPacker::getShortHeader(protocol::KeyPhaseBit kp) const {
  auto [pn, pnLen] = pnManager->PeekPacketNumber(protocol::Encryption1RTT);
  wire::ExtendedHeader h;
  h.DestConnectionID = getDestConnID();
  h.PacketNumber = pn;
  h.PacketNumberLen = pnLen;
  h.KeyPhase = kp;
  return h;
}

ByteCount packetPacker::packetLength(const wire::ExtendedHeader& hdr, const payload& pl) const {
  ByteCount padding = 0;
  // Mirrors the padding appendPacket adds, so packet number plus payload reach at least 4 bytes.
  // Example: a 1-byte packet number and a 1-byte PING give 4 - 1 - 1 = 2 padding bytes, so the
  // length is the header plus 3.
  if (ByteCount short_ = 4 - hdr.PacketNumberLen - pl.length; short_ > 0) padding = short_;
  return hdr.GetLength(version) + pl.length + padding;
}

// Fills an Initial or Handshake payload. maxSize already excludes the AEAD overhead but still
// includes the header, which is subtracted here. Queued retransmissions take priority: while any
// exist for this level, no new CRYPTO data is popped. Returns nothing if there is neither an ACK
// nor a frame to send.
std::optional<payload> packetPacker::maybeGetCryptoPacket(ByteCount maxSize, ByteCount currentSize,
                                                          EncryptionLevel level, const wire::ExtendedHeader& hdr,
                                                          Time now) {
  const bool initial = level == protocol::EncryptionInitial;
  cryptoStream* str = initial ? initialStream : handshakeStream;
  const bool hasRetransmission =
      initial ? retransmissionQueue_->HasInitialData() : retransmissionQueue_->HasHandshakeData();
  const bool hasData = str->HasData();
  const ByteCount hdrLen = hdr.GetLength(version);

  payload pl;
  // Every Initial may carry an ACK. A Handshake packet may carry one only when it starts the
  // datagram, that is when no Initial was packed before it.
  if (initial || currentSize == 0) {
    const ByteCount ackBudget = std::min(protocol::MaxAckFrameSize, maxSize - hdrLen);
    if (ackBudget > 0) {
      // The ACK budget is capped at MaxAckFrameSize and at the space left after the header. The
      // flag passed is true only when this packet would otherwise hold no retransmission or CRYPTO
      // data.
      pl.ack = acks->GetAckFrame(level, now, !hasRetransmission && !hasData, ackBudget);
      if (pl.ack) pl.length += pl.ack->Length(version);
    }
  }
  if (!hasData && !hasRetransmission && !pl.ack) return std::nullopt;

  ByteCount remaining = maxSize - hdrLen - pl.length;
  if (hasRetransmission) {
    // Each request is bounded by the bytes still free, so the frames taken never exceed maxSize.
    // The loop ends when the queue returns no frame that fits.
    while (remaining > 0) {
      auto f = initial ? retransmissionQueue_->GetInitialFrame(remaining)
                       : retransmissionQueue_->GetHandshakeFrame(remaining);
      if (!f) break;
      const ByteCount l = wire::Length(*f, version);
      pl.frames.push_back(frameRecord(std::move(*f)));
      pl.length += l;
      remaining -= l;
    }
  } else if (hasData && remaining > 0) {
    wire::CryptoFrame cf = str->PopCryptoFrame(remaining);
    // An empty CRYPTO frame is not packed, for example when remaining is too small to hold any
    // data after the frame header.
    if (!cf.Data.empty()) {
      pl.length += cf.Length(version);
      pl.frames.push_back(frameRecord(std::move(cf)));
    }
  }
  // Can still be empty when nothing fit and no ACK was taken.
  if (pl.frames.empty() && !pl.ack) return std::nullopt;
  return pl;
}

// Prefers 1-RTT keys. Only when those are not yet available or have been dropped does a client
// fall back to 0-RTT; a server then sends nothing. Any other key error is returned. maxSize covers
// header and overhead, and both are subtracted here to get the payload budget.
net::Result<std::optional<packetPacker::plannedPacket>> packetPacker::maybeGetAppDataPacket(ByteCount maxSize,
                                                                                          ByteCount currentSize,
                                                                                          Time now) {
  plannedPacket p;
  auto oneRTT = cryptoSetup->Get1RTTSealer();
  if (oneRTT) {
    p.sealer = *oneRTT;
    p.level = protocol::Encryption1RTT;
    p.header = getShortHeader((*oneRTT)->KeyPhase());
  } else if (!keysUnavailable(oneRTT.error())) {
    return net::fail(oneRTT.error());
  } else {
    if (perspective != protocol::PerspectiveClient) return std::nullopt;
    auto zeroRTT = cryptoSetup->Get0RTTSealer();
    if (!zeroRTT) {
      if (keysUnavailable(zeroRTT.error())) return std::nullopt;
      return net::fail(zeroRTT.error());
    }
    p.sealer = *zeroRTT;
    p.level = protocol::Encryption0RTT;
    p.header = getLongHeader(protocol::Encryption0RTT);
  }
  const ByteCount maxPayloadSize =
      maxSize - p.header.GetLength(version) - static_cast<ByteCount>(p.sealer->Overhead());
  // ACK frames are not permitted in 0-RTT packets. A 1-RTT packet may carry one only when it is
  // first in the datagram.
  const bool ackAllowed = p.level == protocol::Encryption1RTT && currentSize == 0;
  auto pl = maybeGetAppDataPacketWithEncLevel(maxPayloadSize, ackAllowed, now);
  if (!pl) return std::nullopt;
  p.pl = std::move(*pl);
  return p;
}

// Wraps composeNextPacket and keeps numNonAckElicitingAcks, which counts consecutive ACK-only
// packets across calls.
std::optional<payload> packetPacker::maybeGetAppDataPacketWithEncLevel(ByteCount maxPayloadSize, bool ackAllowed,
                                                                       Time now) {
  payload pl = composeNextPacket(maxPayloadSize, ackAllowed, now);
  if (pl.frames.empty()) {
    if (!pl.ack) return std::nullopt;
    // A peer need not acknowledge ACK-only packets; every 20th one asks for an ACK so that
    // our ACKs of ACKs do not pile up.
    if (numNonAckElicitingAcks >= protocol::MaxNonAckElicitingAcks) {
      // A PING takes one byte on the wire. dropLostFrame keeps it out of the retransmission queue
      // if it is lost.
      pl.frames.push_back(ackhandler::Frame{wire::PingFrame{}, dropLostFrame, {}});
      pl.length += 1;
      numNonAckElicitingAcks = 0;
    } else {
      numNonAckElicitingAcks++;
    }
  } else {
    // Any frame makes the packet ack-eliciting, so the run of ACK-only packets restarts.
    numNonAckElicitingAcks = 0;
  }
  return pl;
}

// Fills a payload in this order: at most one DATAGRAM, then an ACK, then retransmitted frames,
// then new control and stream frames from the framer. The result may be empty, and callers check
// frames and ack themselves.
payload packetPacker::composeNextPacket(ByteCount maxPayloadSize, bool ackAllowed, Time now) {
  payload pl;
  bool hasDatagram = false;
  if (datagramQueue) {
    if (auto df = datagramQueue->Get()) {
      const ByteCount l = df->Length(version);
      // The queue bounds DATAGRAM frames to what fits a packet; one that does not fit
      // after a packet size decrease is dropped, as datagrams are unreliable.
      if (l <= maxPayloadSize) {
        pl.frames.push_back(ackhandler::Frame{std::move(*df), dropLostFrame, {}});
        pl.length += l;
        hasDatagram = true;
      }
    }
  }
  const bool hasData = framer->HasData();
  const bool hasRetransmission = retransmissionQueue_->HasAppData();
  // A packet that took a datagram gets no ACK, even when ackAllowed is true.
  if (!hasDatagram && ackAllowed) {
    const ByteCount ackBudget = std::min(protocol::MaxAckFrameSize, maxPayloadSize);
    if (ackBudget > 0) {
      pl.ack = acks->GetAckFrame(protocol::Encryption1RTT, now, !hasRetransmission && !hasData, ackBudget);
      if (pl.ack) pl.length += pl.ack->Length(version);
    }
  }
  // With only a datagram packed, the payload holding just that datagram is returned.
  if (!pl.ack && !hasData && !hasRetransmission) return pl;

  if (hasRetransmission) {
    // Retransmission stops once fewer than MinCoalescedPacketSize bytes remain. That tail is left
    // for the framer or stays unused.
    while (maxPayloadSize - pl.length >= protocol::MinCoalescedPacketSize) {
      auto f = retransmissionQueue_->GetAppDataFrame(maxPayloadSize - pl.length);
      if (!f) break;
      pl.length += wire::Length(*f, version);
      pl.frames.push_back(frameRecord(std::move(*f)));
    }
  }
  if (hasData) {
    // Control frames are appended before stream frames so they get space first. Each append
    // returns the bytes it added, which keeps pl.length equal to what appendPacket will write.
    if (ByteCount rem = maxPayloadSize - pl.length; rem > 0) pl.length += framer->AppendControlFrames(pl.frames, rem);
    if (ByteCount rem = maxPayloadSize - pl.length; rem > 0) pl.length += framer->AppendStreamFrames(pl.frames, rem);
  }
  return pl;
}

// Packs up to three packets into one datagram: Initial, then Handshake, then application data. A
// client's datagram is limited to MinInitialPacketSize and a server's to maxPacketSize. A later
// level is tried only while at least MinCoalescedPacketSize bytes remain, and it gets whatever
// budget is left. Dropped Initial keys are skipped; Handshake keys that are missing or dropped are
// skipped; other errors fail.
net::Result<std::optional<coalescedPacket>> packetPacker::PackCoalescedPacket(Time now) {
  const ByteCount limit = perspective == protocol::PerspectiveClient ? protocol::MinInitialPacketSize : maxPacketSize;
  std::vector<plannedPacket> packets;
  ByteCount size = 0;

  if (auto s = cryptoSetup->GetInitialSealer(); s) {
    const auto overhead = static_cast<ByteCount>((*s)->Overhead());
    auto hdr = getLongHeader(protocol::EncryptionInitial);
    // size is 0 here, so the budget is the whole limit less the AEAD overhead. Example: limit 1200
    // and overhead 16 leave 1184 bytes for header and payload.
    if (auto pl = maybeGetCryptoPacket(limit - overhead, size, protocol::EncryptionInitial, hdr, now)) {
      size += packetLength(hdr, *pl) + overhead;
      packets.push_back({std::move(hdr), std::move(*pl), protocol::EncryptionInitial, *s});
    }
  } else if (!s.error().is(handshake::ErrKeysDropped())) {
    return net::fail(s.error());
  }

  // Example: with limit 1200 and an Initial already taking 1100 bytes, Handshake is tried only if
  // 1100 < 1200 - MinCoalescedPacketSize.
  if (size < limit - protocol::MinCoalescedPacketSize) {
    if (auto s = cryptoSetup->GetHandshakeSealer(); s) {
      const auto overhead = static_cast<ByteCount>((*s)->Overhead());
      auto hdr = getLongHeader(protocol::EncryptionHandshake);
      if (auto pl = maybeGetCryptoPacket(limit - size - overhead, size, protocol::EncryptionHandshake, hdr, now)) {
        size += packetLength(hdr, *pl) + overhead;
        packets.push_back({std::move(hdr), std::move(*pl), protocol::EncryptionHandshake, *s});
      }
    } else if (!keysUnavailable(s.error())) {
      return net::fail(s.error());
    }
  }

  if (size < limit - protocol::MinCoalescedPacketSize) {
    // maybeGetAppDataPacket subtracts its own header and overhead, so only the space already used
    // is removed here.
    auto app = maybeGetAppDataPacket(limit - size, size, now);
    if (!app) return net::fail(app.error());
    if (*app) {
      size += packetLength((*app)->header, (*app)->pl) + static_cast<ByteCount>((*app)->sealer->Overhead());
      packets.push_back(std::move(**app));
    }
  }

  if (packets.empty()) return std::nullopt;
  ByteCount initialPad = 0;
  // Only an Initial that leads the datagram is padded. The padding is written inside that Initial,
  // and it brings the whole datagram up to maxPacketSize.
  if (packets.front().level == protocol::EncryptionInitial) initialPad = initialPadding(packets.front(), size);
  auto r = writeCoalesced(packets, initialPad);
  if (!r) return net::fail(r.error());
  return std::move(*r);
}

// Returns the bytes needed to raise a datagram of size bytes to maxPacketSize, or 0 when it is
// already that large or no padding is due. Example: size 300 and maxPacketSize 1200 give 900. The
// ACK lives outside frames, so a server's ACK-only Initial gets no padding.
ByteCount packetPacker::initialPadding(const plannedPacket& initial, ByteCount size) const {
  bool pad = perspective == protocol::PerspectiveClient;
  if (!pad) {
    // A server pads only Initials that elicit an ACK.
    for (const auto& f : initial.pl.frames) {
      if (!std::holds_alternative<wire::ConnectionCloseFrame>(f.frame)) pad = true;
    }
  }
  return pad && maxPacketSize > size ? maxPacketSize - size : 0;
}

// Writes the planned packets back to back into one pooled buffer, in the given order. On the first
// error the buffer is released along with every packet already in it. Packet numbers popped for
// those earlier packets stay used.
net::Result<coalescedPacket> packetPacker::writeCoalesced(std::vector<plannedPacket>& packets, ByteCount initialPad) {
  coalescedPacket out;
  out.buffer = getPacketBuffer();
  for (auto& p : packets) {
    const ByteCount pad = p.level == protocol::EncryptionInitial ? initialPad : 0;
    auto c = appendPacket(out.buffer, std::move(p.header), std::move(p.pl), pad, p.level, *p.sealer, false);
    if (!c) {
      out.buffer->Release();
      return net::fail(c.error());
    }
    out.packets.push_back(std::move(*c));
  }
  return out;
}

// Packs one application-data packet that may use all of maxPacketSize. No Initial or Handshake
// data is considered.
net::Result<std::optional<packedPacket>> packetPacker::PackPacket(Time now) {
  auto app = maybeGetAppDataPacket(maxPacketSize, 0, now);
  if (!app) return net::fail(app.error());
  if (!*app) return std::nullopt;
  auto r = writeSinglePacket(std::move(**app), 0, false);
  if (!r) return net::fail(r.error());
  return std::move(*r);
}

// Sends an ACK-only packet at the first level that has an ACK ready. Initial and then Handshake
// are tried only before the handshake is confirmed, and 1-RTT comes last. Missing or dropped keys
// skip a level; other key errors fail.
net::Result<std::optional<packedPacket>> packetPacker::MaybePackAckPacket(bool handshakeConfirmed, Time now) {
  auto tryLongHeaderLevel = [&](EncryptionLevel level) -> net::Result<std::optional<plannedPacket>> {
    auto s = level == protocol::EncryptionInitial ? cryptoSetup->GetInitialSealer() : cryptoSetup->GetHandshakeSealer();
    if (!s) {
      if (keysUnavailable(s.error())) return std::nullopt;
      return net::fail(s.error());
    }
    auto hdr = getLongHeader(level);
    const ByteCount budget = maxPacketSize - hdr.GetLength(version) - static_cast<ByteCount>((*s)->Overhead());
    auto ack = acks->GetAckFrame(level, now, true, std::min(protocol::MaxAckFrameSize, budget));
    if (!ack) return std::nullopt;
    // The header was built before the ACK was known. When no ACK is returned, it is simply
    // dropped, and its peeked packet number stays unused.
    plannedPacket p{std::move(hdr), {}, level, *s};
    p.pl.length = ack->Length(version);
    p.pl.ack = std::move(ack);
    return p;
  };

  std::optional<plannedPacket> p;
  if (!handshakeConfirmed) {
    for (EncryptionLevel level : {protocol::EncryptionInitial, protocol::EncryptionHandshake}) {
      auto r = tryLongHeaderLevel(level);
      if (!r) return net::fail(r.error());
      if (*r) {
        p = std::move(*r);
        break;
      }
    }
  }
  if (!p) {
    auto s = cryptoSetup->Get1RTTSealer();
    if (!s) {
      if (keysUnavailable(s.error())) return std::nullopt;
      return net::fail(s.error());
    }
    // The key phase is asked for only once there is an ACK to send: asking may start a
    // key update.
    const auto overhead = static_cast<ByteCount>((*s)->Overhead());
    auto hdr = getShortHeader(protocol::KeyPhaseUndefined);
    auto ack = acks->GetAckFrame(protocol::Encryption1RTT, now, true,
                                 std::min(protocol::MaxAckFrameSize, maxPacketSize - hdr.GetLength(version) - overhead));
    if (!ack) return std::nullopt;
    hdr.KeyPhase = (*s)->KeyPhase();
    p = plannedPacket{std::move(hdr), {}, protocol::Encryption1RTT, *s};
    p->pl.length = ack->Length(version);
    p->pl.ack = std::move(ack);
  }
  ByteCount padding = 0;
  // Only a client's Initial is padded here. initialPadding is given the sealed size of this single
  // packet.
  if (p->level == protocol::EncryptionInitial && perspective == protocol::PerspectiveClient) {
    padding = initialPadding(*p, packetLength(p->header, p->pl) + static_cast<ByteCount>(p->sealer->Overhead()));
  }
  auto r = writeSinglePacket(std::move(*p), padding, false);
  if (!r) return net::fail(r.error());
  return std::move(*r);
}

// Builds one probe packet at the given level. Unlike the other Pack methods, any sealer error is
// returned as a failure, including keys that are not yet available. 0-RTT and any other level
// abort. Returns nothing when there is neither a frame nor an ACK to send.
net::Result<std::optional<packedPacket>> packetPacker::MaybePackProbePacket(EncryptionLevel level, Time now) {
  plannedPacket p;
  p.level = level;
  switch (level) {
    case protocol::EncryptionInitial:
    case protocol::EncryptionHandshake: {
      auto s = level == protocol::EncryptionInitial ? cryptoSetup->GetInitialSealer() : cryptoSetup->GetHandshakeSealer();
      if (!s) return net::fail(s.error());
      p.sealer = *s;
      p.header = getLongHeader(level);
      // maybeGetCryptoPacket subtracts the header itself. The 1-RTT branch subtracts it here
      // instead, because composeNextPacket takes a payload-only budget.
      auto pl = maybeGetCryptoPacket(maxPacketSize - static_cast<ByteCount>(p.sealer->Overhead()), 0, level, p.header,
                                     now);
      if (!pl) return std::nullopt;
      p.pl = std::move(*pl);
      break;
    }
    case protocol::Encryption1RTT: {
      auto s = cryptoSetup->Get1RTTSealer();
      if (!s) return net::fail(s.error());
      p.sealer = *s;
      p.header = getShortHeader((*s)->KeyPhase());
      const ByteCount budget =
          maxPacketSize - static_cast<ByteCount>(p.sealer->Overhead()) - p.header.GetLength(version);
      // Calling composeNextPacket directly bypasses the ACK-only count kept in
      // maybeGetAppDataPacketWithEncLevel, so no PING is added and the counter is unchanged.
      p.pl = composeNextPacket(budget, true, now);
      if (p.pl.frames.empty() && !p.pl.ack) return std::nullopt;
      break;
    }
    default:
      BUG_ABORT("unknown encryption level");
  }
  ByteCount padding = 0;
  if (level == protocol::EncryptionInitial && perspective == protocol::PerspectiveClient) {
    padding = initialPadding(p, packetLength(p.header, p.pl) + static_cast<ByteCount>(p.sealer->Overhead()));
  }
  auto r = writeSinglePacket(std::move(p), padding, false);
  if (!r) return net::fail(r.error());
  return std::move(*r);
}

// Pads a 1-RTT packet holding only the given frame to exactly size sealed bytes. Example: size
// 1400, a 12-byte header with a 2-byte number, a 1-byte PING and a 16-byte tag give a packetLength
// of 14 and padding of 1370. appendPacket adds 1 more byte for the sample, giving 12 + 1 + 1371 +
// 16 = 1400.
net::Result<packedPacket> packetPacker::PackMTUProbePacket(ackhandler::Frame ping, ByteCount size) {
  auto s = cryptoSetup->Get1RTTSealer();
  if (!s) return net::fail(s.error());
  plannedPacket p;
  p.level = protocol::Encryption1RTT;
  p.sealer = *s;
  p.header = getShortHeader((*s)->KeyPhase());
  p.pl.length = ping.Length(version);
  p.pl.frames.push_back(std::move(ping));
  const ByteCount padding = size - packetLength(p.header, p.pl) - static_cast<ByteCount>(p.sealer->Overhead());
  return writeSinglePacket(std::move(p), padding, true);
}

net::Result<coalescedPacket> packetPacker::PackConnectionClose(const qerr::TransportError& e) {
  // A TLS alert's description would tell an observer about the handshake failure.
  std::string reason = qerr::IsCryptoError(e.ErrorCode) ? std::string() : e.ErrorMessage;
  return packConnectionClose(false, e.ErrorCode, e.FrameType, reason);
}

net::Result<coalescedPacket> packetPacker::PackApplicationClose(const qerr::ApplicationError& e) {
  // Application errors have no frame type, so 0 is passed.
  return packConnectionClose(true, e.ErrorCode, 0, e.ErrorMessage);
}

// Puts a CONNECTION_CLOSE into one packet per level that has keys, all in a single datagram. The
// levels are Initial, Handshake, 0-RTT (client only) and 1-RTT. Missing or dropped keys skip a
// level, and any other key error fails the whole close. Sizes are checked only by appendPacket as
// each packet is written.
net::Result<coalescedPacket> packetPacker::packConnectionClose(bool isApplicationError, uint64_t code,
                                                               uint64_t frameType, const std::string& reason) {
  std::vector<plannedPacket> packets;
  ByteCount size = 0;
  std::vector<EncryptionLevel> levels = {protocol::EncryptionInitial, protocol::EncryptionHandshake};
  if (perspective == protocol::PerspectiveClient) levels.push_back(protocol::Encryption0RTT);
  levels.push_back(protocol::Encryption1RTT);

  for (EncryptionLevel level : levels) {
    wire::ConnectionCloseFrame ccf{isApplicationError, code, frameType, reason};
    if (isApplicationError &&
        (level == protocol::EncryptionInitial || level == protocol::EncryptionHandshake)) {
      // The application form of the frame is not allowed in Initial or Handshake packets. It is
      // replaced there by a transport close with ApplicationErrorErrorCode and no reason.
      ccf = wire::ConnectionCloseFrame{false, qerr::ApplicationErrorErrorCode, 0, {}};
    }
    plannedPacket p;
    p.level = level;
    net::Error err;
    switch (level) {
      case protocol::EncryptionInitial:
      case protocol::EncryptionHandshake:
      case protocol::Encryption0RTT: {
        auto s = level == protocol::EncryptionInitial     ? cryptoSetup->GetInitialSealer()
                 : level == protocol::EncryptionHandshake ? cryptoSetup->GetHandshakeSealer()
                                                          : cryptoSetup->Get0RTTSealer();
        if (!s) {
          err = s.error();
          break;
        }
        p.sealer = *s;
        p.header = getLongHeader(level);
        break;
      }
      default: {
        auto s = cryptoSetup->Get1RTTSealer();
        if (!s) {
          err = s.error();
          break;
        }
        p.sealer = *s;
        p.header = getShortHeader((*s)->KeyPhase());
        break;
      }
    }
    // A default-constructed net::Error is false, so err is set only when the sealer lookup failed.
    if (err) {
      if (keysUnavailable(err)) continue;
      return net::fail(err);
    }
    p.pl.length = ccf.Length(version);
    p.pl.frames.push_back(frameRecord(std::move(ccf)));
    size += packetLength(p.header, p.pl) + static_cast<ByteCount>(p.sealer->Overhead());
    packets.push_back(std::move(p));
  }
  ByteCount initialPad = 0;
  // Only a client pads an Initial close. A server's close datagram is sent unpadded.
  if (!packets.empty() && packets.front().level == protocol::EncryptionInitial &&
      perspective == protocol::PerspectiveClient) {
    initialPad = initialPadding(packets.front(), size);
  }
  return writeCoalesced(packets, initialPad);
}

// Uses a fresh pooled buffer. On failure the buffer is released, so the caller has nothing to
// free.
net::Result<packedPacket> packetPacker::writeSinglePacket(plannedPacket p, ByteCount padding, bool isMTUProbePacket) {
  packedPacket out;
  out.buffer = getPacketBuffer();
  auto c = appendPacket(out.buffer, std::move(p.header), std::move(p.pl), padding, p.level, *p.sealer,
                        isMTUProbePacket);
  if (!c) {
    out.buffer->Release();
    return net::fail(c.error());
  }
  out.contents = std::move(*c);
  return out;
}

// Appends one sealed packet to the buffer: it sets padding and the long-header Length, checks the
// size, then writes header, ACK, padding and frames. It then checks the frame bytes against
// pl.length, seals in place, applies header protection, and finally pops the packet number. An
// error before the pop leaves the number unused.
net::Result<packetContents> packetPacker::appendPacket(packetBuffer* buffer, wire::ExtendedHeader header, payload pl,
                                                       ByteCount padding, EncryptionLevel level,
                                                       handshake::LongHeaderSealer& sealer, bool isMTUProbePacket) {
  const ByteCount pnLen = header.PacketNumberLen;
  const auto overhead = static_cast<ByteCount>(sealer.Overhead());
  ByteCount paddingLen = padding > 0 ? padding : 0;
  // The header protection sample starts 4 bytes after the packet number.
  if (ByteCount short_ = 4 - pnLen - pl.length; short_ > 0) paddingLen += short_;
  // Length covers packet number, payload, padding and AEAD tag. Example: number 2, payload 100, no
  // padding and tag 16 give 118.
  if (header.IsLongHeader) header.Length = pnLen + overhead + pl.length + paddingLen;

  auto& buf = buffer->Data;
  // Checked before writing: the buffer must never outgrow its pooled capacity.
  const ByteCount expected =
      static_cast<ByteCount>(buf.size()) + header.GetLength(version) + pl.length + paddingLen + overhead;
  const ByteCount allowed = isMTUProbePacket ? protocol::MaxPacketBufferSize : maxPacketSize;
  if (expected > allowed) {
    return net::fail(net::sprintf("PacketPacker BUG: packet too large (%lld bytes, allowed %lld bytes)",
                                  static_cast<long long>(expected), static_cast<long long>(allowed)));
  }

  const size_t hdrOffset = buf.size();
  if (net::Error err = header.Write(buf, version)) return net::fail(err);
  const size_t payloadOffset = buf.size();
  if (pl.ack) {
    if (net::Error err = pl.ack->Write(buf, version)) return net::fail(err);
  }
  // Zero bytes decode as PADDING frames. They sit after the ACK and before the other frames,
  // inside the sealed payload.
  buf.resize(buf.size() + static_cast<size_t>(paddingLen), 0);
  for (const auto& f : pl.frames) {
    if (net::Error err = f.Write(buf, version)) return net::fail(err);
  }
  // pl.length never includes padding, so padding is removed before the bytes written for ACK and
  // frames are compared.
  const auto written = static_cast<ByteCount>(buf.size() - payloadOffset) - paddingLen;
  if (written != pl.length) {
    return net::fail(net::sprintf("PacketPacker BUG: payload size inconsistent (expected %lld, got %lld bytes)",
                                  static_cast<long long>(pl.length), static_cast<long long>(written)));
  }
  // Repeats the size check with the bytes actually written plus the tag still to come.
  if (static_cast<ByteCount>(buf.size()) + overhead > allowed) {
    return net::fail(net::sprintf("PacketPacker BUG: packet too large (%lld bytes, allowed %lld bytes)",
                                  static_cast<long long>(static_cast<ByteCount>(buf.size()) + overhead),
                                  static_cast<long long>(allowed)));
  }

  const size_t payloadLen = buf.size() - payloadOffset;
  // Makes room for the AEAD tag. Seal encrypts the payload in place into payload plus tag, and the
  // header bytes, packet number included, serve as associated data.
  buf.resize(buf.size() + static_cast<size_t>(overhead));
  std::span<uint8_t> all(buf);
  sealer.Seal(all.subspan(payloadOffset, payloadLen + static_cast<size_t>(overhead)),
              all.subspan(payloadOffset, payloadLen), header.PacketNumber,
              all.subspan(hdrOffset, payloadOffset - hdrOffset));
  const size_t pnOffset = payloadOffset - static_cast<size_t>(pnLen);
  // The header-protection sample is 16 bytes starting 4 bytes into the packet number field. It
  // must be taken from ciphertext, so this runs after Seal. The mask covers the first header byte
  // and the packet number bytes.
  sealer.EncryptHeader(all.subspan(pnOffset + 4, 16), &buf[hdrOffset], all.subspan(pnOffset, static_cast<size_t>(pnLen)));

  // The pop happens only after the packet is fully written. Any earlier failure therefore leaves
  // the peeked number free for the next packet at this level.
  if (pnManager->PopPacketNumber(level) != header.PacketNumber) {
    return net::fail("packetPacker BUG: Peeked and Popped packet numbers do not match");
  }
  packetContents c;
  c.header = std::move(header);
  c.ack = std::move(pl.ack);
  c.frames = std::move(pl.frames);
  // length is the whole sealed packet, header and tag included. It excludes earlier packets in the
  // same coalesced buffer.
  c.length = static_cast<ByteCount>(buf.size() - hdrOffset);
  c.isMTUProbePacket = isMTUProbePacket;
  return c;
}

}  // namespace quic
