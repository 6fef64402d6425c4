/*
 * Holds packets that arrive for a connection we closed and, from a task on the given executor,
 * answers some of them by writing the stored CONNECTION_CLOSE packet again. handlePacket and run
 * share the queue, the packet counter and the closed flag under mu. The one-slot wake channel
 * tells run that packets are waiting. shutdown sets closed and closes the channel, which ends run.
 */
#include "quic/closed_conn.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quic {

closedLocalConn::closedLocalConn(asio::any_io_executor ex, std::shared_ptr<sendConn> conn,
                                 std::vector<uint8_t> connClosePacket, protocol::Perspective perspective,
                                 std::shared_ptr<logutils::Logger> logger)
    : conn(std::move(conn)),
      connClosePacket(std::move(connClosePacket)),
      perspective(perspective),
      logger(std::move(logger)),
      wake(ex, 1) {}

closedLocalConn::~closedLocalConn() {
  // Packets still queued when the handler goes away have not been released by run, so their
  // buffers are released here.
  for (auto& p : receivedPackets) p.buffer->Release();
}

std::shared_ptr<closedLocalConn> newClosedLocalConn(asio::any_io_executor ex, std::shared_ptr<sendConn> conn,
                                                    std::vector<uint8_t> connClosePacket,
                                                    protocol::Perspective perspective,
                                                    std::shared_ptr<logutils::Logger> logger) {
  auto c = std::make_shared<closedLocalConn>(ex, std::move(conn), std::move(connClosePacket), perspective,
                                             std::move(logger));
  // The task captures c, so the handler stays alive at least until run returns.
  asio::co_spawn(ex, [c]() { return c->run(); }, asio::detached);
  return c;
}

void closedLocalConn::handlePacket(receivedPacket p) {
  {
    std::lock_guard lk(mu);
    if (!closed && receivedPackets.size() < maxQueuedPackets) {
      receivedPackets.push_back(p);
      // Clearing the buffer marks the packet as taken. The check below then releases only packets
      // dropped because the handler is closed or 64 are already queued.
      p.buffer = nullptr;
    }
  }
  if (p.buffer) {
    p.buffer->Release();
    return;
  }
  // On a one-slot channel this send fails when a wake-up is already pending, which loses nothing:
  // run swaps out the whole queue at once.
  wake.try_send(boost::system::error_code{});
}

asio::awaitable<void> closedLocalConn::run() {
  for (;;) {
    std::deque<receivedPacket> batch;
    {
      std::lock_guard lk(mu);
      if (closed) co_return;
      batch.swap(receivedPackets);
    }
    for (auto& p : batch) {
      p.buffer->Release();
      uint64_t n = 0;
      {
        std::lock_guard lk(mu);
        n = ++counter;
      }
      // Answer the 1st, 2nd, 4th, 8th, ... packet.
      if ((n & (n - 1)) != 0) continue;
      logger->Debugf("Received %llu packets after sending CONNECTION_CLOSE. Retransmitting.",
                     static_cast<unsigned long long>(n));
      net::Error err = co_await conn->Write(connClosePacket);
      if (err) {
        logger->Debugf("Error retransmitting CONNECTION_CLOSE: %s", err.message().c_str());
      }
    }
    // Packets queued while the writes were awaited are taken on the next pass without waiting for
    // the channel.
    if (!batch.empty()) continue;
    boost::system::error_code ec;
    co_await wake.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    // shutdown closes the channel, which fails this receive and ends the task.
    if (ec) co_return;
  }
}

void closedLocalConn::shutdown() {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
  }
  wake.close();
}

// The error is ignored: destroying this handler is the same as shutting it down.
asio::awaitable<void> closedLocalConn::destroy(net::Error) {
  shutdown();
  co_return;
}

uint64_t closedLocalConn::Counter() const {
  std::lock_guard lk(mu);
  return counter;
}

}  // namespace quic
