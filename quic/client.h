// Dialing: the entry points of the QUIC client. A dial opens (or uses) a UDP socket,
// creates a connection, registers it with the socket's packet router, runs it, and
// starts over with the chosen version after Version Negotiation.
//
// Cancellation: a dial is an awaitable; cancelling it through Asio's per-operation
// cancellation (for example `dial || timer`) shuts the connection down and fails with
// "context canceled".
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <string>

#include "net/error.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/packet_handler_map.h"
#include "quic/sys_conn.h"

namespace quic {

// Dials addr ("host:port") from a new UDP socket on 0.0.0.0, which is closed when the
// connection ends. Returns once the handshake is complete. tlsConf must not be null;
// config may be.
asio::awaitable<net::Result<std::shared_ptr<Connection>>> DialAddr(std::string addr,
                                                                   const handshake::TLSConfig* tlsConf,
                                                                   const Config* config);
asio::awaitable<net::Result<std::shared_ptr<Connection>>> DialAddrContext(std::string addr,
                                                                          const handshake::TLSConfig* tlsConf,
                                                                          const Config* config);
// As DialAddr, but returns as soon as 0-RTT data may be sent (on resumption) or the
// handshake is complete.
asio::awaitable<net::Result<std::shared_ptr<EarlyConnection>>> DialAddrEarly(std::string addr,
                                                                             const handshake::TLSConfig* tlsConf,
                                                                             const Config* config);
asio::awaitable<net::Result<std::shared_ptr<EarlyConnection>>> DialAddrEarlyContext(
    std::string addr, const handshake::TLSConfig* tlsConf, const Config* config);

// Dials over a socket the caller owns (it stays open when the connection ends); host
// gives the server name when tlsConf has none.
asio::awaitable<net::Result<std::shared_ptr<EarlyConnection>>> dialContext(std::shared_ptr<packetConn> pconn,
                                                                           UDPAddr remoteAddr, std::string host,
                                                                           const handshake::TLSConfig* tlsConf,
                                                                           const Config* config, bool use0RTT,
                                                                           bool createdPacketConn);

// One dial, including its restarts after Version Negotiation.
class client {
 public:
  static net::Result<std::unique_ptr<client>> newClient(std::shared_ptr<packetConn> pconn, UDPAddr remoteAddr,
                                                        const Config& config, const handshake::TLSConfig* tlsConf,
                                                        const std::string& host, bool use0RTT,
                                                        bool createdPacketConn);
  asio::awaitable<net::Error> dial();

  std::shared_ptr<packetConn> pconn;
  std::shared_ptr<sendConn> sconn;
  bool createdPacketConn = false;
  bool use0RTT = false;
  std::shared_ptr<packetHandlerManager> packetHandlers;
  handshake::TLSConfig tlsConf;
  Config config;
  protocol::ConnectionID srcConnID, destConnID;
  protocol::PacketNumber initialPacketNumber = 0;
  bool hasNegotiatedVersion = false;
  protocol::VersionNumber version = protocol::Version1;
  std::shared_ptr<quicConn> conn;
  uint64_t tracingID = 0;
  std::shared_ptr<logutils::Logger> logger;
};

// Source of each dial's tracing ID (starts at 1).
extern std::atomic<uint64_t> connTracingID;

}  // namespace quic
