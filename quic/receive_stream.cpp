#include "quic/receive_stream.h"

#include <algorithm>
#include <cstring>

namespace quic {

namespace asio = boost::asio;

namespace {

long long ll(int64_t v) { return static_cast<long long>(v); }
Time now() { return std::chrono::steady_clock::now(); }

}  // namespace

receiveStream::receiveStream(protocol::StreamID id, std::shared_ptr<streamSender> sender_,
                             std::shared_ptr<flowcontrol::StreamFlowController> flowController_,
                             protocol::VersionNumber version_)
    : streamID(id), sender(std::move(sender_)), flowController(std::move(flowController_)), version(version_) {}

receiveStream::~receiveStream() {
  if (currentFrameDone) currentFrameDone();
}

std::shared_ptr<receiveStream> newReceiveStream(protocol::StreamID id, std::shared_ptr<streamSender> sender,
                                                std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                                protocol::VersionNumber version) {
  return std::make_shared<receiveStream>(id, std::move(sender), std::move(flowController), version);
}

asio::awaitable<IOResult> receiveStream::Read(std::span<uint8_t> p) {
  // Concurrent reads run one after the other.
  co_await readOnce.lock();
  net::AsyncLockGuard once(readOnce);

  std::unique_lock lk(mutex);
  readResult r = co_await readImpl(lk, p);
  lk.unlock();
  if (r.completed) sender->onStreamCompleted(streamID);
  co_return IOResult{r.n, std::move(r.err)};
}

asio::awaitable<receiveStream::readResult> receiveStream::readImpl(std::unique_lock<std::mutex>& lk,
                                                                   std::span<uint8_t> p) {
  if (finRead) co_return readResult{0, net::ErrEOF()};
  if (canceledRead) co_return readResult{0, cancelReadErr};
  if (resetRemotely) co_return readResult{0, resetRemotelyErr};
  if (closedForShutdown) co_return readResult{0, closeForShutdownErr};

  size_t bytesRead = 0;
  Time readTime = now();  // the clock is read again only after waiting
  // What this Read took counts for flow control once, as it returns (under the lock, with
  // nothing read before any wait), rather than once per frame.
  struct accountOnReturn {
    receiveStream& s;
    const Time& t;
    ByteCount n = 0;
    ~accountOnReturn() {
      // Data of a reset stream no longer counts: the final size was accounted already.
      if (n > 0 && !s.resetRemotely) s.flowController->AddBytesRead(n, t);
    }
  } account{*this, readTime};
  while (bytesRead < p.size()) {
    if (!hasCurrentFrame || readPosInFrame >= currentFrame.size()) {
      dequeueNextFrame();
    }
    if (!hasCurrentFrame && bytesRead > 0) co_return readResult{bytesRead, closeForShutdownErr};

    for (;;) {
      // Shutdown, cancellation and reset end the read even with data queued.
      if (closedForShutdown) co_return readResult{bytesRead, closeForShutdownErr};
      if (canceledRead) co_return readResult{bytesRead, cancelReadErr};
      if (resetRemotely) co_return readResult{bytesRead, resetRemotelyErr};
      if (deadline != Time{} && readTime >= deadline) co_return readResult{bytesRead, errDeadline()};
      if (hasCurrentFrame || currentFrameIsLast) break;

      const Time dl = deadline;
      lk.unlock();
      co_await readChan.wait(mutex, dl);
      lk.lock();
      readTime = now();
      if (!hasCurrentFrame) dequeueNextFrame();
    }

    if (readPosInFrame > currentFrame.size()) {
      co_return readResult{bytesRead, net::Error::msg(net::sprintf(
                                          "BUG: readPosInFrame (%zu) > frame.DataLen (%zu) in stream.Read",
                                          readPosInFrame, currentFrame.size()))};
    }
    const size_t m = std::min(currentFrame.size() - readPosInFrame, p.size() - bytesRead);
    if (m > 0) std::memcpy(p.data() + bytesRead, currentFrame.data() + readPosInFrame, m);
    readPosInFrame += m;
    bytesRead += m;
    account.n += static_cast<ByteCount>(m);

    if (readPosInFrame >= currentFrame.size() && currentFrameIsLast) {
      finRead = true;
      co_return readResult{bytesRead, net::ErrEOF(), true};
    }
  }
  co_return readResult{bytesRead, {}};
}

void receiveStream::dequeueNextFrame() {
  if (currentFrameDone) {
    auto done = std::move(currentFrameDone);
    currentFrameDone = nullptr;
    done();
  }
  ByteCount offset = frameQueue.ReadPos();
  auto popped = frameQueue.Pop();
  if (popped) {
    offset = popped->Offset;
    currentFrame = popped->Entry.Data;
    currentFrameDone = std::move(popped->Entry.DoneCb);
    // A copied piece lives in the entry itself: keep it alive with the callback.
    if (!popped->Entry.owned.empty()) {
      auto owned = std::make_shared<std::vector<uint8_t>>(std::move(popped->Entry.owned));
      currentFrame = std::span<const uint8_t>(*owned);
      currentFrameDone = [owned] {};
    }
    hasCurrentFrame = true;
  } else {
    currentFrame = {};
    hasCurrentFrame = false;
  }
  currentFrameIsLast = offset + static_cast<ByteCount>(currentFrame.size()) >= finalOffset;
  readPosInFrame = 0;
}

net::Error receiveStream::handleStreamFrame(wire::StreamFrame f, packetBuffer* buf) {
  const ByteCount end = f.Offset + f.DataLen();
  bool newlyCompleted = false;
  {
    std::lock_guard lk(mutex);
    if (net::Error err = flowController->UpdateHighestReceived(end, f.Fin)) {
      f.PutBack();
      return err;
    }
    bool finalOffsetNew = false;
    if (f.Fin) {
      finalOffsetNew = finalOffset == protocol::MaxByteCount;
      finalOffset = end;
    }
    if (canceledRead) {
      newlyCompleted = finalOffsetNew;
      f.PutBack();
    } else if (!f.InPlace.empty()) {
      // The data stays in the packet: the sorter (or the reader) holds the packet's
      // buffer until it is done with it.
      if (!buf) BUG_ABORT("stream data in place without its buffer");
      buf->Increment();
      if (net::Error err = frameQueue.Push(f.InPlace, f.Offset, [buf] { buf->Unref(); })) return err;
      readChan.post();
    } else {
      // The sorter keeps the frame's buffer until the reader is done with it. The callback
      // owns the frame: the sorter or the reader runs it exactly once (a plain pointer
      // keeps std::function from allocating).
      auto* holder = new wire::StreamFrame(std::move(f));
      std::span<const uint8_t> data(holder->Data);
      if (net::Error err = frameQueue.Push(data, holder->Offset, [holder] {
            holder->PutBack();
            delete holder;
          })) {
        return err;
      }
      readChan.post();
    }
  }
  if (newlyCompleted) completeAbandoned();
  return {};
}

net::Error receiveStream::handleResetStreamFrame(const wire::ResetStreamFrame& f) {
  bool newlyCompleted = false;
  {
    std::lock_guard lk(mutex);
    if (closedForShutdown) return {};
    if (net::Error err = flowController->UpdateHighestReceived(f.FinalSize, true)) return err;
    const bool finalOffsetNew = finalOffset == protocol::MaxByteCount;
    // Every byte up to the FIN is already here: the peer's data is complete, and a reset
    // now (for example after the peer stopped our direction) must not take it from the
    // reader. The read ends with the data and the end of the stream.
    const bool allReceived = !finalOffsetNew && frameQueue.ContiguousEnd() >= finalOffset;
    finalOffset = f.FinalSize;
    // A repeated RESET_STREAM only had its final size checked.
    if (resetRemotely || allReceived) return {};
    resetRemotely = true;
    resetRemotelyErr = net::Error::make<StreamError>(streamID, f.ErrorCode);
    readChan.post();
    newlyCompleted = finalOffsetNew;
  }
  if (newlyCompleted) completeAbandoned();
  return {};
}

void receiveStream::CancelRead(qerr::StreamErrorCode code) {
  bool newlyCompleted;
  {
    std::lock_guard lk(mutex);
    if (finRead || canceledRead || resetRemotely) return;
    canceledRead = true;
    cancelReadErr = net::Error::msg(net::sprintf("Read on stream %lld canceled with error code %llu", ll(streamID),
                                                 static_cast<unsigned long long>(code)));
    readChan.post();
    newlyCompleted = finalOffset != protocol::MaxByteCount;
  }
  sender->queueControlFrame(wire::StopSendingFrame{streamID, code});
  if (newlyCompleted) completeAbandoned();
}

void receiveStream::completeAbandoned() {
  flowController->Abandon(now());
  sender->onStreamCompleted(streamID);
}

void receiveStream::SetReadDeadline(Time t) {
  std::lock_guard lk(mutex);
  deadline = t;
  readChan.post();
}

void receiveStream::closeForShutdown(net::Error err) {
  std::lock_guard lk(mutex);
  closedForShutdown = true;
  closeForShutdownErr = std::move(err);
  readChan.post();
}

ByteCount receiveStream::getWindowUpdate(Time t) { return flowController->GetWindowUpdate(t); }

}  // namespace quic
