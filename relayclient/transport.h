// Tunnels to the relay over HTTP/2: a pool of HTTP/2 connections, each on its own TLS
// connection, and one CONNECT stream per tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "net/async.h"
#include "net/h2_client_conn.h"
#include "net/network_change.h"
#include "net/pipe.h"
#include "relayclient/connect.h"

namespace relayclient {

inline constexpr int MAX_RETRIES = 3;
inline constexpr uint32_t ASSUMED_MAX_CONCURRENT_STREAMS = 100;
inline constexpr uint32_t LOW_LATENCY_MAX_CONCURRENT_STREAMS = 5;
inline constexpr uint32_t MIN_SPARE_H2_STREAMS = 20;

// Settings read when a client is made or a dial starts.
inline int MaxTLSTrials = 10;
inline std::chrono::milliseconds MaxTLSDialTimeout{2000};
// How long a tunnel request waits for the relay's answer, over all its attempts.
inline std::chrono::milliseconds ConnectResponseTimeout{30000};

// Liveness of the pooled connections (see net::H2Settings): a connection quiet for
// H2IdlePingAfter sends a PING with its next tunnel request, one with open tunnels sends one
// once quiet for H2BusyPingAfter, and a PING unanswered for four smoothed round trips,
// within [H2PingTimeoutMin, H2PingTimeoutMax], ends the connection. Read when a client is
// made.
inline std::chrono::milliseconds H2IdlePingAfter{3000};
inline std::chrono::milliseconds H2BusyPingAfter{10000};
inline std::chrono::milliseconds H2PingTimeoutMin{1000};
inline std::chrono::milliseconds H2PingTimeoutMax{5000};
// Attempts of a tunnel request refused because its connection had more streams than the
// relay allows (our over-commitment, nothing processed), on top of MAX_RETRIES.
inline constexpr int MAX_OVER_LIMIT_RETRIES = 64;

// Number of the next tunnel, shared by every client of the process.
inline std::atomic<uint64_t> tcpStreamID{0};

// The outcome of a walk over the pool (see choosePoolConn).
struct PoolChoice {
  int chosen = -1;          // index into the pruned pool, -1 when none was chosen
  uint32_t spareCount = 0;  // free stream slots over the whole pool
  bool startSpare = false;  // a background connection should be made
};

// Walks conns from the front: drops closed connections (keeping order), sums the spare
// stream slots and reserves a request on the first connection with at least two free slots
// (and, for a low-latency target, fewer than LOW_LATENCY_MAX_CONCURRENT_STREAMS in use).
// Conn offers state() -> net::H2ConnState and reserveNewRequest() -> bool.
template <class Conn>
PoolChoice choosePoolConn(std::vector<std::shared_ptr<Conn>>& conns, bool lowlatency, bool makingSpare) {
  PoolChoice out;
  for (size_t i = 0; i < conns.size();) {
    net::H2ConnState s = conns[i]->state();
    if (s.closed) {
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    int64_t inUse = int64_t(s.streamsActive) + s.streamsReserved + s.streamsPending;
    int64_t limit = s.maxConcurrentStreams == 0 ? ASSUMED_MAX_CONCURRENT_STREAMS : s.maxConcurrentStreams;
    // A relay may lower its limit below what is in use: such a connection has no spare slots;
    // nor has one that received GOAWAY, as it takes no new stream.
    int64_t spare = s.closing ? 0 : std::max<int64_t>(0, limit - inUse);
    out.spareCount += static_cast<uint32_t>(std::min<int64_t>(spare, UINT32_MAX - out.spareCount));
    if (out.chosen < 0 && spare >= 2 && (!lowlatency || inUse < LOW_LATENCY_MAX_CONCURRENT_STREAMS)) {
      if (conns[i]->reserveNewRequest()) out.chosen = static_cast<int>(i);
    }
    ++i;
  }
  out.startSpare = out.chosen >= 0 && out.spareCount < MIN_SPARE_H2_STREAMS && !makingSpare;
  return out;
}

// One tunnel: writes go into the CONNECT request's body, reads come from its response body.
class ConnRequest : public net::ByteStream {
 public:
  ConnRequest(uint64_t sid, std::shared_ptr<net::PipeWriter> in, std::shared_ptr<net::ByteStream> out,
              std::function<void(uint64_t)> onClose);
  ~ConnRequest() override;

  asio::awaitable<net::Result<size_t>> read_some(std::span<char> buf) override;
  asio::awaitable<net::Result<size_t>> copy_to(net::ByteStream& dst, std::span<char> scratch) override;
  asio::awaitable<net::Result<size_t>> write_some(std::span<const char> data) override;
  net::Error close() override { return doClose(); }
  net::Error doClose();

  uint64_t sid() const { return sid_; }
  // Where the tunnel's bytes are handled (the HTTP/2 connection's strand), if known.
  std::optional<asio::any_io_executor> executor() const { return ex_; }
  void setExecutor(asio::any_io_executor ex) { ex_ = std::move(ex); }

 private:
  net::Error closedError() const;

  const uint64_t sid_;
  std::shared_ptr<net::PipeWriter> IoInc;
  std::shared_ptr<net::ByteStream> IoOut;
  std::atomic<bool> alive{true};
  std::atomic<bool> connCanceled{false};
  std::function<void(uint64_t)> onClose_;
  std::optional<asio::any_io_executor> ex_;
};

// What the HTTP/2 connections are made with.
struct H2Transport {
  bool ignoreCert = false;
  net::H2Settings settings;
};

class HttpClient : public std::enable_shared_from_this<HttpClient> {
 public:
  static std::shared_ptr<HttpClient> NewHttpClient(asio::any_io_executor ex, std::string addr, std::string token,
                                                   SocketProtector prot, std::string certData,
                                                   std::set<std::string> lowLatencyAddrs);

  // Prepares the HTTP/2 transport and checks that the relay is reachable over TLS.
  asio::awaitable<net::Error> ConnectToProxy(bool ignoreCert);
  // Opens a tunnel to addr ("host:port", already syntax-checked). Gives up when the relay has
  // not answered within ConnectResponseTimeout, or when stop is requested first. firstBytes
  // go out as the tunnel's first bytes right behind the request; once they did, a failed
  // attempt is not repeated on another connection.
  asio::awaitable<net::Result<std::shared_ptr<ConnRequest>>> CreateTCPStream(std::string addr,
                                                                           std::stop_token stop = {},
                                                                           std::string firstBytes = {});

  // Dials: one attempt within the deadline, and the start-up check of repeated attempts.
  asio::awaitable<net::Result<std::unique_ptr<net::TlsConn>>> dialProxyViaTLSOnce(Clock::time_point deadline,
                                                                                    bool ignoreCert);
  asio::awaitable<net::Result<std::unique_ptr<net::TlsConn>>> dialProxyViaTLS(bool ignoreCert);

  // Where a task that is about to open a tunnel best runs: the strand of the connection the
  // pool chose last, so that sending the request, its answer and the tunnel's copy tasks
  // stay there instead of crossing between threads. nullopt before the first tunnel.
  std::optional<asio::any_io_executor> tunnelExecutor();

  // Pool state, for tests and diagnostics.
  asio::awaitable<size_t> poolSize();
  size_t openTunnels();

 private:
  HttpClient() = default;
  net::Result<H2Transport> dialProxyViaH2(bool ignoreCert);
  asio::awaitable<net::Result<std::shared_ptr<net::H2ClientConn>>> makeNewH2ClientConn(const std::string& addr);
  asio::awaitable<net::Result<std::shared_ptr<net::H2ClientConn>>> getReadyH2ClientConnOpt(const std::string& addr,
                                                                                          bool lowlatency);
  asio::awaitable<void> makeSpare(std::string addr);
  // Takes a connection out of the pool once it has closed.
  asio::awaitable<void> dropConn(const net::H2ClientConn* which);
  // After a sleep or a network change: idle connections are closed, busy ones checked now.
  asio::awaitable<void> suspectAll(net::NetworkChange why);

  asio::any_io_executor ex_;
  std::string proxyAddr;
  std::string authToken;
  std::optional<H2Transport> h2Transport;
  std::vector<std::shared_ptr<net::H2ClientConn>> h2Conns;
  std::chrono::milliseconds tlsTimeout{2000};
  SocketProtector prot;
  std::string certData;
  bool makingSpare = false;
  std::set<std::string> lowLatencyAddrs;
  net::AsyncMutex mu;  // guards h2Conns and makingSpare; held across an on-demand dial

  std::mutex lastChosenMu;
  std::weak_ptr<net::H2ClientConn> lastChosen;  // guarded by lastChosenMu

  // Open tunnels by number; entries leave when a tunnel closes.
  std::mutex reqsMu;
  std::map<uint64_t, std::weak_ptr<ConnRequest>> tcpReqs;

  net::NetworkChangeNotifier::Subscription netWatch;
};

// The ":authority" of a tunnel to addr: addr itself for a numeric target, else the host in
// lower case with its port; fails for a host that is not a URL scheme-like name.
net::Result<std::string> tunnelAuthority(const std::string& addr);

}  // namespace relayclient
