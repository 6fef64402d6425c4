// Token-bucket pacer: spreads packets over the RTT at 5/4 of the estimated bandwidth, with
// a burst allowance, computing the budget from elapsed time instead of running a timer.
#pragma once

#include <functional>

#include "quic/internal/congestion/bandwidth.h"
#include "quic/internal/protocol/params.h"

namespace quic::congestion {

class pacer {
 public:
  // `getBandwidth` returns the current bandwidth estimate in bits per second. With
  // `exactRate` it is the pacing rate itself, without the 25 % headroom.
  explicit pacer(std::function<Bandwidth()> getBandwidth, bool exactRate = false);

  void SentPacket(Time sendTime, protocol::ByteCount size);
  // Bytes that may be sent at `now` without waiting.
  protocol::ByteCount Budget(Time now) const;
  // When the next packet may be sent; Time{} means now.
  Time TimeUntilSend() const;
  void SetMaxDatagramSize(protocol::ByteCount s) { maxDatagramSize_ = s; }

 private:
  // Adjusted rate in bytes per second.
  uint64_t rate() const;
  protocol::ByteCount maxBurstSize() const;

  protocol::ByteCount budgetAtLastSent_;
  protocol::ByteCount maxDatagramSize_ = protocol::InitialPacketSizeIPv4;
  Time lastSentTime_{};
  std::function<uint64_t()> getAdjustedBandwidth_;
};

}  // namespace quic::congestion
