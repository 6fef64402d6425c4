#include "tools/devrelay/relay.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <charconv>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/log.h"
#include "tools/devrelay/policy.h"
#ifdef DEVRELAY_H3
#include "tools/devrelay/h3_server.h"
#endif
#include "tools/devrelay/tls_socket.h"

namespace devrelay {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);

// Flow-control and buffer sizes. The windows are large so that a single tunnel is never
// held back by window updates on a fast path; reading stops instead when a side is slow.
constexpr int32_t kStreamWindow = 8 << 20;
constexpr int32_t kConnWindow = 1 << 30;
constexpr uint32_t kMaxFrameSize = 1 << 20;     // what the client may send us
constexpr size_t kUpBufSize = 256 << 10;        // target -> client buffer per tunnel
constexpr size_t kOutHigh = 256 << 10;          // bytes gathered before one TLS write
constexpr size_t kInBufSize = 64 << 10;
// DATA payload per frame: with its 9-byte header a frame fills exactly one full TLS record,
// so each frame is encrypted straight from the tunnel buffer as one record.
constexpr size_t kFrameHeader = 9;
constexpr size_t kDataPayload = 16384 - kFrameHeader;
// Room kept in front of the tunnel buffer's bytes for the header of the frame that sends them.
constexpr size_t kUpHeadroom = 16;
// A full tunnel buffer is compacted once at most this much of it is still unsent.
constexpr size_t kUpCompactMax = kUpBufSize / 4;
constexpr auto kConnectTimeout = 10s;
constexpr auto kHandshakeTimeout = 10s;

std::atomic<uint64_t> nextConnId{1};
std::atomic<uint64_t> nextTunnelId{1};

class Conn;

// Where a stream's CONNECT request stands.
enum class TunnelState { Request, Refused, Connecting, Open };

struct Tunnel {
  Tunnel(Conn* c, int32_t sid, asio::any_io_executor ex)
      : conn(c), sid(sid), target(ex), upWake(ex), downWake(ex) {}

  Conn* conn;
  int32_t sid;
  uint64_t id = 0;
  TunnelState state = TunnelState::Request;
  bool closed = false;  // the HTTP/2 stream is gone
  ConnectRequest req;
  tcp::socket target;
  std::chrono::steady_clock::time_point opened;
  // While Connecting: when the target connect gives up, and whether it did.
  std::chrono::steady_clock::time_point connectDeadline = std::chrono::steady_clock::time_point::max();
  bool connectTimedOut = false;

  // Target -> client: bytes read from the target wait in up[upR, upW) until sent; the
  // kUpHeadroom bytes before them (always sent or unused) take each frame's header.
  std::unique_ptr<uint8_t[]> up;
  size_t upR = kUpHeadroom, upW = kUpHeadroom;
  bool upEof = false;
  bool deferred = false;
  asio::steady_timer upWake;  // the target reader waits here for room
  uint64_t bytesUp = 0;

  // Client -> target: received DATA waits in `down` until written; window credit is
  // returned only for bytes the target has taken.
  std::vector<uint8_t> down;
  bool downEnd = false;  // END_STREAM received
  bool downWriterRunning = false;
  asio::steady_timer downWake;
  size_t unconsumed = 0;
  uint64_t bytesDown = 0;
  std::string closeReason;
};

void wake(asio::steady_timer& t) { t.cancel(); }

awaitable<void> sleepUntilWoken(asio::steady_timer& t) {
  t.expires_at(asio::steady_timer::time_point::max());
  co_await t.async_wait(useTuple);
}

struct Server {
  explicit Server(const Options& o) : opts(o), policy(opts) {}
  Options opts;
  Policy policy;
  ssl::context tls{ssl::context::tls_server};
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& srv, tcp::socket sock)
      : srv_(srv),
        ex_(sock.get_executor()),
        tls_(std::move(sock), srv.tls.native_handle()),
        wake_(ex_),
        connectTimer_(ex_),
        id_(nextConnId++) {}

  ~Conn() {
    if (session_) nghttp2_session_del(session_);
  }

  awaitable<void> run() {
    auto self = shared_from_this();
    boost::system::error_code ec;
    tls_.socket().set_option(tcp::no_delay(true), ec);
    std::string peer;
    auto ep = tls_.socket().remote_endpoint(ec);
    if (!ec) peer = ep.address().to_string() + ":" + std::to_string(ep.port());

    asio::steady_timer guard(ex_, kHandshakeTimeout);
    auto handshakeDone = std::make_shared<bool>(false);
    guard.async_wait([self, handshakeDone](boost::system::error_code e) {
      boost::system::error_code ignored;
      if (!e && !*handshakeDone) self->tls_.socket().close(ignored);
    });
    auto hec = co_await tls_.handshake();
    *handshakeDone = true;
    guard.cancel();
    if (hec) {
      net::log::println("conn", id_, "from", peer, "TLS handshake failed:", hec.message());
      co_return;
    }
    if (!startSession()) {
      net::log::println("conn", id_, "HTTP/2 session setup failed");
      co_return;
    }
    const unsigned char* alpn = nullptr;
    unsigned alpnLen = 0;
    SSL_get0_alpn_selected(tls_.native(), &alpn, &alpnLen);
    net::log::println("conn", id_, "from", peer, "alpn",
                      alpnLen ? std::string(reinterpret_cast<const char*>(alpn), alpnLen) : "none");

    co_await (readLoop() && writeLoop());

    dead_ = true;
    connectTimer_.cancel();
    for (auto& [sid, t] : tunnels_) closeTunnel(*t, t->closeReason.empty() ? "connection closed" : t->closeReason + ", then connection closed");
    tunnels_.clear();
    tls_.socket().close(ec);
    net::log::println("conn", id_, "closed");
  }

  // Asks the writer to run nghttp2_session_send again.
  void kick() {
    if (writerWaiting_) wake(wake_);
  }

  nghttp2_session* session() { return session_; }
  bool dead() const { return dead_; }
  uint64_t id() const { return id_; }

 private:
  bool startSession() {
    nghttp2_session_callbacks* cbs;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_send_callback(cbs, onSend);
    nghttp2_session_callbacks_set_send_data_callback(cbs, onSendData);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, onReadLength);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // Clients end every tunnel with a stream reset, so resets are the normal way streams
    // end here: the default reset rate limit would send GOAWAY every thousand tunnels.
    nghttp2_option_set_stream_reset_rate_limit(opt, 1u << 30, 1u << 30);
    int rv = nghttp2_session_server_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
      session_ = nullptr;
      return false;
    }
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, srv_.opts.maxStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
        {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize},
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
    };
    if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv)) != 0) return false;
    return nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow) == 0;
  }

  awaitable<void> readLoop() {
    std::vector<uint8_t> buf(kInBufSize);
    for (;;) {
      auto [ec, n] = co_await tls_.readSome(buf);
      if (ec || dead_) break;
      ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), n);
      if (rv < 0) {
        net::log::println("conn", id_, "HTTP/2 error:", nghttp2_strerror(static_cast<int>(rv)));
        break;
      }
      kick();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    readerDone_ = true;
    wake(wake_);
  }

  awaitable<void> writeLoop() {
    for (;;) {
      int rv = nghttp2_session_send(session_);
      if (rv != 0) {
        net::log::println("conn", id_, "HTTP/2 send error:", nghttp2_strerror(rv));
        break;
      }
      if (!out_.empty() && !encryptOut()) {
        net::log::println("conn", id_, "TLS write error");
        break;
      }
      if (tls_.hasPendingOutput()) {
        auto ec = co_await tls_.write({});
        if (ec) break;
        continue;
      }
      if (readerDone_) break;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      writerWaiting_ = true;
      co_await sleepUntilWoken(wake_);
      writerWaiting_ = false;
    }
    // Wake the reader if the writer ended first.
    boost::system::error_code ec;
    tls_.socket().shutdown(tcp::socket::shutdown_both, ec);
    tls_.socket().cancel(ec);
  }

  // --- nghttp2 callbacks ---

  // Control frames are gathered in out_ and become records together (before the next DATA
  // frame, or at the end of a send round).
  bool encryptOut() {
    bool ok = tls_.encrypt(out_);
    out_.clear();
    return ok;
  }

  size_t queuedOutput() const { return out_.size() + tls_.pendingOutput(); }

  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    if (c->queuedOutput() >= kOutHigh) return NGHTTP2_ERR_WOULDBLOCK;
    c->out_.insert(c->out_.end(), data, data + len);
    return static_cast<ssize_t>(len);
  }

  static ssize_t onReadLength(nghttp2_session*, uint8_t, int32_t, int32_t, int32_t, uint32_t remoteMax, void*) {
    return static_cast<ssize_t>(std::min<size_t>(remoteMax, kDataPayload));
  }

  static ssize_t onReadData(nghttp2_session*, int32_t, uint8_t*, size_t length, uint32_t* flags,
                            nghttp2_data_source* src, void*) {
    auto* t = static_cast<Tunnel*>(src->ptr);
    size_t avail = t->upW - t->upR;
    if (avail == 0) {
      if (t->upEof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      t->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, avail);
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    if (n == avail && t->upEof) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Encrypts the DATA frame straight from the tunnel buffer: its header goes into the
  // headroom just before the payload, so header and payload form one record.
  static int onSendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* hd, size_t length,
                        nghttp2_data_source* src, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    auto* t = static_cast<Tunnel*>(src->ptr);
    if (c->queuedOutput() >= kOutHigh) return NGHTTP2_ERR_WOULDBLOCK;
    if (!c->out_.empty() && !c->encryptOut()) return NGHTTP2_ERR_CALLBACK_FAILURE;
    size_t pad = frame->data.padlen;
    if (pad == 0) {
      uint8_t* start = t->up.get() + t->upR - kFrameHeader;
      std::memcpy(start, hd, kFrameHeader);
      if (!c->tls_.encrypt({start, kFrameHeader + length})) return NGHTTP2_ERR_CALLBACK_FAILURE;
    } else {
      c->out_.insert(c->out_.end(), hd, hd + kFrameHeader);
      c->out_.push_back(static_cast<uint8_t>(pad - 1));
      c->out_.insert(c->out_.end(), t->up.get() + t->upR, t->up.get() + t->upR + length);
      if (pad > 1) c->out_.insert(c->out_.end(), pad - 1, 0);
    }
    t->upR += length;
    t->bytesUp += length;
    wake(t->upWake);
    return 0;
  }

  static int onBeginHeaders(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto t = std::make_shared<Tunnel>(c, frame->hd.stream_id, c->ex_);
    nghttp2_session_set_stream_user_data(s, frame->hd.stream_id, t.get());
    c->tunnels_[frame->hd.stream_id] = std::move(t);
    return 0;
  }

  static int onHeader(nghttp2_session* s, const nghttp2_frame* frame, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void*) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto* t = static_cast<Tunnel*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
    if (!t) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), nlen);
    std::string_view v(reinterpret_cast<const char*>(value), vlen);
    if (n == ":method") {
      t->req.method = v;
    } else if (n == ":authority") {
      t->req.authority = v;
    } else if (n == "proxy-authorization") {
      if (t->req.hasAuth) t->req.authRepeated = true;  // never matches
      t->req.hasAuth = true;
      t->req.auth = v;
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session* s, const nghttp2_frame* frame, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto* t = static_cast<Tunnel*>(nghttp2_session_get_stream_user_data(s, frame->hd.stream_id));
    if (!t) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->onRequest(*t);
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      t->downEnd = true;
      wake(t->downWake);
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* s, uint8_t, int32_t sid, const uint8_t* data, size_t len, void*) {
    auto* t = static_cast<Tunnel*>(nghttp2_session_get_stream_user_data(s, sid));
    if (!t || t->state == TunnelState::Refused || t->state == TunnelState::Request) {
      nghttp2_session_consume(s, sid, len);
      return 0;
    }
    t->down.insert(t->down.end(), data, data + len);
    t->unconsumed += len;
    wake(t->downWake);
    return 0;
  }

  static int onStreamClose(nghttp2_session* s, int32_t sid, uint32_t code, void* ud) {
    auto* c = static_cast<Conn*>(ud);
    auto it = c->tunnels_.find(sid);
    if (it == c->tunnels_.end()) return 0;
    auto t = it->second;
    c->tunnels_.erase(it);
    if (t->unconsumed > 0) nghttp2_session_consume_connection(s, t->unconsumed);
    t->unconsumed = 0;
    if (t->closeReason.empty()) {
      t->closeReason = code == NGHTTP2_NO_ERROR ? "stream ended" : std::string("stream reset: ") + nghttp2_http2_strerror(code);
    }
    c->closeTunnel(*t, t->closeReason);
    return 0;
  }

  // --- tunnels ---

  void respond(Tunnel& t, int status, bool refuse) {
    std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nva;
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kChallenge = "PrivacyToken";
    nva.push_back(nv(":status", code));
    if (status == 407) nva.push_back(nv("proxy-authenticate", kChallenge));
    if (refuse) {
      t.state = TunnelState::Refused;
      nghttp2_submit_response(session_, t.sid, nva.data(), nva.size(), nullptr);
      net::log::println("conn", id_, "stream", t.sid, "CONNECT", t.req.authority, "refused", status);
    } else {
      nghttp2_data_provider prd;
      prd.source.ptr = &t;
      prd.read_callback = onReadData;
      nghttp2_submit_response(session_, t.sid, nva.data(), nva.size(), &prd);
    }
  }

  // Sends what nghttp2 has ready from here when the writer is idle, so an answer does not
  // wait for the writer to be scheduled; else (or for what the socket does not take) wakes
  // it. Never from inside an nghttp2 callback.
  void sendNow() {
    if (!writerWaiting_ || dead_) return kick();
    if (nghttp2_session_send(session_) != 0 || (!out_.empty() && !encryptOut()) || !tls_.sendNow() ||
        nghttp2_session_want_write(session_)) {
      kick();
    }
  }

  void onRequest(Tunnel& t) {
    Admission a = srv_.policy.admit(t.req);
    if (a.status != 0) return respond(t, a.status, true);
    if (srv_.opts.noAnswer) {
      net::log::println("conn", id_, "stream", t.sid, "CONNECT", t.req.authority, "left unanswered");
      return;
    }
    t.state = TunnelState::Connecting;
    auto tunnel = tunnels_.at(t.sid);
    asio::co_spawn(ex_, connectTarget(shared_from_this(), tunnel, std::move(a.to), a.resolveHost, a.port),
                   asio::detached);
  }

  static awaitable<void> connectTarget(std::shared_ptr<Conn> self, std::shared_ptr<Tunnel> t,
                                       std::vector<tcp::endpoint> eps, std::string name, uint16_t port) {
    t->connectDeadline = std::chrono::steady_clock::now() + kConnectTimeout;
    self->armConnectTimer(t->connectDeadline);
    boost::system::error_code ec = asio::error::host_not_found;
    if (!name.empty()) {
      tcp::resolver resolver(self->ex_);
      auto [rec, results] = co_await resolver.async_resolve(name, std::to_string(port), useTuple);
      ec = rec;
      if (!rec) {
        for (const auto& r : results) eps.push_back(r.endpoint());
      }
    }
    for (const auto& ep : eps) {
      if (t->closed || t->connectTimedOut) break;
      boost::system::error_code ignored;
      t->target.close(ignored);
      ec = co_await connectSocket(t->target, ep);
      if (!ec) break;
    }
    bool timedOut = t->connectTimedOut;
    t->connectDeadline = std::chrono::steady_clock::time_point::max();
    if (t->closed || self->dead_) co_return;
    if (ec || timedOut) {
      self->respond(*t, timedOut ? 504 : 502, true);
      self->sendNow();
      co_return;
    }
    boost::system::error_code ignored;
    t->target.set_option(tcp::no_delay(true), ignored);
    t->state = TunnelState::Open;
    t->id = nextTunnelId++;
    t->opened = std::chrono::steady_clock::now();
    t->up = std::make_unique_for_overwrite<uint8_t[]>(kUpBufSize);
    net::log::println("tunnel", t->id, "open conn", self->id_, "stream", t->sid, "to", t->req.authority);
    self->respond(*t, 200, false);
    self->sendNow();
    asio::co_spawn(self->ex_, upLoop(self, t), asio::detached);
    asio::co_spawn(self->ex_, downLoop(self, t), asio::detached);
  }

  // Connects sock (closed) to ep without blocking. A target on this host or nearby has
  // usually accepted by the time connect() reports "in progress", so readiness is checked at
  // once before waiting for it through the reactor, which would cost a round trip there.
  static awaitable<boost::system::error_code> connectSocket(tcp::socket& sock, const tcp::endpoint& ep) {
    boost::system::error_code ec;
    sock.open(ep.protocol(), ec);
    if (!ec) sock.non_blocking(true, ec);
    if (ec) co_return ec;
    if (::connect(sock.native_handle(), ep.data(), static_cast<socklen_t>(ep.size())) == 0) co_return ec;
    if (errno != EINPROGRESS && errno != EINTR) co_return boost::system::error_code(errno, boost::system::system_category());
    pollfd p{sock.native_handle(), POLLOUT, 0};
    if (::poll(&p, 1, 0) != 1) {
      auto [wec] = co_await sock.async_wait(tcp::socket::wait_write, useTuple);
      if (wec) co_return wec;
    }
    asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> soError;
    sock.get_option(soError, ec);
    if (!ec && soError.value() != 0) ec = boost::system::error_code(soError.value(), boost::system::system_category());
    co_return ec;
  }

  // Target -> client. Reading pauses while the buffer is full, that is while the client's
  // flow-control window holds the data back.
  static awaitable<void> upLoop(std::shared_ptr<Conn> self, std::shared_ptr<Tunnel> t) {
    for (;;) {
      if (t->closed) co_return;
      // Positions move only here, while no read is in flight.
      if (t->upR == t->upW) t->upR = t->upW = kUpHeadroom;
      if (t->upW == kUpBufSize) {
        // Unsent bytes move to the front only once they are few: moving a nearly full
        // buffer each time one frame went out would copy it over and over.
        if (t->upW - t->upR <= kUpCompactMax) {
          std::memmove(t->up.get() + kUpHeadroom, t->up.get() + t->upR, t->upW - t->upR);
          t->upW -= t->upR - kUpHeadroom;
          t->upR = kUpHeadroom;
        } else {
          co_await sleepUntilWoken(t->upWake);
          continue;
        }
      }
      auto [ec, n] = co_await t->target.async_read_some(asio::buffer(t->up.get() + t->upW, kUpBufSize - t->upW), useTuple);
      if (t->closed || self->dead_) co_return;
      if (ec) {
        if (ec == asio::error::eof) {
          t->upEof = true;
          if (t->closeReason.empty()) t->closeReason = "target closed";
        } else {
          t->closeReason = "target read error: " + ec.message();
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, t->sid, NGHTTP2_CONNECT_ERROR);
        }
      } else {
        t->upW += n;
      }
      if (t->deferred) {
        t->deferred = false;
        nghttp2_session_resume_data(self->session_, t->sid);
      }
      self->kick();
      if (ec) co_return;
    }
  }

  // Client -> target. Window credit goes back to the client only for bytes written.
  static awaitable<void> downLoop(std::shared_ptr<Conn> self, std::shared_ptr<Tunnel> t) {
    std::vector<uint8_t> writing;
    for (;;) {
      if (t->closed || self->dead_) co_return;
      if (!t->down.empty()) {
        writing.swap(t->down);
        auto [ec, n] = co_await asio::async_write(t->target, asio::buffer(writing), useTuple);
        if (t->closed || self->dead_) co_return;
        if (ec) {
          t->closeReason = "target write error: " + ec.message();
          nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, t->sid, NGHTTP2_CONNECT_ERROR);
          self->kick();
          co_return;
        }
        t->bytesDown += n;
        t->unconsumed -= n;
        nghttp2_session_consume(self->session_, t->sid, n);
        writing.clear();
        self->kick();
        continue;
      }
      if (t->downEnd) {
        // The client finished its side: pass the end on as a TCP half-close and keep
        // carrying the target's answer until it ends too.
        boost::system::error_code ignored;
        t->target.shutdown(tcp::socket::shutdown_send, ignored);
        co_return;
      }
      co_await sleepUntilWoken(t->downWake);
    }
  }

  // One timer for the connect deadlines of all tunnels, set for the earliest it knows and
  // moved only for an earlier one: a tunnel's connect arms and cancels nothing of its own.
  void armConnectTimer(std::chrono::steady_clock::time_point at) {
    if (dead_ || at >= connectTimerAt_) return;
    connectTimerAt_ = at;
    connectTimer_.expires_at(at);
    connectTimer_.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->onConnectDeadline();
    });
  }

  // Gives up the connects whose deadline passed (they answer 504) and sets the next one.
  void onConnectDeadline() {
    connectTimerAt_ = std::chrono::steady_clock::time_point::max();
    if (dead_) return;
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto& [sid, t] : tunnels_) {
      if (t->state != TunnelState::Connecting || t->connectTimedOut) continue;
      if (t->connectDeadline <= now) {
        t->connectTimedOut = true;
        boost::system::error_code ignored;
        t->target.close(ignored);
      } else {
        next = std::min(next, t->connectDeadline);
      }
    }
    armConnectTimer(next);
  }

  void closeTunnel(Tunnel& t, const std::string& reason) {
    if (t.closed) return;
    t.closed = true;
    boost::system::error_code ignored;
    t.target.close(ignored);
    wake(t.upWake);
    wake(t.downWake);
    if (t.state == TunnelState::Open) {
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t.opened).count();
      net::log::println("tunnel", t.id, "closed conn", id_, "stream", t.sid, "to", t.req.authority, "sent",
                        t.bytesUp, "received", t.bytesDown, "secs", secs, "reason", reason);
    } else if (t.state == TunnelState::Request) {
      net::log::println("conn", id_, "stream", t.sid, "CONNECT", t.req.authority, "ended unanswered:", reason);
    }
  }

  Server& srv_;
  asio::any_io_executor ex_;
  TlsSocket tls_;
  asio::steady_timer wake_;
  asio::steady_timer connectTimer_;
  std::chrono::steady_clock::time_point connectTimerAt_ = std::chrono::steady_clock::time_point::max();
  uint64_t id_;
  nghttp2_session* session_ = nullptr;
  std::unordered_map<int32_t, std::shared_ptr<Tunnel>> tunnels_;
  std::vector<uint8_t> out_;
  bool writerWaiting_ = false;
  bool readerDone_ = false;
  bool dead_ = false;
};

// Chooses h2 when the client offers it; a client offering other protocols only gets no
// ALPN answer and is spoken to in HTTP/2 all the same.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
  unsigned char* sel = nullptr;
  unsigned char selLen = 0;
  static const unsigned char kH2[] = {2, 'h', '2'};
  if (SSL_select_next_proto(&sel, &selLen, kH2, sizeof kH2, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    *outlen = selLen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

awaitable<void> acceptLoop(Server& srv, tcp::acceptor& acceptor) {
  for (;;) {
    auto strand = asio::make_strand(acceptor.get_executor());
    tcp::socket sock(strand);
    auto [ec] = co_await acceptor.async_accept(sock, useTuple);
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      net::log::println("accept failed:", ec.message());
      asio::steady_timer pause(acceptor.get_executor(), 100ms);
      co_await pause.async_wait(useTuple);
      continue;
    }
    auto conn = std::make_shared<Conn>(srv, std::move(sock));
    asio::co_spawn(strand, conn->run(), asio::detached);
  }
}

}  // namespace

int run(const Options& opts) {
  Server srv(opts);

  boost::system::error_code ec;
  srv.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  srv.tls.use_certificate_chain_file(opts.certFile, ec);
  if (ec) {
    std::cerr << "devrelay: cannot load certificate " << opts.certFile << ": " << ec.message() << "\n";
    return 1;
  }
  srv.tls.use_private_key_file(opts.keyFile, ssl::context::pem, ec);
  if (ec) {
    std::cerr << "devrelay: cannot load key " << opts.keyFile << ": " << ec.message() << "\n";
    return 1;
  }
  SSL_CTX_set_alpn_select_cb(srv.tls.native_handle(), selectAlpn, nullptr);

  asio::io_context ioc;
  tcp::acceptor acceptor(ioc);
  auto addr = asio::ip::make_address(opts.listenHost, ec);
  if (ec) {
    std::cerr << "devrelay: bad listen address " << opts.listenHost << "\n";
    return 2;
  }
  tcp::endpoint ep(addr, opts.listenPort);
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "devrelay: cannot listen on " << opts.listenHost << ":" << opts.listenPort << ": " << ec.message()
              << "\n";
    return 1;
  }
  // Installed before the address is printed, so a test may stop us as soon as it reads it.
  asio::signal_set signals(ioc, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code, int) { ioc.stop(); });
  auto bound = acceptor.local_endpoint();
#ifdef DEVRELAY_H3
  std::unique_ptr<H3Server> h3;
  if (opts.h3) {
    auto started = H3Server::start(srv.opts, srv.policy, opts.h3Host.empty() ? opts.listenHost : opts.h3Host,
                                   opts.h3Port.value_or(bound.port()));
    if (!started) {
      std::cerr << "devrelay: " << started.error().message() << "\n";
      return 1;
    }
    h3 = std::move(*started);
  }
#else
  if (opts.h3) {
    std::cerr << "devrelay: built without HTTP/3 (ngtcp2/nghttp3 not found); use --no-h3\n";
    return 1;
  }
#endif
  std::string host = bound.address().is_v6() ? "[" + bound.address().to_string() + "]" : bound.address().to_string();
  std::cout << "listening on " << host << ":" << bound.port() << std::endl;
#ifdef DEVRELAY_H3
  if (h3) std::cout << "h3 listening on " << h3->address() << std::endl;
#endif

  asio::co_spawn(ioc, acceptLoop(srv, acceptor), asio::detached);

  unsigned n = opts.threads ? opts.threads : std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned i = 1; i < n; ++i) pool.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& th : pool) th.join();
  return 0;
}

}  // namespace devrelay
