#include "relayclient/transport.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <cctype>

#include "net/log.h"

#ifndef MARVANE_USER_AGENT
#define MARVANE_USER_AGENT "marvane/1.0"
#endif

namespace relayclient {

// --- ConnRequest ------------------------------------------------------------------------

ConnRequest::ConnRequest(uint64_t sid, std::shared_ptr<net::PipeWriter> in, std::shared_ptr<net::ByteStream> out,
                         std::function<void(uint64_t)> onClose)
    : sid_(sid), IoInc(std::move(in)), IoOut(std::move(out)), onClose_(std::move(onClose)) {}

ConnRequest::~ConnRequest() { doClose(); }

net::Error ConnRequest::closedError() const { return net::Error::msg(net::sprintf("HTTP req %llu was closed", static_cast<unsigned long long>(sid_))); }

asio::awaitable<net::Result<size_t>> ConnRequest::read_some(std::span<char> buf) {
  if (!alive) co_return net::fail(closedError());
  co_return co_await IoOut->read_some(buf);
}

asio::awaitable<net::Result<size_t>> ConnRequest::copy_to(net::ByteStream& dst, std::span<char> scratch) {
  if (!alive) co_return net::fail(closedError());
  co_return co_await IoOut->copy_to(dst, scratch);
}

asio::awaitable<net::Result<size_t>> ConnRequest::write_some(std::span<const char> data) {
  if (!alive) co_return net::fail(closedError());
  co_return co_await IoInc->write_some(data);
}

net::Error ConnRequest::doClose() {
  bool expected = true;
  if (!alive.compare_exchange_strong(expected, false)) return {};
  IoOut->close();  // resets the stream; pending and later pipe writes fail
  connCanceled = true;
  if (onClose_) onClose_(sid_);
  return {};
}

// --- authority ----------------------------------------------------------------------------

net::Result<std::string> tunnelAuthority(const std::string& addr) {
  if (!addr.empty() && std::isdigit(static_cast<unsigned char>(addr[0]))) return addr;
  // Read as a URL reference "scheme:opaque": the host must be a valid scheme name (a letter,
  // then letters, digits, '+', '-' or '.'); schemes are case-insensitive, so it is lowered.
  size_t colon = addr.find(':');
  bool ok = colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(addr[0]));
  for (size_t i = 0; ok && i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(addr[i]);
    ok = std::isalnum(c) || c == '+' || c == '-' || c == '.';
  }
  if (!ok) return net::fail("an invalid destination addr: not a IPPort or URL");
  std::string out = addr;
  for (size_t i = 0; i < colon; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

// --- HttpClient --------------------------------------------------------------------------

std::shared_ptr<HttpClient> HttpClient::NewHttpClient(asio::any_io_executor ex, std::string addr, std::string token,
                                                      SocketProtector prot, std::string certData,
                                                      std::set<std::string> lowLatencyAddrs) {
  std::shared_ptr<HttpClient> c(new HttpClient());
  c->ex_ = std::move(ex);
  c->proxyAddr = std::move(addr);
  c->authToken = std::move(token);
  c->prot = std::move(prot);
  c->certData = std::move(certData);
  c->lowLatencyAddrs = std::move(lowLatencyAddrs);
  c->tlsTimeout = MaxTLSDialTimeout;
  // The notice arrives on the notifier's thread; the pool is handled on ours.
  c->netWatch = net::NetworkChangeNotifier::instance().subscribe(
      [w = std::weak_ptr<HttpClient>(c), ex = c->ex_](net::NetworkChange why) {
        asio::post(ex, [w, why] {
          if (auto self = w.lock()) asio::co_spawn(self->ex_, self->suspectAll(why), asio::detached);
        });
      });
  return c;
}

net::Result<H2Transport> HttpClient::dialProxyViaH2(bool ignoreCert) {
  H2Transport t;
  t.ignoreCert = ignoreCert;
  t.settings.userAgent = MARVANE_USER_AGENT;
  t.settings.writeByteTimeout = std::chrono::seconds(3);
  // The pool picks only connections with two free slots: one that allows fewer is closed once
  // its tunnel ends instead of staying open unused.
  t.settings.closeIdleBelowPeerLimit = 2;
  t.settings.idlePingAfter = H2IdlePingAfter;
  t.settings.busyPingAfter = H2BusyPingAfter;
  t.settings.pingTimeoutMin = H2PingTimeoutMin;
  t.settings.pingTimeoutMax = H2PingTimeoutMax;
  return t;
}

asio::awaitable<net::Error> HttpClient::ConnectToProxy(bool ignoreCert) {
  auto t = dialProxyViaH2(ignoreCert);
  if (!t) co_return t.error();
  h2Transport = *t;
  auto conn = co_await dialProxyViaTLS(ignoreCert);
  if (!conn) co_return conn.error();
  // The check's connection carries no traffic; it is not kept.
  (*conn)->close();
  co_return net::Error{};
}

asio::awaitable<net::Result<std::unique_ptr<net::TlsConn>>> HttpClient::dialProxyViaTLSOnce(
    Clock::time_point deadline, bool ignoreCert) {
  auto dialer = makeTLSDialer(prot, ignoreCert, certData, proxyAddr);
  if (!dialer) co_return net::fail(net::sprintf("dialing proxy %s failed: %s", proxyAddr.c_str(), "no usable pinned certificate"));
  auto conn = co_await dialer->dial(ex_, proxyAddr, deadline);
  if (!conn) co_return net::fail(net::Error::wrap("dialing proxy " + proxyAddr + " failed: ", conn.error()));
  co_return conn;
}

asio::awaitable<net::Result<std::unique_ptr<net::TlsConn>>> HttpClient::dialProxyViaTLS(bool ignoreCert) {
  auto deadline = Clock::now() + tlsTimeout;
  for (int i = 0; i < MaxTLSTrials; ++i) {
    auto conn = co_await dialProxyViaTLSOnce(deadline, ignoreCert);
    if (conn) co_return conn;
  }
  co_return net::fail("failed to do TLS to proxy " + proxyAddr);
}

asio::awaitable<net::Result<std::shared_ptr<net::H2ClientConn>>> HttpClient::makeNewH2ClientConn(
    const std::string& /*addr: the connection always goes to the relay*/) {
  auto tls = co_await dialProxyViaTLSOnce(Clock::now() + tlsTimeout, h2Transport->ignoreCert);
  if (!tls) co_return net::fail(tls.error());
  auto conn = co_await net::H2ClientConn::make(std::move(*tls), h2Transport->settings);
  if (!conn) co_return net::fail(conn.error());
  h2Conns.push_back(*conn);
  // A connection that died (no answer to a PING, reset, GOAWAY) leaves the pool at once, not
  // only when a later walk finds it.
  (*conn)->setOnClosed([w = weak_from_this(), raw = conn->get()] {
    if (auto self = w.lock()) asio::co_spawn(self->ex_, self->dropConn(raw), asio::detached);
  });
  co_return *conn;
}

asio::awaitable<void> HttpClient::dropConn(const net::H2ClientConn* which) {
  auto self = shared_from_this();
  co_await mu.lock();
  net::AsyncLockGuard guard(mu);
  std::erase_if(h2Conns, [which](const auto& c) { return c.get() == which; });
}

asio::awaitable<void> HttpClient::suspectAll(net::NetworkChange why) {
  auto self = shared_from_this();
  co_await mu.lock();
  net::AsyncLockGuard guard(mu);
  int closed = 0, checked = 0;
  for (auto& c : h2Conns) {
    net::H2ConnState s = c->state();
    if (s.closed) continue;
    if (s.streamsActive + s.streamsReserved + s.streamsPending == 0) {
      c->close();
      closed++;
    } else {
      c->checkAlive();
      checked++;
    }
  }
  if (closed + checked > 0) {
    net::log::println(net::sprintf("relay connections suspect after a %s: %d idle closed, %d checked",
                                   net::networkChangeName(why), closed, checked));
  }
}

asio::awaitable<net::Result<std::shared_ptr<net::H2ClientConn>>> HttpClient::getReadyH2ClientConnOpt(
    const std::string& addr, bool lowlatency) {
  // Mostly free: taken at once then, without a trip through the executor.
  if (!mu.try_lock()) co_await mu.lock();
  net::AsyncLockGuard guard(mu);
  PoolChoice choice = choosePoolConn(h2Conns, lowlatency, makingSpare);
  if (choice.startSpare) {
    makingSpare = true;
    asio::co_spawn(ex_, makeSpare(addr), asio::detached);
  }
  std::shared_ptr<net::H2ClientConn> chosen;
  if (choice.chosen >= 0) {
    chosen = h2Conns[static_cast<size_t>(choice.chosen)];
  } else {
    auto conn = co_await makeNewH2ClientConn(addr);
    if (!conn) co_return net::fail(conn.error());
    makingSpare = false;  // a pending background connection is not needed any more
    chosen = *conn;
  }
  {
    std::lock_guard lk(lastChosenMu);
    lastChosen = chosen;
  }
  co_return chosen;
}

asio::awaitable<void> HttpClient::makeSpare(std::string addr) {
  auto self = shared_from_this();
  co_await mu.lock();
  net::AsyncLockGuard guard(mu);
  if (makingSpare) {
    (void)co_await makeNewH2ClientConn(addr);
    makingSpare = false;
  }
}

asio::awaitable<net::Result<std::shared_ptr<ConnRequest>>> HttpClient::CreateTCPStream(std::string addr,
                                                                                    std::stop_token stop,
                                                                                    std::string firstBytes) {
  if (!h2Transport) co_return net::fail("HTTP2 connection has not been established");
  auto authority = tunnelAuthority(addr);
  if (!authority) co_return net::fail(authority.error());

  auto [bodyReader, bodyWriter] = net::Pipe::make();
  net::H2Request req;
  req.method = "CONNECT";
  req.authority = *authority;
  req.body = bodyReader;
  req.earlyBody = std::move(firstBytes);
  if (!authToken.empty()) req.headers.emplace_back("proxy-authorization", "PrivacyToken token=" + authToken);
  bool lowlatency = lowLatencyAddrs.contains(addr);
  req.responseDeadline = Clock::now() + ConnectResponseTimeout;
  req.stop = stop;

  int overLimit = 0;
  for (int attempt = 0; attempt < MAX_RETRIES; ++attempt) {
    if (stop.stop_requested()) co_return net::fail("tunnel request canceled");
    auto conn = co_await getReadyH2ClientConnOpt(addr, lowlatency);
    if (!conn) co_return net::fail(conn.error());
    auto resp = co_await (*conn)->roundTrip(req);
    if (!resp && resp.error().is(net::ErrRefusedOverLimit()) && ++overLimit <= MAX_OVER_LIMIT_RETRIES &&
        !stop.stop_requested() && Clock::now() < req.responseDeadline) {
      // Our mistake, not the relay's: the pool now knows that connection's limit and puts
      // the request where a slot is free. Not an attempt of its own.
      --attempt;
      continue;
    }
    if (!resp) {
      net::log::println("h2Conn.RoundTrip err:", resp.error().message());
      // Past the deadline or abandoned by the caller: another attempt would not help. Nor is
      // a tunnel's first bytes sent twice when the relay may have passed them on.
      if (stop.stop_requested() || Clock::now() >= req.responseDeadline || resp.error().is(net::ErrRequestSent())) {
        co_return net::fail(resp.error());
      }
      continue;
    }
    // Only a 2xx answer opens the tunnel: a refusal's body must not reach the browser as
    // tunnel data.
    if (resp->status < 200 || resp->status > 299) {
      resp->body->close();
      co_return net::fail(net::sprintf("CONNECT failed: error code %d", resp->status));
    }
    uint64_t sid = tcpStreamID.fetch_add(1);
    std::weak_ptr<HttpClient> weak = weak_from_this();
    auto cr = std::make_shared<ConnRequest>(sid, bodyWriter, resp->body, [weak](uint64_t id) {
      if (auto self = weak.lock()) {
        std::lock_guard lk(self->reqsMu);
        self->tcpReqs.erase(id);
      }
    });
    cr->setExecutor(resp->body->executor());
    {
      std::lock_guard lk(reqsMu);
      tcpReqs[sid] = cr;
    }
    co_return cr;
  }
  co_return net::fail("unable to establish an h2Conn");
}

std::optional<asio::any_io_executor> HttpClient::tunnelExecutor() {
  std::shared_ptr<net::H2ClientConn> conn;
  {
    std::lock_guard lk(lastChosenMu);
    conn = lastChosen.lock();
  }
  if (!conn || conn->state().closed) return std::nullopt;
  return conn->executor();
}

asio::awaitable<size_t> HttpClient::poolSize() {
  co_await mu.lock();
  net::AsyncLockGuard guard(mu);
  co_return h2Conns.size();
}

size_t HttpClient::openTunnels() {
  std::lock_guard lk(reqsMu);
  return tcpReqs.size();
}

}  // namespace relayclient
