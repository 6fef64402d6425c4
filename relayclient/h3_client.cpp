#include "relayclient/h3_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/url/pct_string_view.hpp>

#include "net/hostport.h"
#include "net/log.h"
#include "quic/connection.h"
#include "quic/http3/roundtrip.h"
#include "net/tls.h"
#include "quic/internal/qerr/errors.h"
#include "quic/sys_conn.h"
#include "quic/quicvarint/varint.h"

namespace relayclient {

namespace asio = boost::asio;

namespace {

constexpr int64_t defaultMaxIncomingStreams = 100;
constexpr std::chrono::nanoseconds defaultMaxIdleTimeout = std::chrono::seconds(600);
// A relay connection that hears nothing for this long (or five probe timeouts, if longer)
// while data of ours waits for acknowledgement is given up: a relay that restarted cannot
// tell us, and a dead path would otherwise hold every tunnel until the idle timeout.
constexpr std::chrono::nanoseconds relayDeadPathTimeout = std::chrono::seconds(3);

// While tunnels are open, a PING after this much silence, so that a dead path is found also
// when no tunnel is sending.
constexpr std::chrono::nanoseconds relayKeepAlivePeriod = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

long long seconds(std::chrono::milliseconds d) { return static_cast<long long>(d.count() / 1000); }

// "host:port" of the relay URL, as the round tripper keys its connection.
std::string relayHostPort(const boost::urls::url& u) {
  std::string h = boost::urls::pct_string_view(u.encoded_host()).decode();
  if (u.has_port()) h += ":" + std::string(u.port());
  return h;
}

net::Result<net::X509Ptr> parseDER(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return net::fail("failed to parse rawCert");
  }
  return net::X509Ptr(x);
}

}  // namespace

net::Result<std::shared_ptr<ProxyClient>> ProxyClient::NewProxyClient(const std::string& proxyAddr,
                                                                     ProxyOptions options,
                                                                     h3RoundTripperFactory newRT) {
  auto c = std::make_shared<ProxyClient>();
  c->ProxyURL = "https://" + proxyAddr + "/";
  auto uri = boost::urls::parse_uri(c->ProxyURL);
  if (!uri) return net::fail("parse " + c->ProxyURL + ": " + uri.error().message());
  c->ProxyURI = *uri;
  c->authToken = options.AuthToken;

  if (options.SocketProtector) {
    quic::SetSocketProtector([p = options.SocketProtector](quic::socketHandle h) { p(static_cast<uintptr_t>(h)); });
  }
  if (options.MaxIncomingStreams == 0) options.MaxIncomingStreams = defaultMaxIncomingStreams;
  if (options.MaxIdleTimeout.count() == 0) options.MaxIdleTimeout = defaultMaxIdleTimeout;

  h3RoundTripperSettings& s = c->settings_;
  s.Quic.EnableDatagrams = true;
  s.Quic.MaxIncomingStreams = options.MaxIncomingStreams;
  s.Quic.MaxIdleTimeout = options.MaxIdleTimeout;
  s.Quic.CongestionControl = options.CongestionControl;
  s.Quic.KeepAlivePeriod = relayKeepAlivePeriod;
  s.Quic.KeepAliveOnlyWithOpenStreams = true;
  s.Quic.DeadPathTimeout = relayDeadPathTimeout;
  c->rawDial_ = quic::http3::defaultDialer();
  s.Dial = [weak = std::weak_ptr<ProxyClient>(c), raw = c->rawDial_](std::shared_ptr<quic::http3::Context> ctx,
                                                                    std::string addr, quic::handshake::TLSConfig tls,
                                                                    quic::Config conf) {
    return dialThrough(weak, raw, std::move(ctx), std::move(addr), std::move(tls), std::move(conf), false);
  };
  s.ProxyURI = c->ProxyURI;
  // The host without the brackets of an IPv6 literal: the certificate is checked against
  // the address, and no server name is sent for one.
  s.ServerName = std::string(c->ProxyURI.encoded_host());
  if (s.ServerName.size() > 2 && s.ServerName.front() == '[' && s.ServerName.back() == ']') {
    s.ServerName = s.ServerName.substr(1, s.ServerName.size() - 2);
  }
  s.TLS.ServerName = s.ServerName;
  if (options.UseCertSideloader) {
    // Verification by the engine is off; the pinned list alone judges the relay.
    s.TLS.Verification = quic::handshake::CertCheck::Callback;
    std::weak_ptr<ProxyClient> weak = c;
    s.TLS.VerifyChain = [weak](const std::vector<std::string>& chain) {
      auto self = weak.lock();
      if (!self) return net::Error::msg("no configured cert data");
      return self->getVerifyCertFunction()(chain);
    };
  } else if (options.Insecure) {
    s.TLS.Verification = quic::handshake::CertCheck::None;
  } else {
    s.TLS.Verification = quic::handshake::CertCheck::SystemRoots;
  }
  c->roundTripper = (newRT ? newRT : defaultH3RoundTripperFactory())(s);
  return c;
}

net::Error ProxyClient::LoadNewCertData(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    return net::Error::msg("invalid cert data provided");
  }
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (!x) return net::Error::msg("x509: malformed certificate");
  std::lock_guard lock(mutex);
  pemData.emplace_back(x, X509_free);
  return {};
}

quic::handshake::ChainVerifier ProxyClient::getVerifyCertFunction() {
  std::vector<std::shared_ptr<X509>> pinned;
  {
    std::lock_guard lock(mutex);
    pinned = pemData;
  }
  return [pinned = std::move(pinned)](const std::vector<std::string>& rawCerts) -> net::Error {
    if (rawCerts.empty()) return net::Error::msg("didn't get any rawCerts");
    if (pinned.empty()) return net::Error::msg("no configured cert data");
    for (const std::string& der : rawCerts) {
      if (!parseDER(der)) return net::Error::msg("failed to parse rawCert");
    }
    for (const auto& cert : pinned) {
      if (net::chainMatchesPinned(rawCerts, cert.get())) return {};
    }
    return net::Error::msg("no certs matched any pinned cert");
  };
}

asio::awaitable<net::Error> ProxyClient::refreshRoundTripper() {
  // Closing is awaited, so the lock cannot be held across it; the round tripper serialises
  // its own cache.
  std::shared_ptr<h3RoundTripper> rt;
  {
    std::lock_guard lock(mutex);
    rt = roundTripper;
  }
  co_return co_await rt->Close();
}

namespace {

// One attempt's round trip and what the waiting task and the round trip share.
struct attemptState {
  std::mutex mu;
  net::Resumer slot;
  std::optional<net::Result<h3ConnectAnswer>> resp;
  bool stopped = false, timedOut = false;
  bool abandoned = false;  // the waiter left: withdraw the request, or close what comes
  bool sent = false;       // the request is being written (MaySend said yes)
  std::shared_ptr<quic::http3::Context> ctx;
};

}  // namespace

struct ProxyClient::attemptOutcome {
  enum End { answered, stopped, timedOut } end = answered;
  net::Result<h3ConnectAnswer> resp = net::fail("no answer");
  bool sent = false;
  uint64_t id = 0;
  std::chrono::nanoseconds took{0};
};

// The round trip runs as a task of its own, so that a stop or the deadline ends the wait at
// once. A request that was not written yet is then withdrawn when its turn comes (a dial it
// started goes on for the next tunnels); one that was is reset in both directions.
asio::awaitable<ProxyClient::attemptOutcome> ProxyClient::attempt(std::shared_ptr<h3RoundTripper> rt,
                                                                  quic::http3::Request req,
                                                                  std::shared_ptr<TunnelFirstBytes> first,
                                                                  std::stop_token stop, Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<attemptState>();
  st->ctx = quic::http3::Context::WithCancel();
  req.Ctx = st->ctx;
  const uint64_t id = first->newAttempt();
  req.EarlyData = first->bytes();
  req.MaySend = [st, first, id] {
    std::lock_guard lk(st->mu);
    if (st->abandoned || !first->claim(id)) return false;
    st->sent = true;
    return true;
  };
  const Clock::time_point started = Clock::now();
  asio::co_spawn(
      ex,
      [rt, req = std::move(req), st]() mutable -> asio::awaitable<void> {
        auto r = co_await rt->RoundTrip(std::move(req));
        std::unique_lock lk(st->mu);
        if (st->abandoned) {
          lk.unlock();
          if (r && r->stream) r->stream->close();
          co_return;
        }
        st->resp = std::move(r);
        net::wake(st->slot);
      },
      asio::detached);
  auto strand = asio::make_strand(ex);
  auto timer = std::make_shared<asio::steady_timer>(strand, deadline);
  timer->async_wait([st](const boost::system::error_code& ec) {
    if (ec) return;
    std::lock_guard lk(st->mu);
    st->timedOut = true;
    net::wake(st->slot);
  });
  {
    std::stop_callback onStop(stop, [st] {
      std::lock_guard lk(st->mu);
      st->stopped = true;
      net::wake(st->slot);
    });
    co_await net::parkUntil(st->mu, st->slot, [&] { return st->resp || st->stopped || st->timedOut; });
  }
  asio::post(strand, [timer] { timer->cancel(); });
  attemptOutcome out;
  out.id = id;
  out.took = Clock::now() - started;
  std::shared_ptr<quic::http3::Context> cancel;
  {
    std::lock_guard lk(st->mu);
    out.sent = st->sent;
    if (st->resp) {
      out.resp = std::move(*st->resp);
    } else {
      st->abandoned = true;
      out.end = st->stopped ? attemptOutcome::stopped : attemptOutcome::timedOut;
      if (st->sent) cancel = st->ctx;
    }
  }
  if (cancel) cancel->Cancel();
  co_return out;
}

asio::awaitable<net::Error> ProxyClient::refreshSince(uint64_t seen) {
  co_await refreshMu.lock();
  net::AsyncLockGuard guard(refreshMu);
  {
    std::lock_guard lock(mutex);
    if (refreshes != seen) co_return net::Error();
  }
  std::shared_ptr<h3RoundTripper> rt;
  {
    std::lock_guard lock(mutex);
    rt = roundTripper;
  }
  net::Error err = co_await rt->DropIdle();
  std::lock_guard lock(mutex);
  ++refreshes;
  fastestAnswer = std::chrono::nanoseconds{0};
  if (poisonedAt < refreshes) poisonedAt = UINT64_MAX;
  co_return err;
}

asio::awaitable<net::Result<std::shared_ptr<net::ByteStream>>> ProxyClient::CreateTCPStream(std::string addr,
                                                                                       std::string firstBytes) {
  co_return co_await CreateTCPStream(std::move(addr), std::stop_token(),
                                     std::make_shared<TunnelFirstBytes>(std::move(firstBytes)));
}

asio::awaitable<net::Result<std::shared_ptr<net::ByteStream>>> ProxyClient::CreateTCPStream(
    std::string addr, std::stop_token stop, std::shared_ptr<TunnelFirstBytes> first) {
  if (!first) first = std::make_shared<TunnelFirstBytes>(std::string());
  quic::http3::Request req;
  req.Method = "CONNECT";
  const std::string target = "https://" + addr + "/";
  auto url = boost::urls::parse_uri(target);
  if (!url) co_return net::fail("parse \"" + target + "\": " + url.error().message());
  req.URL = *url;
  req.Host = addr;
  req.Proto = "HTTP/1.1";
  if (!authToken.empty()) req.Header.Add("Proxy-Authorization", "PrivacyToken token=" + authToken);

  const Clock::time_point deadline = Clock::now() + ConnectResponseTimeout;
  for (int round = 0;; ++round) {
    uint64_t seen;
    bool poisoned;
    {
      std::lock_guard lock(mutex);
      seen = refreshes;
      poisoned = poisonedAt == refreshes;
    }
    // The cached connection is a failed dial: the next request must dial anew.
    if (poisoned) {
      if (net::Error e = co_await refreshSince(seen)) co_return net::fail(e);
    }
    std::shared_ptr<h3RoundTripper> rt;
    uint64_t failuresBefore;
    {
      std::lock_guard lock(mutex);
      rt = roundTripper;
      seen = refreshes;
      failuresBefore = dialFailures;
    }
    attemptOutcome out = co_await attempt(rt, req, first, stop, deadline);
    if (out.end == attemptOutcome::stopped) co_return net::fail("tunnel request canceled");
    if (out.end == attemptOutcome::timedOut) co_return net::fail("timeout awaiting response headers");
    if (out.resp) {
      h3ConnectAnswer& a = *out.resp;
      if (a.StatusCode < 200 || a.StatusCode > 299) {
        if (a.stream) a.stream->close();
        first->release(out.id);  // the relay drops them with the tunnel it did not make
        co_return net::fail(net::sprintf("CONNECT failed: error code %d", a.StatusCode));
      }
      if (!a.stream) co_return net::fail("failed to convert HTTPStreamer object");
      {
        std::lock_guard lock(mutex);
        if (refreshes == seen && (fastestAnswer.count() == 0 || out.took < fastestAnswer)) fastestAnswer = out.took;
      }
      co_return std::move(a.stream);
    }
    const net::Error err = out.resp.error();
    bool dialFailed;
    {
      std::lock_guard lock(mutex);
      dialFailed = dialFailures != failuresBefore;
    }
    // A dead connection (or a failed dial) stays cached until it is dropped. When another
    // tunnel dropped it since this one started, its fresh connection is used.
    const bool connDead = quic::qerr::IsNetClosing(err);
    if (connDead || dialFailed) {
      if (net::Error e = co_await refreshSince(seen)) co_return net::fail(e);
    }
    // Once more on a fresh connection, unless the relay is out of reach (the dial failed) or
    // the relay may have passed on first bytes that must not go out twice.
    const bool again = round == 0 && connDead && !dialFailed && (!out.sent || first->replaySafe()) &&
                       !stop.stop_requested() && Clock::now() < deadline;
    if (!again) co_return net::fail(err);
  }
}

// --- health of the HTTP/3 path ------------------------------------------------------------

asio::awaitable<net::Result<std::shared_ptr<quic::EarlyConnection>>> ProxyClient::dialThrough(
    std::weak_ptr<ProxyClient> weak, quic::http3::DialFunc raw, std::shared_ptr<quic::http3::Context> ctx,
    std::string addr, quic::handshake::TLSConfig tls, quic::Config conf, bool probe) {
  auto self = weak.lock();
  if (!self) co_return co_await raw(std::move(ctx), std::move(addr), std::move(tls), std::move(conf));
  uint64_t gen;
  {
    std::lock_guard lock(self->mutex);
    if (self->dialsInFlight++ == 0) self->dialStartedAt = Clock::now();
    gen = self->refreshes;
  }
  auto c = co_await raw(ctx, std::move(addr), std::move(tls), std::move(conf));
  // A dial ended by Close or by its request's cancellation says nothing about the path.
  const bool ownCancel = !c && ctx && ctx->Done();
  std::lock_guard lock(self->mutex);
  --self->dialsInFlight;
  if (c) {
    if (self->broken) net::log::println("HTTP3 to " + self->settings_.ServerName + " connects again");
    self->broken = false;
    self->backoff = std::chrono::milliseconds{0};
    co_return c;
  }
  if (ownCancel) co_return c;
  ++self->dialFailures;
  if (!probe && gen == self->refreshes) self->poisonedAt = gen;
  self->backoff = self->backoff.count() == 0 ? H3BrokenBackoff : std::min(self->backoff * 2, H3BrokenBackoffMax);
  self->broken = true;
  self->retryAt = Clock::now() + self->backoff;
  net::log::println(net::sprintf("HTTP3 failed to connect (%s); HTTP2 only for %lld s", c.error().message().c_str(),
                                 seconds(self->backoff)));
  co_return c;
}

std::chrono::milliseconds ProxyClient::headStartLocked() const {
  const auto slow = std::chrono::duration_cast<std::chrono::milliseconds>(3 * fastestAnswer);
  return std::max(H3HeadStart, slow);
}

std::chrono::milliseconds ProxyClient::HeadStart() {
  std::lock_guard lock(mutex);
  return headStartLocked();
}

bool ProxyClient::Usable(asio::any_io_executor ex) {
  bool startProbe = false;
  {
    std::lock_guard lock(mutex);
    const Clock::time_point now = Clock::now();
    if (!broken) {
      // A dial that takes this long is most likely lost (UDP blocked): later tunnels do not
      // queue behind it.
      return !(dialsInFlight > 0 && now - dialStartedAt >= headStartLocked());
    }
    if (!probing && now >= retryAt) startProbe = probing = true;
  }
  if (startProbe) asio::co_spawn(ex, probe(shared_from_this()), asio::detached);
  return false;
}

// A connection of its own, dialled with the round tripper's settings and closed again: the
// tunnels go on over HTTP/2 meanwhile, and HTTP/3 takes them back once this succeeds.
asio::awaitable<void> ProxyClient::probe(std::shared_ptr<ProxyClient> self) {
  quic::http3::roundTripperOpts opts;
  opts.EnableDatagram = true;
  auto tmpl = quic::http3::client::newClient(relayHostPort(self->ProxyURI), &self->settings_.TLS, opts,
                                             &self->settings_.Quic, nullptr);
  if (tmpl) {
    auto c = co_await dialThrough(self, self->rawDial_, quic::http3::Context::WithCancel(), (*tmpl)->hostname(),
                                  (*tmpl)->tlsConf(), (*tmpl)->config(), true);
    if (c) co_await (*c)->CloseWithError(quic::http3::errorNoError, "");
  }
  std::lock_guard lock(self->mutex);
  self->probing = false;
}

void ProxyClient::MarkSuspect() {
  std::shared_ptr<h3RoundTripper> rt;
  {
    std::lock_guard lock(mutex);
    rt = roundTripper;
    if (broken) retryAt = Clock::now();
  }
  for (auto& c : rt->Connections()) {
    auto* qc = dynamic_cast<quic::quicConn*>(c.get());
    if (!qc) continue;
    if (qc->OpenStreamCount() > 0) {
      qc->CheckAlive();
      continue;
    }
    // Idle: closed, so the next tunnel dials on whatever the network is now.
    asio::co_spawn(
        qc->get_executor(),
        [c]() -> asio::awaitable<void> { co_await c->CloseWithError(quic::http3::errorNoError, ""); },
        asio::detached);
  }
}

// --- datagram tunnels -----------------------------------------------------------------

const net::Error& UDP_STREAM_CLOSED_ERR() {
  static const net::Error e = net::Error::msg("stream has been closed");
  return e;
}

DatagramStream::DatagramStream(asio::any_io_executor ex, uint64_t id, std::shared_ptr<net::ByteStream> stream,
                               SendFunc send, size_t queueCapacity)
    : recvQueue(ex, queueCapacity), stream(std::move(stream)), send(std::move(send)), id(id) {
  varIntID.resize(static_cast<size_t>(quic::quicvarint::Len(id)));
  quic::quicvarint::Put(varIntID.data(), id);
}

asio::awaitable<net::Result<size_t>> DatagramStream::read_some(std::span<char> buf) {
  if (cancelled.load()) co_return net::fail(UDP_STREAM_CLOSED_ERR());
  auto [ec, payload] = co_await recvQueue.async_receive(asio::as_tuple(asio::use_awaitable));
  if (cancelled.load()) co_return net::fail(UDP_STREAM_CLOSED_ERR());
  if (ec) co_return net::fail("stream channel closed");
  size_t n = std::min(buf.size(), payload.size());
  std::memcpy(buf.data(), payload.data(), n);
  co_return n;
}

asio::awaitable<net::Result<size_t>> DatagramStream::write_some(std::span<const char> data) {
  if (cancelled.load()) co_return net::fail(UDP_STREAM_CLOSED_ERR());
  std::vector<uint8_t> dgram(varIntID);
  dgram.insert(dgram.end(), data.begin(), data.end());
  net::Error e = send ? send(dgram) : net::Error::msg("no connection for datagrams");
  if (e) co_return net::fail(e);
  co_return data.size();
}

net::Error DatagramStream::close() {
  if (isClosed.exchange(1) != 0) return {};
  if (closeTrigger) {
    if (net::Error e = closeTrigger()) return e;
  }
  cancelled.store(true);
  recvQueue.cancel();
  return stream ? stream->close() : net::Error{};
}

}  // namespace relayclient
