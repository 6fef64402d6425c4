// The stream interfaces: what the application (the HTTP/3 layer) calls on a stream, what
// the connection calls on it, and what a stream asks of its connection.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "net/error.h"
#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frames.h"
#include "quic/packet_buffer.h"

namespace quic {

using protocol::ByteCount;
using protocol::StreamID;
// Deadlines and the times passed to flow control; Time{} means none.
using Time = std::chrono::steady_clock::time_point;

// Bytes moved by a Read or Write together with the error that ended it (empty: none).
// A Read that reaches the end of the stream returns its last bytes with net::ErrEOF().
struct IOResult {
  size_t n = 0;
  net::Error err;
};

// The peer reset the stream (RESET_STREAM) or asked us to stop sending (STOP_SENDING).
// Find it in an error with err.as<StreamError>().
class StreamError final : public net::ErrorDetail {
 public:
  StreamError(protocol::StreamID id, qerr::StreamErrorCode code) : StreamID(id), ErrorCode(code) {}
  std::string message() const override;

  protocol::StreamID StreamID;
  qerr::StreamErrorCode ErrorCode;
};

// A passed Read or Write deadline: "deadline exceeded", temporary and a timeout; its cause
// is the system's timed-out error.
class deadlineError final : public net::ErrorDetail {
 public:
  std::string message() const override { return "deadline exceeded"; }
  const net::Error* cause() const override;
  bool Temporary() const { return true; }
  bool Timeout() const { return true; }
};
const net::Error& errDeadline();

// What a stream asks of its connection. All three may be called from any thread, never
// with a stream's lock held.
class streamSender {
 public:
  virtual ~streamSender() = default;
  // The stream has new data or a FIN to send.
  virtual void onHasStreamData(protocol::StreamID id) = 0;
  // Both directions of the stream are finished; the connection may forget it.
  virtual void onStreamCompleted(protocol::StreamID id) = 0;
  // RESET_STREAM, STOP_SENDING or STREAM_DATA_BLOCKED to be sent.
  virtual void queueControlFrame(wire::Frame f) = 0;
};

// Public operations ------------------------------------------------------------------

class ReceiveStream {
 public:
  virtual ~ReceiveStream() = default;
  virtual protocol::StreamID StreamID() const = 0;
  // Waits for at least one byte (or the end of the stream, or an error) and fills p with
  // what is available.
  virtual boost::asio::awaitable<IOResult> Read(std::span<uint8_t> p) = 0;
  // Stops reading: the peer is sent STOP_SENDING with code; Read fails from now on.
  virtual void CancelRead(qerr::StreamErrorCode code) = 0;
  virtual void SetReadDeadline(Time t) = 0;

  // Reading without a copy: waits like Read for at least one byte, then fills views with
  // up to max in-order bytes as they lie in the stream's receive buffers. Fails as Read
  // would when no byte can come (net::ErrEOF() once every byte was consumed). The views
  // stay valid until the next Peek or Consume, also when the stream is reset, cancelled
  // or shut down meanwhile. One reader at a time, and not mixed with Read.
  virtual boost::asio::awaitable<net::Error> Peek(std::vector<std::span<const uint8_t>>& views, size_t max) = 0;
  // Drops the first n bytes of what Peek handed out (n at most that much), returns their
  // buffers and counts them for flow control.
  virtual void Consume(size_t n) = 0;
};

class SendStream {
 public:
  virtual ~SendStream() = default;
  virtual protocol::StreamID StreamID() const = 0;
  // Returns once all of p is handed to the stream (all but at most one packet's worth has
  // been packed), or with the count taken so far and an error.
  virtual boost::asio::awaitable<IOResult> Write(std::span<const uint8_t> p) = 0;
  // Ends the send direction: the FIN follows the data written so far.
  virtual net::Error Close() = 0;
  // Abandons sending: the peer is sent RESET_STREAM with code; Write fails from now on.
  virtual void CancelWrite(qerr::StreamErrorCode code) = 0;
  virtual void SetWriteDeadline(Time t) = 0;
};

class Stream : public virtual ReceiveStream, public virtual SendStream {
 public:
  // Both halves name the same stream; one declaration keeps calls unambiguous.
  protocol::StreamID StreamID() const override = 0;
  // Sets both deadlines.
  virtual void SetDeadline(Time t) = 0;
};

// Operations of the connection (frame handling, packing, window updates, shutdown) ---------

class receiveStreamI : public virtual ReceiveStream {
 public:
  // Errors are connection errors (flow control, final size, too many gaps). A frame with
  // its data in place comes with the buffer that holds it; the stream takes a reference
  // on it for as long as it keeps the data.
  virtual net::Error handleStreamFrame(wire::StreamFrame f, packetBuffer* buf = nullptr) = 0;
  virtual net::Error handleResetStreamFrame(const wire::ResetStreamFrame& f) = 0;
  // The limit to advertise in MAX_STREAM_DATA, 0 for none.
  virtual ByteCount getWindowUpdate(Time now) = 0;
  // The connection is gone: pending and later Reads fail with err.
  virtual void closeForShutdown(net::Error err) = 0;
};

class sendStreamI : public virtual SendStream {
 public:
  virtual void handleStopSendingFrame(const wire::StopSendingFrame& f) = 0;
  virtual bool hasData() = 0;
  // A STREAM frame of at most maxBytes bytes (retransmissions first) wrapped for loss
  // recovery, or none; and whether more remains to be sent.
  virtual std::pair<std::optional<ackhandler::Frame>, bool> popStreamFrame(ByteCount maxBytes) = 0;
  // MAX_STREAM_DATA.
  virtual void updateSendWindow(ByteCount limit) = 0;
  virtual void closeForShutdown(net::Error err) = 0;
};

class streamI : public Stream, public receiveStreamI, public sendStreamI {
 public:
  // Shuts down both directions.
  void closeForShutdown(net::Error err) override = 0;
};

}  // namespace quic
