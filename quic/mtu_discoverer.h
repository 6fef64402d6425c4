// Path MTU discovery (DPLPMTUD): a binary search between the initial datagram size and
// MaxPacketBufferSize, one PING probe at a time, at most one per five smoothed RTTs.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/congestion/clock.h"
#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/protocol/params.h"

namespace quic {

class mtuDiscoverer {
 public:
  virtual ~mtuDiscoverer() = default;
  // The probe's PING frame record and the size the probe packet must be padded to.
  virtual std::pair<ackhandler::Frame, protocol::ByteCount> GetPing(congestion::Time now) = 0;
  virtual bool ShouldSendProbe(congestion::Time now) = 0;
};

class mtuFinder final : public mtuDiscoverer {
 public:
  // The search is over once the bounds are at most this many bytes apart.
  static constexpr protocol::ByteCount searchDoneDiff = 21;
  static constexpr int mtuProbeDelay = 5;  // in smoothed RTTs

  // start: the datagram size in use (confirmed); max: the largest the peer accepts.
  // now starts the first probe interval. rttStats must outlive the finder.
  mtuFinder(std::function<void(protocol::ByteCount)> mtuIncreased, const congestion::RTTStats* rttStats,
            protocol::ByteCount start, protocol::ByteCount max, congestion::Time now);

  std::pair<ackhandler::Frame, protocol::ByteCount> GetPing(congestion::Time now) override;
  bool ShouldSendProbe(congestion::Time now) override;

  protocol::ByteCount Current() const { return s_->current; }
  protocol::ByteCount Max() const { return s_->max; }

 private:
  // Shared with the callbacks of probes in flight, which may outlive a search.
  struct state {
    congestion::Time lastProbeTime{};
    bool probeInFlight = false;
    std::function<void(protocol::ByteCount)> mtuIncreased;
    protocol::ByteCount current = 0;
    protocol::ByteCount max = 0;
  };
  const congestion::RTTStats* rttStats_;
  std::shared_ptr<state> s_;
};

}  // namespace quic
