// The front end as an object: its settings and relay client, the browser connections it
// serves and the status endpoint. run() makes the one of the process from its command line;
// a test makes its own around a relay client assembled from parts, on an io_context it
// drives itself.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <memory>

#include "proxy/proxy.h"

namespace relayclient {
class ConnProxyClient;
}

namespace proxy {

class ProxyServer : public std::enable_shared_from_this<ProxyServer> {
 public:
  ProxyServer(Options opt, std::shared_ptr<relayclient::ConnProxyClient> relayClient);

  const Options& options() const { return opt_; }
  relayclient::ConnProxyClient& relayClient() const { return *relayClient_; }

  // Serves one browser connection (handleReq) on a task of its own.
  void serve(boost::asio::ip::tcp::socket sock);
  // Accepts browser connections for ever, each served on a task of its own.
  boost::asio::awaitable<void> acceptLoop(boost::asio::ip::tcp::acceptor& acc);
  // The status endpoint on "localhost:" + proxyStatusPort; returns only by ending the process.
  boost::asio::awaitable<void> runProxyStatusHTTPServer(boost::asio::any_io_executor ex);

 private:
  const Options opt_;
  const std::shared_ptr<relayclient::ConnProxyClient> relayClient_;
};

}  // namespace proxy
