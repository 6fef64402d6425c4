// The streams of one type that we open: numbering, the peer's limit (MAX_STREAMS),
// STREAMS_BLOCKED, and openers that wait for the limit in arrival order. T is streamI
// (bidirectional) or sendStreamI (unidirectional).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frames.h"
#include "quic/streams_map_errors.h"
#include "quic/streams_map_signal.h"

namespace quic {

template <class T>
class outgoingStreamsMap {
 public:
  using newStreamFunc = std::function<std::shared_ptr<T>(protocol::StreamNum)>;
  using queueFrameFunc = std::function<void(wire::Frame)>;

  outgoingStreamsMap(protocol::StreamType streamType, newStreamFunc newStream, queueFrameFunc queueControlFrame)
      : streamType(streamType), newStream(std::move(newStream)), queueControlFrame(std::move(queueControlFrame)) {}

  // Opens a stream now, or fails with the temporary "too many open streams" (after
  // queueing STREAMS_BLOCKED) when the limit is reached or openers are already waiting.
  net::Result<std::shared_ptr<T>> OpenStream() {
    std::unique_lock lk(mutex);
    if (closeErr) return net::fail(closeErr);
    if (openQueue.empty() && nextStream <= maxStream) return openStream();
    maybeSendBlockedFrame();
    return net::fail(net::Error::make<streamOpenErr>(errTooManyOpenStreams()));
  }

  // Opens a stream, waiting for the peer to allow it; openers are served in arrival
  // order. Fails with the close error, or errContextCanceled when cancelled.
  boost::asio::awaitable<net::Result<std::shared_ptr<T>>> OpenStreamSync() {
    if (co_await contextDone()) {
      std::shared_lock lk(mutex);
      if (closeErr) co_return net::fail(closeErr);
      co_return net::fail(errContextCanceled());
    }
    std::shared_ptr<mapWaitSignal> sig;
    uint64_t pos = 0;
    {
      std::unique_lock lk(mutex);
      if (closeErr) co_return net::fail(closeErr);
      if (openQueue.empty() && nextStream <= maxStream) co_return openStream();
      pos = highestInQueue++;
      if (openQueue.empty()) lowestInQueue = pos;
      sig = std::make_shared<mapWaitSignal>();
      openQueue.emplace(pos, sig);
      maybeSendBlockedFrame();
    }
    for (;;) {
      const bool woken = co_await sig->wait();
      std::unique_lock lk(mutex);
      if (!woken) {
        openQueue.erase(pos);
        // A wake-up meant for us may have arrived as well: pass it on.
        if (!closeErr && nextStream <= maxStream) unblockOpenSync();
        co_return net::fail(errContextCanceled());
      }
      if (closeErr) co_return net::fail(closeErr);
      if (nextStream > maxStream) continue;
      auto s = openStream();
      openQueue.erase(pos);
      lowestInQueue = pos + 1;
      unblockOpenSync();
      co_return s;
    }
  }

  // A stream we opened, for a frame the peer sent on it: nullptr when it was already
  // deleted; an error when we never opened it.
  net::Result<std::shared_ptr<T>> GetStream(protocol::StreamNum num) {
    std::shared_lock lk(mutex);
    if (num >= nextStream) {
      return net::fail(net::Error::make<streamError>("peer attempted to open stream %d", std::vector{num}));
    }
    auto it = streams.find(num);
    if (it == streams.end()) return std::shared_ptr<T>();
    return it->second;
  }

  net::Error DeleteStream(protocol::StreamNum num) {
    std::unique_lock lk(mutex);
    if (streams.erase(num) == 0) {
      return net::Error::make<streamError>("tried to delete unknown outgoing stream %d", std::vector{num});
    }
    return {};
  }

  // The peer's limit from its transport parameters or a MAX_STREAMS frame; smaller
  // values than the current one are ignored.
  void SetMaxStream(protocol::StreamNum num) {
    std::unique_lock lk(mutex);
    if (num <= maxStream) return;
    maxStream = num;
    blockedSent = false;
    if (maxStream < nextStream - 1 + static_cast<protocol::StreamNum>(openQueue.size())) maybeSendBlockedFrame();
    unblockOpenSync();
  }

  // The peer's initial MAX_STREAM_DATA for streams opened before its parameters arrived.
  void UpdateSendWindow(protocol::ByteCount limit) {
    std::unique_lock lk(mutex);
    for (auto& [num, s] : streams) s->updateSendWindow(limit);
  }

  // Shuts every stream down and wakes every waiting opener with err.
  void CloseWithError(net::Error err) {
    std::unique_lock lk(mutex);
    closeErr = err;
    for (auto& [num, s] : streams) s->closeForShutdown(err);
    for (auto& [pos, sig] : openQueue) sig->close();
  }

 private:
  // Under the write lock.
  std::shared_ptr<T> openStream() {
    auto s = newStream(nextStream);
    streams.emplace(nextStream, s);
    ++nextStream;
    return s;
  }

  // One STREAMS_BLOCKED per limit value. Under the write lock.
  void maybeSendBlockedFrame() {
    if (blockedSent) return;
    wire::StreamsBlockedFrame f;
    f.Type = streamType;
    f.StreamLimit = maxStream == protocol::InvalidStreamNum ? 0 : maxStream;
    queueControlFrame(f);
    blockedSent = true;
  }

  // Wakes the first opener still waiting. Under the write lock.
  void unblockOpenSync() {
    for (uint64_t p = lowestInQueue; p < highestInQueue; ++p) {
      auto it = openQueue.find(p);
      if (it == openQueue.end()) continue;
      it->second->post();
      return;
    }
  }

  std::shared_mutex mutex;
  std::map<protocol::StreamNum, std::shared_ptr<T>> streams;
  std::map<uint64_t, std::shared_ptr<mapWaitSignal>> openQueue;
  uint64_t lowestInQueue = 0;
  uint64_t highestInQueue = 0;
  protocol::StreamNum nextStream = 1;
  protocol::StreamNum maxStream = protocol::InvalidStreamNum;  // unknown until the peer's parameters
  bool blockedSent = false;
  const protocol::StreamType streamType;
  const newStreamFunc newStream;
  const queueFrameFunc queueControlFrame;
  net::Error closeErr;
};

}  // namespace quic
