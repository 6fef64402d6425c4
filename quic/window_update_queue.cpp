#include "quic/window_update_queue.h"

namespace quic {

void windowUpdateQueue::AddStream(protocol::StreamID id) {
  std::lock_guard lk(mutex);
  queue.insert(id);
}

void windowUpdateQueue::AddConnection() {
  std::lock_guard lk(mutex);
  queuedConn = true;
}

void windowUpdateQueue::QueueAll(Time now) {
  std::lock_guard lk(mutex);
  if (queuedConn) {
    callback(wire::MaxDataFrame{connFlowController->GetWindowUpdate(now)});
    queuedConn = false;
  }
  for (protocol::StreamID id : queue) {
    auto str = streamGetter_->GetOrOpenReceiveStream(id);
    if (!str || !*str) continue;  // completed meanwhile
    // 0 when the final size arrived after the update was requested.
    if (const protocol::ByteCount offset = (*str)->getWindowUpdate(now); offset != 0) {
      callback(wire::MaxStreamDataFrame{id, offset});
    }
  }
  queue.clear();
}

}  // namespace quic
