/*
 * Implements a BBR-style sender whose OnCongestionEvent turns each rate sample into a pacing rate,
 * a send quantum and a congestion window. Each call runs a fixed chain of steps that share member
 * state: round and loss-round detection, the bandwidth filter and its loss- and ECN-driven bounds,
 * the state machine, and the min-RTT model. Only after that chain finishes are the pacing rate and
 * cwnd recomputed. The pacer reads pacingRate_ through a callback. OnPacketSent and
 * OnPacketLostDelivery feed the pacer, the cwnd-limited flag and inflight_hi between ACKs.
 */
#include "quic/internal/congestion/bbr_sender.h"

#include <algorithm>
#include <cmath>

#include "net/error.h"

namespace quic::congestion {

namespace {

using protocol::ByteCount;
using std::chrono::milliseconds;

constexpr double startupPacingGain = 2.77;  // 4 ln 2: doubles the rate every round
constexpr double startupCwndGain = 2.0;
constexpr double drainPacingGain = 1.0 / 2.885;
constexpr double defaultCwndGain = 2.0;
constexpr double probeUpCwndGain = 2.25;
constexpr double probeDownPacingGain = 0.9;
constexpr double probeUpPacingGain = 1.25;
constexpr double probeRTTCwndGain = 0.5;
constexpr double pacingMargin = 0.01;  // pace 1 % below the estimate so queues drain
constexpr double lossThresh = 0.02;    // loss rate above which inflight is too high
constexpr double ceThresh = 0.5;       // share of CE marks in a round that counts as congestion
constexpr double beta = 0.7;           // multiplicative cut of the bounds on congestion
constexpr double headroom = 0.15;      // share of inflight_hi left free for other flows
constexpr double fullBwGrowth = 1.25;  // growth per round that keeps Startup going
constexpr int fullBwRounds = 3;
constexpr uint64_t startupFullLossCount = 6;
constexpr Duration minRttWindow = std::chrono::seconds(10);
constexpr Duration probeRttInterval = std::chrono::seconds(5);
constexpr Duration probeRttDuration = milliseconds(200);
constexpr ByteCount maxSendQuantum = 64 * 1024;
constexpr Bandwidth lowRate = 1200000;  // below 1.2 Mbit/s one packet at a time

// InfBandwidth and results too large for the type saturate at MaxByteCount rather than overflow
// the cast. Example: 50 Mbit/s over 40 ms gives 50e6 / 8 × 0.04 = 250000 bytes.
ByteCount bytesAt(Bandwidth bw, Duration d, double gain = 1.0) {
  if (bw == InfBandwidth) return protocol::MaxByteCount;
  const double bytes = gain * static_cast<double>(bw) / 8.0 * static_cast<double>(d.count()) / 1e9;
  if (bytes >= static_cast<double>(protocol::MaxByteCount)) return protocol::MaxByteCount;
  return static_cast<ByteCount>(bytes);
}

// Keeps the MaxByteCount sentinel ("unset") as it is, so scaling an unset bound never turns it
// into a finite one.
ByteCount scale(ByteCount v, double f) {
  if (v == protocol::MaxByteCount) return v;
  return static_cast<ByteCount>(static_cast<double>(v) * f);
}

}  // namespace

// The pacer's rate callback reads pacingRate_ on every call and reports InfBandwidth until the
// first ACK sets a rate. sendQuantum_ starts at two datagrams.
bbrSender::bbrSender(const Clock& clock, const RTTStats& rttStats, ByteCount initialMaxDatagramSize,
                     ByteCount initialCongestionWindow, uint64_t seed)
    : rttStats_(rttStats),
      clock_(clock),
      maxDatagramSize_(initialMaxDatagramSize),
      initialCwnd_(initialCongestionWindow),
      rng_(seed),
      cwnd_(initialCongestionWindow),
      sendQuantum_(2 * initialMaxDatagramSize),
      pacer_([this]() -> Bandwidth { return pacingRate_ == 0 ? InfBandwidth : pacingRate_; }, true) {
  pacer_.SetMaxDatagramSize(initialMaxDatagramSize);
  enterStartup();
}

Time bbrSender::TimeUntilSend(ByteCount /*bytesInFlight*/) const { return pacer_.TimeUntilSend(); }

// The budget must cover a whole datagram, not just some bytes.
bool bbrSender::HasPacingBudget() const { return pacer_.Budget(clock_.Now()) >= maxDatagramSize_; }

void bbrSender::OnPacketSent(Time sentTime, ByteCount bytesInFlight, protocol::PacketNumber /*packetNumber*/,
                             ByteCount bytes, bool isRetransmittable) {
  pacer_.SentPacket(sentTime, bytes);
  // Only retransmittable packets that leave less than a datagram of room mark the window as the
  // limit. The flag is cleared at each round start, and probeInflightHiUpward grows inflight_hi
  // only while it is set.
  if (isRetransmittable && bytesInFlight + maxDatagramSize_ > cwnd_) cwndLimited_ = true;
}

void bbrSender::SetMaxDatagramSize(ByteCount s) {
  // Any decrease aborts.
  if (s < maxDatagramSize_) {
    BUG_ABORT(net::sprintf("congestion BUG: decreased max datagram size from %lld to %lld",
                           static_cast<long long>(maxDatagramSize_), static_cast<long long>(s))
                  .c_str());
  }
  maxDatagramSize_ = s;
  // minPipeCwnd is four datagrams, so a larger datagram can raise the window floor.
  cwnd_ = std::max(cwnd_, minPipeCwnd());
  pacer_.SetMaxDatagramSize(s);
}

// ---- the model ----

void bbrSender::OnCongestionEvent(const RateSample& sample, ByteCount bytesInFlight, uint64_t newlyCEMarked,
                                  Time now) {
  // A negative rtt means the sample measured no round trip; with no loss either, the sample
  // carries nothing, and now_ stays untouched.
  if (sample.rtt < Duration::zero() && sample.newlyLost == 0) return;  // nothing with a delivery state
  RateSample rs = sample;
  // appLimitedUntil_ is set by ProbeRTT. Samples of packets sent before that much was delivered
  // are marked app-limited, so they neither lower the filter nor count as a Startup plateau.
  if (rs.priorDelivered < appLimitedUntil_) rs.isAppLimited = true;
  now_ = now;
  inFlight_ = bytesInFlight;
  delivered_ = rs.totalDelivered;
  ceInRound_ += newlyCEMarked;
  ackedInRound_ += rs.newlyAcked;
  if (pacingRate_ == 0) {
    // The first ACK: pace the initial window over the first RTT, at Startup's gain.
    const Duration srtt = rttStats_.SmoothedRTT() > Duration::zero() ? rttStats_.SmoothedRTT() : milliseconds(1);
    // Example: 32 × 1432 = 45824 bytes over a 40 ms SRTT gives 9164800 bit/s, and × 2.77 that is
    // about 25.4 Mbit/s.
    pacingRate_ = static_cast<Bandwidth>(startupPacingGain * static_cast<double>(BandwidthFromDelta(initialCwnd_, srtt)));
  }

  // Order matters. This step sets lossRoundStart_, which the next step reads.
  // updateCongestionSignals runs updateRound first, so roundStart_ is fresh for every later step.
  updateLatestDeliverySignals(rs);
  updateCongestionSignals(rs);
  updateAckAggregation(rs);
  checkFullBWReached(rs);
  checkStartupDone();
  checkDrain();
  updateProbeBWCyclePhase(rs);
  updateMinRTT(rs);
  checkProbeRTT();
  // Runs last, so adaptLowerBounds has already used the round's bwLatest_ and inflightLatest_
  // before they restart from this sample.
  advanceLatestDeliverySignals(rs);
  // While bwLo_ is unset (the type's maximum), bw_ is simply maxBw_.
  bw_ = std::min(maxBw_, bwLo_);

  setPacingRate(pacingGain_);
  const Bandwidth rate = pacingRate_;
  sendQuantum_ = rate < lowRate ? maxDatagramSize_ : 2 * maxDatagramSize_;
  // Example: at 50 Mbit/s, 1 ms is 6250 bytes, which beats 2 × 1432 = 2864. At 1 Mbit/s the
  // quantum stays one datagram.
  sendQuantum_ = std::max(sendQuantum_, std::min(bytesAt(rate, milliseconds(1)), maxSendQuantum));
  setCwnd(rs);
  // Cleared after setCwnd, so a new round starts out assuming it is not window-limited.
  if (roundStart_) cwndLimited_ = false;
}

void bbrSender::updateRound(const RateSample& rs) {
  roundStart_ = false;
  if (rs.rtt < Duration::zero()) return;
  // A round ends when a packet sent after the round began is acknowledged. startRound records
  // delivered_ as the next boundary.
  if (rs.priorDelivered >= nextRoundDelivered_) {
    startRound();
    ++roundCount_;
    ++roundsSinceBwProbe_;
    roundStart_ = true;
  }
}

void bbrSender::updateLatestDeliverySignals(const RateSample& rs) {
  lossRoundStart_ = false;
  if (rs.rtt < Duration::zero()) return;
  bwLatest_ = std::max(bwLatest_, rs.deliveryRate);
  inflightLatest_ = std::max(inflightLatest_, rs.delivered);
  // Loss rounds use their own boundary, lossRoundDelivered_, independent of nextRoundDelivered_.
  if (rs.priorDelivered >= lossRoundDelivered_) {
    lossRoundDelivered_ = delivered_;
    lossRoundStart_ = true;
  }
}

void bbrSender::advanceLatestDeliverySignals(const RateSample& rs) {
  if (!lossRoundStart_) return;
  bwLatest_ = rs.deliveryRate;
  inflightLatest_ = rs.delivered;
}

void bbrSender::updateCongestionSignals(const RateSample& rs) {
  updateRound(rs);
  // An app-limited sample still proves at least its own rate, so it may raise the filter but not
  // lower it. The filter's window is two probe cycles of cycleCount_.
  if (rs.hasRate && (rs.deliveryRate >= maxBw_ || !rs.isAppLimited)) {
    maxBwFilter_.Update(rs.deliveryRate, cycleCount_);
    maxBw_ = maxBwFilter_.Best(cycleCount_);
  }
  if (rs.newlyLost > 0) {
    lossInRound_ = true;
    ++lossEventsInRound_;
  }
  if (!lossRoundStart_) return;
  // CE marks are counted in packets and converted to bytes at one datagram each. Example: with
  // 143200 bytes acked, 51 marks (73032 bytes) exceed half, but 50 marks (71600) do not.
  const bool ceHigh = ackedInRound_ > 0 &&
                      static_cast<double>(ceInRound_ * maxDatagramSize_) > ceThresh * static_cast<double>(ackedInRound_);
  // Startup ends early when a round lost too much: the pipe is full, the queue overflows.
  if (mode_ == Mode::Startup && !filledPipe_ &&
      ((lossEventsInRound_ >= startupFullLossCount && isInflightTooHigh(rs.lost, rs.txInFlight)) || ceHigh)) {
    filledPipe_ = true;
    // The cap starts at the larger of one BDP at maxBw_ and the most that was recently delivered
    // in flight.
    inflightHi_ = std::max(bdpMultiple(1.0, maxBw_), inflightLatest_);
  }
  if (ceHigh && mode_ == Mode::ProbeBWUp) handleInflightTooHigh(rs.txInFlight, rs.isAppLimited);
  if (lossInRound_ || ceHigh) adaptLowerBounds();
  // These per-round counters reset only at a loss-round start, because of the early return above.
  lossInRound_ = false;
  lossEventsInRound_ = 0;
  ceInRound_ = 0;
  ackedInRound_ = 0;
}

void bbrSender::adaptLowerBounds() {
  // While probing, loss is expected and handled by the upper bounds.
  if (isProbingBW()) return;
  if (bwLo_ == std::numeric_limits<Bandwidth>::max()) bwLo_ = maxBw_;
  if (inflightLo_ == unset) inflightLo_ = cwnd_;
  // Example: unset bwLo_ starts from maxBw_ 50 Mbit/s and is cut to 35 Mbit/s, unless this round
  // delivered faster. inflightLo_ is cut the same way from cwnd_.
  bwLo_ = std::max(bwLatest_, static_cast<Bandwidth>(beta * static_cast<double>(bwLo_)));
  inflightLo_ = std::max(inflightLatest_, scale(inflightLo_, beta));
}

void bbrSender::resetLowerBounds() {
  bwLo_ = std::numeric_limits<Bandwidth>::max();
  inflightLo_ = unset;
}

void bbrSender::updateAckAggregation(const RateSample& rs) {
  if (extraAckedIntervalStart_ == Time{}) extraAckedIntervalStart_ = now_;
  // The bytes the bandwidth estimate predicts would have been acknowledged since the epoch began.
  ByteCount expected = bytesAt(bw_, now_ - extraAckedIntervalStart_);
  // The ACKs caught up with the estimate: a new aggregation epoch.
  if (extraAckedDelivered_ <= expected) {
    extraAckedDelivered_ = 0;
    extraAckedIntervalStart_ = now_;
    expected = 0;
  }
  extraAckedDelivered_ += rs.newlyAcked;
  // The reset above guarantees extraAckedDelivered_ ≥ expected, so this subtraction cannot wrap.
  // The excess is capped at one window.
  const ByteCount extra = std::min(extraAckedDelivered_ - expected, cwnd_);
  extraAckedFilter_.Update(extra, roundCount_);
  extraAcked_ = extraAckedFilter_.Best(roundCount_);
}

void bbrSender::resetFullBW() {
  fullBw_ = 0;
  fullBwCount_ = 0;
  fullBwNow_ = false;
}

void bbrSender::checkFullBWReached(const RateSample& rs) {
  if (fullBwNow_ || !roundStart_ || rs.isAppLimited) return;
  // fullBw_ starts at 0, so the first eligible round always records a baseline. Example: with a
  // baseline of 40 Mbit/s, reaching 50 resets the count, while 49 adds a round.
  if (static_cast<double>(maxBw_) >= fullBwGrowth * static_cast<double>(fullBw_)) {
    resetFullBW();
    fullBw_ = maxBw_;
    return;
  }
  ++fullBwCount_;
  // Three non-app-limited round starts without 25 % growth mark the pipe as full.
  fullBwNow_ = fullBwCount_ >= fullBwRounds;
  if (fullBwNow_) filledPipe_ = true;
}

void bbrSender::enterStartup() {
  mode_ = Mode::Startup;
  pacingGain_ = startupPacingGain;
  cwndGain_ = startupCwndGain;
}

void bbrSender::checkStartupDone() {
  if (mode_ != Mode::Startup || !filledPipe_) return;
  mode_ = Mode::Drain;
  pacingGain_ = drainPacingGain;
  // Drain keeps Startup's cwnd gain; only the pacing gain drops.
  cwndGain_ = startupCwndGain;
}

void bbrSender::checkDrain() {
  // Drain ends once inflight is at most one BDP plus three send quanta.
  if (mode_ == Mode::Drain && inFlight_ <= inflight(1.0)) enterProbeBW();
}

// ---- ProbeBW ----

bool bbrSender::isProbingBW() const {
  return mode_ == Mode::Startup || mode_ == Mode::ProbeBWRefill || mode_ == Mode::ProbeBWUp;
}

bool bbrSender::inProbeBW() const {
  return mode_ == Mode::ProbeBWDown || mode_ == Mode::ProbeBWCruise || mode_ == Mode::ProbeBWRefill ||
         mode_ == Mode::ProbeBWUp;
}

void bbrSender::enterProbeBW() {
  cwndGain_ = defaultCwndGain;
  startProbeBWDown();
}

void bbrSender::startProbeBWDown() {
  lossInRound_ = false;
  lossEventsInRound_ = 0;
  probeUpCnt_ = unset;
  pickProbeWait();
  cycleStamp_ = now_;
  ackPhase_ = AckPhase::ProbeStopping;
  startRound();
  mode_ = Mode::ProbeBWDown;
  pacingGain_ = probeDownPacingGain;
  cwndGain_ = defaultCwndGain;
}

void bbrSender::startProbeBWCruise() {
  mode_ = Mode::ProbeBWCruise;
  pacingGain_ = 1.0;
  cwndGain_ = defaultCwndGain;
}

void bbrSender::startProbeBWRefill() {
  resetLowerBounds();
  bwProbeUpRounds_ = 0;
  bwProbeUpAcks_ = 0;
  ackPhase_ = AckPhase::Refilling;
  startRound();
  mode_ = Mode::ProbeBWRefill;
  pacingGain_ = 1.0;
  cwndGain_ = defaultCwndGain;
}

void bbrSender::startProbeBWUp() {
  ackPhase_ = AckPhase::ProbeStarting;
  startRound();
  resetFullBW();
  fullBw_ = maxBw_;
  cycleStamp_ = now_;
  mode_ = Mode::ProbeBWUp;
  pacingGain_ = probeUpPacingGain;
  cwndGain_ = probeUpCwndGain;
  raiseInflightHiSlope();
}

void bbrSender::pickProbeWait() {
  // Starts the probe counter at 0 or 1 at random, and the wall-clock wait at a random point in [2
  // s, 3 s).
  roundsSinceBwProbe_ = random01() < 0.5 ? 0 : 1;
  bwProbeWait_ = std::chrono::seconds(2) + Duration(static_cast<int64_t>(random01() * 1e9));
}

double bbrSender::random01() {
  // splitmix64
  uint64_t z = (rng_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z ^= z >> 31;
  // The top 53 bits divided by 2^53 give a double in [0, 1).
  return static_cast<double>(z >> 11) / static_cast<double>(1ULL << 53);
}

bool bbrSender::isRenoCoexistenceProbeTime() const {
  // Probe at least as often as a Reno flow with the same window would grow to fill it.
  const uint64_t renoRounds = static_cast<uint64_t>(targetInflight() / maxDatagramSize_);
  return roundsSinceBwProbe_ >= std::min<uint64_t>(renoRounds, 63);
}

bool bbrSender::checkTimeToProbeBW() {
  if (now_ > cycleStamp_ + bwProbeWait_ || isRenoCoexistenceProbeTime()) {
    startProbeBWRefill();
    return true;
  }
  return false;
}

bool bbrSender::checkTimeToCruise() const {
  if (inFlight_ > inflightWithHeadroom()) return false;
  return inFlight_ <= inflight(1.0, maxBw_);
}

void bbrSender::updateProbeBWCyclePhase(const RateSample& rs) {
  if (!filledPipe_) return;
  adaptUpperBounds(rs);
  if (!inProbeBW()) return;
  switch (mode_) {
    case Mode::ProbeBWDown:
      // Returns so that a cycle that just moved to REFILL is not switched to CRUISE on the same
      // ACK.
      if (checkTimeToProbeBW()) return;
      if (checkTimeToCruise()) startProbeBWCruise();
      break;
    case Mode::ProbeBWCruise:
      checkTimeToProbeBW();
      break;
    case Mode::ProbeBWRefill:
      // One round at the plain estimate refills the pipe before probing above it.
      if (roundStart_) {
        bwProbeSamples_ = true;
        startProbeBWUp();
      }
      break;
    case Mode::ProbeBWUp:
      // UP ends once at least one min-RTT has passed and inflight exceeds 1.25 BDP plus quanta at
      // maxBw_, meaning a queue has formed.
      if (now_ > cycleStamp_ + minRtt_ && inFlight_ > inflight(probeUpPacingGain, maxBw_)) startProbeBWDown();
      break;
    default:
      break;
  }
}

void bbrSender::advanceMaxBwFilter() {
  ++cycleCount_;
  maxBw_ = maxBwFilter_.Best(cycleCount_);
}

bool bbrSender::isInflightTooHigh(ByteCount lost, ByteCount txInFlight) const {
  // Example: 2001 bytes lost of 100000 in flight is too high, while 2000 is not. Zero in flight
  // never is.
  return txInFlight > 0 && static_cast<double>(lost) > static_cast<double>(txInFlight) * lossThresh;
}

void bbrSender::handleInflightTooHigh(ByteCount txInFlight, bool appLimited) {
  bwProbeSamples_ = false;
  // App-limited samples leave inflight_hi alone. Otherwise it never drops below 70 % of the
  // target.
  if (!appLimited) inflightHi_ = std::max(txInFlight, scale(targetInflight(), beta));
  if (mode_ == Mode::ProbeBWUp) startProbeBWDown();
}

void bbrSender::adaptUpperBounds(const RateSample& rs) {
  if (ackPhase_ == AckPhase::ProbeStarting && roundStart_) ackPhase_ = AckPhase::ProbeFeedback;
  if (ackPhase_ == AckPhase::ProbeStopping && roundStart_) {
    // The last samples of the probe are in: the bandwidth filter moves on to a new cycle.
    bwProbeSamples_ = false;
    ackPhase_ = AckPhase::Init;
    // Each completed probe advances the two-cycle bandwidth filter by one, so samples older than
    // the last cycle age out.
    if (inProbeBW() && !rs.isAppLimited) advanceMaxBwFilter();
  }
  if (bwProbeSamples_ && isInflightTooHigh(rs.lost, rs.txInFlight)) {
    handleInflightTooHigh(rs.txInFlight, rs.isAppLimited);
    return;
  }
  if (inflightHi_ == unset) return;
  // While no threshold is crossed, inflight_hi follows any larger inflight actually sent.
  if (rs.txInFlight > inflightHi_) inflightHi_ = rs.txInFlight;
  if (mode_ == Mode::ProbeBWUp) probeInflightHiUpward(rs);
}

void bbrSender::probeInflightHiUpward(const RateSample& rs) {
  if (!cwndLimited_ || cwnd_ < inflightHi_) return;
  bwProbeUpAcks_ += rs.newlyAcked;
  if (bwProbeUpAcks_ >= probeUpCnt_) {
    // Example: with probeUpCnt_ at 10000 and 25000 bytes acked, inflight_hi grows two datagrams
    // and 5000 bytes carry over.
    const ByteCount delta = bwProbeUpAcks_ / probeUpCnt_;
    bwProbeUpAcks_ -= delta * probeUpCnt_;
    inflightHi_ += delta * maxDatagramSize_;
  }
  if (roundStart_) raiseInflightHiSlope();
}

void bbrSender::raiseInflightHiSlope() {
  // inflight_hi grows by 1, 2, 4, ... packets per round while probing finds no loss.
  const ByteCount growthThisRound = ByteCount{1} << bwProbeUpRounds_;
  bwProbeUpRounds_ = std::min<uint32_t>(bwProbeUpRounds_ + 1, 30);
  probeUpCnt_ = std::max<ByteCount>(cwnd_ / growthThisRound, 1);
}

void bbrSender::OnPacketLostDelivery(const DeliveryState& sent, ByteCount lostBytes, ByteCount totalLost) {
  if (!bwProbeSamples_ || !sent.valid) return;
  // Losses counted since this packet was sent.
  const ByteCount lost = totalLost - sent.lost;
  if (!isInflightTooHigh(lost, sent.txInFlight)) return;
  // Where between the packets in flight before this one the loss rate crossed the threshold.
  const double inflightPrev = static_cast<double>(sent.txInFlight - lostBytes);
  const double lostPrev = static_cast<double>(lost - lostBytes);
  // Solves for the bytes beyond inflightPrev at which loss reaches 2 %. Example: with 100000 in
  // flight, 3000 lost and this 1432-byte packet, 98568 + 411 gives inflight_hi ≈ 98979.
  const double lostPrefix = std::max(0.0, (lossThresh * inflightPrev - lostPrev) / (1 - lossThresh));
  handleInflightTooHigh(static_cast<ByteCount>(inflightPrev + lostPrefix), sent.isAppLimited);
}

// ---- ProbeRTT ----

void bbrSender::updateMinRTT(const RateSample& rs) {
  // Computed before the update below, so once the 5 s stamp expires the current sample is taken
  // even if it is larger.
  probeRttExpired_ = probeRttMinStamp_ != Time{} && now_ > probeRttMinStamp_ + probeRttInterval;
  if (rs.rtt >= Duration::zero() && (rs.rtt < probeRttMinDelay_ || probeRttExpired_)) {
    probeRttMinDelay_ = rs.rtt;
    probeRttMinStamp_ = now_;
  }
  const bool minRttExpired = minRttStamp_ != Time{} && now_ > minRttStamp_ + minRttWindow;
  // minRtt_ follows the 5 s probe minimum when that is lower, or when its own 10 s window has run
  // out.
  if (probeRttMinDelay_ < minRtt_ || minRttExpired) {
    minRtt_ = probeRttMinDelay_;
    minRttStamp_ = probeRttMinStamp_;
  }
}

void bbrSender::checkProbeRTT() {
  if (mode_ != Mode::ProbeRTT && probeRttExpired_) enterProbeRTT();
  // Entering ProbeRTT and handling it happen on the same ACK.
  if (mode_ == Mode::ProbeRTT) handleProbeRTT();
}

void bbrSender::enterProbeRTT() {
  priorCwnd_ = cwnd_;  // restored when ProbeRTT ends
  probeRttDoneStamp_ = Time{};
  ackPhase_ = AckPhase::ProbeStopping;
  startRound();
  mode_ = Mode::ProbeRTT;
  pacingGain_ = 1.0;
  cwndGain_ = probeRTTCwndGain;
}

void bbrSender::handleProbeRTT() {
  // Holding back on purpose: what is measured meanwhile says nothing about the bandwidth.
  appLimitedUntil_ = std::max<ByteCount>(delivered_ + inFlight_, 1);
  // The 200 ms timer starts only once inflight has fallen to the ProbeRTT window. Exit needs both
  // a full round and the timer.
  if (probeRttDoneStamp_ == Time{} && inFlight_ <= probeRTTCwnd()) {
    probeRttDoneStamp_ = now_ + probeRttDuration;
    probeRttRoundDone_ = false;
    startRound();
  } else if (probeRttDoneStamp_ != Time{}) {
    if (roundStart_) probeRttRoundDone_ = true;
    if (probeRttRoundDone_ && now_ > probeRttDoneStamp_) {
      // Refreshing the stamp keeps ProbeRTT from re-entering at once.
      probeRttMinStamp_ = now_;
      cwnd_ = std::max(cwnd_, priorCwnd_);
      exitProbeRTT();
    }
  }
}

void bbrSender::exitProbeRTT() {
  resetLowerBounds();
  if (filledPipe_) {
    // startProbeBWDown resets the probe wait, round and counters, then the cycle moves straight to
    // cruising.
    startProbeBWDown();
    startProbeBWCruise();
  } else {
    enterStartup();
  }
}

// ---- output ----

ByteCount bbrSender::bdpMultiple(double gain, Bandwidth bw) const {
  // With no RTT sample yet, every BDP-based figure falls back to the initial window.
  if (minRtt_ == Duration::max()) return initialCwnd_;
  return bytesAt(bw, minRtt_, gain);
}

ByteCount bbrSender::inflight(double gain, Bandwidth bw) const {
  if (bw == 0) bw = bw_;
  const ByteCount v = bdpMultiple(gain, bw);
  if (v == protocol::MaxByteCount) return v;
  // Example: a 250000-byte BDP plus 3 × 6250 bytes of quanta gives 268750.
  return v + 3 * sendQuantum_;
}

ByteCount bbrSender::inflightWithHeadroom() const {
  if (inflightHi_ == unset) return unset;
  const ByteCount room = std::max(maxDatagramSize_, scale(inflightHi_, headroom));
  // Example: for inflight_hi 200000, 15 % is 30000, leaving 170000. The result never falls below
  // four datagrams.
  return std::max(inflightHi_ - std::min(room, inflightHi_), minPipeCwnd());
}

ByteCount bbrSender::targetInflight() const { return std::min(bdpMultiple(1.0, bw_), cwnd_); }

ByteCount bbrSender::probeRTTCwnd() const {
  return std::max(bdpMultiple(probeRTTCwndGain, bw_), minPipeCwnd());
}

void bbrSender::setPacingRate(double gain) {
  // Example: bw_ 50 Mbit/s at gain 1.25 paces at 61.875 Mbit/s.
  const Bandwidth rate = static_cast<Bandwidth>(gain * static_cast<double>(bw_) * (1 - pacingMargin));
  // Before the pipe is full the rate never falls: early samples undershoot.
  if (rate == 0) return;
  if (filledPipe_ || rate > pacingRate_) pacingRate_ = rate;
}

void bbrSender::setCwnd(const RateSample& rs) {
  ByteCount maxInflight = inflight(cwndGain_);
  // Additions are skipped on a saturated value so it stays at MaxByteCount.
  if (maxInflight != protocol::MaxByteCount) maxInflight += extraAcked_;
  if (mode_ == Mode::ProbeBWUp && maxInflight != protocol::MaxByteCount) maxInflight += 2 * maxDatagramSize_;
  if (filledPipe_) {
    // Once the pipe is full, the window grows by what was acked up to the target. Before that it
    // grows freely while below the target, or until the initial window has been delivered.
    cwnd_ = std::min(cwnd_ + rs.newlyAcked, maxInflight);
  } else if (cwnd_ < maxInflight || delivered_ < initialCwnd_) {
    cwnd_ += rs.newlyAcked;
  }
  cwnd_ = std::max(cwnd_, minPipeCwnd());
  if (mode_ == Mode::ProbeRTT) cwnd_ = std::min(cwnd_, probeRTTCwnd());

  // The bounds that loss and ECN set.
  ByteCount cap = unset;
  // DOWN, REFILL and UP are capped by inflight_hi. CRUISE and ProbeRTT leave headroom below it.
  // Startup and Drain face only inflight_lo.
  if (inProbeBW() && mode_ != Mode::ProbeBWCruise) {
    cap = inflightHi_;
  } else if (mode_ == Mode::ProbeRTT || mode_ == Mode::ProbeBWCruise) {
    cap = inflightWithHeadroom();
  }
  cap = std::min(cap, inflightLo_);
  // A cap from either bound never takes the window below four datagrams.
  cap = std::max(cap, minPipeCwnd());
  cwnd_ = std::min(cwnd_, cap);
}

}  // namespace quic::congestion
