// The bookkeeping common to the connection and stream flow controllers: the peer's limit
// and what was sent against it; what arrived, what was read, the advertised limit and its
// auto-tuned size.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/flowcontrol/interface.h"
#include "quic/internal/logutils/logger.h"

namespace quic::flowcontrol {

class baseFlowController {
 public:
  baseFlowController(ByteCount receiveWindow, ByteCount maxReceiveWindow, ByteCount sendWindow,
                     std::function<bool(ByteCount)> allowWindowIncrease, const congestion::RTTStats* rttStats,
                     std::shared_ptr<logutils::Logger> logger);

 protected:
  // Send side (run loop only).
  void addBytesSent(ByteCount n) { bytesSent += n; }
  void updateSendWindow(ByteCount offset) {
    if (offset > sendWindow) sendWindow = offset;
  }
  ByteCount sendWindowSize() const { return sendWindow > bytesSent ? sendWindow - bytesSent : 0; }
  std::pair<bool, ByteCount> isNewlyBlocked();

  // Receive side; the functions below expect mutex to be held.
  // Counts n read bytes; true when a window update is due.
  bool addBytesReadLocked(ByteCount n, Time now);
  // At least a quarter of the window was consumed.
  bool hasWindowUpdate() const { return receiveWindow - bytesRead <= receiveWindowSize * 3 / 4; }
  // Auto-tunes and moves the advertised limit; returns it.
  ByteCount getWindowUpdateLocked(Time now);
  void maybeAdjustWindowSize(Time now);
  void startNewAutoTuningEpoch(Time now) {
    epochStartTime = now;
    epochStartOffset = bytesRead;
  }

  ByteCount bytesSent = 0;
  ByteCount sendWindow = 0;
  ByteCount lastBlockedAt = 0;

  mutable std::mutex mutex;
  ByteCount bytesRead = 0;
  ByteCount highestReceived = 0;
  ByteCount receiveWindow = 0;
  ByteCount receiveWindowSize = 0;
  ByteCount maxReceiveWindowSize = 0;
  std::function<bool(ByteCount)> allowWindowIncrease;  // empty: always allowed
  Time epochStartTime{};
  ByteCount epochStartOffset = 0;

  const congestion::RTTStats* rttStats;
  std::shared_ptr<logutils::Logger> logger;
};

}  // namespace quic::flowcontrol
