#include "quic/internal/congestion/delivery_rate.h"

#include <algorithm>

namespace quic::congestion {

DeliveryState deliveryRateSampler::OnPacketSent(Time now, protocol::ByteCount inFlightBefore,
                                                protocol::ByteCount bytes) {
  // A new flight after an idle period: its rate is measured from its own start.
  if (inFlightBefore == 0) firstSentTime_ = deliveredTime_ = now;
  return DeliveryState{
      .delivered = delivered_,
      .lost = lost_,
      .txInFlight = inFlightBefore + bytes,
      .deliveredTime = deliveredTime_,
      .firstSentTime = firstSentTime_,
      .isAppLimited = appLimitedUntil_ != 0,
      .valid = true,
  };
}

void deliveryRateSampler::OnPacketAcked(const DeliveryState& s, Time sentTime, protocol::ByteCount bytes, Time now) {
  next_.newlyAcked += bytes;
  if (!s.valid) return;
  delivered_ += bytes;
  deliveredTime_ = now;
  // The most recently sent packet gives the sample: it covers the longest recent flight.
  if (!haveSample_ || s.delivered >= next_.priorDelivered) {
    haveSample_ = true;
    next_.priorDelivered = s.delivered;
    next_.isAppLimited = s.isAppLimited;
    next_.txInFlight = s.txInFlight;
    next_.rtt = now - sentTime;
    priorTime_ = s.deliveredTime;
    sendElapsed_ = sentTime - s.firstSentTime;
    ackElapsed_ = now - s.deliveredTime;
    lostAtSample_ = s.lost;
    firstSentTime_ = sentTime;
  }
}

void deliveryRateSampler::OnPacketLost(protocol::ByteCount bytes) { lost_ += bytes; }

void deliveryRateSampler::OnAppLimited(protocol::ByteCount bytesInFlight) {
  appLimitedUntil_ = std::max<protocol::ByteCount>(delivered_ + bytesInFlight, 1);
}

RateSample deliveryRateSampler::TakeSample(Duration minRTT) {
  RateSample rs = next_;
  rs.newlyLost = lost_ - lostAtLastTake_;
  lostAtLastTake_ = lost_;
  rs.totalDelivered = delivered_;
  next_ = RateSample{};
  if (appLimitedUntil_ != 0 && delivered_ > appLimitedUntil_) appLimitedUntil_ = 0;
  if (!haveSample_) return rs;
  haveSample_ = false;
  rs.lost = lost_ - lostAtSample_;
  rs.delivered = delivered_ - rs.priorDelivered;
  // The slower of the send and the ACK rate: neither a burst sent nor a burst of ACKs
  // can make the path look faster than it is.
  rs.interval = std::max(sendElapsed_, ackElapsed_);
  if (priorTime_ == Time{} || rs.interval <= Duration::zero() || rs.interval < minRTT) return rs;
  rs.deliveryRate = BandwidthFromDelta(rs.delivered, rs.interval);
  rs.hasRate = true;
  return rs;
}

}  // namespace quic::congestion
