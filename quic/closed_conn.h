// What is left of a connection after it closed: the router keeps sending its connection
// IDs here for the retirement delay. After a local close the handler answers late packets
// by sending the CONNECTION_CLOSE again (less often as more arrive); after a close by the
// peer it ignores them.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "quic/internal/logutils/logger.h"
#include "quic/packet_handler_map.h"
#include "quic/send_queue.h"
#include "quic/sys_conn.h"

namespace quic {

class closedLocalConn final : public packetHandler, public std::enable_shared_from_this<closedLocalConn> {
 public:
  static constexpr size_t maxQueuedPackets = 64;

  closedLocalConn(asio::any_io_executor ex, std::shared_ptr<sendConn> conn, std::vector<uint8_t> connClosePacket,
                  protocol::Perspective perspective, std::shared_ptr<logutils::Logger> logger);
  ~closedLocalConn() override;

  asio::awaitable<void> destroy(net::Error err) override;
  protocol::Perspective getPerspective() const override { return perspective; }
  // Queues without waiting; drops the packet when 64 are waiting.
  void handlePacket(receivedPacket p) override;
  void shutdown() override;

  // Packets received so far (for tests).
  uint64_t Counter() const;

 private:
  friend std::shared_ptr<closedLocalConn> newClosedLocalConn(asio::any_io_executor, std::shared_ptr<sendConn>,
                                                             std::vector<uint8_t>, protocol::Perspective,
                                                             std::shared_ptr<logutils::Logger>);
  asio::awaitable<void> run();

  std::shared_ptr<sendConn> conn;
  const std::vector<uint8_t> connClosePacket;
  const protocol::Perspective perspective;
  std::shared_ptr<logutils::Logger> logger;

  mutable std::mutex mu;
  std::deque<receivedPacket> receivedPackets;
  bool closed = false;  // closeOnce
  uint64_t counter = 0;
  signalChannel wake;
};

// Starts the handler's task on ex.
std::shared_ptr<closedLocalConn> newClosedLocalConn(asio::any_io_executor ex, std::shared_ptr<sendConn> conn,
                                                    std::vector<uint8_t> connClosePacket,
                                                    protocol::Perspective perspective,
                                                    std::shared_ptr<logutils::Logger> logger);

class closedRemoteConn final : public packetHandler {
 public:
  explicit closedRemoteConn(protocol::Perspective p) : perspective(p) {}
  asio::awaitable<void> destroy(net::Error) override { co_return; }
  protocol::Perspective getPerspective() const override { return perspective; }
  void handlePacket(receivedPacket p) override { p.buffer->Release(); }
  void shutdown() override {}

 private:
  const protocol::Perspective perspective;
};

}  // namespace quic
