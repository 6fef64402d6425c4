/*
 * Parses link specs into DirectionSpec values, looks up a fixed table of named profiles, and runs
 * the per-direction packet model. parseSpec splits comma-separated KEY=VALUE items and hands each
 * value to small unit parsers, which reject negative, non-finite or partly numeric text. A
 * Direction keeps one random generator that the loss, jitter and reorder draws all share. So the
 * seed and the sequence of arrive calls together fix every outcome. arrive applies loss first,
 * then the rate-limited queue, then delay with jitter, then the optional detour.
 */
#include "bench/link/link_model.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace linkemu {
namespace {

// Bottlenecks queue about one bandwidth-delay product of the profile's RTT; loss and jitter
// apply in each direction, so ACKs meet them too.
constexpr Profile kProfiles[] = {
    {"lan", "delay=1ms,rate=1gbit,queue=250kB", "2 ms RTT, 1 Gbit/s"},
    {"broadband", "delay=10ms,rate=100mbit,queue=250kB", "20 ms RTT, 100 Mbit/s, no loss"},
    {"wifi", "delay=20ms,rate=50mbit,queue=250kB,loss=1%", "40 ms RTT, 50 Mbit/s, 1 % random loss"},
    // Bursts of 2.5 packets on average (bad -> good 0.4), 2 % of packets lost overall.
    {"mobile", "delay=40ms,jitter=5ms,rate=20mbit,queue=200kB,ge=0.008163/0.4",
     "80 ms RTT +-10 ms jitter, 20 Mbit/s, 2 % loss in bursts"},
    {"satellite", "delay=300ms,rate=20mbit,queue=1500kB,loss=0.5%", "600 ms RTT, 20 Mbit/s, 0.5 % loss"},
};

// Succeeds only when from_chars consumes the whole text and yields a finite, non-negative value:
// "1.5x" fails on the leftover x, and "-1" fails the sign check.
bool parseDouble(std::string_view s, double& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size() && std::isfinite(out) && out >= 0;
}

// A number followed by one of the units; scale is the unit's factor.
template <size_t N>
bool parseWithUnit(std::string_view s, const std::pair<const char*, double> (&units)[N], double& out) {
  // Takes the longest leading run of digits and dots as the number. The rest must equal one unit
  // name exactly, so "20 ms" fails on the space and "20" fails on the empty unit. Example: "250kB"
  // with kBytes splits into 250 and "kB", giving 250000.
  size_t i = 0;
  while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
  double v = 0;
  if (i == 0 || !parseDouble(s.substr(0, i), v)) return false;
  std::string_view unit = s.substr(i);
  for (const auto& [name, scale] : units) {
    if (unit == name) {
      out = v * scale;
      return true;
    }
  }
  return false;
}

// The scale tables convert time to nanoseconds, rates to bits per second and sizes to bytes in
// powers of ten. Lookup is exact and case-sensitive, so "GB" or "Mbit" are rejected.
constexpr std::pair<const char*, double> kTime[] = {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}};
constexpr std::pair<const char*, double> kRate[] = {{"bit", 1}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}};
constexpr std::pair<const char*, double> kBytes[] = {{"B", 1}, {"kB", 1e3}, {"MB", 1e6}};

bool parseTime(std::string_view s, int64_t& ns) {
  double v = 0;
  if (!parseWithUnit(s, kTime, v)) return false;
  // Rounds to the nearest nanosecond, so "1.5us" becomes 1500.
  ns = static_cast<int64_t>(std::llround(v));
  return true;
}

// Accepts a plain fraction or a percent, and the result must be at most 1: "1%" yields 0.01, while
// "150%" and "1.5" fail.
bool parseShare(std::string_view s, double& out) {
  bool percent = !s.empty() && s.back() == '%';
  if (percent) s.remove_suffix(1);
  if (!parseDouble(s, out)) return false;
  if (percent) out /= 100;
  return out <= 1;
}

// %g drops trailing zeros, so 20000000 ns prints as 20ms and 500000 ns as 0.5ms.
std::string fmtMs(int64_t ns) {
  char b[32];
  std::snprintf(b, sizeof b, "%gms", static_cast<double>(ns) / 1e6);
  return b;
}

}  // namespace

// Treats burst and random loss as independent. The bad state holds geP/(geP+geR) of packets. For
// the mobile profile, 0.008163/0.408163 ≈ 0.02 in the bad state with bad-state loss 1 gives 0.02,
// and random loss 0 leaves it there.
double DirectionSpec::meanLoss() const {
  double ge = 0;
  if (geP > 0) {
    double badShare = geP / (geP + geR);
    ge = badShare * geLossBad + (1 - badShare) * geLossGood;
  }
  return 1 - (1 - loss) * (1 - ge);
}

// The queue limit is shown only when a rate is set, because arrive never queues without one. Loss
// is reported as the combined mean from meanLoss.
std::string DirectionSpec::describe() const {
  std::string s = "delay=" + fmtMs(delayNs);
  if (jitterNs) s += " jitter=+-" + fmtMs(jitterNs);
  char b[96];
  if (rateBitsPerSec > 0) {
    std::snprintf(b, sizeof b, " rate=%gMbit/s", rateBitsPerSec / 1e6);
    s += b;
    if (queueBytes) s += " queue=" + std::to_string(queueBytes) + "B";
    if (queuePackets) s += " queue=" + std::to_string(queuePackets) + "pkts";
  }
  if (loss > 0 || geP > 0) {
    std::snprintf(b, sizeof b, " loss=%.3g%%%s", meanLoss() * 100, geP > 0 ? " (bursts)" : "");
    s += b;
  }
  if (reorderShare > 0) {
    std::snprintf(b, sizeof b, " reorder=%.3g%%/", reorderShare * 100);
    s += b + fmtMs(reorderExtraNs);
  }
  return s;
}

// Each item is applied over the values already in spec, so later items and later calls override
// earlier ones, and keys left out keep their value. Empty items from doubled or trailing commas
// are skipped. On the first bad item it returns a message, and spec may already be changed by
// earlier items.
std::optional<std::string> parseSpec(std::string_view text, DirectionSpec& spec) {
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) return "'" + std::string(item) + "' is not KEY=VALUE";
    std::string_view key = item.substr(0, eq), val = item.substr(eq + 1);
    bool ok = false;
    if (key == "delay") {
      ok = parseTime(val, spec.delayNs);
    } else if (key == "jitter") {
      ok = parseTime(val, spec.jitterNs);
    } else if (key == "jitter-period") {
      ok = parseTime(val, spec.jitterPeriodNs) && spec.jitterPeriodNs > 0;
    } else if (key == "rate") {
      ok = parseWithUnit(val, kRate, spec.rateBitsPerSec);
    } else if (key == "queue") {
      double v = 0;
      // A trailing p selects a packet limit and clears the byte limit, and the other way round, so
      // one queue item leaves at most one limit active. Fractional counts are truncated: 2.9p
      // becomes 2.
      if (!val.empty() && val.back() == 'p') {
        ok = parseDouble(val.substr(0, val.size() - 1), v);
        spec.queuePackets = static_cast<uint64_t>(v);
        spec.queueBytes = 0;
      } else {
        ok = parseWithUnit(val, kBytes, v);
        spec.queueBytes = static_cast<uint64_t>(v);
        spec.queuePackets = 0;
      }
    } else if (key == "loss") {
      ok = parseShare(val, spec.loss);
    } else if (key == "ge") {
      // P/R[/LOSSBAD[/LOSSGOOD]]
      double v[4] = {0, 1, 1, 0};
      // Reads up to four slash-separated shares into v, whose defaults give R=1, bad-state loss 1
      // and good-state loss 0. P and R are required, nothing may follow the fourth value, and R
      // must be positive so the bad state can end: "0.1" fails on the count and "0.1/0" fails on
      // R.
      size_t n = 0;
      ok = true;
      while (ok && !val.empty() && n < 4) {
        size_t slash = val.find('/');
        ok = parseShare(val.substr(0, slash), v[n++]);
        val = slash == std::string_view::npos ? std::string_view{} : val.substr(slash + 1);
      }
      ok = ok && n >= 2 && val.empty() && v[1] > 0;
      spec.geP = v[0], spec.geR = v[1], spec.geLossBad = v[2], spec.geLossGood = v[3];
    } else if (key == "reorder") {
      // The part before the slash must be a share and the rest a time, so "1%" with no slash is
      // rejected.
      size_t slash = val.find('/');
      ok = slash != std::string_view::npos && parseShare(val.substr(0, slash), spec.reorderShare) &&
           parseTime(val.substr(slash + 1), spec.reorderExtraNs);
    } else {
      return "unknown key '" + std::string(key) + "'";
    }
    if (!ok) return "bad value in '" + std::string(item) + "'";
  }
  return std::nullopt;
}

// Linear search by exact name; the pointer returned points into the static table.
const Profile* findProfile(std::string_view name) {
  for (const auto& p : kProfiles)
    if (name == p.name) return &p;
  return nullptr;
}

// Reports the table length through count and returns its first element; the table lives for the
// whole program.
const Profile* profiles(size_t& count) {
  count = std::size(kProfiles);
  return kProfiles;
}

Direction::Direction(const DirectionSpec& spec, uint64_t seed) : spec_(spec), rng_(seed) {}

// Steps the Gilbert-Elliott chain once per packet, then draws that state's loss, then the
// independent loss. A packet lost to a burst skips the independent draw. Draws happen only for
// features that are on, so turning one on shifts every later draw of the shared generator.
bool Direction::lose() {
  if (spec_.geP > 0) {
    double u = unit_(rng_);
    if (bad_) {
      if (u < spec_.geR) bad_ = false;
    } else if (u < spec_.geP) {
      bad_ = true;
    }
    double p = bad_ ? spec_.geLossBad : spec_.geLossGood;
    if (p > 0 && unit_(rng_) < p) return true;
  }
  return spec_.loss > 0 && unit_(rng_) < spec_.loss;
}

// The offset moves linearly from jA_ at tA_ to jB_ one period later. Each time t passes a
// segment's end, the old target becomes the start and a fresh target is drawn in ±jitterNs.
// Example: period 20 ms, jA_ 2 ms, jB_ −4 ms and t 5 ms past tA_ give 2 + (−6)(0.25) = 0.5 ms.
int64_t Direction::jitterAt(int64_t t) {
  if (spec_.jitterNs <= 0) return 0;
  const int64_t period = spec_.jitterPeriodNs;
  std::uniform_real_distribution<double> pick(-static_cast<double>(spec_.jitterNs), static_cast<double>(spec_.jitterNs));
  if (!jitterStarted_) {
    jitterStarted_ = true;
    tA_ = t;
    jA_ = pick(rng_);
    jB_ = pick(rng_);
  }
  if (t - tA_ >= 2 * period) {  // idle for a while: start a fresh segment here
    tA_ = t;
    jA_ = jB_;
    jB_ = pick(rng_);
  }
  while (t - tA_ >= period) {
    tA_ += period;
    jA_ = jB_;
    jB_ = pick(rng_);
  }
  double f = static_cast<double>(t - tA_) / static_cast<double>(period);
  return static_cast<int64_t>(jA_ + (jB_ - jA_) * f);
}

// Every arrival is counted before loss is applied. With a rate set, entries whose departure time
// has passed are removed first, so queued_ holds only bytes still waiting or on the wire, and a
// packet that would exceed either limit is dropped. A kept packet departs one serialisation time
// after the later of now and the previous departure.
std::optional<int64_t> Direction::arrive(int64_t now, size_t bytes) {
  ++stats_.packets;
  stats_.bytes += bytes;
  if (lose()) {
    ++stats_.lost;
    return std::nullopt;
  }
  int64_t depart = now;
  if (spec_.rateBitsPerSec > 0) {
    while (!queue_.empty() && queue_.front().first <= now) {
      queued_ -= queue_.front().second;
      queue_.pop_front();
    }
    if ((spec_.queueBytes && queued_ + bytes > spec_.queueBytes) ||
        (spec_.queuePackets && queue_.size() + 1 > spec_.queuePackets)) {
      ++stats_.queueDrops;
      return std::nullopt;
    }
    // Bits times 1e9 divided by the rate gives nanoseconds, truncated: 1000 bytes at 8 Mbit/s take
    // 1000000 ns.
    auto serialise = static_cast<int64_t>(static_cast<double>(bytes) * 8e9 / spec_.rateBitsPerSec);
    depart = std::max(now, lastDepart_) + serialise;
    lastDepart_ = depart;
    queue_.emplace_back(depart, static_cast<uint32_t>(bytes));
    queued_ += bytes;
    stats_.maxQueueBytes = std::max(stats_.maxQueueBytes, queued_);
  }
  int64_t deliver = depart + spec_.delayNs + jitterAt(depart);
  // A detoured packet gets the extra delay and skips lastDeliver_. Later packets can therefore be
  // delivered before it, and it does not raise the floor for them.
  if (spec_.reorderShare > 0 && unit_(rng_) < spec_.reorderShare) {
    ++stats_.reordered;
    return deliver + spec_.reorderExtraNs;
  }
  deliver = std::max(deliver, lastDeliver_);  // jitter alone never reorders
  lastDeliver_ = deliver;
  return deliver;
}

}  // namespace linkemu
