// The streams of one type that we open: numbering, the peer's limit (MAX_STREAMS),
// STREAMS_BLOCKED, and openers that wait for the limit in arrival order. T is streamI
// (bidirectional) or sendStreamI (unidirectional). The lock is never held while calling
// out (into a stream or queueControlFrame): the framer looks streams up here while holding
// its own lock, and a stream's callbacks take that lock.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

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
    std::optional<wire::StreamsBlockedFrame> blocked;
    {
      std::unique_lock lk(mutex);
      if (closeErr) return net::fail(closeErr);
      if (openQueue.empty() && nextStream <= maxStream) return openStream();
      blocked = maybeSendBlockedFrame();
    }
    queue(std::move(blocked));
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
    std::optional<wire::StreamsBlockedFrame> blocked;
    {
      std::unique_lock lk(mutex);
      if (closeErr) co_return net::fail(closeErr);
      if (openQueue.empty() && nextStream <= maxStream) co_return openStream();
      pos = highestInQueue++;
      if (openQueue.empty()) lowestInQueue = pos;
      sig = std::make_shared<mapWaitSignal>();
      openQueue.emplace(pos, sig);
      blocked = maybeSendBlockedFrame();
    }
    queue(std::move(blocked));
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
    std::optional<wire::StreamsBlockedFrame> blocked;
    {
      std::unique_lock lk(mutex);
      if (num <= maxStream) return;
      maxStream = num;
      blockedSent = false;
      if (maxStream < nextStream - 1 + static_cast<protocol::StreamNum>(openQueue.size())) {
        blocked = maybeSendBlockedFrame();
      }
      unblockOpenSync();
    }
    queue(std::move(blocked));
  }

  // The peer's initial MAX_STREAM_DATA for streams opened before its parameters arrived.
  // A stream with data pending announces itself to the framer from here.
  void UpdateSendWindow(protocol::ByteCount limit) {
    for (auto& s : snapshot()) s->updateSendWindow(limit);
  }

  // Shuts every stream down and wakes every waiting opener with err. Opening fails once
  // closeErr is set, so the streams taken out with it are all there are to shut.
  void CloseWithError(net::Error err) {
    std::vector<std::shared_ptr<T>> open;
    {
      std::unique_lock lk(mutex);
      closeErr = err;
      open = streamsLocked();
      for (auto& [pos, sig] : openQueue) sig->close();
    }
    for (auto& s : open) s->closeForShutdown(err);
  }

 private:
  std::vector<std::shared_ptr<T>> snapshot() {
    std::shared_lock lk(mutex);
    return streamsLocked();
  }
  // Under either lock.
  std::vector<std::shared_ptr<T>> streamsLocked() const {
    std::vector<std::shared_ptr<T>> out;
    out.reserve(streams.size());
    for (const auto& [num, s] : streams) out.push_back(s);
    return out;
  }

  // Without the lock.
  void queue(std::optional<wire::StreamsBlockedFrame> f) {
    if (f) queueControlFrame(*f);
  }

  // Under the write lock.
  std::shared_ptr<T> openStream() {
    auto s = newStream(nextStream);
    streams.emplace(nextStream, s);
    ++nextStream;
    return s;
  }

  // One STREAMS_BLOCKED per limit value, for the caller to queue once it has let go of
  // the lock. Under the write lock.
  std::optional<wire::StreamsBlockedFrame> maybeSendBlockedFrame() {
    if (blockedSent) return std::nullopt;
    wire::StreamsBlockedFrame f;
    f.Type = streamType;
    f.StreamLimit = maxStream == protocol::InvalidStreamNum ? 0 : maxStream;
    blockedSent = true;
    return f;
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
