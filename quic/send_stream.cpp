/*
 * Sends one stream's data. Write either copies the caller's data into nextFrame, when the rest
 * fits one packet, or lends the caller's buffer through dataForWriting and waits on writeChan
 * while popStreamFrame consumes it. popStreamFrame serves lost frames first, then new data within
 * the flow-control window, and sets FIN once Close has been called and all data has gone out. Each
 * popped frame carries OnLost and OnAcked callbacks holding a weak reference, which requeue lost
 * frames or count acknowledgements until the stream completes. CancelWrite and STOP_SENDING drop
 * all outstanding frames and queue a RESET_STREAM.
 */
#include "quic/send_stream.h"

#include <algorithm>

#include "quic/internal/protocol/params.h"

namespace quic {

namespace asio = boost::asio;
using protocol::MaxPacketBufferSize;

namespace {

long long ll(int64_t v) { return static_cast<long long>(v); }
// A zero Time means no deadline; any other deadline has passed from the instant it is reached.
bool passed(Time deadline) { return deadline != Time{} && std::chrono::steady_clock::now() >= deadline; }

}  // namespace

sendStream::sendStream(protocol::StreamID id, std::shared_ptr<streamSender> sender_,
                       std::shared_ptr<flowcontrol::StreamFlowController> flowController_,
                       protocol::VersionNumber version_)
    : streamID(id), sender(std::move(sender_)), flowController(std::move(flowController_)), version(version_) {}

std::shared_ptr<sendStream> newSendStream(protocol::StreamID id, std::shared_ptr<streamSender> sender,
                                          std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                          protocol::VersionNumber version) {
  auto s = std::make_shared<sendStream>(id, std::move(sender), std::move(flowController), version);
  // Stores the stream's own pointer, so popStreamFrame can give its ack and loss callbacks a
  // reference to the stream.
  s->setSelf(s);
  return s;
}

asio::awaitable<IOResult> sendStream::Write(std::span<const uint8_t> p) {
  // Concurrent writes run one after the other.
  if (!writeOnce.try_lock()) co_await writeOnce.lock();
  // The guard releases writeOnce on every co_return below, including the early error returns.
  net::AsyncLockGuard once(writeOnce);

  std::unique_lock lk(mutex);
  // The checks run in this order, so a finished stream reports the closed error even if it was
  // also canceled.
  if (finishedWriting) co_return IOResult{0, net::Error::msg(net::sprintf("write on closed stream %lld", ll(streamID)))};
  if (canceledWrite) co_return IOResult{0, cancelWriteErr};
  if (closeForShutdownErr) co_return IOResult{0, closeForShutdownErr};
  if (passed(deadline)) co_return IOResult{0, errDeadline()};
  // An empty write succeeds with zero bytes and never notifies the sender.
  if (p.empty()) co_return IOResult{};

  dataForWriting = p;
  size_t written = 0;
  bool copied = false;
  bool notified = false;
  for (;;) {
    // Example: with 100 bytes already in nextFrame and 1000 bytes to write, the copy path is taken
    // when 1100 is within MaxPacketBufferSize.
    if (!dataForWriting.empty() &&
        nextFrameLen() + static_cast<ByteCount>(dataForWriting.size()) <= MaxPacketBufferSize) {
      // The rest fits one packet: keep a copy and let the caller go on. A Close that
      // follows usually puts the FIN on the frame carrying this data.
      if (!nextFrame) {
        nextFrame = wire::GetStreamFrame();
        nextFrame->StreamID = streamID;
        nextFrame->Offset = writeOffset;
        nextFrame->DataLenPresent = true;
      }
      nextFrame->Data.insert(nextFrame->Data.end(), dataForWriting.begin(), dataForWriting.end());
      dataForWriting = {};
      written = p.size();
      copied = true;
    } else {
      // Data is being packed straight from the caller's buffer, so written counts what
      // popStreamFrame has taken so far; a deadline returns that partial count.
      written = p.size() - dataForWriting.size();
      if (passed(deadline)) {
        dataForWriting = {};
        co_return IOResult{written, errDeadline()};
      }
      // The loop ends once the packer has taken everything, or on a cancel or shutdown; the result
      // then depends on written compared with p.size().
      if (dataForWriting.empty() || canceledWrite || closedForShutdown) break;
    }
    // The deadline is read under the lock. SetWriteDeadline posts writeChan, so a new deadline
    // wakes this wait.
    const Time dl = deadline;
    lk.unlock();
    // The sender is notified once per Write, with mutex released.
    if (!notified) {
      sender->onHasStreamData(streamID);
      notified = true;
    }
    // A copied write does not wait, because its data now lives in nextFrame; the lock is retaken
    // only to clear dataForWriting and return.
    if (copied) {
      lk.lock();
      break;
    }
    // Woken when the lent bytes are consumed or the rest would fit a copy, on cancel, on shutdown,
    // or on a new deadline; the loop then checks again.
    co_await writeChan.wait(mutex, dl);
    lk.lock();
  }
  // The caller's buffer is never used after Write returns.
  dataForWriting = {};

  // A partial write reports shutdown ahead of cancellation.
  if (written == p.size()) co_return IOResult{written, {}};
  if (closeForShutdownErr) co_return IOResult{written, closeForShutdownErr};
  co_return IOResult{written, cancelWriteErr};
}

net::Error sendStream::Close() {
  {
    std::lock_guard lk(mutex);
    // Close after shutdown does nothing, and Close after a cancel is an error; neither leads to a
    // FIN.
    if (closedForShutdown) return {};
    if (canceledWrite) return net::Error::msg(net::sprintf("close called for canceled stream %lld", ll(streamID)));
    finishedWriting = true;
  }
  sender->onHasStreamData(streamID);  // for the FIN
  return {};
}

void sendStream::CancelWrite(qerr::StreamErrorCode code) {
  cancelWriteImpl(code, net::Error::msg(net::sprintf("Write on stream %lld canceled with error code %llu", ll(streamID),
                                                     static_cast<unsigned long long>(code))));
}

void sendStream::handleStopSendingFrame(const wire::StopSendingFrame& f) {
  cancelWriteImpl(f.ErrorCode, net::Error::make<StreamError>(streamID, f.ErrorCode));
}

// Cancelling forgets the frames in flight: the stream is complete at once.
void sendStream::cancelWriteImpl(qerr::StreamErrorCode code, net::Error writeErr) {
  bool newlyCompleted;
  ByteCount finalSize;
  {
    std::lock_guard lk(mutex);
    // A stream shut with its connection or with a refused 0-RTT phase is gone: a reset
    // would name a stream the peer never had, or the new stream of the same ID.
    if (canceledWrite || closedForShutdown) return;
    canceledWrite = true;
    cancelWriteErr = std::move(writeErr);
    // frameAcked and queueRetransmission check canceledWrite first, so nothing decrements this
    // count after a cancel.
    numOutstandingFrames = 0;
    for (auto& f : retransmissionQueue) f.PutBack();
    retransmissionQueue.clear();
    newlyCompleted = !completed;
    completed = true;
    // The final size is the offset already packed, which leaves out data still buffered or lent by
    // the writer.
    finalSize = writeOffset;
    // Wakes a waiting Write, which then returns its partial count with cancelWriteErr.
    writeChan.post();
  }
  sender->queueControlFrame(wire::ResetStreamFrame{streamID, code, finalSize});
  if (newlyCompleted) sender->onStreamCompleted(streamID);
}

void sendStream::SetWriteDeadline(Time t) {
  std::lock_guard lk(mutex);
  deadline = t;
  writeChan.post();
}

void sendStream::closeForShutdown(net::Error err) {
  std::lock_guard lk(mutex);
  closedForShutdown = true;
  closeForShutdownErr = std::move(err);
  writeChan.post();
}

bool sendStream::hasData() {
  std::lock_guard lk(mutex);
  // Pending data, lost frames to resend, or a FIN still owed after Close each mean popStreamFrame
  // has something to give.
  return dataPending() || !retransmissionQueue.empty() || (finishedWriting && !finSent);
}

void sendStream::updateSendWindow(ByteCount limit) {
  bool pending;
  {
    std::lock_guard lk(mutex);
    pending = dataPending();
  }
  flowController->UpdateSendWindow(limit);
  // Only a stream with data waiting notifies the sender, so a larger window on an idle stream
  // wakes nothing.
  if (pending) sender->onHasStreamData(streamID);
}

std::pair<std::optional<ackhandler::Frame>, bool> sendStream::popStreamFrame(ByteCount maxBytes) {
  popped r;
  {
    std::lock_guard lk(mutex);
    r = popStreamFrameLocked(maxBytes);
    // Each frame handed out is later balanced by one frameAcked or one queueRetransmission call.
    if (r.frame) numOutstandingFrames++;
  }
  if (r.blocked) sender->queueControlFrame(std::move(*r.blocked));
  if (!r.frame) return {std::nullopt, r.hasMore};

  ackhandler::Frame af;
  af.frame = std::move(*r.frame);
  // The callbacks hold only a weak reference, so a packet in flight does not keep the stream
  // alive; if the stream is gone, the callbacks just put the frame back.
  af.OnLost = [w = self](wire::Frame& f) { queueRetransmission(w, f); };
  af.OnAcked = [w = self](wire::Frame& f) { frameAcked(w, f); };
  return {std::move(af), r.hasMore};
}

sendStream::popped sendStream::popStreamFrameLocked(ByteCount maxBytes) {
  // After a cancel or a shutdown error, nothing more is sent, including retransmissions.
  if (canceledWrite || closeForShutdownErr) return {};

  // Lost data goes first. Whether more remains is not worked out exactly: a wrong "yes"
  // costs one empty call later.
  if (!retransmissionQueue.empty()) {
    // If split comes back without a piece, no frame is returned, but hasMore is true so that the
    // caller tries again.
    auto [piece, split] = retransmissionQueue.front().MaybeSplitOffFrame(maxBytes, version);
    if (split) return {std::move(piece), true, std::nullopt};
    wire::StreamFrame f = std::move(retransmissionQueue.front());
    retransmissionQueue.pop_front();
    return {std::move(f), true, std::nullopt};
  }

  if (!dataPending()) {
    // Close after all data has gone out sends a zero-length FIN frame at writeOffset.
    if (finishedWriting && !finSent) {
      finSent = true;
      wire::StreamFrame f;
      f.StreamID = streamID;
      f.Offset = writeOffset;
      f.Fin = true;
      f.DataLenPresent = true;
      return {std::move(f), false, std::nullopt};
    }
    return {};
  }

  const ByteCount sendWindow = flowController->SendWindowSize();
  if (sendWindow == 0) {
    auto [blocked, limit] = flowController->IsNewlyBlocked();
    // When newly blocked, a STREAM_DATA_BLOCKED frame is returned with hasMore false; otherwise
    // there is no frame and hasMore is true.
    if (blocked) return {std::nullopt, false, wire::Frame{wire::StreamDataBlockedFrame{streamID, limit}}};
    return {std::nullopt, true, std::nullopt};
  }

  auto [f, hasMore] = popNewStreamFrame(maxBytes, sendWindow);
  if (!f) return {std::nullopt, hasMore, std::nullopt};
  // writeOffset and the flow controller advance only by the bytes actually packed.
  if (const ByteCount n = f->DataLen(); n > 0) {
    writeOffset += n;
    flowController->AddBytesSent(n);
  }
  // The FIN rides on the last data frame when Close has already been called.
  if (finishedWriting && !dataPending() && !finSent) {
    f->Fin = true;
    finSent = true;
  }
  return {std::move(f), dataPending(), std::nullopt};
}

std::pair<std::optional<wire::StreamFrame>, bool> sendStream::popNewStreamFrame(ByteCount maxBytes,
                                                                                ByteCount sendWindow) {
  if (!nextFrame) return popNewStreamFrameWithoutBuffer(maxBytes, sendWindow);

  wire::StreamFrame f = std::move(*nextFrame);
  nextFrame.reset();
  // Example: with a window of 500 and room for 1200 bytes, limit is 500, and a 1000-byte buffered
  // frame sends 500 bytes now, keeping a 500-byte tail in nextFrame.
  const ByteCount limit = std::min(sendWindow, f.MaxDataLen(maxBytes, version));
  if (limit <= 0) {  // not even one byte fits
    nextFrame = std::move(f);
    return {std::nullopt, true};
  }
  if (f.DataLen() > limit) {
    wire::StreamFrame tail = wire::GetStreamFrame();
    tail.StreamID = streamID;
    // writeOffset still marks the start of f here, because the caller adds f's length afterwards.
    tail.Offset = writeOffset + limit;
    tail.DataLenPresent = true;
    tail.Data.assign(f.Data.begin() + limit, f.Data.end());
    f.Data.resize(static_cast<size_t>(limit));
    nextFrame = std::move(tail);
  } else {
    // nextFrame is now empty, so a waiting Write may fit its rest into a new copied frame.
    writeChan.post();
  }
  return {std::move(f), dataPending()};
}

// Packs straight from the writer's buffer.
std::pair<std::optional<wire::StreamFrame>, bool> sendStream::popNewStreamFrameWithoutBuffer(ByteCount maxBytes,
                                                                                             ByteCount sendWindow) {
  wire::StreamFrame f = wire::GetStreamFrame();
  f.StreamID = streamID;
  f.Offset = writeOffset;
  f.DataLenPresent = true;
  // n is the smallest of the packet room (capped at MaxPacketBufferSize), the send window and the
  // bytes the writer lent.
  const ByteCount capacity = std::min(f.MaxDataLen(maxBytes, version), MaxPacketBufferSize);
  if (capacity > 0) {
    const size_t n = static_cast<size_t>(std::min({capacity, sendWindow, static_cast<ByteCount>(dataForWriting.size())}));
    f.Data.assign(dataForWriting.begin(), dataForWriting.begin() + static_cast<ptrdiff_t>(n));
    dataForWriting = dataForWriting.subspan(n);
    // An emptied buffer lets Write return; otherwise Write is woken only once its rest would fit
    // into a copied frame.
    if (dataForWriting.empty()) {
      writeChan.post();
    } else {
      signalWriteIfBuffered();
    }
  }
  // hasMore stays true after Close even with no data left, so the FIN is still fetched.
  const bool hasMore = dataPending() || finishedWriting;
  if (f.Data.empty()) {
    f.PutBack();
    return {std::nullopt, hasMore};
  }
  return {std::move(f), hasMore};
}

void sendStream::signalWriteIfBuffered() {
  if (nextFrameLen() + static_cast<ByteCount>(dataForWriting.size()) <= MaxPacketBufferSize) writeChan.post();
}

void sendStream::frameAcked(const std::weak_ptr<sendStream>& w, wire::Frame& f) {
  if (auto* sf = std::get_if<wire::StreamFrame>(&f)) sf->PutBack();
  auto s = w.lock();
  if (!s) return;
  bool newlyCompleted = false;
  {
    std::lock_guard lk(s->mutex);
    if (s->canceledWrite) return;
    if (--s->numOutstandingFrames < 0) BUG_ABORT("numOutStandingFrames negative");
    // The stream completes when its FIN has been sent, every frame has been acknowledged and no
    // frame waits to be resent; completed prevents a second onStreamCompleted, including one after
    // a cancel.
    if (s->finSent && s->numOutstandingFrames == 0 && s->retransmissionQueue.empty() && !s->completed) {
      s->completed = true;
      newlyCompleted = true;
    }
  }
  if (newlyCompleted) s->sender->onStreamCompleted(s->streamID);
}

void sendStream::queueRetransmission(const std::weak_ptr<sendStream>& w, wire::Frame& f) {
  auto* sf = std::get_if<wire::StreamFrame>(&f);
  if (!sf) return;
  // A requeued frame always carries an explicit length, whatever form it was sent in.
  sf->DataLenPresent = true;
  auto s = w.lock();
  if (!s) {
    sf->PutBack();
    return;
  }
  {
    std::lock_guard lk(s->mutex);
    if (s->canceledWrite) {
      sf->PutBack();
      return;
    }
    // popStreamFrameLocked serves this frame before any new data.
    s->retransmissionQueue.push_back(std::move(*sf));
    if (--s->numOutstandingFrames < 0) BUG_ABORT("numOutStandingFrames negative");
  }
  s->sender->onHasStreamData(s->streamID);
}

}  // namespace quic
