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
  for (size_t i = readyHead; i < ready.size(); i++) {
    if (ready[i].DoneCb) ready[i].DoneCb();
  }
}

std::shared_ptr<receiveStream> newReceiveStream(protocol::StreamID id, std::shared_ptr<streamSender> sender,
                                                std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                                protocol::VersionNumber version) {
  return std::make_shared<receiveStream>(id, std::move(sender), std::move(flowController), version);
}

asio::awaitable<IOResult> receiveStream::Read(std::span<uint8_t> p) {
  // Concurrent reads run one after the other; an uncontended one takes the token at once.
  if (!readOnce.try_lock()) co_await readOnce.lock();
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
    bool have = pullReady();
    if (!have && bytesRead > 0 && readOffset < finalOffset) co_return readResult{bytesRead, closeForShutdownErr};

    for (;;) {
      // Shutdown, cancellation and reset end the read even with data queued.
      if (closedForShutdown) co_return readResult{bytesRead, closeForShutdownErr};
      if (canceledRead) co_return readResult{bytesRead, cancelReadErr};
      if (resetRemotely) co_return readResult{bytesRead, resetRemotelyErr};
      if (deadline != Time{} && readTime >= deadline) co_return readResult{bytesRead, errDeadline()};
      if (have || readOffset >= finalOffset) break;

      const Time dl = deadline;
      lk.unlock();
      co_await readChan.wait(mutex, dl);
      lk.lock();
      readTime = now();
      have = pullReady();
    }

    if (have) {
      const std::span<const uint8_t> frame = ready[readyHead].Data;
      if (readPosInFrame > frame.size()) {
        co_return readResult{bytesRead, net::Error::msg(net::sprintf(
                                            "BUG: readPosInFrame (%zu) > frame.DataLen (%zu) in stream.Read",
                                            readPosInFrame, frame.size()))};
      }
      const size_t m = std::min(frame.size() - readPosInFrame, p.size() - bytesRead);
      if (m > 0) std::memcpy(p.data() + bytesRead, frame.data() + readPosInFrame, m);
      readPosInFrame += m;
      bytesRead += m;
      readOffset += static_cast<ByteCount>(m);
      account.n += static_cast<ByteCount>(m);
      if (readPosInFrame >= frame.size()) releaseFront();
    }
    if (readOffset >= finalOffset) {
      finRead = true;
      co_return readResult{bytesRead, net::ErrEOF(), true};
    }
  }
  co_return readResult{bytesRead, {}};
}

asio::awaitable<net::Error> receiveStream::Peek(std::vector<std::span<const uint8_t>>& views, size_t max) {
  views.clear();
  std::unique_lock lk(mutex);
  for (;;) {
    if (finRead) co_return net::ErrEOF();
    if (closedForShutdown) co_return closeForShutdownErr;
    if (canceledRead) co_return cancelReadErr;
    if (resetRemotely) co_return resetRemotelyErr;
    if (deadline != Time{} && now() >= deadline) co_return errDeadline();
    if (pullReady()) break;
    if (readOffset >= finalOffset) {
      finRead = true;
      lk.unlock();
      sender->onStreamCompleted(streamID);
      co_return net::ErrEOF();
    }
    const Time dl = deadline;
    lk.unlock();
    co_await readChan.wait(mutex, dl);
    lk.lock();
  }
  // Everything the sorter had in order is in ready now: the posts that announced it need
  // not wake the reader again.
  readChan.clear();
  size_t skip = readPosInFrame;
  for (size_t i = readyHead; i < ready.size() && max > 0; i++) {
    std::span<const uint8_t> d = ready[i].Data.subspan(skip);
    skip = 0;
    if (d.size() > max) d = d.first(max);
    if (d.empty()) continue;
    views.push_back(d);
    max -= d.size();
  }
  co_return net::Error();
}

void receiveStream::Consume(size_t n) {
  if (n == 0) return;
  bool completed = false;
  {
    std::lock_guard lk(mutex);
    size_t left = n;
    while (left > 0 && readyHead < ready.size()) {
      const size_t m = std::min(ready[readyHead].Data.size() - readPosInFrame, left);
      readPosInFrame += m;
      left -= m;
      if (readPosInFrame >= ready[readyHead].Data.size()) releaseFront();
    }
    const size_t took = n - left;
    readOffset += static_cast<ByteCount>(took);
    // Data of a reset stream no longer counts: the final size was accounted already.
    if (took > 0 && !resetRemotely) flowController->AddBytesRead(static_cast<ByteCount>(took), now());
    if (!finRead && readOffset >= finalOffset && !canceledRead && !resetRemotely) {
      finRead = true;
      completed = true;
    }
  }
  if (completed) sender->onStreamCompleted(streamID);
}

bool receiveStream::pullReady() {
  while (auto popped = frameQueue.Pop()) ready.push_back(std::move(popped->Entry));
  return readyHead < ready.size();
}

void receiveStream::releaseFront() {
  frameSorterEntry& e = ready[readyHead];
  if (e.DoneCb) e.DoneCb();
  e = frameSorterEntry{};
  readPosInFrame = 0;
  if (++readyHead == ready.size()) {
    ready.clear();  // keeps its capacity: no allocation per frame once warm
    readyHead = 0;
  } else if (readyHead >= 64 && readyHead * 2 >= ready.size()) {
    // A reader that keeps a tail unread: drop the released front.
    ready.erase(ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(readyHead));
    readyHead = 0;
  }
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
    // A stream shut with its connection or with a refused 0-RTT phase is gone (see
    // sendStream::cancelWriteImpl).
    if (finRead || canceledRead || resetRemotely || closedForShutdown) return;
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
