// The send half of a stream: application writes become STREAM frames when the packer asks
// for them; lost frames are queued again; the half completes once its FIN and all its data
// are acknowledged, or at once when it is cancelled.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "net/async.h"
#include "quic/internal/flowcontrol/interface.h"
#include "quic/stream_interface.h"
#include "quic/wake_signal.h"

namespace quic {

class sendStream final : public sendStreamI {
 public:
  // Use newSendStream (or newStream for a bidirectional stream): the frames handed to loss
  // recovery keep a weak reference to the stream, set by the factory.
  sendStream(protocol::StreamID id, std::shared_ptr<streamSender> sender,
             std::shared_ptr<flowcontrol::StreamFlowController> flowController, protocol::VersionNumber version);

  protocol::StreamID StreamID() const override { return streamID; }
  boost::asio::awaitable<IOResult> Write(std::span<const uint8_t> p) override;
  net::Error Close() override;
  void CancelWrite(qerr::StreamErrorCode code) override;
  void SetWriteDeadline(Time t) override;

  void handleStopSendingFrame(const wire::StopSendingFrame& f) override;
  bool hasData() override;
  std::pair<std::optional<ackhandler::Frame>, bool> popStreamFrame(ByteCount maxBytes) override;
  void updateSendWindow(ByteCount limit) override;
  void closeForShutdown(net::Error err) override;

  // The owner that frames in flight refer to (an aliasing pointer for a half of a
  // bidirectional stream).
  void setSelf(std::weak_ptr<sendStream> s) { self = std::move(s); }

 private:
  struct popped {
    std::optional<wire::StreamFrame> frame;
    bool hasMore = false;
    std::optional<wire::Frame> blocked;  // STREAM_DATA_BLOCKED to queue after unlocking
  };
  popped popStreamFrameLocked(ByteCount maxBytes);
  std::pair<std::optional<wire::StreamFrame>, bool> popNewStreamFrame(ByteCount maxBytes, ByteCount sendWindow);
  std::pair<std::optional<wire::StreamFrame>, bool> popNewStreamFrameWithoutBuffer(ByteCount maxBytes,
                                                                                   ByteCount sendWindow);
  bool dataPending() const { return !dataForWriting.empty() || nextFrame.has_value(); }
  ByteCount nextFrameLen() const { return nextFrame ? nextFrame->DataLen() : 0; }
  // Posts writeChan when what is left for the packer fits the buffering shortcut.
  void signalWriteIfBuffered();
  static void frameAcked(const std::weak_ptr<sendStream>& s, wire::Frame& f);
  static void queueRetransmission(const std::weak_ptr<sendStream>& s, wire::Frame& f);
  void cancelWriteImpl(qerr::StreamErrorCode code, net::Error writeErr);

  std::mutex mutex;
  int64_t numOutstandingFrames = 0;
  std::deque<wire::StreamFrame> retransmissionQueue;

  const protocol::StreamID streamID;
  const std::shared_ptr<streamSender> sender;
  ByteCount writeOffset = 0;

  net::Error cancelWriteErr;
  net::Error closeForShutdownErr;
  bool closedForShutdown = false;
  bool finishedWriting = false;
  bool canceledWrite = false;
  bool finSent = false;
  bool completed = false;

  std::span<const uint8_t> dataForWriting;  // borrowed from the pending Write
  std::optional<wire::StreamFrame> nextFrame;

  // writeOnce is declared first so that a Write abandoned by writeChan's destructor can
  // still release it.
  net::AsyncMutex writeOnce;
  wakeSignal writeChan;
  Time deadline{};
  const std::shared_ptr<flowcontrol::StreamFlowController> flowController;
  const protocol::VersionNumber version;
  std::weak_ptr<sendStream> self;
};

// A unidirectional send stream; sender is the connection.
std::shared_ptr<sendStream> newSendStream(protocol::StreamID id, std::shared_ptr<streamSender> sender,
                                          std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                          protocol::VersionNumber version);

}  // namespace quic
