// The congestion controller interface the sent packet handler uses.
#pragma once

#include <cstdint>

#include "quic/internal/congestion/clock.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

class SendAlgorithm {
 public:
  virtual ~SendAlgorithm() = default;
  // When the next packet may be sent (Time{} = now). The argument is not used.
  virtual Time TimeUntilSend(protocol::ByteCount bytesInFlight) const = 0;
  virtual bool HasPacingBudget() const = 0;
  virtual void OnPacketSent(Time sentTime, protocol::ByteCount bytesInFlight,
                            protocol::PacketNumber packetNumber, protocol::ByteCount bytes,
                            bool isRetransmittable) = 0;
  virtual bool CanSend(protocol::ByteCount bytesInFlight) const = 0;
  // Called after every RTT sample.
  virtual void MaybeExitSlowStart() = 0;
  virtual void OnPacketAcked(protocol::PacketNumber number, protocol::ByteCount ackedBytes,
                             protocol::ByteCount priorInFlight, Time eventTime) = 0;
  virtual void OnPacketLost(protocol::PacketNumber number, protocol::ByteCount lostBytes,
                            protocol::ByteCount priorInFlight) = 0;
  virtual void SetMaxDatagramSize(protocol::ByteCount size) = 0;
};

class SendAlgorithmWithDebugInfos : public SendAlgorithm {
 public:
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual protocol::ByteCount GetCongestionWindow() const = 0;
};

}  // namespace quic::congestion
