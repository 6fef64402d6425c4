// One direction of an emulated network path, as a pure model with the time passed in: a
// packet that arrives at time t (ns) is either dropped or given the time it leaves the far end.
//
// Order of effects: loss (random or Gilbert-Elliott bursts) where the packet enters the link,
// then the bottleneck (serialisation at `rateBitsPerSec` behind a drop-tail queue), then the
// one-way delay with jitter. Packets leave in the order they came unless `reorderShare` sends
// one on a detour of `reorderExtraNs`, so that later packets pass it.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <random>
#include <string>
#include <string_view>

namespace linkemu {

struct DirectionSpec {
  int64_t delayNs = 0;         // one-way propagation delay
  int64_t jitterNs = 0;        // delay varies within +-jitterNs, smoothly (see jitterPeriodNs)
  int64_t jitterPeriodNs = 20'000'000;  // a new jitter target every period, linear in between
  double rateBitsPerSec = 0;   // 0: no bandwidth limit (and no queue)
  uint64_t queueBytes = 0;     // drop-tail limit of the bottleneck queue; 0: no byte limit
  uint64_t queuePackets = 0;   // drop-tail limit in packets; 0: no packet limit
  double loss = 0;             // independent random loss share (0..1)
  // Gilbert-Elliott loss: per packet, good -> bad with geP, bad -> good with geR; a packet is
  // lost with geLossBad in the bad state and geLossGood in the good one. Off when geP == 0.
  double geP = 0, geR = 1, geLossBad = 1, geLossGood = 0;
  double reorderShare = 0;     // share of packets held back by reorderExtraNs
  int64_t reorderExtraNs = 0;

  // Mean loss of the Gilbert-Elliott chain plus the random share.
  double meanLoss() const;
  std::string describe() const;
};

// Parses "delay=20ms,jitter=5ms,rate=100mbit,queue=250kB,loss=1%,ge=P/R[/LOSSBAD[/LOSSGOOD]],
// reorder=1%/5ms,jitter-period=20ms" over `base`; keys may be left out. Units: ns us ms s;
// bit kbit mbit gbit (per second); B kB MB (10^3) or p (packets) for queue; shares as 0.01 or 1%.
// Returns an error text on failure.
std::optional<std::string> parseSpec(std::string_view text, DirectionSpec& spec);

// The named profiles (both directions alike); nullptr when unknown.
struct Profile {
  const char* name;
  const char* spec;
  const char* what;
};
const Profile* findProfile(std::string_view name);
const Profile* profiles(size_t& count);

struct DirectionStats {
  uint64_t packets = 0, bytes = 0;          // arrived
  uint64_t lost = 0;                        // random or burst loss
  uint64_t queueDrops = 0;                  // queue full
  uint64_t reordered = 0;                   // sent on a detour
  uint64_t maxQueueBytes = 0;
};

class Direction {
 public:
  Direction(const DirectionSpec& spec, uint64_t seed);

  // The time the packet leaves the far end, or nullopt when it is dropped.
  std::optional<int64_t> arrive(int64_t now, size_t bytes);

  const DirectionStats& stats() const { return stats_; }
  const DirectionSpec& spec() const { return spec_; }

 private:
  bool lose();
  int64_t jitterAt(int64_t t);

  DirectionSpec spec_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> unit_{0.0, 1.0};
  bool bad_ = false;
  // Bottleneck: departure times and sizes of the packets still in the queue or on the wire.
  std::deque<std::pair<int64_t, uint32_t>> queue_;
  uint64_t queued_ = 0;
  int64_t lastDepart_ = 0;
  int64_t lastDeliver_ = 0;
  // Jitter: linear from jA_ at tA_ to jB_ at tA_ + period.
  bool jitterStarted_ = false;
  int64_t tA_ = 0;
  double jA_ = 0, jB_ = 0;
  DirectionStats stats_;
};

}  // namespace linkemu
