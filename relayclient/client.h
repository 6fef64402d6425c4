// The relay client facade: made once per process, hands out tunnel streams to targets.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "net/network_change.h"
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

// How long HTTP/3 has to answer a tunnel request (its dial, or the CONNECT's answer on an
// existing connection) before an HTTP/2 attempt starts beside it; the HTTP/3 client may ask
// for more on a slow path (ProxyClient::HeadStart).
inline std::chrono::milliseconds H3HeadStart{300};
// How long HTTP/3 is left aside once its dial to the relay failed; it doubles with every
// further failed dial, up to H3BrokenBackoffMax. Read when a failure is recorded.
inline std::chrono::milliseconds H3BrokenBackoff{60000};
inline std::chrono::milliseconds H3BrokenBackoffMax{15 * 60000};

// A tunnel's first bytes while attempts over different transports or connections may
// overlap. An attempt claims them right before it writes them. Once one has, the relay may
// have passed them on to the target, so another attempt carries them too only when a second
// copy is harmless (replaySafe); otherwise the tunnel stays with the attempt that sent them.
class TunnelFirstBytes {
 public:
  explicit TunnelFirstBytes(std::string bytes);

  const std::string& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }
  // No bytes; a TLS handshake record (a second ClientHello only starts a second handshake on
  // another target connection, which is then dropped); or the head of a request with a safe
  // method (GET, HEAD, OPTIONS).
  bool replaySafe() const { return safe_; }

  // A fresh number for one attempt.
  uint64_t newAttempt();
  // True when attempt may write the bytes now; the first claim makes it their owner.
  bool claim(uint64_t attempt);
  // The owner ended without the relay acting on the bytes (it refused the tunnel).
  void release(uint64_t attempt);
  // True when attempt could claim them now.
  bool available(uint64_t attempt) const;

 private:
  const std::string bytes_;
  const bool safe_;
  mutable std::mutex mu_;
  uint64_t owner_ = 0;  // 0: not claimed
  uint64_t next_ = 1;
};

// What the facade needs of the HTTP/3 relay client.
class H3ProxyClient {
 public:
  virtual ~H3ProxyClient() = default;
  // Opens one tunnel. Gives up when stop is requested or the relay has not answered within
  // ConnectResponseTimeout. The first bytes go right behind the CONNECT request when this
  // attempt can claim them.
  virtual asio::awaitable<net::Result<std::shared_ptr<net::ByteStream>>> CreateTCPStream(
      std::string addr, std::stop_token stop, std::shared_ptr<TunnelFirstBytes> first) = 0;
  // False while HTTP/3 to the relay is held broken (a dial failed lately), or while a dial
  // has been pending for longer than the head start: a tunnel should not wait for it then.
  // A background probe may be started on ex.
  virtual bool Usable(asio::any_io_executor ex) {
    (void)ex;
    return true;
  }
  // How long a tunnel gives HTTP/3 before an HTTP/2 attempt starts beside it.
  virtual std::chrono::milliseconds HeadStart() { return H3HeadStart; }
  // The network changed or the machine woke up: idle relay connections are closed, busy
  // ones checked at once.
  virtual void MarkSuspect() {}
};

class ConnProxyClient {
 public:
  static asio::awaitable<net::Result<std::shared_ptr<ConnProxyClient>>> NewConnProxyClient(asio::any_io_executor ex,
                                                                                          std::string proxyAddr,
                                                                                          ConnProxyClientOptions opt);

  // Opens a tunnel to addr ("host:port"). Safe to call from many tasks at once. A stop request
  // abandons a tunnel request that is still waiting for the relay. firstBytes, bytes the
  // caller already holds for the target, are the tunnel's first bytes: they go out right
  // behind the CONNECT request, and the relay drops them when it makes no tunnel.
  //
  // With HTTP/3 preferred and HTTP/2 allowed, HTTP/3 goes first, and HTTP/2 starts beside it
  // when HTTP/3 has not answered within its head start; the first answer wins and the other
  // attempt is cancelled. While HTTP/3 is held broken, tunnels go straight to HTTP/2.
  asio::awaitable<net::Result<std::shared_ptr<ConnProxyStream>>> CreateTCPStream(std::string addr,
                                                                                 std::stop_token stop = {},
                                                                                 std::string firstBytes = {});

  // Assembles a client from ready parts (used by NewConnProxyClient and by tests of the
  // transport order).
  ConnProxyClient(std::string proxyAddr, const ConnProxyClientOptions& opt, std::shared_ptr<HttpClient> h2,
                  std::shared_ptr<H3ProxyClient> h3);

  HttpClient& h2() { return *h2Client; }

  // For a network change or a resume from sleep: the HTTP/3 relay connections that carry no
  // tunnel are closed and busy ones checked at once (see ProxyClient::MarkSuspect).
  void MarkSuspect();

  // Where a task that is about to call CreateTCPStream best runs (see
  // HttpClient::tunnelExecutor); nullopt when no executor is better than another.
  std::optional<asio::any_io_executor> TunnelExecutor();

 private:
  asio::awaitable<net::Result<std::shared_ptr<ConnProxyStream>>> viaH3(const std::string& addr, std::stop_token stop,
                                                                      std::shared_ptr<TunnelFirstBytes> first);
  // HTTP/3 first, HTTP/2 beside it after the head start or at once when HTTP/3 fails.
  asio::awaitable<net::Result<std::shared_ptr<ConnProxyStream>>> race(const std::string& addr, std::stop_token stop,
                                                                     std::shared_ptr<TunnelFirstBytes> first);

  std::string proxyAddr;
  std::string authToken;
  bool insecure;
  std::shared_ptr<HttpClient> h2Client;
  std::shared_ptr<H3ProxyClient> h3Client;
  bool h3Enabled, h3PreferredTCP, h3PreferredUDP, h2DisableTCP, h2DisableUDP;
  relayclient::SocketProtector protector;
  // Network changes and resumes reach the HTTP/3 relay connections (the HTTP/2 pool
  // subscribes on its own).
  net::NetworkChangeNotifier::Subscription netWatch;
};

// The syntax check of a target: exactly one colon and a port from 1 to 65535.
net::Error parseAddr(const std::string& addr);

}  // namespace relayclient
