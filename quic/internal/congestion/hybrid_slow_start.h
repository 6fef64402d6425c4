// The delay-increase detection of HyStart: leave slow start once the RTT of a round grew
// clearly above the connection's minimum.
#pragma once

#include <cstdint>

#include "quic/internal/congestion/clock.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

class HybridSlowStart {
 public:
  void OnPacketSent(protocol::PacketNumber pn) { lastSentPacketNumber_ = pn; }
  // A packet sent after the round started was acknowledged: the round is over.
  void OnPacketAcked(protocol::PacketNumber acked) {
    if (IsEndOfRound(acked)) started_ = false;
  }
  bool IsEndOfRound(protocol::PacketNumber acked) const { return endPacketNumber_ < acked; }
  void StartReceiveRound(protocol::PacketNumber lastSent);
  bool Started() const { return started_; }
  // Whether to leave slow start, given the latest and minimum RTT and the window in packets.
  bool ShouldExitSlowStart(Duration latestRTT, Duration minRTT, protocol::ByteCount congestionWindowPackets);

 private:
  protocol::PacketNumber endPacketNumber_ = 0;
  protocol::PacketNumber lastSentPacketNumber_ = 0;
  bool started_ = false;
  Duration currentMinRTT_{0};
  uint32_t rttSampleCount_ = 0;
  bool hystartFound_ = false;
};

}  // namespace quic::congestion
