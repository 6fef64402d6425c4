/*
 * Opens tunnels to targets through a relay over HTTP/2 or HTTP/3 and chooses the order between
 * them from the options. CreateTCPStream checks the target and wraps the caller's first bytes in a
 * shared TunnelFirstBytes. It then either tries the transports one after another or, when HTTP/3
 * is preferred and usable, races them in race. There, two detached tasks report into a shared
 * raceState and the calling task takes the first success. TunnelFirstBytes is the one piece of
 * state all attempts of a tunnel share: it decides which attempt may send bytes that a second copy
 * would harm.
 */
#include "relayclient/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <charconv>
#include <optional>

#include "net/async.h"
#include "net/log.h"
#include "relayclient/h3_client.h"

namespace relayclient {

net::Error parseAddr(const std::string& addr) {
  size_t colon = addr.find(':');
  if (colon == std::string::npos || addr.find(':', colon + 1) != std::string::npos) {
    return net::Error::msg("addr " + addr + " is not in ip:port format or is ipv6");
  }
  // A signed decimal that fits in 32 bits, then the port range.
  std::string_view port(addr.data() + colon + 1, addr.size() - colon - 1);
  if (!port.empty() && port[0] == '+') port.remove_prefix(1);
  int32_t v = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
  bool ok = !port.empty() && ec == std::errc() && end == port.data() + port.size() && port[0] != '+';
  if (!ok || v < 1 || v > 65535) return net::Error::msg("addr " + addr + " does not have a valid port");
  return {};
}

ConnProxyClient::ConnProxyClient(std::string addr, const ConnProxyClientOptions& opt, std::shared_ptr<HttpClient> h2,
                                 std::shared_ptr<H3ProxyClient> h3)
    : proxyAddr(std::move(addr)),
      authToken(opt.AuthToken),
      insecure(opt.Insecure),
      h2Client(std::move(h2)),
      h3Client(std::move(h3)),
      h3Enabled(opt.H3Enabled),
      h3PreferredTCP(opt.H3PreferredTCP),
      h3PreferredUDP(opt.H3PreferredUDP),
      h2DisableTCP(opt.H2DisableTCP),
      h2DisableUDP(opt.H2DisableUDP),
      protector(opt.SocketProtector) {
  // Holds only a weak pointer, so the subscription does not keep the HTTP/3 client alive, and a
  // change reported after that client is gone does nothing.
  if (h3Client) {
    netWatch = net::NetworkChangeNotifier::instance().subscribe(
        [w = std::weak_ptr<H3ProxyClient>(h3Client)](net::NetworkChange) {
          if (auto h3 = w.lock()) h3->MarkSuspect();
        });
  }
}

asio::awaitable<net::Result<std::shared_ptr<ConnProxyClient>>> ConnProxyClient::NewConnProxyClient(
    asio::any_io_executor ex, std::string proxyAddr, ConnProxyClientOptions opt) {
  std::shared_ptr<ProxyClient> h3;
  if (opt.H3Enabled) {
    // Zero limits select the HTTP/3 client's own defaults; pinning turns the engine's
    // verification off and judges the relay by the pinned certificate alone.
    ProxyOptions h3opt;
    h3opt.AuthToken = opt.AuthToken;
    h3opt.UseCertSideloader = !opt.CertData.empty();
    h3opt.Insecure = opt.Insecure || !opt.CertData.empty();
    // The adapter drops the protector's result, so a failure to protect does not stop the socket
    // at this point.
    if (opt.SocketProtector) {
      h3opt.SocketProtector = [p = opt.SocketProtector](uintptr_t fd) { (void)p(static_cast<int64_t>(fd)); };
    }
    auto c = ProxyClient::NewProxyClient(proxyAddr, std::move(h3opt));
    if (!c) co_return net::fail(c.error());
    if (!opt.CertData.empty()) {
      if (net::Error e = (*c)->LoadNewCertData(opt.CertData)) co_return net::fail(e);
    }
    h3 = std::move(*c);
  }
  // Duplicate low-latency addresses collapse into one set entry.
  std::set<std::string> lowLatency(opt.LowLatencyAddrs.begin(), opt.LowLatencyAddrs.end());
  auto h2 = HttpClient::NewHttpClient(ex, proxyAddr, opt.AuthToken, opt.SocketProtector, opt.CertData,
                                      std::move(lowLatency));
  // The factory fails as a whole when the first HTTP/2 connection to the relay cannot be made,
  // even with HTTP/3 enabled and ready.
  if (net::Error e = co_await h2->ConnectToProxy(opt.Insecure)) co_return net::fail(e);
  co_return std::make_shared<ConnProxyClient>(std::move(proxyAddr), opt, std::move(h2), std::move(h3));
}

std::optional<asio::any_io_executor> ConnProxyClient::TunnelExecutor() {
  // No preferred executor when tunnels start on HTTP/3 or HTTP/2 carries none; otherwise the
  // HTTP/2 client's choice.
  if ((h3Enabled && h3PreferredTCP) || h2DisableTCP) return std::nullopt;
  return h2Client->tunnelExecutor();
}

void ConnProxyClient::MarkSuspect() {
  if (h3Client) h3Client->MarkSuspect();
}

// --- first bytes ------------------------------------------------------------------------

namespace {

// A TLS record of type handshake (the browser's ClientHello), or a request head whose method
// only reads.
bool isReplaySafe(std::string_view b) {
  if (b.empty()) return true;
  // 0x16 is the TLS handshake record type and 0x03 the major version byte.
  if (b.size() >= 3 && b[0] == 0x16 && b[1] == 0x03) return true;
  // The trailing space keeps a longer token that only begins with a method name, such as "GETX",
  // from matching.
  for (std::string_view m : {"GET ", "HEAD ", "OPTIONS "}) {
    if (b.starts_with(m)) return true;
  }
  return false;
}

}  // namespace

// safe_ reads bytes_, which works because bytes_ is declared, and so initialized, before safe_.
TunnelFirstBytes::TunnelFirstBytes(std::string bytes) : bytes_(std::move(bytes)), safe_(isReplaySafe(bytes_)) {}

// Numbers start at 1, so 0 stays free to mean unclaimed in owner_.
uint64_t TunnelFirstBytes::newAttempt() {
  std::lock_guard lk(mu_);
  return next_++;
}

// Ownership goes to the first claimer even when the bytes are replay safe. Example with unsafe
// bytes: claim(1) makes 1 the owner and returns true; claim(2) then returns false until release(1)
// resets owner_ to 0.
bool TunnelFirstBytes::claim(uint64_t attempt) {
  std::lock_guard lk(mu_);
  if (owner_ == 0) owner_ = attempt;
  return owner_ == attempt || safe_;
}

void TunnelFirstBytes::release(uint64_t attempt) {
  std::lock_guard lk(mu_);
  if (owner_ == attempt) owner_ = 0;
}

// The same test as claim without taking ownership, so a number that never claims can probe whether
// anyone holds the bytes.
bool TunnelFirstBytes::available(uint64_t attempt) const {
  std::lock_guard lk(mu_);
  return owner_ == 0 || owner_ == attempt || safe_;
}

// --- attempts ---------------------------------------------------------------------------

asio::awaitable<net::Result<std::shared_ptr<ConnProxyStream>>> ConnProxyClient::viaH3(
    const std::string& addr, std::stop_token stop, std::shared_ptr<TunnelFirstBytes> first) {
  // Reached from the sequential paths of CreateTCPStream, where h3Client may be absent.
  if (!h3Client) co_return net::fail("HTTP/3 relay client is not available");
  auto s = co_await h3Client->CreateTCPStream(addr, std::move(stop), std::move(first));
  if (!s) co_return net::fail(s.error());
  co_return std::make_shared<ConnProxyStream>(std::move(*s), false);
}

namespace {

using StreamResult = net::Result<std::shared_ptr<ConnProxyStream>>;

asio::awaitable<StreamResult> viaH2(std::shared_ptr<HttpClient> h2, std::string addr, std::stop_token stop,
                                    std::shared_ptr<TunnelFirstBytes> first) {
  // With empty or replay-safe bytes the claim always succeeds, so only unsafe bytes already owned
  // by another attempt keep HTTP/2 out.
  const uint64_t id = first->newAttempt();
  if (!first->claim(id)) co_return net::fail("the tunnel's first bytes were sent over HTTP3, not sent again");
  auto r = co_await h2->CreateTCPStream(std::move(addr), std::move(stop), first->bytes());
  if (r) co_return std::make_shared<ConnProxyStream>(std::move(*r));
  // Unless they went out unanswered, the relay did not act on them.
  if (!r.error().is(net::ErrRequestSent())) first->release(id);
  co_return net::fail(r.error());
}

// What the two attempts of a race report to the task that waits for them.
struct raceState {
  std::mutex mu;
  net::Resumer slot;
  std::optional<StreamResult> h3, h2;
  bool headStartPassed = false;
  bool stopped = false;
  bool over = false;  // a winner was taken or the race given up: a late tunnel is closed
  std::stop_source h3Stop, h2Stop;

  // Each attempt's task calls this once. After the race is over the answer is not stored: a tunnel
  // is closed at once, after the lock is dropped, so it is not left open behind finish's sweep.
  void report(std::optional<StreamResult> raceState::*which, StreamResult r) {
    std::unique_lock lk(mu);
    if (over) {
      lk.unlock();
      if (r) (*r)->close();
      return;
    }
    // which points at h3 or h2, so one function serves both attempts.
    this->*which = std::move(r);
    net::wake(slot);
  }
};

// Truncates toward zero: 2500 microseconds give 2.
long long millis(std::chrono::nanoseconds d) {
  return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace

// Both attempts run as tasks of their own and report to st; this task waits for the first
// answer. A late answer of the loser closes its tunnel; the loser is stopped (an HTTP/3
// request that has not been written yet is withdrawn, one that has is reset; an HTTP/2
// request is reset). First bytes: see TunnelFirstBytes.
asio::awaitable<StreamResult> ConnProxyClient::race(const std::string& addr, std::stop_token stop,
                                                    std::shared_ptr<TunnelFirstBytes> first) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<raceState>();
  // Runs at once, inside this constructor, when stop was already requested; it is unregistered
  // when race returns. It captures only the shared state.
  std::stop_callback onStop(stop, [st] {
    std::lock_guard lk(st->mu);
    st->stopped = true;
    net::wake(st->slot);
  });

  // Not null here: CreateTCPStream calls race only after checking h3Client.
  auto h3 = h3Client;
  asio::co_spawn(
      ex,
      [h3, st, addr, first]() -> asio::awaitable<void> {
        auto s = co_await h3->CreateTCPStream(addr, st->h3Stop.get_token(), first);
        if (!s) {
          st->report(&raceState::h3, net::fail(s.error()));
        } else {
          st->report(&raceState::h3, std::make_shared<ConnProxyStream>(std::move(*s), false));
        }
      },
      asio::detached);

  const std::chrono::milliseconds headStart = h3->HeadStart();
  // The timer gets its own strand, and finish cancels it by posting there, so the cancel is
  // ordered with the wait's handler.
  auto timerStrand = asio::make_strand(ex);
  auto timer = std::make_shared<asio::steady_timer>(timerStrand, headStart);
  timer->async_wait([st](const boost::system::error_code& ec) {
    // A cancel from finish arrives as an error and changes nothing.
    if (ec) return;
    std::lock_guard lk(st->mu);
    st->headStartPassed = true;
    net::wake(st->slot);
  });

  bool h2Started = false, h3Failed = false, h2Failed = false, headStartSeen = false;
  std::optional<StreamResult> h3res, h2res;
  auto startH2 = [&] {
    h2Started = true;
    asio::co_spawn(
        ex,
        [h2 = h2Client, st, addr, first]() -> asio::awaitable<void> {
          auto r = co_await viaH2(h2, addr, st->h2Stop.get_token(), first);
          st->report(&raceState::h2, std::move(r));
        },
        asio::detached);
  };
  // This number never claims, so available(probeAttempt) is true only when no attempt owns the
  // bytes or they are replay safe.
  const uint64_t probeAttempt = first->newAttempt();  // only asks whether HTTP/2 may carry the bytes
  auto finish = [&](StreamResult r) -> StreamResult {
    {
      std::lock_guard lk(st->mu);
      // Set first, so any answer reported from now on is closed by report itself instead of being
      // stored.
      st->over = true;
    }
    st->h3Stop.request_stop();
    st->h2Stop.request_stop();
    // The posted task holds the timer, keeping it alive after race returns until the cancel has
    // run.
    asio::post(timerStrand, [timer] { timer->cancel(); });
    // A loser that answered too at the same moment.
    for (auto* other : {&h3res, &h2res}) {
      if (!*other || !**other) continue;
      const auto& p = (**other).value();  // null where the winner was moved out
      if (p && (!r || p != r.value())) p->close();
    }
    {
      // Answers stored between the last take and over being set are closed here; later ones are
      // closed by report.
      std::lock_guard lk(st->mu);
      for (auto* late : {&st->h3, &st->h2}) {
        if (*late && **late) (**late).value()->close();
      }
    }
    return r;
  };

  for (;;) {
    bool stopped = false, headStartNow = false;
    co_await net::parkUntil(st->mu, st->slot, [&] {
      // headStartSeen keeps a passed head start from waking the loop more than once.
      return st->stopped || st->h3 || st->h2 || (st->headStartPassed && !headStartSeen);
    });
    {
      std::lock_guard lk(st->mu);
      if (st->h3) h3res = std::exchange(st->h3, std::nullopt);
      if (st->h2) h2res = std::exchange(st->h2, std::nullopt);
      if (st->headStartPassed && !headStartSeen) headStartSeen = headStartNow = true;
      stopped = st->stopped;
    }
    // Stop beats any answer taken in the same round; finish closes such a tunnel.
    if (stopped) co_return finish(net::fail("tunnel request canceled"));
    // Unless HTTP/3 sent first bytes that must not go out twice: then the tunnel stays with it.
    if (headStartNow && !h3res && !h2Started && first->available(probeAttempt)) {
      net::log::println(
          net::sprintf("HTTP3 has not answered in %lld ms, trying HTTP2 beside it", millis(headStart)));
      startH2();
    }
    // When both succeed in the same round, HTTP/3 wins and finish closes the HTTP/2 tunnel.
    if (h3res && *h3res) co_return finish(std::move(*h3res));
    if (h2res && *h2res) co_return finish(std::move(*h2res));
    // Acted on once: later rounds still see the same h3res.
    if (h3res && !h3Failed) {
      h3Failed = true;
      if (!h2Started) {
        // HTTP/3 holds bytes that may have reached the target, so its error is the answer and
        // HTTP/2 is never tried.
        if (!first->available(probeAttempt)) co_return finish(std::move(*h3res));
        net::log::println(net::sprintf("Failed to create HTTP3 TCP stream, falling back to HTTP2: %s",
                                       h3res->error().message().c_str()));
        startH2();
      }
    }
    if (h2res && !h2Failed) h2Failed = true;
    // With both failed, HTTP/2's error is returned. Example: HTTP/3 fails at 50 ms and starts
    // HTTP/2, which fails at 120 ms; the result carries HTTP/2's error.
    if (h3Failed && h2Failed) co_return finish(std::move(*h2res));
  }
}

asio::awaitable<net::Result<std::shared_ptr<ConnProxyStream>>> ConnProxyClient::CreateTCPStream(std::string addr,
                                                                                                std::stop_token stop,
                                                                                                std::string firstBytes) {
  if (net::Error e = parseAddr(addr)) co_return net::fail(e);
  auto first = std::make_shared<TunnelFirstBytes>(std::move(firstBytes));
  // The race needs HTTP/2 allowed for TCP and an HTTP/3 client; otherwise the sequential paths
  // below run.
  if (h3Enabled && h3PreferredTCP && !h2DisableTCP && h3Client) {
    auto ex = co_await asio::this_coro::executor;
    if (h3Client->Usable(ex)) co_return co_await race(addr, stop, first);
    // HTTP/3 is held broken: HTTP/2 alone, and HTTP/3 only when HTTP/2 fails too.
    auto r = co_await viaH2(h2Client, addr, stop, first);
    // A stopped request returns HTTP/2's failure without trying HTTP/3.
    if (r || stop.stop_requested()) co_return r;
    net::log::println(net::sprintf("Failed to create HTTP2 TCP stream, falling back to HTTP3: %s",
                                   r.error().message().c_str()));
    co_return co_await viaH3(addr, stop, first);
  }
  // Set only by the HTTP/3-first attempt below; stays empty when HTTP/3 is not preferred.
  net::Error lastH3;
  if (h3Enabled && h3PreferredTCP) {
    auto s = co_await viaH3(addr, stop, first);
    if (s || stop.stop_requested()) co_return s;
    net::log::println(net::sprintf("Failed to create HTTP3 TCP stream, falling back to HTTP2: %s",
                                   s.error().message().c_str()));
    lastH3 = s.error();
  }
  if (!h2DisableTCP) {
    auto r = co_await viaH2(h2Client, addr, stop, first);
    if (r) co_return r;
    // With HTTP/3 preferred it was already tried above, so HTTP/2's failure is final; with HTTP/3
    // off there is nothing to fall back to.
    if (!h3Enabled || h3PreferredTCP || stop.stop_requested()) co_return net::fail(r.error());
    net::log::println(net::sprintf("Failed to create HTTP2 TCP stream, falling back to HTTP3: %s",
                                   r.error().message().c_str()));
  }
  // Reached when HTTP/2 failed with HTTP/3 enabled but not preferred, or when HTTP/2 is disabled.
  // When HTTP/3 is preferred and HTTP/2 disabled, lastH3 is set and HTTP/3 gets a second attempt,
  // unless the first one still owns unsafe bytes.
  if (h3Enabled) {
    // Bytes an earlier HTTP/3 attempt sent do not go out again.
    if (lastH3 && !first->available(first->newAttempt())) co_return net::fail(lastH3);
    co_return co_await viaH3(addr, stop, first);
  }
  // Both HTTP/3 and HTTP/2 TCP tunnels are off.
  co_return net::fail("TCP streams disabled for this ConnProxyClient");
}

}  // namespace relayclient
