// The packet numbers received in one packet number space, as at most MaxNumAckRanges
// disjoint ranges. When a peer opens more gaps the lowest ranges are forgotten, which
// keeps ACK frames and memory bounded.
#pragma once

#include <vector>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/linked_list.h"
#include "quic/internal/wire/frames.h"

namespace quic::ackhandler {

class receivedPacketHistory {
 public:
  // Records `p`; returns whether it is new.
  bool ReceivedPacket(protocol::PacketNumber p);
  // Forgets everything below `p`.
  void DeleteBelow(protocol::PacketNumber p);
  // True if `p` was received or lies below what was forgotten.
  bool IsPotentiallyDuplicate(protocol::PacketNumber p) const;

  // The ranges, highest first, as an ACK frame lists them.
  std::vector<wire::AckRange> AppendAckRanges(std::vector<wire::AckRange> out) const;
  const utils::PacketIntervalList& Ranges() const { return ranges_; }

 private:
  bool addToRanges(protocol::PacketNumber p);

  utils::PacketIntervalList ranges_;  // increasing, disjoint, never adjacent
  protocol::PacketNumber deletedBelow_ = 0;
};

}  // namespace quic::ackhandler
