// The HTTP/3 round tripper behind the relay client's CONNECT requests: a pool of QUIC
// connections to the relay (see h3_pool.h), and the tunnel stream handed back.
#include <boost/url/pct_string_view.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <vector>

#include "quic/http3/client.h"
#include "quic/connection.h"
#include "quic/http3/request_writer.h"
#include "quic/http3/roundtrip.h"
#include "quic/streams_map_errors.h"
#include "relayclient/h3_client.h"
#include "relayclient/h3_pool.h"
#include "relayclient/transport.h"

namespace relayclient {

namespace asio = boost::asio;

namespace {

// Payload bytes handed to the destination in one gathering write by copy_to.
constexpr size_t kCopyOutMax = 256 * 1024;

struct poolConn;
class realRoundTripper;

// Holds a tunnel's place on its pool connection until the tunnel closes.
class slotLease {
 public:
  slotLease(std::weak_ptr<realRoundTripper> pool, std::shared_ptr<poolConn> pc)
      : pool_(std::move(pool)), pc_(std::move(pc)) {}
  ~slotLease();
  slotLease(const slotLease&) = delete;
  slotLease& operator=(const slotLease&) = delete;

 private:
  std::weak_ptr<realRoundTripper> pool_;
  std::shared_ptr<poolConn> pc_;
};

// A tunnel's request stream as a byte stream. Close finishes the upload and stops reading:
// the front end closes a tunnel only once either direction has ended, and a pending Read
// must not outlive that.
class h3TunnelStream final : public h3TunnelByteStream {
 public:
  h3TunnelStream(std::shared_ptr<quic::http3::Stream> s, std::unique_ptr<quic::http3::ReadCloser> body,
                 std::optional<asio::any_io_executor> ex, std::unique_ptr<slotLease> lease)
      : s_(std::move(s)), body_(std::move(body)), ex_(std::move(ex)), lease_(std::move(lease)) {}

  std::optional<asio::any_io_executor> executor() const override { return ex_; }

  asio::awaitable<net::Result<size_t>> read_some(std::span<char> buf) override {
    if (pending_) co_return net::fail(pending_);
    std::span<uint8_t> p(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
    for (;;) {
      quic::http3::IOResult r = co_await s_->Read(p);
      if (r.n > 0) {
        pending_ = r.err;  // e.g. EOF with the last bytes: reported by the next call
        co_return r.n;
      }
      if (r.err) co_return net::fail(r.err);
    }
  }

  // The received DATA payload goes from the datagrams it arrived in straight to dst, in one
  // gathering write per batch.
  asio::awaitable<net::Result<size_t>> copy_to(net::ByteStream& dst, std::span<char>) override {
    if (pending_) co_return net::fail(pending_);
    if (net::Error err = co_await s_->PeekData(views_, kCopyOutMax)) co_return net::fail(err);
    pieces_.clear();
    size_t n = 0;
    for (auto v : views_) {
      pieces_.emplace_back(reinterpret_cast<const char*>(v.data()), v.size());
      n += v.size();
    }
    auto w = co_await dst.write_gather(pieces_);
    if (!w) co_return net::fail(w.error());
    s_->ConsumeData(n);
    co_return n;
  }

  asio::awaitable<net::Result<size_t>> write_some(std::span<const char> data) override {
    quic::http3::IOResult r =
        co_await s_->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
    if (r.err) co_return net::fail(r.err);
    co_return data.size();
  }

  net::Error close() override {
    if (closed_.exchange(true)) return {};
    net::Error err = s_->Close();
    s_->CancelRead(quic::http3::errorRequestCanceled);
    lease_.reset();
    return err;
  }

 private:
  std::shared_ptr<quic::http3::Stream> s_;
  std::unique_ptr<quic::http3::ReadCloser> body_;  // owns what the stream was taken from
  const std::optional<asio::any_io_executor> ex_;
  net::Error pending_;
  std::atomic<bool> closed_{false};
  std::unique_ptr<slotLease> lease_;  // the tunnel's place on its relay connection
  // copy_to's: what the stream lent and the same as pieces for the write.
  std::vector<std::span<const uint8_t>> views_;
  std::vector<std::span<const char>> pieces_;
};

// One relay connection of the pool: its own round tripper, which caches the one client (and
// QUIC connection) to the relay.
struct poolConn {
  quic::http3::RoundTripper rt;
  // Guarded by the pool's mutex:
  int users = 0;     // tunnels placed here: request in flight or tunnel open
  int cap = 0;       // stream slots seen at most (0: not yet limited)
  // When an attempt last found no free slot: until a tunnel leaves or a moment has passed,
  // the connection is not tried again (its slots come back only with the relay's MAX_STREAMS).
  std::optional<Clock::time_point> fullAt;
  bool dead = false; // the connection ended or never came
  bool watched = false;
  Clock::time_point idleSince = Clock::now();
};

// Ends a request's context when its answer has not come by the deadline.
class answerDeadline : public std::enable_shared_from_this<answerDeadline> {
 public:
  answerDeadline(asio::any_io_executor ex, std::shared_ptr<quic::http3::Context> ctx)
      : strand_(asio::make_strand(ex)), timer_(strand_), ctx_(std::move(ctx)) {}

  void start(std::chrono::milliseconds d) {
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (!ec && !self->done_.exchange(true)) self->ctx_->Cancel(errTimeout());
    });
  }
  // The answer came (or the request ended otherwise): the deadline no longer applies.
  // False when it had passed already.
  bool stop() {
    if (done_.exchange(true)) return false;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
    return true;
  }
  bool expired() const { return ctx_->Done(); }

  static const net::Error& errTimeout() {
    static const net::Error e = net::Error::msg("timeout awaiting response headers");
    return e;
  }

 private:
  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  std::shared_ptr<quic::http3::Context> ctx_;
  std::atomic<bool> done_{false};
};

// How long a connection that had no free stream slot is passed over, unless one of its
// tunnels ends first.
constexpr std::chrono::milliseconds kFullRetry{200};

// The HTTP/3 round tripper of the relay client: a small pool of QUIC connections to the
// relay, so that more tunnels than the relay's stream limit per connection can be open.
class realRoundTripper final : public h3RoundTripper, public std::enable_shared_from_this<realRoundTripper> {
 public:
  explicit realRoundTripper(const h3RoundTripperSettings& s)
      : settings_(s), authority_(quic::http3::authorityAddr("https", hostPort(s.ProxyURI))) {
    if (settings_.Quic.InitialConnectionReceiveWindow == 0) {
      settings_.Quic.InitialConnectionReceiveWindow = H3_CONNECTION_RECEIVE_WINDOW;
    }
    if (settings_.Quic.MaxConnectionReceiveWindow == 0) {
      settings_.Quic.MaxConnectionReceiveWindow = H3_CONNECTION_RECEIVE_WINDOW;
    }
  }

  asio::awaitable<net::Result<h3ConnectAnswer>> RoundTrip(quic::http3::Request req) override {
    auto ex = co_await asio::this_coro::executor;
    if (!req.Ctx) req.Ctx = quic::http3::Context::WithCancel();
    auto deadline = std::make_shared<answerDeadline>(ex, req.Ctx);
    deadline->start(ConnectResponseTimeout);

    for (;;) {
      auto [pc, wait] = choose(ex);
      quic::http3::RoundTripOpt opt;
      opt.DontWaitForStream = !wait;
      auto resp = co_await pc->rt.RoundTripOpt(req, opt);
      watch(ex, pc);
      if (!resp) {
        const bool noSlot = resp.error().is(quic::errTooManyOpenStreams());
        release(*pc, noSlot);
        if (noSlot && !deadline->expired()) continue;  // full: another connection, or wait
        if (!deadline->stop()) co_return net::fail(answerDeadline::errTimeout());
        co_return net::fail(resp.error());
      }
      auto lease = std::make_unique<slotLease>(weak_from_this(), pc);
      const bool inTime = deadline->stop();
      h3ConnectAnswer a;
      a.StatusCode = resp->StatusCode;
      auto* streamer = dynamic_cast<quic::http3::HTTPStreamer*>(resp->Body.get());
      if (inTime && a.StatusCode >= 200 && a.StatusCode <= 299) {
        if (streamer) {
          a.stream = std::make_shared<h3TunnelStream>(streamer->HTTPStream(), std::move(resp->Body),
                                                      connExecutor(*pc), std::move(lease));
        }
        co_return a;
      }
      // A refused tunnel (or one answered too late): its upload side was left open for the
      // tunnel, so end it too.
      if (streamer) {
        if (auto st = streamer->HTTPStream()) st->CancelWrite(quic::http3::errorRequestCanceled);
      }
      if (resp->Body) resp->Body->Close();
      if (!inTime) co_return net::fail(answerDeadline::errTimeout());
      co_return a;
    }
  }

  asio::awaitable<net::Error> Close() override {
    std::vector<std::shared_ptr<poolConn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    net::Error first;
    for (auto& pc : conns) {
      net::Error err = co_await pc->rt.Close();
      if (err && !first) first = err;
    }
    co_return first;
  }

  asio::awaitable<net::Error> DropIdle() override {
    std::vector<std::shared_ptr<poolConn>> idle;
    {
      std::lock_guard lock(mu_);
      std::erase_if(conns_, [&](const auto& pc) {
        if (pc->users > 0 && !pc->dead) return false;
        idle.push_back(pc);
        return true;
      });
    }
    net::Error first;
    for (auto& pc : idle) {
      net::Error err = co_await pc->rt.Close();
      if (err && !first) first = err;
    }
    co_return first;
  }

  // A tunnel of pc ended.
  void leave(poolConn& pc) { release(pc, false); }

  std::vector<std::shared_ptr<quic::EarlyConnection>> Connections() override {
    std::vector<std::shared_ptr<poolConn>> conns;
    {
      std::lock_guard lock(mu_);
      conns = conns_;
    }
    std::vector<std::shared_ptr<quic::EarlyConnection>> out;
    for (auto& pc : conns) {
      auto cl = std::dynamic_pointer_cast<quic::http3::client>(pc->rt.cachedClient(authority_));
      if (cl && cl->connection()) out.push_back(cl->connection());
    }
    return out;
  }

 private:
  // Picks the connection for a new tunnel and counts the tunnel there: the first with a
  // free slot, else a new one; with the pool at its bound, the least loaded one, where
  // the tunnel then waits for a slot (wait = true).
  std::pair<std::shared_ptr<poolConn>, bool> choose(const asio::any_io_executor& ex) {
    std::lock_guard lock(mu_);
    std::erase_if(conns_, [](const auto& pc) { return pc->dead; });
    const auto now = Clock::now();
    for (auto& pc : conns_) {
      if (pc->fullAt && now - *pc->fullAt >= kFullRetry) pc->fullAt.reset();
      if (!pc->fullAt && (pc->cap == 0 || pc->users < pc->cap)) {
        pc->users++;
        return {pc, false};
      }
    }
    if (conns_.size() < std::max<size_t>(MAX_H3_RELAY_CONNS, 1)) {
      auto pc = std::make_shared<poolConn>();
      pc->rt.TLSClientConfig = settings_.TLS;
      pc->rt.QuicConfig = settings_.Quic;
      pc->rt.EnableDatagrams = true;
      pc->rt.DontCloseConnectStreams = true;
      if (settings_.Dial) pc->rt.Dial = settings_.Dial;
      pc->rt.Proxy = [uri = settings_.ProxyURI](const quic::http3::Request&) {
        return std::optional<boost::urls::url>(uri);
      };
      pc->users = 1;
      conns_.push_back(pc);
      if (conns_.size() > 1 && !reaping_) {
        reaping_ = true;
        asio::co_spawn(ex, reap(weak_from_this()), asio::detached);
      }
      return {pc, false};
    }
    auto best = std::min_element(conns_.begin(), conns_.end(),
                                 [](const auto& a, const auto& b) { return a->users < b->users; });
    (*best)->users++;
    return {*best, true};
  }

  // One tunnel (or attempt) less on pc. noSlot: the attempt found the connection's stream
  // slots all taken, so it holds no more than its other tunnels for now.
  void release(poolConn& pc, bool noSlot) {
    std::lock_guard lock(mu_);
    pc.users--;
    if (noSlot) {
      pc.cap = std::max(pc.users, 1);
      pc.fullAt = Clock::now();
    } else {
      pc.fullAt.reset();
    }
    if (pc.users == 0) pc.idleSince = Clock::now();
  }

  // The connection of pc, once dialled, is watched: when it ends, pc leaves the pool. A
  // dial that failed leaves it at once.
  void watch(const asio::any_io_executor& ex, const std::shared_ptr<poolConn>& pc) {
    auto cl = std::dynamic_pointer_cast<quic::http3::client>(pc->rt.cachedClient(authority_));
    auto conn = cl ? cl->connection() : nullptr;
    std::lock_guard lock(mu_);
    if (pc->watched) return;
    if (!conn) {
      pc->dead = true;
      return;
    }
    pc->watched = true;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<quic::EarlyConnection> conn, std::weak_ptr<realRoundTripper> weak,
           std::weak_ptr<poolConn> wpc) -> asio::awaitable<void> {
          co_await conn->Context();
          auto self = weak.lock();
          auto pc = wpc.lock();
          if (!self || !pc) co_return;
          std::lock_guard lock(self->mu_);
          pc->dead = true;
        }(conn, weak_from_this(), pc),
        asio::detached);
  }

  // Closes connections that carried no tunnel for H3_IDLE_CONN_TIMEOUT, as long as more
  // than one is left; runs while the pool has more than one.
  static asio::awaitable<void> reap(std::weak_ptr<realRoundTripper> weak) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    for (;;) {
      timer.expires_after(std::max(H3_IDLE_CONN_TIMEOUT / 4, std::chrono::milliseconds(10)));
      co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto self = weak.lock();
      if (!self) co_return;
      std::vector<std::shared_ptr<poolConn>> idle;
      {
        std::lock_guard lock(self->mu_);
        std::erase_if(self->conns_, [](const auto& pc) { return pc->dead; });
        const auto now = Clock::now();
        for (auto it = self->conns_.begin(); it != self->conns_.end() && self->conns_.size() > 1;) {
          if ((*it)->users == 0 && now - (*it)->idleSince >= H3_IDLE_CONN_TIMEOUT) {
            idle.push_back(*it);
            it = self->conns_.erase(it);
          } else {
            ++it;
          }
        }
        if (self->conns_.size() <= 1) self->reaping_ = false;
      }
      const bool more = [&] {
        std::lock_guard lock(self->mu_);
        return self->reaping_;
      }();
      for (auto& pc : idle) co_await pc->rt.Close();
      if (!more) co_return;
    }
  }

  // The strand of the relay connection of pc, when it is one of ours.
  std::optional<asio::any_io_executor> connExecutor(poolConn& pc) {
    auto cl = std::dynamic_pointer_cast<quic::http3::client>(pc.rt.cachedClient(authority_));
    if (!cl) return std::nullopt;
    auto conn = cl->connection();
    auto* qc = dynamic_cast<quic::quicConn*>(conn.get());
    if (!qc) return std::nullopt;
    return qc->get_executor();
  }

  static std::string hostPort(const boost::urls::url& u) {
    std::string h = boost::urls::pct_string_view(u.encoded_host()).decode();
    if (u.has_port()) h += ":" + std::string(u.port());
    return h;
  }

  h3RoundTripperSettings settings_;
  const std::string authority_;  // the relay's, under which each round tripper caches its client
  std::mutex mu_;                // guards conns_, reaping_ and the counts in each poolConn
  std::vector<std::shared_ptr<poolConn>> conns_;
  bool reaping_ = false;
};

slotLease::~slotLease() {
  if (auto p = pool_.lock()) p->leave(*pc_);
}

}  // namespace

h3RoundTripperFactory defaultH3RoundTripperFactory() {
  return [](const h3RoundTripperSettings& s) { return std::make_shared<realRoundTripper>(s); };
}

}  // namespace relayclient
