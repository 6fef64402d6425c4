// Flow control of one connection and of each of its streams. The receive side is shared
// by the connection's run loop and the application's readers and locks itself; the send
// side is used only on the run loop. Time is always passed in by the caller.
#pragma once

#include <utility>

#include "net/error.h"
#include "quic/internal/congestion/clock.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::flowcontrol {

using protocol::ByteCount;
using congestion::Time;

class ConnectionFlowController {
 public:
  virtual ~ConnectionFlowController() = default;

  // The application consumed n bytes of some stream; may queue a MAX_DATA.
  virtual void AddBytesRead(ByteCount n, Time now) = 0;
  virtual void AddBytesSent(ByteCount n) = 0;
  // The limit to advertise in a MAX_DATA, 0 when no update is due.
  virtual ByteCount GetWindowUpdate(Time now) = 0;
  // (true, limit) the first time the send window is used up at a given limit.
  virtual std::pair<bool, ByteCount> IsNewlyBlocked() = 0;
  // After rejected 0-RTT: forgets what was sent. Fails when data was already received.
  virtual net::Error Reset() = 0;
  virtual ByteCount SendWindowSize() const = 0;
  // A MAX_DATA (or the peer's initial_max_data); smaller limits are ignored.
  virtual void UpdateSendWindow(ByteCount offset) = 0;

  // Used by the stream controllers.
  virtual void EnsureMinimumWindowSize(ByteCount size, Time now) = 0;
  virtual net::Error IncrementHighestReceived(ByteCount increment) = 0;
};

class StreamFlowController {
 public:
  virtual ~StreamFlowController() = default;

  // The stream ends with data left unread: that data stops counting against the
  // connection window.
  virtual void Abandon(Time now) = 0;
  virtual void AddBytesRead(ByteCount n, Time now) = 0;
  // Counts for the stream and the connection.
  virtual void AddBytesSent(ByteCount n) = 0;
  // The limit to advertise in a MAX_STREAM_DATA, 0 when no update is due.
  virtual ByteCount GetWindowUpdate(Time now) = 0;
  // Only this stream's own window, not the connection's.
  virtual std::pair<bool, ByteCount> IsNewlyBlocked() = 0;
  // What may be sent now: the smaller of the stream's and the connection's windows.
  virtual ByteCount SendWindowSize() const = 0;
  // A STREAM frame ending at offset, or the final size of a RESET_STREAM (final = true).
  // Fails with FLOW_CONTROL_ERROR or FINAL_SIZE_ERROR.
  virtual net::Error UpdateHighestReceived(ByteCount offset, bool final) = 0;
  virtual void UpdateSendWindow(ByteCount offset) = 0;
};

}  // namespace quic::flowcontrol
