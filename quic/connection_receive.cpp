// Reception: splitting datagrams into packets, Version Negotiation and Retry, the queue of
// packets that cannot be decrypted yet, duplicate detection and frame dispatch.
#include <boost/asio/post.hpp>

#include <cstdio>

#include "quic/connection.h"
#include "quic/datagram_queue.h"
#include "quic/framer.h"
#include "quic/internal/handshake/retry.h"
#include "quic/internal/wire/header.h"
#include "quic/streams_map.h"

namespace quic {

namespace {
// Drops one packet's hold on its datagram's buffer (streams may still hold it).
void releasePacket(receivedPacket& p) { p.buffer->Unref(); }
}  // namespace

// This may run off the run loop's strand, hence the lock. The datagram is queued unless the run
// has ended or MaxConnUnprocessedPackets are already waiting. Clearing p.buffer marks that the
// queued copy owns the buffer, so only a refused datagram is released below.
void connection::handlePacket(receivedPacket p) {
  bool wasEmpty = false;
  {
    std::lock_guard lk(mu);
    if (!runEnded && receivedPackets.size() < static_cast<size_t>(protocol::MaxConnUnprocessedPackets)) {
      wasEmpty = receivedPackets.empty();
      receivedPackets.push_back(p);
      p.buffer = nullptr;
    }
  }
  if (p.buffer) {
    // The queue is full (or the connection is gone): drop the datagram.
    p.buffer->Release();
    return;
  }
  // A queue that already held packets has had its wake-up; the run loop looks at the queue
  // again before it waits.
  if (wasEmpty) wakeLoop();
}

// As many datagrams of the batch as fit are queued, and the rest are released. Example: if the
// limit were 8 with 6 queued and 5 offered, room is 2, so the first 2 are queued and the last 3
// released.
void connection::handlePackets(std::span<receivedPacket> ps) {
  bool wasEmpty = false;
  size_t taken = 0;
  {
    std::lock_guard lk(mu);
    if (!runEnded) {
      wasEmpty = receivedPackets.empty();
      // The min keeps the subtraction from wrapping should the queue ever hold more than the
      // limit.
      const size_t room = static_cast<size_t>(protocol::MaxConnUnprocessedPackets) - std::min(
          receivedPackets.size(), static_cast<size_t>(protocol::MaxConnUnprocessedPackets));
      taken = std::min(room, ps.size());
      receivedPackets.insert(receivedPackets.end(), ps.begin(), ps.begin() + static_cast<std::ptrdiff_t>(taken));
    }
  }
  // Beyond a full queue (or for a connection that is gone) datagrams are dropped.
  for (size_t i = taken; i < ps.size(); ++i) ps[i].buffer->Release();
  // The taken entries are marked as handed off in the caller's span, as handlePacket does with its
  // own copy.
  for (size_t i = 0; i < taken; ++i) ps[i].buffer = nullptr;
  // There is one wake-up per change from an empty queue to a non-empty one, as in handlePacket.
  if (taken > 0 && wasEmpty) wakeLoop();
}

// The posted handler holds a shared pointer and a copy of the error, so the connection lives until
// it runs.
void connection::handleConnectionRefused(const net::Error& err) {
  // The reception state is the run loop's: decide on its strand.
  asio::post(strand, [self = shared_from_this(), err] { self->onConnectionRefused(err); });
}

// Only a refusal that comes before any sign of the peer ends the connection. Such a sign is a
// received packet, a negotiated version or a Retry. The end is immediate, with a ConnectionRefused
// transport error naming the remote address.
void connection::onConnectionRefused(const net::Error& err) {
  if (receivedFirstPacket || versionNegotiated || receivedRetry) {
    // The peer is there: a stray ICMP message or a passing outage is no reason to end.
    logger->Debugf("Ignoring a refused datagram: %s", err.message().c_str());
    return;
  }
  destroyImpl(qerr::ToError(qerr::TransportError(
      false, 0, qerr::ConnectionRefused,
      "nothing listens on UDP " + addrString(conn->RemoteAddr()) + " (" + err.message() + ")")));
}

bool connection::handlePacketImpl(receivedPacket rp) {
  // Every received byte is counted, including the bytes of packets dropped below. A Version
  // Negotiation packet takes the whole datagram and never counts as processed.
  sentPacketHandler->ReceivedBytes(static_cast<protocol::ByteCount>(rp.data.size()));
  if (wire::IsVersionNegotiationPacket(rp.data)) {
    handleVersionNegotiationPacket(rp);
    releasePacket(rp);
    return false;
  }

  bool processed = false;
  protocol::ConnectionID firstDestConnID;
  bool first = true;
  int part = 0;
  // Each iteration starts holding one reference for the bytes that remain: at first the
  // datagram's own, later one taken before the previous packet was handled.
  std::span<uint8_t> remaining = rp.data;
  // An empty datagram skips the loop, so its one reference is dropped here.
  if (remaining.empty()) releasePacket(rp);
  while (!remaining.empty()) {
    receivedPacket p = rp;
    part++;
    p.data = remaining;
    wire::ParsedPacket parsed;
    // A parse failure, a foreign version or a different destination ID ends the datagram. The
    // reference held for the remaining bytes is released, and any later coalesced packets are
    // dropped.
    if (auto err = wire::ParsePacket(p.data, srcConnIDLen, parsed)) {
      if (logger->Debug()) logger->Debugf("error parsing packet: %s", err.message().c_str());
      releasePacket(p);
      break;
    }
    const wire::Header& hdr = parsed.hdr;
    if (hdr.IsLongHeader && hdr.Version != version) {
      if (logger->Debug()) {
        logger->Debugf("Dropping packet with version %x. Expected %x.", static_cast<unsigned>(hdr.Version),
                       static_cast<unsigned>(version));
      }
      releasePacket(p);
      break;
    }
    // Every coalesced packet must carry the destination connection ID of the first one.
    if (first) {
      firstDestConnID = hdr.DestConnectionID;
    } else if (!(hdr.DestConnectionID == firstDestConnID)) {
      if (logger->Debug()) {
        logger->Debugf("coalesced packet has different destination connection ID: %s, expected %s",
                       hdr.DestConnectionID.String().c_str(), firstDestConnID.String().c_str());
      }
      releasePacket(p);
      break;
    }
    const size_t len = parsed.data.size();
    // Example: a 1200-byte datagram holds a 300-byte Initial and a 900-byte Handshake packet. The
    // first pass gives len 300 and leaves 900, so one reference is added. The second pass takes
    // all 900 and adds none. Each handled packet then releases one of the two references.
    p.data = remaining.first(len);
    remaining = remaining.subspan(len);
    if (!remaining.empty() || !first) {
      if (logger->Debug()) {
        logger->Debugf("Parsed a coalesced packet. Part %d: %zu bytes. Remaining: %zu bytes.", part, len,
                       remaining.size());
      }
    }
    first = false;
    // The reference is taken before handling, because handleSinglePacket releases p's reference.
    if (!remaining.empty()) rp.buffer->Increment();
    if (handleSinglePacket(p, hdr)) processed = true;
  }
  return processed;
}

// Every early return of the lambda falls through to one release at the end. Only a queued packet
// keeps its reference, and the undecryptable queue then owns it; tryQueueingUndecryptablePacket
// releases it itself when the queue is full.
bool connection::handleSinglePacket(receivedPacket p, const wire::Header& hdr) {
  bool keepBuffer = false;
  bool processed = false;
  [&] {
    if (hdr.IsLongHeader && hdr.Type == protocol::PacketTypeRetry) {
      processed = handleRetryPacket(hdr, p.data);
      return;
    }
    // After the first packet, an Initial must come from handshakeDestConnID, the ID taken from the
    // first packet or a Retry. An Initial from any other source ID is dropped.
    if (receivedFirstPacket && hdr.IsLongHeader && hdr.Type == protocol::PacketTypeInitial &&
        !(hdr.SrcConnectionID == handshakeDestConnID)) {
      if (logger->Debug()) {
        logger->Debugf("Dropping Initial packet (%zu bytes) with unexpected source connection ID: %s (expected %s)",
                       p.data.size(), hdr.SrcConnectionID.String().c_str(), handshakeDestConnID.String().c_str());
      }
      return;
    }
    if (hdr.IsLongHeader && hdr.Type == protocol::PacketType0RTT) return;  // only a server takes 0-RTT

    auto packet = unpacker_->Unpack(hdr, p.rcvTime, p.data);
    if (!packet) {
      const net::Error& err = packet.error();
      const std::string type = hdr.PacketType();
      // Each class of failure has one outcome: a silent drop, queueing for a later try, or closing
      // the connection.
      switch (classifyUnpackError(err)) {
        case unpackErrorAction::dropKeysDropped:
          if (logger->Debug()) {
            logger->Debugf("Dropping %s packet (%zu bytes) because we already dropped the keys.", type.c_str(),
                           p.data.size());
          }
          return;
        case unpackErrorAction::queue:
          // Queueing takes over p's reference, so the release at the end is skipped.
          tryQueueingUndecryptablePacket(p, hdr);
          keepBuffer = true;
          return;
        case unpackErrorAction::closeProtocolViolation:
          closeLocal(qerr::ToError(qerr::TransportError(false, 0, qerr::ProtocolViolation, err.message())));
          return;
        case unpackErrorAction::dropUndecryptable:
          if (logger->Debug()) {
            logger->Debugf("Dropping %s packet (%zu bytes) that could not be unpacked. Error: %s", type.c_str(),
                           p.data.size(), err.message().c_str());
          }
          return;
        case unpackErrorAction::dropBadHeader:
          if (logger->Debug()) {
            logger->Debugf("Dropping %s packet (%zu bytes) for which we couldn't unpack the header. Error: %s",
                           type.c_str(), p.data.size(), err.message().c_str());
          }
          return;
        case unpackErrorAction::close:
          closeLocal(err);
          return;
      }
      return;
    }
    if (logger->Debug()) {
      logger->Debugf("<- Reading packet %lld (%zu bytes) for connection %s, %s",
                     static_cast<long long>(packet->packetNumber), p.data.size(), hdr.DestConnectionID.String().c_str(),
                     protocol::String(packet->encryptionLevel).c_str());
      packet->hdr.Log(*logger);
    }
    // The packet number and level are known only after unpacking, so duplicates are caught here. A
    // duplicate's frames are not handled, and it doesn't count as processed.
    if (receivedPacketHandler->IsPotentiallyDuplicate(packet->packetNumber, packet->encryptionLevel)) {
      logger->Debugf("Dropping (potentially) duplicate packet.");
      return;
    }
    // A frame error closes the connection, and the packet counts as not processed.
    if (auto err = handleUnpackedPacket(*packet, p.buffer, p.ecn, p.rcvTime,
                                        static_cast<protocol::ByteCount>(p.data.size()))) {
      closeLocal(std::move(err));
      return;
    }
    processed = true;
  }();
  if (!keepBuffer) releasePacket(p);
  return processed;
}

// A queued packet keeps its buffer reference until one of three things happens. handleFrame may
// move it to undecryptablePacketsToProcess for the run loop to replay, or handshake completion or
// the end of the run may drop it. Queueing after handshake completion aborts.
void connection::tryQueueingUndecryptablePacket(receivedPacket p, const wire::Header& hdr) {
  (void)hdr;
  if (handshakeComplete) BUG_ABORT("shouldn't queue undecryptable packets after handshake completion");
  // The queue holds at most MaxUndecryptablePackets, and a packet beyond that is released here.
  if (undecryptablePackets.size() + 1 > static_cast<size_t>(protocol::MaxUndecryptablePackets)) {
    logger->Infof("Dropping undecryptable packet (%zu bytes). Undecryptable packet queue full.", p.data.size());
    releasePacket(p);
    return;
  }
  logger->Infof("Queueing packet (%zu bytes) for later decryption", p.data.size());
  undecryptablePackets.push_back(p);
}

bool connection::handleRetryPacket(const wire::Header& hdr, std::span<const uint8_t> data) {
  // checkRetry decides from the header, the bytes, the current destination ID, and whether a
  // packet or a Retry has already come in. A refused Retry is only logged.
  auto decision = checkRetry(hdr, data, handshakeDestConnID, receivedFirstPacket, receivedRetry);
  if (!decision.accept) {
    logger->Debugf("%s", decision.reason);
    return false;
  }
  const protocol::ConnectionID newDestConnID = hdr.SrcConnectionID;
  if (logger->Debug()) {
    logger->Debugf("<- Received Retry: changing destination connection ID from %s to %s",
                   handshakeDestConnID.String().c_str(), newDestConnID.String().c_str());
  }
  receivedRetry = true;
  // A failed reset closes the connection locally before any ID changes.
  if (auto err = sentPacketHandler->ResetForRetry(std::chrono::steady_clock::now())) {
    closeLocal(std::move(err));
    return false;
  }
  // The Retry's source ID becomes the destination for every later packet and is kept as
  // retrySrcConnID. It is also handed to the crypto setup and the connection ID manager. The token
  // goes to the packer, and scheduleSending makes the run loop send again.
  handshakeDestConnID = newDestConnID;
  retrySrcConnID = newDestConnID;
  cryptoSetup->ChangeConnectionID(newDestConnID);
  packer->SetToken(std::vector<uint8_t>(hdr.Token.begin(), hdr.Token.end()));
  connIDManager_->ChangeInitialConnID(newDestConnID);
  scheduleSending();
  return true;
}

void connection::handleVersionNegotiationPacket(const receivedPacket& p) {
  // Version Negotiation is ignored once a packet has arrived or a version was negotiated. It is
  // also ignored when it can't be parsed or when it lists our own version.
  if (receivedFirstPacket || versionNegotiated) return;
  auto vn = wire::ParseVersionNegotiationPacket(p.data);
  if (!vn) {
    logger->Debugf("Error parsing Version Negotiation packet: %s", vn.error().message().c_str());
    return;
  }
  for (auto v : vn->versions) {
    if (v == version) return;  // the server speaks our version: a forged or late packet
  }
  std::string list;
  for (auto v : vn->versions) list += (list.empty() ? "" : ", ") + protocol::String(v);
  logger->Infof("Received a Version Negotiation packet. Supported Versions: [%s]", list.c_str());
  // If no version is common, the connection is destroyed with a VersionNegotiationError. Otherwise
  // it is destroyed with errCloseForRecreating, carrying the chosen version and the next Initial
  // packet number; handleCloseError passes it through unchanged as the final error.
  auto next = protocol::ChooseSupportedVersion(config.Versions, vn->versions);
  if (!next) {
    destroyImpl(qerr::ToError(qerr::VersionNegotiationError(config.Versions, vn->versions)));
    logger->Infof("No compatible QUIC version found.");
    return;
  }
  logger->Infof("Switching to QUIC version %s.", protocol::String(*next).c_str());
  auto [nextPN, pnLen] = sentPacketHandler->PeekPacketNumber(protocol::EncryptionInitial);
  (void)pnLen;
  destroyImpl(net::Error::make<errCloseForRecreating>(nextPN, *next));
}

net::Error connection::handleUnpackedPacket(unpackedPacket& packet, packetBuffer* buf, uint8_t ecn, Time rcvTime,
                                            protocol::ByteCount size) {
  (void)size;
  // A packet whose payload holds no frames is a protocol violation.
  if (packet.data.empty()) {
    return qerr::ToError(qerr::TransportError(false, 0, qerr::ProtocolViolation, "empty packet"));
  }
  // The first packet's long-header source ID replaces the destination ID we chose, both in
  // handshakeDestConnID and in the connection ID manager.
  if (!receivedFirstPacket) {
    receivedFirstPacket = true;
    if (packet.hdr.IsLongHeader && !(packet.hdr.SrcConnectionID == handshakeDestConnID)) {
      const protocol::ConnectionID cid = packet.hdr.SrcConnectionID;
      if (logger->Debug()) {
        logger->Debugf("Received first packet. Switching destination connection ID to: %s", cid.String().c_str());
      }
      handshakeDestConnID = cid;
      connIDManager_->ChangeInitialConnID(cid);
    }
  }
  // Every processed packet restarts the idle count. The receive time moves up, and the first
  // ack-eliciting send time is cleared, which turns off the dead-path deadline. Another keep-alive
  // PING is also allowed.
  lastPacketReceivedTime = rcvTime;
  firstAckElicitingPacketAfterIdleSentTime = Time{};
  keepAlivePingSent = false;

  const protocol::ConnectionID destConnID = packet.hdr.DestConnectionID;
  const protocol::EncryptionLevel level = packet.encryptionLevel;
  // The handler captures one reference, so that std::function keeps it without allocating.
  struct frameContext {
    connection* c;
    protocol::EncryptionLevel level;
    const protocol::ConnectionID& destConnID;
    packetBuffer* buf;
  } ctx{this, level, destConnID, buf};
  auto ackEliciting = handleFrames(*frameParser, packet.data, level, [&ctx](wire::Frame& f) -> net::Error {
    if (ctx.c->logger->Debug()) wire::LogFrame(*ctx.c->logger, f, false);
    return ctx.c->handleFrame(f, ctx.level, ctx.destConnID, ctx.buf);
  });
  // On a frame error the function returns before the packet is recorded. Otherwise the packet is
  // recorded with its ECN bits and whether it was ack-eliciting.
  if (!ackEliciting) return ackEliciting.error();
  return receivedPacketHandler->ReceivedPacket(packet.packetNumber, static_cast<protocol::ECN>(ecn), level, rcvTime,
                                               *ackEliciting);
}

// Each frame type goes to its owner. A returned error reaches handleSinglePacket, which closes the
// connection with it.
net::Error connection::handleFrame(wire::Frame& frame, protocol::EncryptionLevel level,
                                   const protocol::ConnectionID& destConnID, packetBuffer* buf) {
  using namespace wire;
  return std::visit(
      [&](auto& f) -> net::Error {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, CryptoFrame>) {
          auto done = cryptoStreamManager_->HandleCryptoFrame(std::move(f), level);
          if (!done) return done.error();
          // When the crypto stream manager returns true, every packet waiting for decryption moves
          // to undecryptablePacketsToProcess. The run loop feeds those back through
          // handlePacketImpl before it waits again.
          if (*done) {
            for (auto& p : undecryptablePackets) undecryptablePacketsToProcess.push_back(p);
            undecryptablePackets.clear();
          }
          return net::Error();
        } else if constexpr (std::is_same_v<F, StreamFrame>) {
          auto s = streamsMap->GetOrOpenReceiveStream(f.StreamID);
          if (!s) return s.error();
          // A null stream means the frame is ignored without error.
          if (*s) return (*s)->handleStreamFrame(std::move(f), buf);
          return net::Error();
        } else if constexpr (std::is_same_v<F, AckFrame>) {
          return handleAckFrame(f, level);
        } else if constexpr (std::is_same_v<F, ConnectionCloseFrame>) {
          if (f.IsApplicationError) {
            closeRemote(qerr::ToError(qerr::ApplicationError(true, f.ErrorCode, f.ReasonPhrase)));
          } else {
            closeRemote(qerr::ToError(qerr::TransportError(
                true, f.FrameType, static_cast<qerr::TransportErrorCode>(f.ErrorCode), f.ReasonPhrase)));
          }
          return net::Error();
        } else if constexpr (std::is_same_v<F, ResetStreamFrame>) {
          auto s = streamsMap->GetOrOpenReceiveStream(f.StreamID);
          if (!s) return s.error();
          if (*s) return (*s)->handleResetStreamFrame(f);
          return net::Error();
        } else if constexpr (std::is_same_v<F, MaxDataFrame>) {
          connFlowController->UpdateSendWindow(f.MaximumData);
          return net::Error();
        } else if constexpr (std::is_same_v<F, MaxStreamDataFrame>) {
          auto s = streamsMap->GetOrOpenSendStream(f.StreamID);
          if (!s) return s.error();
          if (*s) (*s)->updateSendWindow(f.MaximumStreamData);
          return net::Error();
        } else if constexpr (std::is_same_v<F, DataBlockedFrame> || std::is_same_v<F, StreamDataBlockedFrame> ||
                             std::is_same_v<F, StreamsBlockedFrame> || std::is_same_v<F, PingFrame>) {
          return net::Error();
        } else if constexpr (std::is_same_v<F, StopSendingFrame>) {
          auto s = streamsMap->GetOrOpenSendStream(f.StreamID);
          if (!s) return s.error();
          if (*s) (*s)->handleStopSendingFrame(f);
          return net::Error();
        } else if constexpr (std::is_same_v<F, PathChallengeFrame>) {
          // The PATH_RESPONSE echoes the challenge's data and goes out on the next send.
          framer_->QueueControlFrame(PathResponseFrame{.Data = f.Data});
          scheduleSending();
          return net::Error();
        } else if constexpr (std::is_same_v<F, PathResponseFrame>) {
          // We never send PATH_CHALLENGE.
          return net::Error::msg("unexpected PATH_RESPONSE frame");
        } else if constexpr (std::is_same_v<F, NewConnectionIDFrame>) {
          return connIDManager_->Add(f);
        } else if constexpr (std::is_same_v<F, RetireConnectionIDFrame>) {
          // The destination ID of the packet that carried the frame goes along with the sequence
          // number.
          return connIDGenerator_->Retire(f.SequenceNumber, destConnID);
        } else if constexpr (std::is_same_v<F, NewTokenFrame>) {
          if (config.TokenStore) config.TokenStore->Put(tokenStoreKey, f.Token);
          return net::Error();
        } else if constexpr (std::is_same_v<F, HandshakeDoneFrame>) {
          // Confirmation runs once: a later HANDSHAKE_DONE or 1-RTT ACK finds the flag set.
          if (!handshakeConfirmed.load()) handleHandshakeConfirmed(std::chrono::steady_clock::now());
          return net::Error();
        } else if constexpr (std::is_same_v<F, MaxStreamsFrame>) {
          streamsMap->HandleMaxStreamsFrame(f);
          return net::Error();
        } else if constexpr (std::is_same_v<F, DatagramFrame>) {
          return handleDatagramFrame(f);
        } else {
          return net::Error::msg(net::sprintf("unexpected frame type: %s", FrameName(frame)));
        }
      },
      frame);
}

net::Error connection::handleAckFrame(const wire::AckFrame& f, protocol::EncryptionLevel level) {
  // ReceivedAck tells whether a 1-RTT packet was acknowledged. It uses lastPacketReceivedTime,
  // which handleUnpackedPacket set before the frames ran.
  auto acked1RTT = sentPacketHandler->ReceivedAck(f, level, lastPacketReceivedTime);
  if (!acked1RTT) return acked1RTT.error();
  if (!*acked1RTT) return net::Error();
  // An acknowledged 1-RTT packet confirms the handshake for a client.
  if (!handshakeConfirmed.load()) handleHandshakeConfirmed(std::chrono::steady_clock::now());
  return cryptoSetup->SetLargest1RTTAcked(f.LargestAcked());
}

net::Error connection::handleDatagramFrame(wire::DatagramFrame& f) {
  // A frame longer than MaxDatagramFrameSize is a protocol violation and closes the connection. A
  // shorter one goes to the datagram queue, or is dropped without error when there is no queue.
  if (f.Length(version) > protocol::MaxDatagramFrameSize) {
    std::printf("WARNING: dropped datagram frame with length %lld\n", static_cast<long long>(f.Length(version)));
    std::fflush(stdout);
    return qerr::ToError(qerr::TransportError(false, 0, qerr::ProtocolViolation, "DATAGRAM frame too large"));
  }
  if (datagramQueue_) datagramQueue_->HandleDatagramFrame(f);
  return net::Error();
}

}  // namespace quic
