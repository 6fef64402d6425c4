/*
 * Tracks a send limit and a receive limit for flow control. Blocking on the send side is reported
 * once per limit value. Reads advance bytesRead, and each window update sets the receive limit to
 * bytesRead plus the window size. Before that, the window size may be doubled when reading
 * outpaces the smoothed RTT.
 */
#include "quic/internal/flowcontrol/base_flow_controller.h"

#include <algorithm>

namespace quic::flowcontrol {

baseFlowController::baseFlowController(ByteCount receiveWindow_, ByteCount maxReceiveWindow, ByteCount sendWindow_,
                                       std::function<bool(ByteCount)> allowWindowIncrease_,
                                       const congestion::RTTStats* rttStats_, std::shared_ptr<logutils::Logger> logger_)
    : sendWindow(sendWindow_),
      receiveWindow(receiveWindow_),
      receiveWindowSize(receiveWindow_),
      maxReceiveWindowSize(maxReceiveWindow),
      allowWindowIncrease(std::move(allowWindowIncrease_)),
      rttStats(rttStats_),
      logger(logger_ ? std::move(logger_) : logutils::DefaultLogger()) {}

std::pair<bool, ByteCount> baseFlowController::isNewlyBlocked() {
  // After lastBlockedAt records a limit, later calls report nothing until sendWindow changes.
  if (sendWindowSize() != 0 || sendWindow == lastBlockedAt) return {false, 0};
  lastBlockedAt = sendWindow;
  return {true, sendWindow};
}

bool baseFlowController::addBytesReadLocked(ByteCount n, Time now) {
  // Reading the first byte counts as if an update had just been sent.
  if (bytesRead == 0) startNewAutoTuningEpoch(now);
  bytesRead += n;
  return hasWindowUpdate();
}

ByteCount baseFlowController::getWindowUpdateLocked(Time now) {
  // Adjusting first lets a doubled size count in this update; for example, with 600 bytes read and
  // a size of 1000, the limit becomes 1600.
  maybeAdjustWindowSize(now);
  receiveWindow = bytesRead + receiveWindowSize;
  return receiveWindow;
}

// Doubles the window when the reader got through more than half of it in less than about
// four round trips' worth of time for that fraction.
void baseFlowController::maybeAdjustWindowSize(Time now) {
  const ByteCount bytesReadInEpoch = bytesRead - epochStartOffset;
  // For example, with a size of 1000, reading 500 bytes returns here without starting a new epoch.
  if (bytesReadInEpoch <= receiveWindowSize / 2) return;
  if (rttStats == nullptr) return;
  const congestion::Duration rtt = rttStats->SmoothedRTT();
  if (rtt == congestion::Duration::zero()) return;

  // For example, 600 of 1000 bytes gives a fraction of 0.6; with a 50 ms RTT the window doubles,
  // capped at the maximum, if under 120 ms elapsed.
  const double fraction = static_cast<double>(bytesReadInEpoch) / static_cast<double>(receiveWindowSize);
  const auto elapsed = now - epochStartTime;
  if (static_cast<double>(elapsed.count()) < 4 * fraction * static_cast<double>(rtt.count())) {
    const ByteCount newSize = std::min(2 * receiveWindowSize, maxReceiveWindowSize);
    // The callback gets the increase, not the new size; without one, the increase is allowed.
    if (newSize > receiveWindowSize && (!allowWindowIncrease || allowWindowIncrease(newSize - receiveWindowSize))) {
      receiveWindowSize = newSize;
    }
  }
  // A new epoch starts whether or not the window grew.
  startNewAutoTuningEpoch(now);
}

}  // namespace quic::flowcontrol
