// Delivery-rate sampling: each sent packet records how much had been delivered (and lost)
// when it left; its acknowledgement turns that into a sample of the rate at which the path
// delivered data over the packet's flight. Controllers that model the path (BBR) use the
// samples; window-based ones ignore them.
#pragma once

#include <cstdint>

#include "quic/internal/congestion/bandwidth.h"
#include "quic/internal/congestion/clock.h"
#include "quic/internal/protocol/params.h"

namespace quic::congestion {

// Kept with every ack-eliciting packet from the moment it is sent.
struct DeliveryState {
  protocol::ByteCount delivered = 0;   // bytes delivered before the packet was sent
  protocol::ByteCount lost = 0;        // bytes declared lost before the packet was sent
  protocol::ByteCount txInFlight = 0;  // bytes in flight once the packet was sent, itself included
  Time deliveredTime{};                // when `delivered` was last increased
  Time firstSentTime{};                // send time of the first packet of the current flight
  bool isAppLimited = false;           // sent while the sender had nothing more to send
  bool valid = false;                  // recorded by a sampler
};

// One sample, taken from the most recently sent of the packets one ACK frame acknowledged.
struct RateSample {
  Bandwidth deliveryRate = 0;              // bits per second; 0 when there is no sample
  bool hasRate = false;
  bool isAppLimited = false;
  Duration interval{0};
  protocol::ByteCount delivered = 0;       // bytes delivered over `interval`
  protocol::ByteCount priorDelivered = 0;  // the sampled packet's `delivered`
  protocol::ByteCount txInFlight = 0;      // the sampled packet's `txInFlight`
  protocol::ByteCount lost = 0;            // bytes lost since the sampled packet was sent
  Duration rtt{-1};                        // ACK time minus the sampled packet's send time
  protocol::ByteCount newlyAcked = 0;      // bytes this ACK frame acknowledged
  protocol::ByteCount newlyLost = 0;       // bytes declared lost since the previous sample
  protocol::ByteCount totalDelivered = 0;  // bytes delivered so far on the connection
};

class deliveryRateSampler {
 public:
  // The state to keep with a packet of `bytes` sent at `now`, with `inFlightBefore` bytes
  // already in flight.
  DeliveryState OnPacketSent(Time now, protocol::ByteCount inFlightBefore, protocol::ByteCount bytes);
  // A packet newly acknowledged at `now`; call for each packet of an ACK frame in send order.
  void OnPacketAcked(const DeliveryState& s, Time sentTime, protocol::ByteCount bytes, Time now);
  void OnPacketLost(protocol::ByteCount bytes);
  // The sender ran out of data with room left to send: samples are application limited
  // until what is in flight now was delivered.
  void OnAppLimited(protocol::ByteCount bytesInFlight);
  // The sample of the ACK frame whose packets were passed since the last call. Intervals
  // shorter than `minRTT` give no rate: they measure ACK compression, not the path.
  RateSample TakeSample(Duration minRTT);

  protocol::ByteCount Delivered() const { return delivered_; }
  protocol::ByteCount Lost() const { return lost_; }
  bool AppLimited() const { return appLimitedUntil_ != 0; }

 private:
  protocol::ByteCount delivered_ = 0;
  protocol::ByteCount lost_ = 0;
  protocol::ByteCount appLimitedUntil_ = 0;  // 0: not application limited
  Time deliveredTime_{};
  Time firstSentTime_{};

  // The sample being built from the current ACK frame.
  bool haveSample_ = false;
  RateSample next_;
  Time priorTime_{};
  Duration sendElapsed_{0};
  Duration ackElapsed_{0};
  protocol::ByteCount lostAtSample_ = 0;
  protocol::ByteCount lostAtLastTake_ = 0;
};

}  // namespace quic::congestion
