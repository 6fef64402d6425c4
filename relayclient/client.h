// The relay client facade: made once per process, hands out tunnel streams to targets.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "relayclient/stream.h"
#include "relayclient/transport.h"

namespace relayclient {

struct ConnProxyClientOptions {
  std::string AuthToken;
  bool H3Enabled = false;
  bool H3PreferredTCP = false;
  bool H3PreferredUDP = false;
  bool H2DisableTCP = false;
  bool H2DisableUDP = false;
  bool Insecure = false;
  relayclient::SocketProtector SocketProtector;
  std::vector<std::string> LowLatencyAddrs;
  std::string CertData;  // one PEM certificate the relay must present; empty: no pinning
};

// What the facade needs of the HTTP/3 relay client.
class H3ProxyClient {
 public:
  virtual ~H3ProxyClient() = default;
  // firstBytes go out right behind the CONNECT request, before its answer.
  virtual asio::awaitable<net::Result<std::shared_ptr<net::ByteStream>>> CreateTCPStream(std::string addr,
                                                                                        std::string firstBytes) = 0;
};

class ConnProxyClient {
 public:
  static asio::awaitable<net::Result<std::shared_ptr<ConnProxyClient>>> NewConnProxyClient(asio::any_io_executor ex,
                                                                                          std::string proxyAddr,
                                                                                          ConnProxyClientOptions opt);

  // Opens a tunnel to addr ("host:port"). Safe to call from many tasks at once. A stop request
  // abandons an HTTP/2 tunnel request that is still waiting for the relay. firstBytes, bytes
  // the caller already holds for the target, are the tunnel's first bytes: they go out right
  // behind the CONNECT request, and the relay drops them when it makes no tunnel.
  asio::awaitable<net::Result<std::shared_ptr<ConnProxyStream>>> CreateTCPStream(std::string addr,
                                                                                 std::stop_token stop = {},
                                                                                 std::string firstBytes = {});

  // Assembles a client from ready parts (used by NewConnProxyClient and by tests of the
  // transport order).
  ConnProxyClient(std::string proxyAddr, const ConnProxyClientOptions& opt, std::shared_ptr<HttpClient> h2,
                  std::shared_ptr<H3ProxyClient> h3);

  HttpClient& h2() { return *h2Client; }

  // Where a task that is about to call CreateTCPStream best runs (see
  // HttpClient::tunnelExecutor); nullopt when no executor is better than another.
  std::optional<asio::any_io_executor> TunnelExecutor();

 private:
  asio::awaitable<net::Result<std::shared_ptr<ConnProxyStream>>> viaH3(const std::string& addr,
                                                                      std::string firstBytes);

  std::string proxyAddr;
  std::string authToken;
  bool insecure;
  std::shared_ptr<HttpClient> h2Client;
  std::shared_ptr<H3ProxyClient> h3Client;
  bool h3Enabled, h3PreferredTCP, h3PreferredUDP, h2DisableTCP, h2DisableUDP;
  relayclient::SocketProtector protector;
};

// The syntax check of a target: exactly one colon and a port from 1 to 65535.
net::Error parseAddr(const std::string& addr);

}  // namespace relayclient
