// A bidirectional stream: a send half and a receive half that share one flow controller,
// reported complete to the connection once both halves are done.
#pragma once

#include <memory>
#include <mutex>

#include "quic/receive_stream.h"
#include "quic/send_stream.h"

namespace quic {

// Forwards to the connection, except that completion goes to the owner of the half.
class uniStreamSender final : public streamSender {
 public:
  // Only a weak reference to the connection is kept. Once the connection is gone, forwarded calls
  // are dropped instead of reaching a dead object.
  uniStreamSender(std::weak_ptr<streamSender> sender, std::function<void()> onStreamCompletedImpl)
      : streamSender_(std::move(sender)), onStreamCompletedImpl_(std::move(onStreamCompletedImpl)) {}
  void onHasStreamData(protocol::StreamID id) override {
    if (auto s = streamSender_.lock()) s->onHasStreamData(id);
  }
  // The id is ignored: completion goes to the owner's callback, so the connection hears of it only
  // through halfCompleted.
  void onStreamCompleted(protocol::StreamID) override { onStreamCompletedImpl_(); }
  void queueControlFrame(wire::Frame f) override {
    if (auto s = streamSender_.lock()) s->queueControlFrame(std::move(f));
  }

 private:
  std::weak_ptr<streamSender> streamSender_;
  std::function<void()> onStreamCompletedImpl_;
};

// Routes every call to exactly one half, except SetDeadline and closeForShutdown, which reach both
// halves.
class stream final : public streamI {
 public:
  stream(protocol::StreamID id, std::shared_ptr<streamSender> sender,
         std::shared_ptr<flowcontrol::StreamFlowController> flowController, protocol::VersionNumber version);

  protocol::StreamID StreamID() const override { return sendHalf.StreamID(); }

  boost::asio::awaitable<IOResult> Read(std::span<uint8_t> p) override { return receiveHalf.Read(p); }
  boost::asio::awaitable<net::Error> Peek(std::vector<std::span<const uint8_t>>& views, size_t max) override {
    return receiveHalf.Peek(views, max);
  }
  void Consume(size_t n) override { receiveHalf.Consume(n); }
  void CancelRead(qerr::StreamErrorCode code) override { receiveHalf.CancelRead(code); }
  void SetReadDeadline(Time t) override { receiveHalf.SetReadDeadline(t); }
  boost::asio::awaitable<IOResult> Write(std::span<const uint8_t> p) override { return sendHalf.Write(p); }
  net::Error Close() override { return sendHalf.Close(); }
  void CancelWrite(qerr::StreamErrorCode code) override { sendHalf.CancelWrite(code); }
  void SetWriteDeadline(Time t) override { sendHalf.SetWriteDeadline(t); }
  void SetDeadline(Time t) override {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  net::Error handleStreamFrame(wire::StreamFrame f, packetBuffer* buf = nullptr) override {
    return receiveHalf.handleStreamFrame(std::move(f), buf);
  }
  net::Error handleResetStreamFrame(const wire::ResetStreamFrame& f) override {
    return receiveHalf.handleResetStreamFrame(f);
  }
  ByteCount getWindowUpdate(Time now) override { return receiveHalf.getWindowUpdate(now); }
  void handleStopSendingFrame(const wire::StopSendingFrame& f) override { sendHalf.handleStopSendingFrame(f); }
  bool hasData() override { return sendHalf.hasData(); }
  std::pair<std::optional<ackhandler::Frame>, bool> popStreamFrame(ByteCount maxBytes) override {
    return sendHalf.popStreamFrame(maxBytes);
  }
  void updateSendWindow(ByteCount limit) override { sendHalf.updateSendWindow(limit); }
  // err is copied for the send half and moved into the receive half last, so both halves get the
  // same error.
  void closeForShutdown(net::Error err) override {
    sendHalf.closeForShutdown(err);
    receiveHalf.closeForShutdown(std::move(err));
  }

 private:
  // A friend so that newStream can reach sendHalf and call setSelf on it.
  friend std::shared_ptr<stream> newStream(protocol::StreamID, std::shared_ptr<streamSender>,
                                           std::shared_ptr<flowcontrol::StreamFlowController>,
                                           protocol::VersionNumber);
  void halfCompleted(bool sendSide);

  // Guards only the two completion flags below; it is never held while calling out.
  std::mutex completedMutex;
  // The strong reference keeps the connection's streamSender alive as long as the stream lives.
  // This lets the weak pointers inside the halves' uniStreamSenders lock, and lets halfCompleted
  // call it.
  std::shared_ptr<streamSender> sender;
  bool receiveStreamCompleted = false;
  bool sendStreamCompleted = false;
  protocol::VersionNumber version;
  // Declared last: the halves refer to the members above.
  receiveStream receiveHalf;
  // Members are constructed in declaration order, so the mutex, sender and flags exist before
  // either half. The halves are destroyed first.
  sendStream sendHalf;
};

std::shared_ptr<stream> newStream(protocol::StreamID id, std::shared_ptr<streamSender> sender,
                                  std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                  protocol::VersionNumber version);

}  // namespace quic
