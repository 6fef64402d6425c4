// The packet packer builds every datagram the connection sends: it chooses what goes into a
// packet of each encryption level (ACK, lost frames, CRYPTO data, control frames, STREAM and
// DATAGRAM frames), writes the headers, coalesces Initial, Handshake and 0-RTT/1-RTT packets
// during the handshake, pads client Initials, and seals and header-protects each packet in
// place in one pooled buffer. It is used only on the connection's run loop.
//
// Every Pack/MaybePack operation either returns a buffer the caller now holds (one
// reference), nothing (nothing to send), or an error that closes the connection; no buffer
// is held on the error path.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "net/error.h"
#include "quic/crypto_stream.h"
#include "quic/frame_source.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/congestion/clock.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/interface.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/header.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/packet_buffer.h"
#include "quic/retransmission_queue.h"

namespace boost::asio::ip {
class udp;
template <typename InternetProtocol>
class basic_endpoint;
}  // namespace boost::asio::ip

namespace quic {

using congestion::Time;

// ---- What the packer consumes ----

// The sealers of each level (the crypto setup). Unavailable levels fail with
// handshake::ErrKeysNotYetAvailable() or handshake::ErrKeysDropped().
class sealingManager {
 public:
  virtual ~sealingManager() = default;
  virtual net::Result<std::shared_ptr<handshake::LongHeaderSealer>> GetInitialSealer() = 0;
  virtual net::Result<std::shared_ptr<handshake::LongHeaderSealer>> GetHandshakeSealer() = 0;
  virtual net::Result<std::shared_ptr<handshake::LongHeaderSealer>> Get0RTTSealer() = 0;
  virtual net::Result<std::shared_ptr<handshake::ShortHeaderSealer>> Get1RTTSealer() = 0;
};

// Packet numbers per level (the sent packet handler): peeked while a packet is built,
// popped once it is sealed.
class packetNumberManager {
 public:
  virtual ~packetNumberManager() = default;
  virtual std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const = 0;
  virtual protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) = 0;
};

// ACK frames (the received packet handler). The frame never encodes to more than maxSize.
class ackFrameSource {
 public:
  virtual ~ackFrameSource() = default;
  virtual std::optional<wire::AckFrame> GetAckFrame(protocol::EncryptionLevel level, Time now, bool onlyIfQueued,
                                                    protocol::ByteCount maxSize) = 0;
};

// Adapters from the components that provide these operations.
class cryptoSetupSealers final : public sealingManager {
 public:
  explicit cryptoSetupSealers(handshake::CryptoSetup& cs) : cs_(cs) {}
  net::Result<std::shared_ptr<handshake::LongHeaderSealer>> GetInitialSealer() override { return cs_.GetInitialSealer(); }
  net::Result<std::shared_ptr<handshake::LongHeaderSealer>> GetHandshakeSealer() override {
    return cs_.GetHandshakeSealer();
  }
  net::Result<std::shared_ptr<handshake::LongHeaderSealer>> Get0RTTSealer() override { return cs_.Get0RTTSealer(); }
  net::Result<std::shared_ptr<handshake::ShortHeaderSealer>> Get1RTTSealer() override { return cs_.Get1RTTSealer(); }

 private:
  handshake::CryptoSetup& cs_;
};

class sentPacketHandlerNumbers final : public packetNumberManager {
 public:
  explicit sentPacketHandlerNumbers(ackhandler::SentPacketHandler& h) : h_(h) {}
  std::pair<protocol::PacketNumber, protocol::PacketNumberLen> PeekPacketNumber(
      protocol::EncryptionLevel level) const override {
    return h_.PeekPacketNumber(level);
  }
  protocol::PacketNumber PopPacketNumber(protocol::EncryptionLevel level) override { return h_.PopPacketNumber(level); }

 private:
  ackhandler::SentPacketHandler& h_;
};

class receivedPacketHandlerAcks final : public ackFrameSource {
 public:
  explicit receivedPacketHandlerAcks(ackhandler::ReceivedPacketHandler& h) : h_(h) {}
  std::optional<wire::AckFrame> GetAckFrame(protocol::EncryptionLevel level, Time now, bool onlyIfQueued,
                                            protocol::ByteCount maxSize) override {
    return h_.GetAckFrame(level, now, onlyIfQueued, maxSize);
  }

 private:
  ackhandler::ReceivedPacketHandler& h_;
};

// ---- What the packer produces ----

struct payload {
  std::vector<ackhandler::Frame> frames;
  std::optional<wire::AckFrame> ack;
  protocol::ByteCount length = 0;  // encoded ACK plus frames, without padding
};

// One packet of a datagram.
struct packetContents {
  // The header's Token views the packer's token: valid until the next SetToken.
  wire::ExtendedHeader header;
  std::optional<wire::AckFrame> ack;
  std::vector<ackhandler::Frame> frames;
  protocol::ByteCount length = 0;  // bytes in the buffer, header to AEAD tag
  bool isMTUProbePacket = false;

  protocol::EncryptionLevel EncryptionLevel() const;
  bool IsAckEliciting() const;
};

struct coalescedPacket {
  packetBuffer* buffer = nullptr;
  std::vector<packetContents> packets;  // in buffer order
};

struct packedPacket {
  packetBuffer* buffer = nullptr;
  packetContents contents;
};

// The record the sent packet handler keeps. Frames without a lost callback get the
// retransmission queue of their level as one; `q` must outlive those records.
ackhandler::Packet ToAckHandlerPacket(packetContents p, Time sendTime, retransmissionQueue* q);

// The largest datagram to send before anything is known about the path: 1432 bytes to an
// IPv4 peer (also IPv4-mapped IPv6), 1412 to another UDP peer, 1200 when the peer is not a
// UDP address (nullptr).
protocol::ByteCount getMaxPacketSize(const boost::asio::ip::basic_endpoint<boost::asio::ip::udp>* remote);

// ---- The packer ----

class packer {
 public:
  virtual ~packer() = default;
  virtual void HandleTransportParameters(const wire::TransportParameters& params) = 0;
  virtual net::Result<std::optional<packedPacket>> MaybePackAckPacket(bool handshakeConfirmed, Time now) = 0;
  virtual net::Result<std::optional<packedPacket>> MaybePackProbePacket(protocol::EncryptionLevel level, Time now) = 0;
  virtual net::Result<coalescedPacket> PackApplicationClose(const qerr::ApplicationError& e) = 0;
  virtual net::Result<std::optional<coalescedPacket>> PackCoalescedPacket(Time now) = 0;
  virtual net::Result<coalescedPacket> PackConnectionClose(const qerr::TransportError& e) = 0;
  virtual net::Result<packedPacket> PackMTUProbePacket(ackhandler::Frame ping, protocol::ByteCount size) = 0;
  virtual net::Result<std::optional<packedPacket>> PackPacket(Time now) = 0;
  virtual void SetMaxPacketSize(protocol::ByteCount size) = 0;
  virtual void SetToken(std::vector<uint8_t> token) = 0;
};

class packetPacker final : public packer {
 public:
  // Every pointer must outlive the packer; `datagramQueue` may be null (datagrams disabled).
  packetPacker(protocol::ConnectionID srcConnID, std::function<protocol::ConnectionID()> getDestConnID,
               cryptoStream* initialStream, cryptoStream* handshakeStream, packetNumberManager* pnManager,
               retransmissionQueue* retransmissionQueue, sealingManager* cryptoSetup, frameSource* framer,
               ackFrameSource* acks, datagramSource* datagramQueue, protocol::Perspective perspective,
               protocol::VersionNumber version, protocol::ByteCount maxPacketSize);

  // Lowers the packet size to the peer's max_udp_payload_size when that is smaller.
  void HandleTransportParameters(const wire::TransportParameters& params) override;
  // An ACK-only packet: Initial, then Handshake (before confirmation), else 1-RTT.
  net::Result<std::optional<packedPacket>> MaybePackAckPacket(bool handshakeConfirmed, Time now) override;
  // A probe for the loss detection timer at Initial, Handshake or 1-RTT; none when there
  // is nothing to send (the caller then queues a PING).
  net::Result<std::optional<packedPacket>> MaybePackProbePacket(protocol::EncryptionLevel level, Time now) override;
  // CONNECTION_CLOSE in every level we have keys for; below 1-RTT an application close is
  // sent as a transport APPLICATION_ERROR without reason, so the application's reason never
  // leaves under keys an attacker may know.
  net::Result<coalescedPacket> PackApplicationClose(const qerr::ApplicationError& e) override;
  net::Result<coalescedPacket> PackConnectionClose(const qerr::TransportError& e) override;
  // One datagram while handshake levels may still exist.
  net::Result<std::optional<coalescedPacket>> PackCoalescedPacket(Time now) override;
  // A 1-RTT PING padded so that the datagram is exactly `size` bytes.
  net::Result<packedPacket> PackMTUProbePacket(ackhandler::Frame ping, protocol::ByteCount size) override;
  // One 0-RTT or 1-RTT packet.
  net::Result<std::optional<packedPacket>> PackPacket(Time now) override;
  void SetMaxPacketSize(protocol::ByteCount size) override { maxPacketSize = size; }
  void SetToken(std::vector<uint8_t> t) override { token = std::move(t); }

  protocol::ByteCount MaxPacketSize() const { return maxPacketSize; }

 private:
  // A header and the payload chosen for it, not yet written.
  struct plannedPacket {
    wire::ExtendedHeader header;
    payload pl;
    protocol::EncryptionLevel level = protocol::EncryptionUnspecified;
    std::shared_ptr<handshake::LongHeaderSealer> sealer;
  };

  wire::ExtendedHeader getLongHeader(protocol::EncryptionLevel level) const;
  wire::ExtendedHeader getShortHeader(protocol::KeyPhaseBit kp) const;
  protocol::ByteCount packetLength(const wire::ExtendedHeader& hdr, const payload& pl) const;

  std::optional<payload> maybeGetCryptoPacket(protocol::ByteCount maxSize, protocol::ByteCount currentSize,
                                              protocol::EncryptionLevel level, const wire::ExtendedHeader& hdr,
                                              Time now);
  net::Result<std::optional<plannedPacket>> maybeGetAppDataPacket(protocol::ByteCount maxSize,
                                                                   protocol::ByteCount currentSize, Time now);
  std::optional<payload> maybeGetAppDataPacketWithEncLevel(protocol::ByteCount maxPayloadSize, bool ackAllowed,
                                                           Time now);
  payload composeNextPacket(protocol::ByteCount maxPayloadSize, bool ackAllowed, Time now);

  net::Result<coalescedPacket> packConnectionClose(bool isApplicationError, uint64_t code, uint64_t frameType,
                                                   const std::string& reason);
  // Padding that brings a client's Initial datagram of `size` bytes to maxPacketSize.
  protocol::ByteCount initialPadding(const plannedPacket& initial, protocol::ByteCount size) const;
  net::Result<packetContents> appendPacket(packetBuffer* buffer, wire::ExtendedHeader header, payload pl,
                                           protocol::ByteCount padding, protocol::EncryptionLevel level,
                                           handshake::LongHeaderSealer& sealer, bool isMTUProbePacket);
  net::Result<packedPacket> writeSinglePacket(plannedPacket p, protocol::ByteCount padding, bool isMTUProbePacket);
  net::Result<coalescedPacket> writeCoalesced(std::vector<plannedPacket>& packets, protocol::ByteCount initialPad);

  protocol::ConnectionID srcConnID;
  std::function<protocol::ConnectionID()> getDestConnID;
  protocol::Perspective perspective;
  protocol::VersionNumber version;
  sealingManager* cryptoSetup;
  cryptoStream* initialStream;
  cryptoStream* handshakeStream;
  std::vector<uint8_t> token;
  packetNumberManager* pnManager;
  frameSource* framer;
  ackFrameSource* acks;
  datagramSource* datagramQueue;
  retransmissionQueue* retransmissionQueue_;
  protocol::ByteCount maxPacketSize;
  int numNonAckElicitingAcks = 0;
};

}  // namespace quic
