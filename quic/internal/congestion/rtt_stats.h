// Per-connection RTT statistics (RFC 9002, section 5), shared by loss detection, key
// update, flow control auto-tuning and the MTU discoverer.
#pragma once

#include "quic/internal/congestion/clock.h"

namespace quic::congestion {

class RTTStats {
 public:
  // One RTT sample: the time between sending a packet and receiving its ACK, and the
  // ACK delay the peer reported. Samples that are zero, negative or infinite are ignored.
  void UpdateRTT(Duration sendDelta, Duration ackDelay, Time now);
  // The probe timeout; with includeMaxAckDelay the peer's max_ack_delay is added.
  Duration PTO(bool includeMaxAckDelay) const;
  // Seeds smoothed and latest RTT from stored state (0-RTT), with a mean deviation of
  // half of it. Aborts after a real sample.
  void SetInitialRTT(Duration t);
  void SetMaxAckDelay(Duration d) { maxAckDelay_ = d; }

  bool HasMeasurement() const { return hasMeasurement_; }
  Duration MinRTT() const { return minRTT_; }
  Duration LatestRTT() const { return latestRTT_; }
  Duration SmoothedRTT() const { return smoothedRTT_; }
  Duration MeanDeviation() const { return meanDeviation_; }
  Duration MaxAckDelay() const { return maxAckDelay_; }

 private:
  bool hasMeasurement_ = false;
  Duration minRTT_{0};
  Duration latestRTT_{0};
  Duration smoothedRTT_{0};
  Duration meanDeviation_{0};
  Duration maxAckDelay_{0};
};

}  // namespace quic::congestion
