// The record of one retransmittable frame in a sent packet, with the callbacks that hand
// the frame back to its owner (a stream, the framer, the MTU finder, ...) when the packet
// carrying it is declared lost or is acknowledged.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "net/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frames.h"

namespace quic::ackhandler {

struct Frame {
  wire::Frame frame;
  // Called on the connection's run loop; they must only queue work. The frame is passed
  // mutable so that its owner may take its data back (a lost STREAM frame's bytes).
  std::function<void(wire::Frame&)> OnLost;   // always set for a retransmittable frame
  std::function<void(wire::Frame&)> OnAcked;  // empty: nobody waits for the acknowledgement

  protocol::ByteCount Length(protocol::VersionNumber v) const { return wire::Length(frame, v); }
  net::Error Write(std::vector<uint8_t>& b, protocol::VersionNumber v) const { return wire::Write(frame, b, v); }
};

}  // namespace quic::ackhandler
