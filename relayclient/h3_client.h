// The HTTP/3 transport of the relay client: CONNECT tunnels over one QUIC connection to the
// relay, the relay's certificate rules (system roots, none, or pinned certificates loaded at
// run time), the relay token, and recovery from a relay connection that died idle. Also the
// datagram tunnel stream the facade can carry.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/url/url.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/async.h"
#include "net/byte_stream.h"
#include "net/error.h"
#include "quic/config.h"
#include "quic/http3/client.h"
#include "quic/http3/request.h"
#include "quic/internal/handshake/tls_config.h"
#include "relayclient/client.h"

namespace relayclient {

struct ProxyOptions {
  int64_t MaxIncomingStreams = 0;               // 0: 100
  std::chrono::nanoseconds MaxIdleTimeout{0};   // 0: 600 s
  std::string AuthToken;                        // empty: no proxy-authorization field
  bool UseCertSideloader = false;               // judge the relay only by the pinned certificates
  bool Insecure = false;                        // no verification (when not pinning)
  std::function<void(uintptr_t)> SocketProtector;  // gets each new UDP socket's handle
  quic::CongestionControl CongestionControl = quic::CongestionControl::Cubic;  // of what the client sends
};

// A tunnel's request stream as a byte stream that knows where its QUIC connection runs.
class h3TunnelByteStream : public net::ByteStream {
 public:
  // The connection's strand: tasks moving this tunnel's bytes there hand data to and from
  // the connection without crossing threads. nullopt when unknown.
  virtual std::optional<boost::asio::any_io_executor> executor() const = 0;
};

// What a CONNECT round trip gives back: the status and, for a 2xx answer whose body can give
// up the request stream, that stream as a byte stream (else null).
struct h3ConnectAnswer {
  int StatusCode = 0;
  std::shared_ptr<net::ByteStream> stream;
};

// The round tripper the client sends its CONNECT requests through. Every request goes over
// the connection to the relay; Close drops the cached connections so the next request dials.
class h3RoundTripper {
 public:
  virtual ~h3RoundTripper() = default;
  virtual boost::asio::awaitable<net::Result<h3ConnectAnswer>> RoundTrip(quic::http3::Request req) = 0;
  virtual boost::asio::awaitable<net::Error> Close() = 0;
  // After a connection was found dead: drops the connections that carry no tunnel, so the
  // retry dials anew, and keeps the busy ones (their tunnels may be healthy; a dead one
  // leaves by itself once it has closed).
  virtual boost::asio::awaitable<net::Error> DropIdle() { co_return co_await Close(); }
  // The relay connections it holds now (dialled ones only).
  virtual std::vector<std::shared_ptr<quic::EarlyConnection>> Connections() { return {}; }
};

// The settings a round tripper is made from.
struct h3RoundTripperSettings {
  quic::handshake::TLSConfig TLS;
  quic::Config Quic;
  boost::urls::url ProxyURI;  // every request goes to this host
  std::string ServerName;     // host part of the relay address
  quic::http3::DialFunc Dial;  // dials every relay connection; empty: the QUIC layer's
};

using h3RoundTripperFactory = std::function<std::shared_ptr<h3RoundTripper>(const h3RoundTripperSettings&)>;

// The factory of the real HTTP/3 round tripper.
h3RoundTripperFactory defaultH3RoundTripperFactory();

class ProxyClient final : public H3ProxyClient, public std::enable_shared_from_this<ProxyClient> {
 public:
  // Makes no connection; fails only when the relay address does not form a URL. newRT
  // replaces the real round tripper (tests).
  static net::Result<std::shared_ptr<ProxyClient>> NewProxyClient(const std::string& proxyAddr, ProxyOptions options,
                                                                   h3RoundTripperFactory newRT = {});

  // Adds one pinned certificate: the first PEM block of pem.
  net::Error LoadNewCertData(std::string_view pem);

  // Opens a CONNECT tunnel to addr ("host:port"); the stream's reads are the relay's DATA
  // payload, each write is one DATA frame, close ends the upload. Safe from many tasks.
  // firstBytes, when any, form a DATA frame sent right behind the request.
  boost::asio::awaitable<net::Result<std::shared_ptr<net::ByteStream>>> CreateTCPStream(std::string addr,
                                                                                        std::string firstBytes = {});
  // The same, giving up when stop is requested or ConnectResponseTimeout passes unanswered.
  // A request found on a dead relay connection goes once more on a fresh one when nothing
  // of it was sent, or when its first bytes may be sent twice.
  boost::asio::awaitable<net::Result<std::shared_ptr<net::ByteStream>>> CreateTCPStream(
      std::string addr, std::stop_token stop, std::shared_ptr<TunnelFirstBytes> first) override;

  bool Usable(boost::asio::any_io_executor ex) override;
  // H3HeadStart, or three times the fastest answer seen on the current connection when
  // that is longer (a slow path).
  std::chrono::milliseconds HeadStart() override;

  // For a network change or a resume from sleep: relay connections that carry no tunnel are
  // closed, busy ones are checked with a PING at once (a dead one then ends within the
  // dead-path timeout), and an HTTP/3 held broken is probed at the next tunnel request.
  void MarkSuspect() override;

  // The pinned-certificate check handed to the TLS engine.
  quic::handshake::ChainVerifier getVerifyCertFunction();

  // Drops every relay connection so that the next request dials anew.
  boost::asio::awaitable<net::Error> refreshRoundTripper();

  const h3RoundTripperSettings& settings() const { return settings_; }

  std::string ProxyURL;
  boost::urls::url ProxyURI;

  ProxyClient() = default;

 private:
  struct attemptOutcome;
  // One round trip under the caller's stop and the deadline.
  boost::asio::awaitable<attemptOutcome> attempt(std::shared_ptr<h3RoundTripper> rt, quic::http3::Request req,
                                                 std::shared_ptr<TunnelFirstBytes> first, std::stop_token stop,
                                                 std::chrono::steady_clock::time_point deadline);
  // Refreshes the round tripper unless it was refreshed since generation seen.
  boost::asio::awaitable<net::Error> refreshSince(uint64_t seen);
  // Every relay connection is dialled through here, so that failures are remembered (probe:
  // a dial of the background probe, whose connection is not cached).
  static boost::asio::awaitable<net::Result<std::shared_ptr<quic::EarlyConnection>>> dialThrough(
      std::weak_ptr<ProxyClient> weak, quic::http3::DialFunc raw, std::shared_ptr<quic::http3::Context> ctx,
      std::string addr, quic::handshake::TLSConfig tls, quic::Config conf, bool probe);
  static boost::asio::awaitable<void> probe(std::shared_ptr<ProxyClient> self);
  std::chrono::milliseconds headStartLocked() const;

  std::string authToken;
  std::vector<std::shared_ptr<X509>> pemData;
  std::shared_ptr<h3RoundTripper> roundTripper;
  h3RoundTripperSettings settings_;
  quic::http3::DialFunc rawDial_;
  std::mutex mutex;
  // Tunnels that found the same dead connection share one refresh: a second refresh would
  // close the fresh connection under the tunnels already retrying on it.
  net::AsyncMutex refreshMu;
  // Guarded by mutex: refresh generation; the generation whose cached connection is a failed
  // dial (it must be refreshed before use), UINT64_MAX when none.
  uint64_t refreshes = 0;
  uint64_t poisonedAt = UINT64_MAX;
  // Guarded by mutex: dials under way and when the oldest began; failed dials so far.
  int dialsInFlight = 0;
  std::chrono::steady_clock::time_point dialStartedAt;
  uint64_t dialFailures = 0;
  // Guarded by mutex: HTTP/3 held broken after a failed dial, until a dial succeeds; the
  // next probe is due at retryAt; backoff is the current wait.
  bool broken = false;
  bool probing = false;
  std::chrono::steady_clock::time_point retryAt;
  std::chrono::milliseconds backoff{0};
  // Guarded by mutex: the fastest CONNECT answer on the current generation (0: none yet).
  std::chrono::nanoseconds fastestAnswer{0};
};

// "stream has been closed"
const net::Error& UDP_STREAM_CLOSED_ERR();

// A datagram tunnel: datagrams on the relay connection, each prefixed with the tunnel's
// identifier. Nothing in this program creates one; the facade only forwards to it.
class DatagramStream final : public net::ByteStream {
 public:
  using Queue = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)>;
  // Sends one datagram on the relay connection.
  using SendFunc = std::function<net::Error(std::span<const uint8_t>)>;

  DatagramStream(boost::asio::any_io_executor ex, uint64_t id, std::shared_ptr<net::ByteStream> stream, SendFunc send,
                 size_t queueCapacity = 32);

  // One payload per call; the part that does not fit into buf is dropped.
  boost::asio::awaitable<net::Result<size_t>> read_some(std::span<char> buf) override;
  // One datagram: the identifier prefix and data.
  boost::asio::awaitable<net::Result<size_t>> write_some(std::span<const char> data) override;
  // The first call runs closeTrigger, ends the tunnel and finishes the request stream.
  net::Error close() override;

  // Filled by whoever made the stream; closing it makes Read fail with "stream channel closed".
  Queue recvQueue;
  std::function<net::Error()> closeTrigger;
  const std::vector<uint8_t>& prefix() const { return varIntID; }

 private:
  std::shared_ptr<net::ByteStream> stream;
  SendFunc send;
  uint64_t id;
  std::vector<uint8_t> varIntID;
  std::atomic<bool> cancelled{false};
  std::atomic<uint32_t> isClosed{0};
};

}  // namespace relayclient
