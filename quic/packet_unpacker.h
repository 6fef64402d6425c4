// The packet unpacker opens one received packet: it picks the keys by packet type, removes
// header protection, decodes the packet number and decrypts the payload in place in the
// receive buffer. Also here: small pure helpers for the connection's reception path (what
// to do with an unpack error, whether to accept a Retry, parsing a payload's frames).
// Used only on the connection's run loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/handshake/interface.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/header.h"

namespace quic {

using handshake::Time;

// The openers of each level (the crypto setup). Unavailable levels fail with
// handshake::ErrKeysNotYetAvailable() or handshake::ErrKeysDropped(). Once the 1-RTT opener
// is available it stays the same object (key updates happen inside it) and is never
// dropped, so a caller may keep it.
class openingManager {
 public:
  virtual ~openingManager() = default;
  virtual net::Result<std::shared_ptr<handshake::LongHeaderOpener>> GetInitialOpener() = 0;
  virtual net::Result<std::shared_ptr<handshake::LongHeaderOpener>> GetHandshakeOpener() = 0;
  virtual net::Result<std::shared_ptr<handshake::LongHeaderOpener>> Get0RTTOpener() = 0;
  virtual net::Result<std::shared_ptr<handshake::ShortHeaderOpener>> Get1RTTOpener() = 0;
};

class cryptoSetupOpeners final : public openingManager {
 public:
  explicit cryptoSetupOpeners(handshake::CryptoSetup& cs) : cs_(cs) {}
  net::Result<std::shared_ptr<handshake::LongHeaderOpener>> GetInitialOpener() override { return cs_.GetInitialOpener(); }
  net::Result<std::shared_ptr<handshake::LongHeaderOpener>> GetHandshakeOpener() override {
    return cs_.GetHandshakeOpener();
  }
  net::Result<std::shared_ptr<handshake::LongHeaderOpener>> Get0RTTOpener() override { return cs_.Get0RTTOpener(); }
  net::Result<std::shared_ptr<handshake::ShortHeaderOpener>> Get1RTTOpener() override { return cs_.Get1RTTOpener(); }

 private:
  handshake::CryptoSetup& cs_;
};

struct unpackedPacket {
  protocol::PacketNumber packetNumber = 0;  // full, decoded
  wire::ExtendedHeader hdr;                 // views into the packet's bytes
  protocol::EncryptionLevel encryptionLevel = protocol::EncryptionUnspecified;
  std::span<uint8_t> data;  // decrypted payload, in the packet's buffer
};

// An error in the protected part of a header: the packet is dropped, the connection goes
// on. Its text is the wrapped error's text.
class headerParseError final : public net::ErrorDetail {
 public:
  explicit headerParseError(net::Error err) : err_(std::move(err)) {}
  std::string message() const override { return err_.message(); }
  const net::Error* cause() const override { return &err_; }

 private:
  net::Error err_;
};

class unpacker {
 public:
  virtual ~unpacker() = default;
  // `data` is this packet's bytes (from ParsePacket) and is decrypted in place; the
  // result's views point into it.
  virtual net::Result<unpackedPacket> Unpack(const wire::Header& hdr, Time rcvTime, std::span<uint8_t> data) = 0;
};

// Errors, in the order they are checked:
//   - the opener's error as is (handshake::ErrKeysNotYetAvailable / ErrKeysDropped);
//   - "unknown packet type: %s" for Retry and Version Negotiation;
//   - headerParseError: packet too small for the header protection sample, or a header
//     that does not parse once unprotected;
//   - handshake::ErrDecryptionFailed, or the 1-RTT opener's transport errors (key update,
//     integrity limit);
//   - wire::ErrInvalidReservedBits(), only after the packet authenticated.
// A packet that fails before decryption succeeded changes no key or packet number state.
class packetUnpacker final : public unpacker {
 public:
  packetUnpacker(openingManager* cs, protocol::VersionNumber version) : cs(cs), version(version) {}
  net::Result<unpackedPacket> Unpack(const wire::Header& hdr, Time rcvTime, std::span<uint8_t> data) override;

 private:
  template <class Opener>
  net::Result<wire::ExtendedHeader> unpackHeader(Opener& opener, const wire::Header& hdr, std::span<uint8_t> data,
                                                 net::Error& reservedBitsErr);

  openingManager* cs;
  protocol::VersionNumber version;
  // The 1-RTT opener once available: asking for it per packet costs a lock and a
  // reference count.
  std::shared_ptr<handshake::ShortHeaderOpener> oneRTTOpener_;
};

// ---- Helpers for the connection's reception path ----

// What the connection does with a packet that failed to unpack.
enum class unpackErrorAction {
  queue,           // keys not yet available: keep it for later
  dropKeysDropped,  // "Dropping %s packet (%d bytes) because we already dropped the keys."
  dropUndecryptable,  // "... that could not be unpacked. Error: %s"
  dropBadHeader,      // "... for which we couldn't unpack the header. Error: %s"
  closeProtocolViolation,  // invalid reserved bits in an authenticated packet
  close,                   // anything else: the connection closes with the error
};
unpackErrorAction classifyUnpackError(const net::Error& err);

// Whether a client takes a received Retry; when not, the reason is the debug line to log.
struct retryDecision {
  bool accept = false;
  const char* reason = nullptr;
};
// `packet`: the whole Retry packet, integrity tag included; `destConnID`: the Destination
// Connection ID of our Initials so far.
retryDecision checkRetry(const wire::Header& hdr, std::span<const uint8_t> packet,
                         const protocol::ConnectionID& destConnID, bool receivedFirstPacket, bool receivedRetry);

// Parses a decrypted payload frame by frame with the level's frame rules and hands each
// frame to `handle` before parsing the next; the first error (parser or handler) ends the
// walk. Returns whether any frame was neither ACK nor CONNECTION_CLOSE (the packet elicits
// an ACK). An empty payload is a PROTOCOL_VIOLATION "empty packet".
net::Result<bool> handleFrames(wire::FrameParser& parser, std::span<const uint8_t> data,
                               protocol::EncryptionLevel level, const std::function<net::Error(wire::Frame&)>& handle);

}  // namespace quic
