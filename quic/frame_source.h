// What the packet packer takes frames from: the framer (control and STREAM frames) and
// the datagram queue (DATAGRAM frames).
#pragma once

#include <optional>
#include <vector>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frames.h"

namespace quic {

// Control and STREAM frames (the framer). The append operations add frame records to
// `frames` and return the bytes they added; they never add more than maxLen.
class frameSource {
 public:
  virtual ~frameSource() = default;
  virtual bool HasData() const = 0;
  virtual protocol::ByteCount AppendControlFrames(std::vector<ackhandler::Frame>& frames, protocol::ByteCount maxLen) = 0;
  virtual protocol::ByteCount AppendStreamFrames(std::vector<ackhandler::Frame>& frames, protocol::ByteCount maxLen) = 0;
};

// The DATAGRAM frame waiting to be sent, if any (the datagram queue).
class datagramSource {
 public:
  virtual ~datagramSource() = default;
  virtual std::optional<wire::DatagramFrame> Get() = 0;
};

}  // namespace quic
