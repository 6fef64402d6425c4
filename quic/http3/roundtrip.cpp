/*
 * Routes HTTP/3 requests to one client per authority. RoundTripOpt validates the request, closes
 * its body on each early failure, derives the authority from the proxy URL or the request URL, and
 * passes the request to the client that getClient returns. getClient looks clients_ up under
 * mutex_ and, unless only cached connections are allowed, creates and caches a missing client.
 * Close shuts the cached clients down outside the lock and then removes only the entries it
 * closed.
 */
#include "quic/http3/roundtrip.h"

#include <boost/url/pct_string_view.hpp>

#include <utility>
#include <vector>

#include "quic/http3/header.h"
#include "quic/http3/request_writer.h"

namespace quic::http3 {

namespace asio = boost::asio;

namespace {

std::string hostPort(const boost::urls::url& u) {
  std::string h = boost::urls::pct_string_view(u.encoded_host()).decode();
  if (u.has_port()) h += ":" + std::string(u.port());
  return h;
}

// The check that fails a request before any client is involved; empty when it passes.
net::Error checkRequest(const Request& req) {
  if (req.URL.buffer().empty()) return net::Error::msg("http3: nil Request.URL");
  if (req.URL.encoded_host().empty()) return net::Error::msg("http3: no Host in request URL");
  const std::string scheme(req.URL.scheme());
  // Only https is accepted, or masque together with the method CONNECT-UDP.
  if (!(scheme == "https" || (scheme == "masque" && req.Method == "CONNECT-UDP"))) {
    return net::Error::msg("http3: unsupported protocol scheme: " + scheme);
  }
  for (const auto& [name, value] : req.Header) {
    if (!validHeaderFieldName(name)) return net::Error::msg("http3: invalid http header field name " + quote(name));
    if (!validHeaderFieldValue(value)) {
      return net::Error::msg("http3: invalid http header field value " + quote(value) + " for key " + name);
    }
  }
  // Each method byte must be a token character.
  for (unsigned char c : req.Method) {
    if (isNotToken(c)) return net::Error::msg("http3: invalid method " + quote(req.Method));
  }
  return {};
}

}  // namespace

asio::awaitable<net::Result<Response>> RoundTripper::RoundTripOpt(Request req, http3::RoundTripOpt opt) {
  if (net::Error err = checkRequest(req)) {
    // The body is closed here because no client ever receives this request.
    if (req.Body) req.Body->Close();
    co_return net::fail(err);
  }
  if ((req.Method == "CONNECT" || req.Method == "CONNECT-UDP") && DontCloseConnectStreams) {
    // opt is a per-call copy, so this changes only this round trip.
    opt.DontCloseRequestStream = true;
  }

  std::string authority;
  if (Proxy) {
    // The proxy URL replaces the request's for choosing the connection. The scheme passed is
    // always "https", so a URL without a port maps to port 443.
    if (auto u = Proxy(req)) authority = authorityAddr("https", hostPort(*u));
  }
  if (authority.empty()) authority = authorityAddr("https", hostPort(req.URL));

  auto cl = getClient(authority, opt.OnlyCachedConn);
  if (!cl) {
    if (req.Body) req.Body->Close();
    co_return net::fail(cl.error());
  }
  co_return co_await (*cl)->RoundTripOpt(std::move(req), opt);
}

net::Result<std::shared_ptr<roundTripCloser>> RoundTripper::getClient(const std::string& authority, bool onlyCached) {
  std::lock_guard lock(mutex_);
  // A cached client is returned whether or not onlyCached is set.
  if (auto it = clients_.find(authority); it != clients_.end()) return it->second;
  if (onlyCached) return net::fail(ErrNoCachedConn());

  roundTripperOpts opts;
  opts.EnableDatagram = EnableDatagrams;
  opts.DisableCompression = DisableCompression;
  opts.MaxHeaderBytes = MaxResponseHeaderBytes;
  opts.StreamHijacker = StreamHijacker;
  opts.UniStreamHijacker = UniStreamHijacker;
  DialFunc dialer = Dial ? Dial : defaultDialer();
  const handshake::TLSConfig* tls = TLSClientConfig ? &*TLSClientConfig : nullptr;
  const Config* conf = QuicConfig ? &*QuicConfig : nullptr;

  net::Result<std::shared_ptr<roundTripCloser>> cl;
  if (newClient) {
    cl = newClient(authority, tls, std::move(opts), conf, std::move(dialer));
  } else {
    auto c = client::newClient(authority, tls, std::move(opts), conf, std::move(dialer));
    if (c) {
      cl = std::shared_ptr<roundTripCloser>(std::move(*c));
    } else {
      cl = net::fail(c.error());
    }
  }
  if (!cl) return cl;
  // Creation happens while mutex_ is held, so concurrent requests to one authority end up with one
  // shared client.
  clients_.emplace(authority, *cl);
  return cl;
}

std::shared_ptr<roundTripCloser> RoundTripper::cachedClient(const std::string& authority) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(authority);
  return it == clients_.end() ? nullptr : it->second;
}

asio::awaitable<net::Error> RoundTripper::Close() {
  // Closing waits for each connection to end, so the lock is not held meanwhile.
  std::vector<std::pair<std::string, std::shared_ptr<roundTripCloser>>> clients;
  {
    std::lock_guard lock(mutex_);
    clients.assign(clients_.begin(), clients_.end());
  }
  for (auto& [authority, cl] : clients) {
    // Stops at the first error. The cache then stays as it was.
    if (net::Error err = co_await cl->Close()) co_return err;
  }
  std::lock_guard lock(mutex_);
  for (auto& [authority, cl] : clients) {
    // An entry replaced by another client in the meantime is kept. Only the client that was closed
    // is removed.
    if (auto it = clients_.find(authority); it != clients_.end() && it->second == cl) clients_.erase(it);
  }
  co_return net::Error();
}

}  // namespace quic::http3
