/*
 * Implements the connection-level controller on top of the shared base bookkeeping. Stream
 * controllers feed it: they pass each newly covered received range to IncrementHighestReceived,
 * forward reads to AddBytesRead, and push grown stream window sizes into EnsureMinimumWindowSize.
 * When a read makes an update due, queueWindowUpdate is called, and the run loop then fetches the
 * new limit with GetWindowUpdate. Each receive-side method takes the mutex itself.
 * queueWindowUpdate and the growth log in GetWindowUpdate run only after the lock is released.
 */
#include "quic/internal/flowcontrol/connection_flow_controller.h"

#include <algorithm>

#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {

connectionFlowController::connectionFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow,
                                                   std::function<bool(ByteCount)> allowWindowIncrease,
                                                   std::function<void()> queueWindowUpdate_,
                                                   const congestion::RTTStats* rttStats,
                                                   std::shared_ptr<logutils::Logger> logger)
    : baseFlowController(receiveWindow, maxReceiveWindow, 0, std::move(allowWindowIncrease), rttStats,
                         std::move(logger)),
      queueWindowUpdate(std::move(queueWindowUpdate_)) {}

// The result is a shared_ptr because every stream controller of the connection keeps a reference
// to it.
std::shared_ptr<ConnectionFlowController> NewConnectionFlowController(
    ByteCount receiveWindow, ByteCount maxReceiveWindow, std::function<bool(ByteCount)> allowWindowIncrease,
    std::function<void()> queueWindowUpdate, const congestion::RTTStats* rttStats,
    std::shared_ptr<logutils::Logger> logger) {
  return std::make_shared<connectionFlowController>(receiveWindow, maxReceiveWindow, std::move(allowWindowIncrease),
                                                    std::move(queueWindowUpdate), rttStats, std::move(logger));
}

void connectionFlowController::AddBytesRead(ByteCount n, Time now) {
  bool due;
  {
    std::lock_guard lk(mutex);
    due = addBytesReadLocked(n, now);
  }
  // queueWindowUpdate runs after the lock is dropped, so a callback that re-enters this
  // controller, for instance to call GetWindowUpdate, does not deadlock on the non-recursive
  // std::mutex.
  if (due && queueWindowUpdate) queueWindowUpdate();
}

ByteCount connectionFlowController::GetWindowUpdate(Time now) {
  ByteCount oldSize, offset, newSize;
  {
    std::lock_guard lk(mutex);
    // No update is due while more than three quarters of the window is still unread; returning 0
    // tells the caller there is no MAX_DATA to send.
    if (!hasWindowUpdate()) return 0;
    oldSize = receiveWindowSize;
    offset = getWindowUpdateLocked(now);
    newSize = receiveWindowSize;
  }
  // Comparing the sizes before and after shows whether auto-tuning grew the window; only growth is
  // logged, and the logging happens outside the lock.
  if (newSize > oldSize && logger->Debug()) {
    logger->Debugf("Increasing receive flow control window for the connection to %lld kB",
                   static_cast<long long>(newSize / 1024));
  }
  return offset;
}

net::Error connectionFlowController::IncrementHighestReceived(ByteCount increment) {
  std::lock_guard lk(mutex);
  // This is the sum of the new bytes over all streams. For example, 400000 bytes on one stream and
  // 386432 on another exactly fill a 786432-byte window, and one more byte fails.
  highestReceived += increment;
  if (highestReceived > receiveWindow) {
    return qerr::ToError(qerr::TransportError(
        false, 0, qerr::FlowControlError,
        net::sprintf("received %lld bytes for the connection, allowed %lld bytes",
                     static_cast<long long>(highestReceived), static_cast<long long>(receiveWindow))));
  }
  return {};
}

// Keeps the connection window at least as large as a stream window just grown by
// auto-tuning, so that one fast stream is not throttled by the connection.
void connectionFlowController::EnsureMinimumWindowSize(ByteCount size, Time now) {
  std::lock_guard lk(mutex);
  if (size <= receiveWindowSize) return;
  // The size is capped at the maximum. A request for 100 times a 15728640-byte maximum offers an
  // increase of only 15728640 minus the current size.
  const ByteCount newSize = std::min(size, maxReceiveWindowSize);
  const ByteCount increase = newSize - receiveWindowSize;
  if (increase > 0 && (!allowWindowIncrease || allowWindowIncrease(increase))) receiveWindowSize = newSize;
  if (logger->Debug()) {
    logger->Debugf(
        "Increasing receive flow control window for the connection to %lld kB, in response to stream flow control "
        "window increase",
        static_cast<long long>(receiveWindowSize / 1024));
  }
  // The epoch restarts even when the increase was refused, so the next pace measurement counts
  // reads from this point.
  startNewAutoTuningEpoch(now);
}

net::Error connectionFlowController::Reset() {
  std::lock_guard lk(mutex);
  // epochStartTime stays Time{} until an auto-tuning epoch starts. Any read, any received byte or
  // any started epoch makes the reset fail.
  if (bytesRead > 0 || highestReceived > 0 || epochStartTime != Time{}) {
    return net::Error::msg("flow controller reset after reading data");
  }
  // Only the send count and the block marker restart. sendWindow keeps the peer's limit, and
  // clearing lastBlockedAt lets the same limit be reported as blocked again.
  bytesSent = 0;
  lastBlockedAt = 0;
  return {};
}

}  // namespace quic::flowcontrol
