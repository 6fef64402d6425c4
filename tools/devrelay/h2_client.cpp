/*
 * Opens CONNECT tunnels as HTTP/2 streams over TLS, using nghttp2 for framing and Boost.Asio
 * coroutines for socket I/O. connect builds a ClientImpl and awaits start, which connects,
 * performs the TLS handshake, creates an nghttp2 session whose callbacks point back at the object,
 * queues SETTINGS and spawns a write loop and optionally a read loop. write and end fill a
 * stream's pending buffer, which nghttp2 pulls through onReadData; onSend collects serialized
 * frames in out_ and the write loop flushes them. The read loop feeds received bytes to nghttp2,
 * whose callbacks update Stream fields, then wakes the writer and any waitUntil callers. When
 * either loop fails it calls die, which closes the socket and marks every stream closed.
 */
#include "tools/devrelay/h2_client.h"

#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstring>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <vector>

namespace devrelay::client {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::awaitable;
using asio::ip::tcp;

constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// This is the per-stream receive window sent in the initial SETTINGS: 16 << 20 = 16777216 bytes.
constexpr int32_t kStreamWindow = 16 << 20;
// The connection-level receive window of 1 << 30 bytes is set separately from the per-stream
// value.
constexpr int32_t kConnWindow = 1 << 30;
// Once out_ holds 262144 bytes, onSend pushes back so frames are flushed before more are
// serialized.
constexpr size_t kOutHigh = 256 << 10;

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  ClientImpl(asio::any_io_executor ex, Options opts)
      : ex_(ex), opts_(std::move(opts)), tlsCtx_(ssl::context::tls_client), wake_(ex) {}

  ~ClientImpl() override {
    if (session_) nghttp2_session_del(session_);
  }

  awaitable<void> start() {
    // With a CA file, the peer certificate is verified and later checked against the SNI name;
    // without one, no verification is done.
    if (!opts_.caFile.empty()) {
      tlsCtx_.load_verify_file(opts_.caFile);
      tlsCtx_.set_verify_mode(ssl::verify_peer);
    } else {
      tlsCtx_.set_verify_mode(ssl::verify_none);
    }
    tls_ = std::make_unique<ssl::stream<tcp::socket>>(ex_, tlsCtx_);
    SSL* s = tls_->native_handle();
    SSL_set_tlsext_host_name(s, opts_.sni.c_str());
    if (!opts_.caFile.empty()) tls_->set_verify_callback(ssl::host_name_verification(opts_.sni));
    if (opts_.offerAlpn) {
      // ALPN uses the length-prefixed wire format: one entry of length 2.
      static const unsigned char kH2[] = {2, 'h', '2'};
      SSL_set_alpn_protos(s, kH2, sizeof kH2);
    }
    // make_address needs a literal IP address; no name lookup happens here.
    tcp::endpoint ep(asio::ip::make_address(opts_.host), opts_.port);
    co_await tls_->next_layer().async_connect(ep, asio::use_awaitable);
    tls_->next_layer().set_option(tcp::no_delay(true));
    co_await tls_->async_handshake(ssl::stream_base::client, asio::use_awaitable);

    nghttp2_session_callbacks* cbs;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_send_callback(cbs, onSend);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    // this is the session's user data, so every static callback casts it back to ClientImpl; the
    // destructor deletes the session before the object goes away.
    int rv = nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) throw std::runtime_error("nghttp2_session_client_new failed");
    nghttp2_settings_entry iv[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
    };
    // SETTINGS are only queued here; the write loop spawned below sends them.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnWindow);

    // Each spawned loop holds self, so the client lives while either loop runs.
    auto self = shared_from_this();
    asio::co_spawn(ex_, [self]() { return self->writeLoop(); }, asio::detached);
    if (opts_.startReading) startReading();
    // gotSettings_ is set only by the read loop, so with startReading off this wait can only time
    // out after 10 seconds.
    if (opts_.waitSettings) co_await waitUntil([this] { return gotSettings_; }, std::chrono::seconds(10));
  }

  std::string alpn() const override {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    // If nothing was negotiated, p stays null and n stays 0, which yields an empty string.
    SSL_get0_alpn_selected(tls_->native_handle(), &p, &n);
    return std::string(reinterpret_cast<const char*>(p), n);
  }

  std::shared_ptr<Stream> open(const std::string& authority, std::optional<std::string> proxyAuth) override {
    auto st = std::make_shared<Stream>();
    std::vector<nghttp2_nv> nva;
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string kConnect = "CONNECT";
    nva.push_back(nv(":method", kConnect));
    nva.push_back(nv(":authority", authority));
    if (proxyAuth) nva.push_back(nv("proxy-authorization", *proxyAuth));
    nghttp2_data_provider prd;
    prd.source.ptr = st.get();
    prd.read_callback = onReadData;
    // The stream is both the DATA source for onReadData and the stream's user data; registering it
    // in streams_ lets the callbacks find it by id.
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, st.get());
    if (id < 0) throw std::runtime_error(std::string("submit_request: ") + nghttp2_strerror(id));
    st->id = id;
    streams_[id] = st;
    kick();
    return st;
  }

  void write(Stream& s, std::string_view data) override {
    // Once all queued bytes have been consumed, the buffer is reset; otherwise new data is
    // appended behind the unread tail.
    if (s.pendingOff == s.pending.size()) {
      s.pending.clear();
      s.pendingOff = 0;
    }
    s.pending.append(data);
    // resume undoes a deferral made by onReadData so nghttp2 asks for data again.
    resume(s);
  }

  void end(Stream& s) override {
    s.endRequested = true;
    resume(s);
  }

  void reset(Stream& s) override {
    if (!s.closed) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_CANCEL);
    kick();
  }

  void startReading() override {
    auto self = shared_from_this();
    asio::co_spawn(ex_, [self]() { return self->readLoop(); }, asio::detached);
  }

  void close() override {
    boost::system::error_code ec;
    tls_->next_layer().close(ec);
  }

  size_t peakOpenStreams() const override { return peak_; }
  bool dead() const override { return dead_; }

  // The loop sleeps on a timer set to the deadline; notify cancels it after each read batch, each
  // flush or die, and every wakeup rechecks pred, dead_ and the deadline. For example, with a 10 s
  // timeout and a notify at 2 s, pred is rechecked and, if it is still false, a new timer for the
  // same deadline is armed.
  awaitable<void> waitUntil(std::function<bool()> pred, std::chrono::milliseconds timeout) override {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
      if (dead_) throw std::runtime_error("connection closed while waiting");
      if (std::chrono::steady_clock::now() >= deadline) throw std::runtime_error("timed out waiting");
      auto timer = std::make_shared<asio::steady_timer>(ex_, deadline);
      auto it = waiters_.insert(waiters_.end(), timer);
      // With useTuple, a cancellation arrives as an error code instead of an exception.
      co_await timer->async_wait(useTuple);
      waiters_.erase(it);
    }
  }

 private:
  void notify() {
    for (auto& t : waiters_) t->cancel();
  }

  void kick() {
    // Cancelling wake_ matters only while writeLoop is parked; otherwise its next pass calls
    // session_send anyway.
    if (writerWaiting_) wake_.cancel();
  }

  void resume(Stream& s) {
    // Only a deferred, still-open stream is resumed, because resume_data applies to deferred
    // streams.
    if (s.deferred && !s.closed) {
      s.deferred = false;
      nghttp2_session_resume_data(session_, s.id);
    }
    kick();
  }

  awaitable<void> readLoop() {
    std::vector<uint8_t> buf(64 << 10);
    for (;;) {
      auto [ec, n] = co_await tls_->async_read_some(asio::buffer(buf), useTuple);
      if (ec || dead_) break;
      // A negative result is a protocol or callback error, and the connection dies.
      if (nghttp2_session_mem_recv(session_, buf.data(), n) < 0) break;
      // Received frames may require output such as acks or window updates, so the writer is woken
      // and waiters recheck.
      kick();
      notify();
    }
    die();
  }

  awaitable<void> writeLoop() {
    for (;;) {
      if (dead_) break;
      // session_send serializes frames through onSend into out_ until nothing is pending or the
      // cap pushes back.
      if (nghttp2_session_send(session_) != 0) break;
      if (!out_.empty()) {
        auto [ec, n] = co_await asio::async_write(*tls_, asio::buffer(out_), useTuple);
        // out_ is cleared only after the write completes, because the buffer refers to its memory.
        out_.clear();
        if (ec) break;
        notify();
        // The loop repeats without sleeping, since the cap may have left frames unsent.
        continue;
      }
      writerWaiting_ = true;
      // The writer parks indefinitely; only kick or die cancels the wait.
      wake_.expires_at(asio::steady_timer::time_point::max());
      co_await wake_.async_wait(useTuple);
      writerWaiting_ = false;
    }
    die();
  }

  void die() {
    // Both loops end by calling die, so a second call returns early.
    if (dead_) return;
    dead_ = true;
    boost::system::error_code ec;
    tls_->next_layer().close(ec);
    // Streams are only flagged closed; they stay in streams_.
    for (auto& [id, s] : streams_) s->closed = true;
    wake_.cancel();
    notify();
  }

  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t len, int, void* ud) {
    auto* c = static_cast<ClientImpl*>(ud);
    // WOULDBLOCK makes nghttp2 keep these bytes for a later send call.
    if (c->out_.size() >= kOutHigh) return NGHTTP2_ERR_WOULDBLOCK;
    c->out_.insert(c->out_.end(), data, data + len);
    return static_cast<ssize_t>(len);
  }

  // This copies up to length unread bytes from pending. For example, with 100 bytes pending,
  // offset 40 and length 16384, it copies 60 bytes and moves the offset to 100; if end was
  // requested, EOF rides on the same frame.
  static ssize_t onReadData(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* src, void*) {
    auto* s = static_cast<Stream*>(src->ptr);
    size_t avail = s->pending.size() - s->pendingOff;
    if (avail == 0) {
      // With nothing left and end requested, an empty DATA frame carrying END_STREAM is sent.
      if (s->endRequested) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      // Otherwise the stream is deferred until write or end calls resume.
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    size_t n = std::min(length, avail);
    std::memcpy(buf, s->pending.data() + s->pendingOff, n);
    s->pendingOff += n;
    if (s->pendingOff == s->pending.size() && s->endRequested) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t nlen,
                      const uint8_t* value, size_t vlen, uint8_t, void* ud) {
    auto* c = static_cast<ClientImpl*>(ud);
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    Stream* s = c->find(f->hd.stream_id);
    // Only the :status pseudo-header of HEADERS frames on known streams is recorded.
    if (s && std::string_view(reinterpret_cast<const char*>(name), nlen) == ":status") {
      s->status = std::stoi(std::string(reinterpret_cast<const char*>(value), vlen));
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<ClientImpl*>(ud);
    // Only the server's own SETTINGS marks readiness, not its ack of ours.
    if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) c->gotSettings_ = true;
    // END_STREAM from the server finishes the receive side only; this side may still be sending.
    if ((f->hd.type == NGHTTP2_HEADERS || f->hd.type == NGHTTP2_DATA) && (f->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      if (Stream* s = c->find(f->hd.stream_id)) s->ended = true;
    }
    return 0;
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* f, void* ud) {
    auto* c = static_cast<ClientImpl*>(ud);
    if (f->hd.type == NGHTTP2_HEADERS) {
      if (Stream* s = c->find(f->hd.stream_id)) s->headersSent = true;
      // open_ counts streams whose HEADERS went out, and peak_ keeps its maximum; onStreamClose
      // decrements it only for such streams.
      c->open_++;
      c->peak_ = std::max(c->peak_, c->open_);
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* ud) {
    auto* c = static_cast<ClientImpl*>(ud);
    Stream* s = c->find(id);
    if (!s) return 0;
    // received counts every byte, while data keeps a copy only when keepData is set.
    s->received += len;
    if (s->keepData) s->data.append(reinterpret_cast<const char*>(data), len);
    if (s->onData) s->onData(data, len);
    return 0;
  }

  static int onStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* ud) {
    auto* c = static_cast<ClientImpl*>(ud);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    it->second->closed = true;
    it->second->errorCode = code;
    if (it->second->headersSent) c->open_--;
    // After erasure, the Stream survives only through the caller's shared_ptr.
    c->streams_.erase(it);
    return 0;
  }

  asio::any_io_executor ex_;
  Options opts_;
  ssl::context tlsCtx_;
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
  asio::steady_timer wake_;
  nghttp2_session* session_ = nullptr;
  // These are live streams by id, removed when nghttp2 reports them closed.
  std::unordered_map<int32_t, std::shared_ptr<Stream>> streams_;
  // These are the timers of pending waitUntil calls, which notify cancels to wake them.
  std::list<std::shared_ptr<asio::steady_timer>> waiters_;
  // These are serialized frame bytes awaiting the write loop's flush.
  std::vector<uint8_t> out_;
  bool writerWaiting_ = false;
  bool gotSettings_ = false;
  bool dead_ = false;
  size_t open_ = 0, peak_ = 0;
};

}  // namespace

// The client is returned only after start finishes; connect, handshake and settings-wait failures
// propagate as exceptions.
awaitable<std::shared_ptr<Client>> Client::connect(asio::any_io_executor ex, Options opts) {
  auto c = std::make_shared<ClientImpl>(ex, std::move(opts));
  co_await c->start();
  co_return c;
}

}  // namespace devrelay::client
