// The TLS dialer to the relay: a TCP dialer with a socket hook, wrapped by a TLS client that
// judges the relay's certificate by one of three policies.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/error.h"
#include "net/hostport.h"
#include "net/h2_client_conn.h"
#include "net/tls_conn.h"
#include "net/tls.h"

namespace relayclient {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Receives each new socket to the relay before it connects; its result is ignored.
using SocketProtector = std::function<net::Error(int64_t fd)>;
// Called by the TCP dialer with (network, address, raw socket) before connecting.
using SocketHook = std::function<void(const std::string& network, const std::string& address, int fd)>;

// A hook that hands the socket to prot when prot is present and always succeeds.
SocketHook dialerControlProtect(SocketProtector prot);

class TLSDialer {
 public:
  TLSDialer(SocketHook hook, net::TlsClientConfig cfg) : hook_(std::move(hook)), cfg_(std::move(cfg)) {}

  // Connects to addr ("host:port") and completes the TLS handshake before deadline.
  asio::awaitable<net::Result<std::unique_ptr<net::TlsConn>>> dial(asio::any_io_executor ex, std::string addr,
                                                                      Clock::time_point deadline) const;

 private:
  SocketHook hook_;
  net::TlsClientConfig cfg_;
};

// Builds the dialer for the relay at addr. With ignoreCert any certificate is accepted;
// else with pemData the relay must chain to that pinned certificate; else the system roots
// and the host name decide. Returns nothing (after logging why) when pemData is unusable.
std::optional<TLSDialer> makeTLSDialer(SocketProtector prot, bool ignoreCert, const std::string& pemData,
                                       const std::string& addr);

using net::splitHostPort;

}  // namespace relayclient
