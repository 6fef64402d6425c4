#include "quic/window_update_queue.h"

#include <utility>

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
  // Taken out under the lock and sent without it: the calls below take the streams map's
  // and the flow controllers' locks, and a stream's reader holds its own lock while it adds
  // itself here.
  std::set<protocol::StreamID> ids;
  bool conn;
  {
    std::lock_guard lk(mutex);
    ids.swap(queue);
    conn = std::exchange(queuedConn, false);
  }
  if (conn) callback(wire::MaxDataFrame{connFlowController->GetWindowUpdate(now)});
  for (protocol::StreamID id : ids) {
    auto str = streamGetter_->GetOrOpenReceiveStream(id);
    if (!str || !*str) continue;  // completed meanwhile
    // 0 when the final size arrived after the update was requested.
    if (const protocol::ByteCount offset = (*str)->getWindowUpdate(now); offset != 0) {
      callback(wire::MaxStreamDataFrame{id, offset});
    }
  }
}

}  // namespace quic
