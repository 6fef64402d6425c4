// Turns a decrypted packet payload into frames, enforcing which frames each encryption
// level may carry. One parser per connection, used from its run loop only.
#pragma once

#include <optional>

#include "net/error.h"
#include "quic/internal/logutils/logger.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frames.h"
#include "quic/quicvarint/reader.h"

namespace quic::wire {

class FrameParser {
 public:
  FrameParser(bool supportsDatagrams, protocol::VersionNumber v) : supportsDatagrams_(supportsDatagrams), version_(v) {}

  // The next frame, or nothing once the payload is exhausted (PADDING is skipped). Every
  // failure is a qerr::TransportError with FRAME_ENCODING_ERROR and the frame type.
  net::Result<std::optional<Frame>> ParseNext(quicvarint::Reader& r, protocol::EncryptionLevel level);
  // The peer's ack_delay_exponent, used for ACK frames in 1-RTT packets.
  void SetAckDelayExponent(uint8_t exp) noexcept { ackDelayExponent_ = exp; }
  // STREAM frames then come with their data in place (StreamFrame::InPlace) instead of
  // copied: the caller keeps the payload's buffer alive for as long as it keeps them.
  void SetStreamDataInPlace(bool on) noexcept { streamDataInPlace_ = on; }
  protocol::VersionNumber Version() const noexcept { return version_; }

 private:
  net::Result<Frame> parseFrame(quicvarint::Reader& r, uint8_t typ, protocol::EncryptionLevel level);

  uint8_t ackDelayExponent_ = 0;
  bool streamDataInPlace_ = false;
  bool supportsDatagrams_;
  protocol::VersionNumber version_;
};

inline FrameParser NewFrameParser(bool supportsDatagrams, protocol::VersionNumber v) {
  return FrameParser(supportsDatagrams, v);
}

// Whether a frame may be carried at the level; aborts for an unknown level.
bool IsFrameAllowedAtLevel(const Frame& f, protocol::EncryptionLevel level);

// One debug line: "\t-> " for a sent frame, "\t<- " for a received one, then the frame.
void LogFrame(logutils::Logger& logger, const Frame& f, bool sent);
// The frame as LogFrame prints it (without the direction).
std::string FrameString(const Frame& f);

}  // namespace quic::wire
