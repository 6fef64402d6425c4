#include "quic/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <optional>

#include "net/hostport.h"
#include "quic/multiplexer.h"
#include "quic/streams_map_errors.h"

namespace quic {

std::atomic<uint64_t> connTracingID{0};

namespace {

// host (IPv6 literals without their brackets) and port of "host:port"; the port must be a
// decimal number from 1 to 65535. A resolver would take a larger number modulo 65536.
net::Result<std::pair<std::string, std::string>> splitHostPort(const std::string& hostport) {
  auto hp = net::splitHostPort(hostport);
  if (!hp) return hp;
  const std::string& port = hp->second;
  unsigned long n = 0;
  const bool digits = !port.empty() && port.size() <= 5 &&
                      std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (digits) n = std::stoul(port);
  if (!digits || n < 1 || n > 65535) return net::fail("address " + hostport + ": invalid port \"" + port + "\"");
  return hp;
}

// A cancellable dial runs on a strand of its own (cancellation is only safe there). The
// socket, the router's reads and the connection outlive the dial and run on the executor
// beneath it, so that they are not serialized with one another through that strand.
asio::any_io_executor executorBeneath(asio::any_io_executor ex) {
  if (auto* s = ex.target<asio::strand<asio::any_io_executor>>()) return s->get_inner_executor();
  return ex;
}

// Runs op with cancellation not thrown at each co_await (Asio's default for a cancelled
// coroutine) and restores the caller's choice afterwards. The dial looks at cancellation
// where it can act on it: a throw would leave a started connection with nobody to close it.
template <class T>
asio::awaitable<T> withoutCancellationThrows(asio::awaitable<T> op) {
  const bool threw = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  T r = co_await std::move(op);
  co_await asio::this_coro::throw_if_cancelled(threw);
  co_return r;
}

asio::awaitable<net::Result<std::shared_ptr<EarlyConnection>>> resolveAndDial(std::string addr,
                                                                               const handshake::TLSConfig* tlsConf,
                                                                               const Config* config, bool use0RTT) {
  auto hp = splitHostPort(addr);
  if (!hp) co_return net::fail(hp.error());
  auto ex = executorBeneath(co_await asio::this_coro::executor);
  asio::ip::udp::resolver resolver(ex);
  boost::system::error_code ec;
  auto results = co_await resolver.async_resolve(hp->first, hp->second, asio::ip::udp::resolver::numeric_service,
                                                 asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return net::fail(net::Error::sys(ec));
  // An IPv4 address where the name has one (as before IPv6 was possible), else the first.
  std::optional<UDPAddr> found;
  for (const auto& r : results) {
    if (!found || (r.endpoint().address().is_v4() && !found->address().is_v4())) found = r.endpoint();
  }
  if (!found) co_return net::fail("no address for " + addr);
  const UDPAddr remote = *found;

  asio::ip::udp::socket sock(ex);
  sock.open(remote.protocol(), ec);
  if (!ec) {
    const auto any = remote.address().is_v4() ? asio::ip::address(asio::ip::address_v4::any())
                                              : asio::ip::address(asio::ip::address_v6::any());
    sock.bind(UDPAddr(any, 0), ec);
  }
#ifndef _WIN32
  // The socket serves this one peer: connected to it, it hears the peer's ICMP port
  // unreachable as "connection refused", so a dial to a port where nothing listens ends at
  // once instead of at the handshake timeout. Windows reports the ICMP message on the
  // next read of the unconnected socket as a reset, which the one-peer mark below turns
  // into the same refusal.
  if (!ec) sock.connect(remote, ec);
#endif
  if (ec) co_return net::fail(net::Error::sys(ec));
  auto pconn = std::make_shared<packetConn>(std::move(sock));
  pconn->SetOnePeer();
  auto r = co_await dialContext(pconn, remote, addr, tlsConf, config, use0RTT, true);
  co_return r;
}

asio::awaitable<net::Result<std::shared_ptr<EarlyConnection>>> dialAddrContext(std::string addr,
                                                                                const handshake::TLSConfig* tlsConf,
                                                                                const Config* config, bool use0RTT) {
  auto r = co_await withoutCancellationThrows(resolveAndDial(std::move(addr), tlsConf, config, use0RTT));
  co_return r;
}

asio::awaitable<net::Result<std::shared_ptr<EarlyConnection>>> dialPrepared(std::shared_ptr<packetConn> pconn,
                                                                            UDPAddr remoteAddr, std::string host,
                                                                            const handshake::TLSConfig* tlsConf,
                                                                            const Config* config, bool use0RTT,
                                                                            bool createdPacketConn) {
  if (!tlsConf) co_return net::fail("quic: tls.Config not set");
  if (auto err = validateConfig(config)) co_return net::fail(err);
  Config conf = populateConfig(config);
  if (conf.ConnectionIDLength == 0 && !createdPacketConn) conf.ConnectionIDLength = protocol::DefaultConnectionIDLength;
  auto router = getMultiplexer().AddConn(pconn, conf.ConnectionIDLength, conf.StatelessResetKey);
  if (!router) co_return net::fail(router.error());
  auto c = client::newClient(pconn, remoteAddr, conf, tlsConf, host, use0RTT, createdPacketConn);
  if (!c) co_return net::fail(c.error());
  (*c)->packetHandlers = *router;
  (*c)->tracingID = connTracingID.fetch_add(1) + 1;
  net::Error err = co_await (*c)->dial();
  if (err) co_return net::fail(err);
  co_return std::shared_ptr<EarlyConnection>((*c)->conn);
}

}  // namespace

asio::awaitable<net::Result<std::shared_ptr<Connection>>> DialAddr(std::string addr,
                                                                   const handshake::TLSConfig* tlsConf,
                                                                   const Config* config) {
  auto r = co_await DialAddrContext(std::move(addr), tlsConf, config);
  co_return r;
}

asio::awaitable<net::Result<std::shared_ptr<Connection>>> DialAddrContext(std::string addr,
                                                                          const handshake::TLSConfig* tlsConf,
                                                                          const Config* config) {
  auto c = co_await dialAddrContext(std::move(addr), tlsConf, config, false);
  if (!c) co_return net::fail(c.error());
  co_return std::shared_ptr<Connection>(std::move(*c));
}

asio::awaitable<net::Result<std::shared_ptr<EarlyConnection>>> DialAddrEarly(std::string addr,
                                                                             const handshake::TLSConfig* tlsConf,
                                                                             const Config* config) {
  auto r = co_await DialAddrEarlyContext(std::move(addr), tlsConf, config);
  co_return r;
}

asio::awaitable<net::Result<std::shared_ptr<EarlyConnection>>> DialAddrEarlyContext(
    std::string addr, const handshake::TLSConfig* tlsConf, const Config* config) {
  auto c = co_await dialAddrContext(std::move(addr), tlsConf, config, true);
  if (c) logutils::DefaultLogger()->WithPrefix("client")->Debugf("Returning early connection");
  co_return c;
}

asio::awaitable<net::Result<std::shared_ptr<EarlyConnection>>> dialContext(std::shared_ptr<packetConn> pconn,
                                                                           UDPAddr remoteAddr, std::string host,
                                                                           const handshake::TLSConfig* tlsConf,
                                                                           const Config* config, bool use0RTT,
                                                                           bool createdPacketConn) {
  auto r = co_await withoutCancellationThrows(
      dialPrepared(std::move(pconn), remoteAddr, std::move(host), tlsConf, config, use0RTT, createdPacketConn));
  co_return r;
}

net::Result<std::unique_ptr<client>> client::newClient(std::shared_ptr<packetConn> pconn, UDPAddr remoteAddr,
                                                       const Config& config, const handshake::TLSConfig* tlsConf,
                                                       const std::string& host, bool use0RTT,
                                                       bool createdPacketConn) {
  auto c = std::make_unique<client>();
  c->tlsConf = tlsConf ? *tlsConf : handshake::TLSConfig{};
  if (c->tlsConf.ServerName.empty()) {
    std::string sni = host;
    if (host.find(':') != std::string::npos) {
      auto hp = splitHostPort(host);
      if (!hp) return net::fail(hp.error());
      sni = hp->first;
    }
    c->tlsConf.ServerName = sni;
  }
  for (auto v : config.Versions) {
    if (!protocol::IsValidVersion(v)) return net::fail(protocol::String(v) + " is not a valid QUIC version");
  }
  auto src = protocol::GenerateConnectionID(config.ConnectionIDLength);
  if (!src) return net::fail(src.error());
  auto dst = protocol::GenerateConnectionIDForInitial();
  if (!dst) return net::fail(dst.error());
  c->srcConnID = *src;
  c->destConnID = *dst;
  c->pconn = pconn;
  c->sconn = std::make_shared<spconn>(std::move(pconn), remoteAddr);
  c->createdPacketConn = createdPacketConn;
  c->use0RTT = use0RTT;
  c->config = config;
  c->version = config.Versions.front();
  c->logger = logutils::DefaultLogger()->WithPrefix("client");
  return c;
}

asio::awaitable<net::Error> client::dial() {
  auto ex = executorBeneath(co_await asio::this_coro::executor);
  for (;;) {
    // Cancelled before there is a connection to wait for: nothing to start, and a socket
    // of our own is closed here since no connection will close it.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      if (createdPacketConn) co_await packetHandlers->Destroy();
      co_return errContextCanceled();
    }
    logger->Infof("Starting new connection to %s (%s -> %s), source connection ID %s, destination connection ID %s, "
                  "version %s",
                  tlsConf.ServerName.c_str(), addrString(sconn->LocalAddr()).c_str(),
                  addrString(sconn->RemoteAddr()).c_str(), srcConnID.String().c_str(), destConnID.String().c_str(),
                  protocol::String(version).c_str());
    clientConnectionParams p;
    p.conn = sconn;
    p.runner = packetHandlers;
    p.destConnID = destConnID;
    p.srcConnID = srcConnID;
    p.conf = config;
    p.tlsConf = tlsConf;
    p.initialPacketNumber = initialPacketNumber;
    p.enable0RTT = use0RTT;
    p.hasNegotiatedVersion = hasNegotiatedVersion;
    p.tracingID = tracingID;
    p.logger = logger;
    p.version = version;
    conn = newClientConnection(ex, std::move(p));
    packetHandlers->Add(srcConnID, conn);

    asio::co_spawn(
        conn->get_executor(),
        [c = conn, router = packetHandlers, created = createdPacketConn]() -> asio::awaitable<void> {
          net::Error err = co_await c->run();
          // A socket of our own closes with its connection.
          if (!err.as<errCloseForRecreating>() && created) co_await router->Destroy();
        },
        asio::detached);

    net::Error err;
    if (use0RTT) {
      err = co_await conn->earlyConnReady();
    } else {
      err = co_await conn->HandshakeComplete();
    }
    if (!err) {
      auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() == asio::cancellation_type::none) co_return net::Error();
    }
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) {
      co_await conn->closeAndWait();
      co_return errContextCanceled();
    }
    if (auto* r = err.as<errCloseForRecreating>()) {
      initialPacketNumber = r->nextPacketNumber;
      version = r->nextVersion;
      hasNegotiatedVersion = true;
      continue;
    }
    co_return err;
  }
}

}  // namespace quic
