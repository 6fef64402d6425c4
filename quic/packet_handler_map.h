// The packet router of one UDP socket: a receive task reads datagrams and hands each to
// the connection that owns its destination connection ID; stateless resets are detected
// by their token; retired IDs and closed connections keep receiving for a grace period.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "net/error.h"
#include "quic/internal/congestion/clock.h"
#include "quic/internal/logutils/logger.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/sys_conn.h"

namespace quic {

// What the router delivers to: a connection, or what is left of one after it closed.
class packetHandler {
 public:
  virtual ~packetHandler() = default;
  // Ends the handler with err; completes once it has stopped.
  virtual asio::awaitable<void> destroy(net::Error err) = 0;
  virtual protocol::Perspective getPerspective() const = 0;
  // Takes over the packet's buffer reference. Runs on the router's receive task: it must
  // only enqueue, never wait.
  virtual void handlePacket(receivedPacket p) = 0;
  // Datagrams of one read for this handler, in order: the same as one handlePacket each,
  // which is what handlers that gain nothing from a batch get.
  virtual void handlePackets(std::span<receivedPacket> ps) {
    for (auto& p : ps) handlePacket(p);
  }
  // Stops a closed handler when its IDs expire; must not wait.
  virtual void shutdown() = 0;
  // The socket reported that the peer refused a datagram (an ICMP port unreachable, read
  // as "connection refused"). Runs on the router's receive task: must not wait. Handlers
  // that have no use for it ignore it.
  virtual void handleConnectionRefused(const net::Error& err) { (void)err; }
};

// The router as a connection sees it.
class connRunner {
 public:
  virtual ~connRunner() = default;
  // False when the ID is already registered.
  virtual bool Add(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) = 0;
  virtual void AddResetToken(const protocol::StatelessResetToken& t, std::shared_ptr<packetHandler> h) = 0;
  virtual protocol::StatelessResetToken GetStatelessResetToken(const protocol::ConnectionID& id) = 0;
  virtual void Remove(const protocol::ConnectionID& id) = 0;
  virtual void RemoveResetToken(const protocol::StatelessResetToken& t) = 0;
  // Routes the ID to h at once and forgets it after the grace period, calling h->shutdown().
  virtual void ReplaceWithClosed(const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) = 0;
  // Keeps routing the ID for the grace period, then forgets it.
  virtual void Retire(const protocol::ConnectionID& id) = 0;
};

// The router as the dialer sees it. (Server-side routing is not part of this client.)
class packetHandlerManager : public connRunner {
 public:
  // Closes the socket and waits until the receive task has ended, which destroys every
  // connection still registered.
  virtual asio::awaitable<net::Error> Destroy() = 0;
};

struct packetHandlerMapOptions {
  // How long retired and closed connection IDs keep routing.
  congestion::Duration deleteRetiredConnsAfter = protocol::RetiredConnectionIDDeleteTimeout;
  // Called once after the router closed (the multiplexer forgets the socket).
  std::function<void()> onClosed;
};

// Prepares the socket (receive buffer, don't-fragment flag, protector) and starts the
// receive task on the socket's executor. Short-header packets carry connIDLen-byte IDs.
// An empty statelessResetKey means random reset tokens and no resets sent.
net::Result<std::shared_ptr<packetHandlerManager>> newPacketHandlerMap(std::shared_ptr<packetConn> c, int connIDLen,
                                                                       std::span<const uint8_t> statelessResetKey,
                                                                       std::shared_ptr<logutils::Logger> logger,
                                                                       packetHandlerMapOptions opts = {});

// The destination connection ID of a datagram, read without decrypting it: a long header
// carries its length, a short header uses shortHeaderConnIDLen.
net::Result<protocol::ConnectionID> parseDestConnID(std::span<const uint8_t> data, int shortHeaderConnIDLen);

// "ip:port" (IPv6 addresses in brackets).
std::string addrString(const UDPAddr& a);

}  // namespace quic
