// The HTTP/3 round tripper: checks each request, picks (or creates) the client of the
// request's authority, or of the proxy's when a Proxy function names one, and sends the
// request through it. Clients are kept until Close.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/url/url.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/error.h"
#include "quic/config.h"
#include "quic/http3/client.h"
#include "quic/http3/request.h"
#include "quic/internal/handshake/tls_config.h"

namespace quic::http3 {

class RoundTripper {
 public:
  // Never ask for gzip.
  bool DisableCompression = false;
  std::optional<handshake::TLSConfig> TLSClientConfig;
  std::optional<Config> QuicConfig;
  // Announce HTTP/3 datagram support and enable QUIC datagrams.
  bool EnableDatagrams = false;
  // Kept for callers; not sent in SETTINGS.
  std::map<uint64_t, uint64_t> AdditionalSettings;
  StreamHijackerFunc StreamHijacker;
  UniStreamHijackerFunc UniStreamHijacker;
  // CONNECT requests leave the request stream's write side open after the header section.
  bool DontCloseConnectStreams = false;
  // Default: DialAddrEarly of the QUIC layer.
  DialFunc Dial;
  // 0 or less: 10 MiB.
  int64_t MaxResponseHeaderBytes = 0;
  // When it returns a URL, the request goes over the connection to that URL's host.
  std::function<std::optional<boost::urls::url>(const Request&)> Proxy;

  RoundTripper() = default;
  RoundTripper(const RoundTripper&) = delete;
  RoundTripper& operator=(const RoundTripper&) = delete;

  boost::asio::awaitable<net::Result<Response>> RoundTrip(Request req) { return RoundTripOpt(std::move(req), {}); }
  boost::asio::awaitable<net::Result<Response>> RoundTripOpt(Request req, http3::RoundTripOpt opt);
  // Closes every cached client; stops at the first failure and then keeps the cache.
  boost::asio::awaitable<net::Error> Close();

  // The cached client of an authority (host:port), if any.
  std::shared_ptr<roundTripCloser> cachedClient(const std::string& authority);

  // Makes the client of an authority; replaceable in tests.
  std::function<net::Result<std::shared_ptr<roundTripCloser>>(const std::string& authority,
                                                              const handshake::TLSConfig* tls,
                                                              roundTripperOpts opts, const Config* conf,
                                                              DialFunc dialer)>
      newClient;

 private:
  net::Result<std::shared_ptr<roundTripCloser>> getClient(const std::string& authority, bool onlyCached);

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<roundTripCloser>> clients_;
};

// Dials with the QUIC layer's DialAddrEarly.
DialFunc defaultDialer();

}  // namespace quic::http3
