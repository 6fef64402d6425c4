// The congestion controller interface the sent packet handler uses.
#pragma once

#include <cstdint>

#include "quic/internal/congestion/clock.h"
#include "quic/internal/congestion/delivery_rate.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::congestion {

// Which congestion controller a connection uses.
enum class Algorithm : uint8_t {
  Cubic,  // the loss-based window of cubicSender
  BBR,    // the path model of bbrSender
};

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

  // Delivery-rate hooks, for controllers that model the path; window-based ones ignore them.
  // A packet declared lost, with the state recorded when it was sent and the bytes lost
  // so far, this packet included.
  virtual void OnPacketLostDelivery(const DeliveryState& /*sent*/, protocol::ByteCount /*lostBytes*/,
                                    protocol::ByteCount /*totalLost*/) {}
  // Once per ACK frame, after the OnPacketAcked and OnPacketLost calls it caused:
  // its rate sample, the bytes in flight after it, and the packets newly reported as
  // ECN congestion-experienced.
  virtual void OnCongestionEvent(const RateSample& /*rs*/, protocol::ByteCount /*bytesInFlight*/,
                                 uint64_t /*newlyCEMarked*/, Time /*now*/) {}
};

class SendAlgorithmWithDebugInfos : public SendAlgorithm {
 public:
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual protocol::ByteCount GetCongestionWindow() const = 0;
};

}  // namespace quic::congestion
