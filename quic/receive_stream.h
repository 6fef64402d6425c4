// The receive half of a stream: STREAM frames are reassembled in offset order by a frame
// sorter and copied out to the reader (Read) or lent to it in place (Peek and Consume);
// RESET_STREAM, CancelRead and shutdown end reading.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "net/async.h"
#include "quic/frame_sorter.h"
#include "quic/internal/flowcontrol/interface.h"
#include "quic/stream_interface.h"
#include "quic/wake_signal.h"

namespace quic {

class receiveStream final : public receiveStreamI {
 public:
  receiveStream(protocol::StreamID id, std::shared_ptr<streamSender> sender,
                std::shared_ptr<flowcontrol::StreamFlowController> flowController, protocol::VersionNumber version);
  ~receiveStream() override;

  protocol::StreamID StreamID() const override { return streamID; }
  boost::asio::awaitable<IOResult> Read(std::span<uint8_t> p) override;
  boost::asio::awaitable<net::Error> Peek(std::vector<std::span<const uint8_t>>& views, size_t max) override;
  void Consume(size_t n) override;
  void CancelRead(qerr::StreamErrorCode code) override;
  void SetReadDeadline(Time t) override;

  net::Error handleStreamFrame(wire::StreamFrame f, packetBuffer* buf = nullptr) override;
  net::Error handleResetStreamFrame(const wire::ResetStreamFrame& f) override;
  ByteCount getWindowUpdate(Time now) override;
  void closeForShutdown(net::Error err) override;

 private:
  struct readResult {
    size_t n = 0;
    net::Error err;
    bool completed = false;
  };
  // One Read under the lock; may unlock while waiting.
  boost::asio::awaitable<readResult> readImpl(std::unique_lock<std::mutex>& lk, std::span<uint8_t> p);
  // Moves the in-order ranges of the sorter to the reader's queue; whether one is there.
  bool pullReady();
  // Releases the reader's front range.
  void releaseFront();
  // After the lock is released: the stream ends with data possibly left unread.
  void completeAbandoned();

  std::mutex mutex;
  const protocol::StreamID streamID;
  const std::shared_ptr<streamSender> sender;
  frameSorter frameQueue;
  ByteCount finalOffset = protocol::MaxByteCount;  // until the final size is known

  // Ranges taken from the sorter in order and not yet fully read: the reader's, released
  // only by reading or consuming them (or with the stream), so that views stay valid.
  std::vector<frameSorterEntry> ready;
  size_t readyHead = 0;       // first unread range in ready
  size_t readPosInFrame = 0;  // bytes already read of the first range
  ByteCount readOffset = 0;   // stream offset of the next byte to hand out

  net::Error closeForShutdownErr;
  net::Error cancelReadErr;
  net::Error resetRemotelyErr;
  bool closedForShutdown = false;
  bool finRead = false;
  bool canceledRead = false;
  bool resetRemotely = false;

  // readOnce is declared first so that a Read abandoned by readChan's destructor can still
  // release it.
  net::AsyncMutex readOnce;
  wakeSignal readChan;
  Time deadline{};
  const std::shared_ptr<flowcontrol::StreamFlowController> flowController;
  const protocol::VersionNumber version;
};

// A unidirectional receive stream; sender is the connection.
std::shared_ptr<receiveStream> newReceiveStream(protocol::StreamID id, std::shared_ptr<streamSender> sender,
                                                std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                                protocol::VersionNumber version);

}  // namespace quic
