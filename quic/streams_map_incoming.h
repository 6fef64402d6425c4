// The streams of one type that the peer opens: implicit opening of lower-numbered
// streams, our limit and its MAX_STREAMS updates, and acceptance in number order. T is
// streamI (bidirectional) or receiveStreamI (unidirectional). The lock is never held while
// calling out (into a stream or queueControlFrame): the framer looks streams up here while
// holding its own lock.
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
class incomingStreamsMap {
 public:
  using newStreamFunc = std::function<std::shared_ptr<T>(protocol::StreamNum)>;
  using queueFrameFunc = std::function<void(wire::Frame)>;

  // maxNumStreams: how many peer-initiated streams of this type may be open at once.
  incomingStreamsMap(protocol::StreamType streamType, newStreamFunc newStream, protocol::StreamNum maxNumStreams,
                     queueFrameFunc queueControlFrame)
      : maxStream(maxNumStreams),
        maxNumStreams(maxNumStreams),
        streamType(streamType),
        newStream(std::move(newStream)),
        queueControlFrame(std::move(queueControlFrame)) {}

  // The next stream the peer opened, in number order; each is handed out once, even if it
  // completed meanwhile. Fails with the close error, or errContextCanceled when cancelled.
  boost::asio::awaitable<net::Result<std::shared_ptr<T>>> AcceptStream() {
    for (;;) {
      auto sig = std::make_shared<mapWaitSignal>();
      std::optional<net::Result<std::shared_ptr<T>>> accepted;
      std::optional<wire::MaxStreamsFrame> maxStreams;
      {
        std::unique_lock lk(mutex);
        if (closeErr) co_return net::fail(closeErr);
        auto it = streams.find(nextStreamToAccept);
        if (it != streams.end()) {
          const protocol::StreamNum num = nextStreamToAccept++;
          accepted = it->second.stream;
          if (it->second.shouldDelete) {
            if (auto err = deleteStream(num, maxStreams)) accepted = net::fail(err);
          }
        } else {
          accepters.push_back(sig);
        }
      }
      if (accepted) {
        queue(maxStreams);
        co_return std::move(*accepted);
      }
      const bool woken = co_await sig->wait();
      if (!woken) {
        std::unique_lock lk(mutex);
        std::erase(accepters, sig);
        if (closeErr) co_return net::fail(closeErr);
        co_return net::fail(errContextCanceled());
      }
    }
  }

  // Stream num for a frame the peer sent: opens it and every lower-numbered stream not
  // yet open. nullptr for a stream that is finished; an error above our limit.
  net::Result<std::shared_ptr<T>> GetOrOpenStream(protocol::StreamNum num) {
    {
      std::shared_lock lk(mutex);
      if (auto r = lookup(num)) return *r;
    }
    std::unique_lock lk(mutex);
    // Another caller may have opened it between the two locks.
    if (auto r = lookup(num)) return *r;
    for (protocol::StreamNum n = nextStreamToOpen; n <= num; ++n) {
      streams.emplace(n, entry{newStream(n), false});
      wakeAccepters();
    }
    nextStreamToOpen = num + 1;
    return streams[num].stream;
  }

  net::Error DeleteStream(protocol::StreamNum num) {
    std::optional<wire::MaxStreamsFrame> maxStreams;
    net::Error err;
    {
      std::unique_lock lk(mutex);
      err = deleteStream(num, maxStreams);
    }
    queue(maxStreams);
    return err;
  }

  // Shuts every stream down and wakes every accepter with err.
  void CloseWithError(net::Error err) {
    std::vector<std::shared_ptr<T>> open;
    std::vector<std::shared_ptr<mapWaitSignal>> waiting;
    {
      std::unique_lock lk(mutex);
      closeErr = err;
      open.reserve(streams.size());
      for (auto& [num, e] : streams) open.push_back(e.stream);
      waiting.swap(accepters);
    }
    for (auto& s : open) s->closeForShutdown(err);
    for (auto& sig : waiting) sig->close();
  }

 private:
  struct entry {
    std::shared_ptr<T> stream;
    bool shouldDelete = false;  // completed before it was accepted
  };

  // The answer for a stream that needs no opening, or nullopt. Under either lock.
  std::optional<net::Result<std::shared_ptr<T>>> lookup(protocol::StreamNum num) {
    if (num > maxStream) {
      return net::fail(net::Error::make<streamError>("peer tried to open stream %d (current limit: %d)",
                                                     std::vector{num, maxStream}));
    }
    if (num >= nextStreamToOpen) return std::nullopt;
    auto it = streams.find(num);
    if (it == streams.end() || it->second.shouldDelete) return std::shared_ptr<T>();
    return it->second.stream;
  }

  // Every accepter re-checks; more than one may be waiting. Under the write lock.
  void wakeAccepters() {
    for (auto& sig : accepters) sig->post();
    accepters.clear();
  }

  // Without the lock.
  void queue(const std::optional<wire::MaxStreamsFrame>& f) {
    if (f) queueControlFrame(*f);
  }

  // Under the write lock. A raised limit comes back in maxStreams, to be queued once the
  // lock is released.
  net::Error deleteStream(protocol::StreamNum num, std::optional<wire::MaxStreamsFrame>& maxStreams) {
    auto it = streams.find(num);
    if (it == streams.end()) {
      return net::Error::make<streamError>("tried to delete unknown incoming stream %d", std::vector{num});
    }
    if (num >= nextStreamToAccept) {
      // Kept until it is accepted, so the application still sees it.
      if (it->second.shouldDelete) {
        return net::Error::make<streamError>("tried to delete incoming stream %d multiple times", std::vector{num});
      }
      it->second.shouldDelete = true;
      return {};
    }
    streams.erase(it);
    const auto numStreams = static_cast<protocol::StreamNum>(streams.size());
    if (numStreams < maxNumStreams) {
      const protocol::StreamNum maxStreamNum = nextStreamToOpen + (maxNumStreams - numStreams) - 1;
      if (maxStreamNum <= protocol::MaxStreamCount) {
        maxStream = maxStreamNum;
        maxStreams = wire::MaxStreamsFrame{streamType, maxStream};
      }
    }
    return {};
  }

  std::shared_mutex mutex;
  std::map<protocol::StreamNum, entry> streams;
  std::vector<std::shared_ptr<mapWaitSignal>> accepters;
  protocol::StreamNum nextStreamToAccept = 1;
  protocol::StreamNum nextStreamToOpen = 1;
  protocol::StreamNum maxStream;
  const protocol::StreamNum maxNumStreams;
  const protocol::StreamType streamType;
  const newStreamFunc newStream;
  const queueFrameFunc queueControlFrame;
  net::Error closeErr;
};

}  // namespace quic
