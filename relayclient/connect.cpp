/*
 * Dials the relay over TCP and TLS under one absolute deadline that covers lookup, connect and
 * handshake. makeTLSDialer turns the certificate options into a TLS client config plus a socket
 * hook. TLSDialer::dial creates a DialAttempt and runs it on that attempt's strand. The attempt
 * arms a timer for the deadline whose handler aborts the lookup, socket or TLS connection in
 * progress, and the step that then fails reports an i/o timeout instead of its own error.
 */
#include "relayclient/connect.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/log.h"
#include "net/socket_calls.h"
#include "net/tcp_stream.h"

namespace relayclient {

using tcp = asio::ip::tcp;

// The network and address are ignored and the protector's result is dropped; an empty protector
// makes the hook do nothing.
SocketHook dialerControlProtect(SocketProtector prot) {
  return [prot = std::move(prot)](const std::string&, const std::string&, int64_t fd) {
    if (prot) (void)prot(fd);
  };
}

std::optional<TLSDialer> makeTLSDialer(SocketProtector prot, bool ignoreCert, const std::string& pemData,
                                       const std::string& addr) {
  net::TlsClientConfig cfg;
  // An address that does not split into host and port leaves cfg.host at its default.
  if (auto hp = splitHostPort(addr)) cfg.host = hp->first;
  // ignoreCert wins over pinned data, which is then not even parsed.
  if (ignoreCert) {
    cfg.policy = net::CertPolicy::Insecure;
  } else if (!pemData.empty()) {
    auto cert = net::parsePemCertificate(pemData);
    // Unparsable pinned data gives no dialer at all rather than falling back to system
    // verification.
    if (!cert) {
      net::log::println(cert.error().message());
      return std::nullopt;
    }
    cfg.policy = net::CertPolicy::Pinned;
    cfg.pinned = *cert;
  } else {
    cfg.policy = net::CertPolicy::System;
  }
  return TLSDialer(dialerControlProtect(std::move(prot)), std::move(cfg));
}

namespace {

// One dial on a strand, with a watchdog that aborts it at the deadline.
struct DialAttempt : std::enable_shared_from_this<DialAttempt> {
  asio::any_io_executor base;
  asio::strand<asio::any_io_executor> strand;
  tcp::resolver resolver;
  tcp::socket sock;
  std::unique_ptr<net::TlsConn> tls;
  asio::steady_timer timer;
  bool timedOut = false;
  bool done = false;

  // resolver and timer use the strand, and run is spawned on it too, so abort from the timer's
  // handler never runs at the same moment as a step of run.
  explicit DialAttempt(asio::any_io_executor ex)
      : base(ex), strand(asio::make_strand(ex)), resolver(strand), sock(base), timer(strand) {}

  // timedOut is set before closing so the step that fails from the close reports a timeout. Once
  // the TLS connection exists the socket has moved into it, so tls is what gets closed.
  void abort() {
    timedOut = true;
    resolver.cancel();
    boost::system::error_code ec;
    if (tls) {
      tls->close();
    } else {
      sock.close(ec);
    }
  }

  // Example: a refused connect gives "dial tcp host:443: connect: " followed by the error's text.
  net::Error failure(const boost::system::error_code& ec, const std::string& what) const {
    if (timedOut) return net::Error::msg(what + ": i/o timeout");
    return net::Error::wrap(what + ": ", net::fromAsio(ec));
  }

  asio::awaitable<net::Result<std::unique_ptr<net::TlsConn>>> run(const SocketHook& hook,
                                                                     const net::TlsClientConfig& cfg,
                                                                     std::string addr, Clock::time_point deadline) {
    // self keeps the attempt alive for the coroutine; the timer handler holds its own copy.
    auto self = shared_from_this();
    if (Clock::now() >= deadline) co_return net::fail("dial tcp " + addr + ": i/o timeout");
    timer.expires_at(deadline);
    timer.async_wait([self](const boost::system::error_code& ec) {
      // done covers a deadline handler already queued when finish cancels the timer: cancel cannot
      // withdraw it, so the handler must not abort a finished dial.
      if (!ec && !self->done) self->abort();
    });
    auto finish = [&](auto&& r) {
      done = true;
      timer.cancel();
      return std::forward<decltype(r)>(r);
    };

    auto hp = splitHostPort(addr);
    if (!hp) co_return finish(net::fail(hp.error()));
    auto [rec, results] = co_await resolver.async_resolve(hp->first, hp->second, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return finish(net::fail(failure(rec, "dial tcp: lookup " + hp->first)));

    // Stays host_not_found only when the lookup returned no addresses.
    boost::system::error_code lastErr = asio::error::host_not_found;
    bool connected = false;
    // Addresses are tried in resolver order, and each try reopens the socket for that address's
    // protocol.
    for (const auto& entry : results) {
      if (timedOut) break;
      boost::system::error_code ec;
      if (sock.is_open()) sock.close(ec);
      sock.open(entry.endpoint().protocol(), ec);
      if (ec) {
        lastErr = ec;
        continue;
      }
      // Errors from no_delay and the liveness settings are ignored; the dial goes on without them.
      sock.set_option(tcp::no_delay(true), ec);
      // The kernel gives up on a relay that has gone silent within seconds; the HTTP/2
      // connection's own PINGs usually find it first.
      (void)net::setTcpLiveness(sock, {});
      // The hook sees the descriptor before connect, so it acts before any packet leaves.
      if (hook) hook("tcp", addr, static_cast<int64_t>(sock.native_handle()));
      auto [cec] = co_await sock.async_connect(entry.endpoint(), asio::as_tuple(asio::use_awaitable));
      if (!cec) {
        connected = true;
        break;
      }
      lastErr = cec;
    }
    if (!connected) co_return finish(net::fail(failure(lastErr, "dial tcp " + addr + ": connect")));

    // The socket moves into the TLS connection; from here on, abort closes tls.
    tls = std::make_unique<net::TlsConn>(std::move(sock));
    if (net::Error e = net::configureClient(tls->native_handle(), cfg)) co_return finish(net::fail(e));
    if (net::Error e = co_await tls->handshake()) {
      tls->close();
      if (timedOut) co_return finish(net::fail("tls: handshake: i/o timeout"));
      co_return finish(net::fail(e));
    }
    // The member tls is moved out, so the attempt no longer holds the connection once it is
    // destroyed.
    co_return finish(std::move(tls));
  }
};

}  // namespace

// run gets hook_ and cfg_ by reference, so this dialer must outlive the call; dial awaits run to
// the end.
asio::awaitable<net::Result<std::unique_ptr<net::TlsConn>>> TLSDialer::dial(asio::any_io_executor ex,
                                                                               std::string addr,
                                                                               Clock::time_point deadline) const {
  auto attempt = std::make_shared<DialAttempt>(ex);
  co_return co_await asio::co_spawn(attempt->strand, attempt->run(hook_, cfg_, std::move(addr), deadline),
                                    asio::use_awaitable);
}

}  // namespace relayclient
