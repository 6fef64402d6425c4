/*
 * Implements per-stream flow control on top of the shared base bookkeeping, forwarding everything
 * the connection must also count to the shared connection controller. Received offsets are checked
 * against the stream window and any known final size, then passed on as increments. Reads and
 * abandoned unread data go to the connection's AddBytesRead, and sends count on both controllers.
 * The stream's own mutex guards its receive side. Calls into the connection are made after that
 * mutex is released, except the window-size push in GetWindowUpdate, which takes the connection's
 * lock while the stream's lock is held.
 */
#include "quic/internal/flowcontrol/stream_flow_controller.h"

#include <algorithm>

#include "quic/internal/qerr/errors.h"

namespace quic::flowcontrol {

namespace {

// Converts the value for the %lld format specifiers passed to net::sprintf.
long long ll(int64_t v) { return static_cast<long long>(v); }

net::Error transportError(qerr::TransportErrorCode code, std::string msg) {
  return qerr::ToError(qerr::TransportError(false, 0, code, std::move(msg)));
}

}  // namespace

streamFlowController::streamFlowController(protocol::StreamID streamID_,
                                           std::shared_ptr<ConnectionFlowController> connection_,
                                           ByteCount receiveWindow, ByteCount maxReceiveWindow,
                                           ByteCount initialSendWindow,
                                           std::function<void(protocol::StreamID)> queueWindowUpdate_,
                                           const congestion::RTTStats* rttStats,
                                           std::shared_ptr<logutils::Logger> logger)
    : baseFlowController(receiveWindow, maxReceiveWindow, initialSendWindow, nullptr, rttStats, std::move(logger)),
      streamID(streamID_),
      queueWindowUpdate(std::move(queueWindowUpdate_)),
      connection(std::move(connection_)) {}

std::unique_ptr<StreamFlowController> NewStreamFlowController(
    protocol::StreamID streamID, std::shared_ptr<ConnectionFlowController> connection, ByteCount receiveWindow,
    ByteCount maxReceiveWindow, ByteCount initialSendWindow, std::function<void(protocol::StreamID)> queueWindowUpdate,
    const congestion::RTTStats* rttStats, std::shared_ptr<logutils::Logger> logger) {
  return std::make_unique<streamFlowController>(streamID, std::move(connection), receiveWindow, maxReceiveWindow,
                                                initialSendWindow, std::move(queueWindowUpdate), rttStats,
                                                std::move(logger));
}

net::Error streamFlowController::UpdateHighestReceived(ByteCount offset, bool final) {
  ByteCount increment = 0;
  {
    // The stream calls this under its own lock; the controller's lock is taken as well
    // because Abandon reads highestReceived from the application's side.
    std::lock_guard lk(mutex);
    if (receivedFinalOffset) {
      // With the final size already known as 2000, a final 2500 or 1500 fails here, while a
      // repeated final 2000 passes.
      if (final && offset != highestReceived) {
        return transportError(qerr::FinalSizeError,
                              net::sprintf("received inconsistent final offset for stream %lld (old: %lld, new: %lld bytes)",
                                           ll(streamID), ll(highestReceived), ll(offset)));
      }
      // Non-final data may not go past the known final size: 2001 after a final 2000 fails, while
      // 1500 passes.
      if (offset > highestReceived) {
        return transportError(qerr::FinalSizeError,
                              net::sprintf("received offset %lld for stream %lld, but final offset was already received at %lld",
                                           ll(offset), ll(streamID), ll(highestReceived)));
      }
    }
    // The flag is set before the checks below, so it stays set even if this final size then fails
    // as too small.
    if (final) receivedFinalOffset = true;
    // Retransmitted data ending at the same offset changes nothing.
    if (offset == highestReceived) return {};
    if (offset < highestReceived) {
      // Reordered data is fine, but a final size below what already arrived is not.
      if (final) {
        return transportError(qerr::FinalSizeError,
                              net::sprintf("received final offset %lld for stream %lld, but already received offset %lld before",
                                           ll(offset), ll(streamID), ll(highestReceived)));
      }
      return {};
    }
    // Only the newly covered bytes count. For example, offsets 2000 then 3000 pass an increment of
    // 1000 to the connection.
    increment = offset - highestReceived;
    highestReceived = offset;
    // On this error highestReceived keeps the offending offset, and the connection is not told of
    // the increment.
    if (highestReceived > receiveWindow) {
      return transportError(qerr::FlowControlError,
                            net::sprintf("received %lld bytes on stream %lld, allowed %lld bytes", ll(offset),
                                         ll(streamID), ll(receiveWindow)));
    }
  }
  // This call runs after the stream lock is released, so the stream never holds its own lock while
  // waiting for the connection's.
  return connection->IncrementHighestReceived(increment);
}

void streamFlowController::AddBytesRead(ByteCount n, Time now) {
  bool due;
  {
    std::lock_guard lk(mutex);
    // After the final size is known the peer can send nothing more, so no MAX_STREAM_DATA is
    // queued. The connection still counts the read below.
    due = addBytesReadLocked(n, now) && !receivedFinalOffset;
  }
  if (due && queueWindowUpdate) queueWindowUpdate(streamID);
  connection->AddBytesRead(n, now);
}

void streamFlowController::Abandon(Time now) {
  ByteCount unread;
  {
    std::lock_guard lk(mutex);
    // This is everything received but not yet read. For example, 250000 received and 1000 read
    // releases 249000 to the connection.
    unread = highestReceived - bytesRead;
  }
  if (unread > 0) connection->AddBytesRead(unread, now);
}

void streamFlowController::AddBytesSent(ByteCount n) {
  addBytesSent(n);
  connection->AddBytesSent(n);
}

ByteCount streamFlowController::SendWindowSize() const {
  // For example, 2 MiB left on the stream but only 10 bytes on the connection gives 10.
  return std::min(sendWindowSize(), connection->SendWindowSize());
}

ByteCount streamFlowController::GetWindowUpdate(Time now) {
  ByteCount oldSize, newSize, offset;
  {
    std::lock_guard lk(mutex);
    // Once the final size is known the peer cannot send more: no update.
    if (receivedFinalOffset || !hasWindowUpdate()) return 0;
    oldSize = receiveWindowSize;
    offset = getWindowUpdateLocked(now);
    newSize = receiveWindowSize;
    if (newSize > oldSize) {
      if (logger->Debug()) {
        logger->Debugf("Increasing receive flow control window for stream %lld to %lld kB", ll(streamID),
                       ll(newSize / 1024));
      }
      // Keeps the connection window at 1.5 times the new stream window, for example 1572864 for
      // 1048576. The connection's lock is taken while this stream's lock is held, so the lock
      // order is stream first, then connection.
      connection->EnsureMinimumWindowSize(newSize * 3 / 2, now);
    }
  }
  return offset;
}

}  // namespace quic::flowcontrol

