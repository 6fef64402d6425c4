// Turns flow-control window growth into MAX_DATA and MAX_STREAM_DATA frames. Streams and
// the connection ask for an update at any time; the frames are built just before packing,
// so each carries the newest limit and each stream is queued at most once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <set>

#include "quic/internal/flowcontrol/interface.h"
#include "quic/streams_map.h"

namespace quic {

class windowUpdateQueue {
 public:
  // callback receives each frame (the framer's QueueControlFrame); streamGetter must
  // outlive the queue.
  windowUpdateQueue(streamGetter* streamGetter, std::shared_ptr<flowcontrol::ConnectionFlowController> connFC,
                    std::function<void(wire::Frame)> callback)
      : streamGetter_(streamGetter), connFlowController(std::move(connFC)), callback(std::move(callback)) {}

  void AddStream(protocol::StreamID id);
  void AddConnection();
  // Queues the frames of every requested update.
  void QueueAll(Time now);

 private:
  std::mutex mutex;
  std::set<protocol::StreamID> queue;
  bool queuedConn = false;
  streamGetter* const streamGetter_;
  const std::shared_ptr<flowcontrol::ConnectionFlowController> connFlowController;
  const std::function<void(wire::Frame)> callback;
};

}  // namespace quic
