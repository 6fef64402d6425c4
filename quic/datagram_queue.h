// DATAGRAM frames between the application and the connection: one outgoing frame at a
// time waits for the packer (its sender waits until the frame is packed); received
// payloads wait in a bounded queue and are dropped when it is full.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quic/frame_source.h"
#include "quic/internal/logutils/logger.h"
#include "quic/internal/protocol/params.h"
#include "quic/streams_map_signal.h"

namespace quic {

class datagramQueue final : public datagramSource {
 public:
  // hasData schedules sending on the connection.
  datagramQueue(std::function<void()> hasData, std::shared_ptr<logutils::Logger> logger)
      : hasData(std::move(hasData)), logger(std::move(logger)) {}

  // Waits for the send slot, queues f and waits until the packer has taken it. Fails with
  // the close error, or errContextCanceled when cancelled (the frame is then withdrawn
  // unless it was packed already).
  boost::asio::awaitable<net::Error> AddAndWait(wire::DatagramFrame f);
  // The waiting frame, if any (the packer, on the run loop).
  std::optional<wire::DatagramFrame> Get() override;
  // A received frame; dropped when DatagramRcvQueueLen payloads are already waiting.
  void HandleDatagramFrame(const wire::DatagramFrame& f);
  // The next received payload. Fails with the close error once nothing is left, or with
  // errContextCanceled when cancelled.
  boost::asio::awaitable<net::Result<std::vector<uint8_t>>> Receive();
  // Wakes every waiting sender and receiver with err.
  void CloseWithError(net::Error err);

 private:
  struct sender {
    mapWaitSignal sig;
    bool taken = false;  // guarded by mutex
  };
  // Under mutex.
  void wakeNextSender();

  std::mutex mutex;
  std::optional<wire::DatagramFrame> sendQueue;
  std::shared_ptr<sender> queuedBy;                      // whose frame is in sendQueue
  std::deque<std::shared_ptr<sender>> waitingForSlot;    // senders in arrival order
  std::deque<std::vector<uint8_t>> rcvQueue;
  std::vector<std::shared_ptr<mapWaitSignal>> receivers;
  net::Error closeErr;
  bool closed = false;
  const std::function<void()> hasData;
  const std::shared_ptr<logutils::Logger> logger;
};

}  // namespace quic
