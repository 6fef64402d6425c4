#include "net/h2_client_conn.h"

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "net/async.h"
#include "net/segment_queue.h"
#include "net/tcp_stream.h"

namespace net {

namespace {
// Decrypted input is read into shared blocks: DATA payloads stay where they were decrypted
// and readers take them from there. A connection keeps at most kMaxInputBlocks; when all
// are still held by readers, input goes through a private buffer and DATA is copied.
constexpr size_t kInputBlock = 64 * 1024;
constexpr size_t kMaxInputBlocks = 128;
// Bytes handed to the destination in one gathering write by H2ResponseBody::copy_to.
constexpr size_t kCopyOutMax = 256 * 1024;
constexpr size_t kWriteBatch = 256 * 1024;
// nghttp2 limits outgoing streams to this until the peer's SETTINGS arrive.
constexpr uint32_t kInitialPeerMaxStreams = 100;
// Stand-in for a peer that announces no stream limit at all.
constexpr uint32_t kUnannouncedPeerMaxStreams = 1000;
// Bytes a reader takes before their window credit is handed to the strand. nghttp2 sends
// WINDOW_UPDATE only once half a window is consumed, so returning credit for every small
// read would only add cross-thread wake-ups. The batch stays a small part of the stream
// window and of each stream's share of the connection window, so a reader that drained its
// stream never leaves the sender waiting for credit it has not been given.
constexpr size_t kConsumeBatch = 256 * 1024;

// Input blocks one stream may hold at a time (see SegmentQueue): as many as its window
// fills, so a stream whose reader lags by a full window still takes no copies, while sparse
// blocks never hold more memory than a full window would.
size_t maxPinnedPerStream(const H2Settings& s) {
  return std::max<size_t>(4, s.initialWindowSize / kInputBlock);
}

size_t consumeBatch(const H2Settings& s) {
  size_t connWindow = 65535 + size_t{s.connectionWindowIncrement};
  return std::max<size_t>(1, std::min({kConsumeBatch, size_t{s.initialWindowSize} / 4,
                                       connWindow / (4 * size_t{kUnannouncedPeerMaxStreams})}));
}
}  // namespace

// One request stream, shared by the strand and the tasks using its response body.
// Fields are guarded by Impl::mu unless marked strand-only.
struct H2StreamState {
  explicit H2StreamState(size_t maxPinnedBlocks) : rbuf(maxPinnedBlocks) {}
  int32_t id = -1;                    // strand-only once set
  std::shared_ptr<PipeReader> body;   // request body
  // strand-only: the request's early body bytes (earlyOff of them sent), sent right behind
  // the HEADERS, and when the response header section is due. earlySent (set under mu, read
  // by the round trip) once nghttp2 took any of them.
  std::string early;
  size_t earlyOff = 0;
  bool earlySent = false;
  // The relay refused the stream unprocessed (REFUSED_STREAM, also what a GOAWAY gives the
  // streams it did not take): a failed round trip may be repeated even after earlySent.
  bool refusedUnprocessed = false;
  // ...because the connection held more streams than the peer allows (see shedOverLimit).
  bool overLimit = false;
  std::chrono::steady_clock::time_point submittedAt;  // strand-only
  std::chrono::steady_clock::time_point responseDeadline = std::chrono::steady_clock::time_point::max();
  bool pending = true;                // submitted, HEADERS not yet sent
  bool active = false;                // HEADERS sent, stream not yet closed
  int status = 0;
  HeaderList headers;
  bool headersDone = false;
  Resumer respWaiter;
  SegmentQueue rbuf;  // received DATA not yet read
  // A parked reader's buffer: DATA that arrives while rbuf is empty is copied straight into
  // it (one copy from the TLS plaintext to the reader), `delivered` bytes so far.
  std::span<char> waitBuf;
  size_t delivered = 0;
  bool remoteEnded = false;
  bool streamClosed = false;
  bool bodyClosed = false;
  Error err;
  Resumer readWaiter;
  bool wakeQueued = false;  // strand-only: in Impl::dataWakes
  size_t unconsumed = 0;  // bytes read by the application, not yet returned as window
  std::vector<Segment> lease;  // reader-only: the segments copy_to is writing out
  bool inConsumeList = false;
};

struct H2ClientConn::Impl {
  std::unique_ptr<TlsConn> tls;
  asio::strand<asio::any_io_executor> strand;
  H2Settings settings;
  nghttp2_session* session = nullptr;
  std::weak_ptr<H2ClientConn> self;

  mutable std::mutex mu;
  bool closed = false;
  bool goaway = false;
  uint32_t active = 0, reserved = 0, pending = 0;
  uint32_t peerMax = kInitialPeerMaxStreams;
  bool peerSettings = false;  // peerMax is the peer's own, not our assumption
  uint64_t streamsStarted = 0;
  std::vector<std::shared_ptr<H2StreamState>> consumeList;
  size_t consumeBatch;
  bool consumePosted = false;

  // strand-only
  std::unordered_map<int32_t, std::shared_ptr<H2StreamState>> streams;
  // Streams that received DATA during the current input block: their readers are woken
  // once the block is processed, so a reader takes many frames per wake-up.
  std::vector<std::shared_ptr<H2StreamState>> dataWakes;
  std::vector<char> out;
  bool writing = false;      // a write task exists (queued or running)
  bool writeActive = false;  // the write task is sending frames it took from nghttp2
  std::vector<std::shared_ptr<char[]>> inBlocks;  // input blocks, free when only listed here
  std::unique_ptr<char[]> privateIn;               // input when every block is held
  std::shared_ptr<char[]> inCur;  // the block being parsed; null while privateIn is used
  // One timer serves the response deadlines of all streams: it is set for the earliest
  // deadline it knows (deadlineAt) and only moved for an earlier one, so a round trip
  // neither arms nor cancels a timer of its own.
  asio::steady_timer deadlineTimer;
  std::chrono::steady_clock::time_point deadlineAt = std::chrono::steady_clock::time_point::max();

  // Liveness (strand-only): when the peer was last heard from, the PING in flight, and the
  // smoothed round-trip time.
  using TimePoint = std::chrono::steady_clock::time_point;
  TimePoint lastRecv = std::chrono::steady_clock::now();
  bool pingOut = false;
  TimePoint pingSentAt;
  uint64_t pingSeq = 0;
  TimePoint settingsSentAt;
  bool settingsAcked = false;
  bool settingsChanged = false;  // the peer's SETTINGS arrived in the current input
  std::chrono::nanoseconds srtt{0};
  std::function<void()> onClosed;  // guarded by mu

  Impl(std::unique_ptr<TlsConn> t, H2Settings s)
      : tls(std::move(t)),
        strand(asio::make_strand(tls->socket().get_executor())),
        settings(std::move(s)),
        consumeBatch(net::consumeBatch(settings)),
        deadlineTimer(strand) {}
  ~Impl() {
    if (session) nghttp2_session_del(session);
  }

  H2StreamState* streamOf(int32_t id) {
    return static_cast<H2StreamState*>(nghttp2_session_get_stream_user_data(session, id));
  }

  Error setupSession();
  asio::awaitable<Error> start();
  asio::awaitable<void> readLoop([[maybe_unused]] std::shared_ptr<H2ClientConn> keep);
  asio::awaitable<void> writeLoop([[maybe_unused]] std::shared_ptr<H2ClientConn> keep);
  asio::awaitable<void> watchdog([[maybe_unused]] std::shared_ptr<H2ClientConn> keep);
  // Sends what nghttp2 has ready. urgent: a request, a tunnel's first bytes or upload data,
  // written at once; else (window updates, resets) left to a write task, so that they go out
  // together with whatever else is queued by the time it runs.
  void flush(bool urgent = true);
  void startWriter();
  // Takes up to one batch of frames from nghttp2 into out; false (connection closed) on error.
  bool gatherOut();
  std::span<char> nextInput();
  // The input block data lies in, when its bytes may be shared with readers.
  const std::shared_ptr<char[]>& blockOf(const uint8_t* data, size_t len) const {
    static const std::shared_ptr<char[]> none;
    auto* p = reinterpret_cast<const char*>(data);
    if (inCur && p >= inCur.get() && p + len <= inCur.get() + kInputBlock) return inCur;
    return none;
  }
  void wakeReaders();
  void closeConn(const Error& why);
  void submit(std::shared_ptr<H2StreamState> st, H2Request req);
  void scheduleConsume(const std::shared_ptr<H2StreamState>& st);  // with mu held
  void drainConsume();
  void maybeCloseIdle();
  void abortStream(const std::shared_ptr<H2StreamState>& st, const Error& why);
  void armDeadline(std::chrono::steady_clock::time_point at);
  void onDeadline();
  bool livenessOn() const { return settings.idlePingAfter.count() > 0 || settings.busyPingAfter.count() > 0; }
  std::chrono::nanoseconds pingTimeout() const;
  void rttSample(std::chrono::nanoseconds sample);
  void sendPing();
  void checkLiveness();
  void shedOverLimit();
};

// --- nghttp2 callbacks (run on the strand) -----------------------------------------------

namespace {

using Impl = H2ClientConn::Impl;

int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
             const uint8_t* value, size_t valuelen, uint8_t, void* user) {
  auto* impl = static_cast<Impl*>(user);
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  H2StreamState* st = impl->streamOf(frame->hd.stream_id);
  if (!st) return 0;
  std::string_view n(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  std::lock_guard lk(impl->mu);
  if (st->headersDone) return 0;  // trailers are not used
  if (n == ":status") {
    int code = 0;
    for (char c : v) code = c >= '0' && c <= '9' ? code * 10 + (c - '0') : -1000;
    st->status = code;
    st->headers.clear();
  } else {
    st->headers.emplace_back(std::string(n), std::string(v));
  }
  return 0;
}

int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
  auto* impl = static_cast<Impl*>(user);
  switch (frame->hd.type) {
    case NGHTTP2_HEADERS: {
      H2StreamState* st = impl->streamOf(frame->hd.stream_id);
      if (!st) break;
      std::lock_guard lk(impl->mu);
      if (!st->headersDone && st->status >= 200) {
        st->headersDone = true;
        wake(st->respWaiter);
        if (st->status > 299 && st->earlyOff < st->early.size()) {
          // Refused: what is left of the first bytes has no tunnel to go to.
          std::string().swap(st->early);
          st->earlyOff = 0;
        }
      } else if (!st->headersDone && (st->status < 100 || st->status > 999)) {
        st->err = Error::msg("http2: invalid :status in response");
        wake(st->respWaiter);
      }
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        st->remoteEnded = true;
        wake(st->readWaiter);
      }
      break;
    }
    case NGHTTP2_DATA:
      if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        if (H2StreamState* st = impl->streamOf(frame->hd.stream_id)) {
          std::lock_guard lk(impl->mu);
          st->remoteEnded = true;
          wake(st->readWaiter);
        }
      }
      break;
    case NGHTTP2_SETTINGS:
      if (!(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
        uint32_t v = nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
        impl->settingsChanged = true;
        std::lock_guard lk(impl->mu);
        impl->peerSettings = true;
        impl->peerMax = v == 0xffffffffu ? kUnannouncedPeerMaxStreams : v;
      } else if (!impl->settingsAcked) {
        // Our SETTINGS went out with the preface: their acknowledgement is a round trip.
        impl->settingsAcked = true;
        impl->rttSample(std::chrono::steady_clock::now() - impl->settingsSentAt);
      }
      break;
    case NGHTTP2_PING:
      if ((frame->hd.flags & NGHTTP2_FLAG_ACK) && impl->pingOut) {
        uint64_t seq;
        std::memcpy(&seq, frame->ping.opaque_data, sizeof seq);
        if (seq == impl->pingSeq) {
          impl->pingOut = false;
          impl->rttSample(std::chrono::steady_clock::now() - impl->pingSentAt);
        }
      }
      break;
    case NGHTTP2_GOAWAY: {
      std::lock_guard lk(impl->mu);
      impl->goaway = true;
      break;
    }
    default:
      break;
  }
  return 0;
}

int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
  auto* impl = static_cast<Impl*>(user);
  H2StreamState* st = impl->streamOf(id);
  bool discard = true;
  if (st) {
    std::lock_guard lk(impl->mu);
    if (!st->bodyClosed) {
      discard = false;
      if (st->rbuf.empty() && st->delivered < st->waitBuf.size()) {
        size_t n = std::min(len, st->waitBuf.size() - st->delivered);
        std::memcpy(st->waitBuf.data() + st->delivered, data, n);
        st->delivered += n;
        data += n;
        len -= n;
      }
      if (len > 0) st->rbuf.append(impl->blockOf(data, len), reinterpret_cast<const char*>(data), len);
    }
  }
  if (st && !discard && !st->wakeQueued) {
    auto it = impl->streams.find(id);
    if (it != impl->streams.end()) {
      st->wakeQueued = true;
      impl->dataWakes.push_back(it->second);
    }
  }
  if (discard) nghttp2_session_consume(session, id, len);
  return 0;
}

int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* impl = static_cast<Impl*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (H2StreamState* st = impl->streamOf(frame->hd.stream_id)) {
      std::lock_guard lk(impl->mu);
      if (st->pending) {
        st->pending = false;
        st->active = true;
        impl->pending--;
        impl->active++;
      }
    }
  }
  return 0;
}

int onFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int lib_error_code, void* user) {
  auto* impl = static_cast<Impl*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (H2StreamState* st = impl->streamOf(frame->hd.stream_id)) {
      std::lock_guard lk(impl->mu);
      if (!st->err) st->err = Error::msg(std::string("http2: request not sent: ") + nghttp2_strerror(lib_error_code));
      wake(st->respWaiter);
    }
  }
  return 0;
}

int onStreamClose(nghttp2_session*, int32_t id, uint32_t error_code, void* user) {
  auto* impl = static_cast<Impl*>(user);
  auto it = impl->streams.find(id);
  if (it == impl->streams.end()) return 0;
  std::shared_ptr<H2StreamState> st = it->second;
  impl->streams.erase(it);
  bool hadHeaders;
  {
    std::lock_guard lk(impl->mu);
    st->streamClosed = true;
    if (st->pending) {
      st->pending = false;
      impl->pending--;
    }
    if (error_code == NGHTTP2_REFUSED_STREAM) {
      st->refusedUnprocessed = true;
      // Refused while we had more streams open than the peer allows: our over-commitment
      // (typically streams sent before the peer's SETTINGS arrived), not the peer's state.
      st->overLimit = st->overLimit || (st->active && impl->active > impl->peerMax);
    }
    if (st->active) {
      st->active = false;
      impl->active--;
    }
    if (!st->err && (error_code != NGHTTP2_NO_ERROR || !st->remoteEnded)) {
      st->err = Error::msg(net::sprintf("stream error: stream ID %d; %s", id, nghttp2_http2_strerror(error_code)));
    }
    hadHeaders = st->headersDone;
    wake(st->respWaiter);
    wake(st->readWaiter);
  }
  if (st->body) {
    st->body->pipe().clearOnReadable(st.get());
    // Once the tunnel ran, writers into the request body must fail; before the response
    // arrived the pipe stays usable for another attempt.
    if (hadHeaders) st->body->pipe().closeRead(st->err ? st->err : ErrClosed());
  }
  return 0;
}

ssize_t readBody(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* source,
                 void* user) {
  auto* st = static_cast<H2StreamState*>(source->ptr);
  if (st->earlyOff < st->early.size()) {
    if (!st->earlySent) {
      std::lock_guard lk(static_cast<Impl*>(user)->mu);
      st->earlySent = true;
    }
    size_t n = std::min(length, st->early.size() - st->earlyOff);
    std::memcpy(buf, st->early.data() + st->earlyOff, n);
    st->earlyOff += n;
    if (st->earlyOff == st->early.size()) {
      std::string().swap(st->early);
      st->earlyOff = 0;
    }
    return static_cast<ssize_t>(n);
  }
  if (!st->body) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return 0;
  }
  Result<size_t> r = st->body->pipe().tryRead({reinterpret_cast<char*>(buf), length});
  if (!r) {
    if (r.error().is(ErrEOF())) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return 0;
    }
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
  if (*r == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(*r);
}

}  // namespace

// --- connection -----------------------------------------------------------------------

Error H2ClientConn::Impl::setupSession() {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onDataChunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, onFrameSend);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cbs, onFrameNotSend);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Window updates follow what the application has read, so a slow reader holds back the
  // sender instead of growing our buffers.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_option_set_peer_max_concurrent_streams(opt, kInitialPeerMaxStreams);
  int rv = nghttp2_session_client_new2(&session, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Error::msg(std::string("http2: ") + nghttp2_strerror(rv));
  nghttp2_settings_entry iv[] = {
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, settings.initialWindowSize},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, settings.maxHeaderListSize},
  };
  rv = nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, iv, std::size(iv));
  if (rv == 0 && settings.connectionWindowIncrement > 0) {
    rv = nghttp2_submit_window_update(session, NGHTTP2_FLAG_NONE, 0,
                                      static_cast<int32_t>(settings.connectionWindowIncrement));
  }
  if (rv != 0) return Error::msg(std::string("http2: ") + nghttp2_strerror(rv));
  return {};
}

asio::awaitable<Error> H2ClientConn::Impl::start() {
  // Preface, SETTINGS and WINDOW_UPDATE go out before the connection is handed over.
  std::vector<char> first;
  for (;;) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) co_return Error::msg(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    first.insert(first.end(), data, data + n);
  }
  settingsSentAt = std::chrono::steady_clock::now();
  lastRecv = settingsSentAt;
  if (Error e = co_await tls->write(first)) co_return Error::wrap("http2: writing the connection preface: ", e);
  co_return Error{};
}

// A free input block (one no reader holds any more), a new one while under the limit, or
// the private buffer.
std::span<char> H2ClientConn::Impl::nextInput() {
  inCur.reset();
  for (auto& b : inBlocks) {
    if (b.use_count() == 1) {
      // Pairs with the release of the last reader's reference: its reads of the block
      // happen before our writes into it.
      std::atomic_thread_fence(std::memory_order_acquire);
      inCur = b;
      break;
    }
  }
  if (!inCur && inBlocks.size() < kMaxInputBlocks) {
    inCur = std::make_shared_for_overwrite<char[]>(kInputBlock);
    inBlocks.push_back(inCur);
  }
  if (inCur) return {inCur.get(), kInputBlock};
  if (!privateIn) privateIn = std::make_unique_for_overwrite<char[]>(kInputBlock);
  return {privateIn.get(), kInputBlock};
}

asio::awaitable<void> H2ClientConn::Impl::readLoop([[maybe_unused]] std::shared_ptr<H2ClientConn> keep) {
  for (;;) {
    std::span<char> in = nextInput();
    auto n = co_await tls->read_some(in);
    if (closed) break;
    if (!n) {
      closeConn(Error::wrap("http2: client connection lost: ", n.error()));
      break;
    }
    lastRecv = std::chrono::steady_clock::now();
    ssize_t rv = nghttp2_session_mem_recv(session, reinterpret_cast<const uint8_t*>(in.data()), *n);
    inCur.reset();
    wakeReaders();
    if (rv < 0) {
      closeConn(Error::msg(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv))));
      break;
    }
    if (settingsChanged) {
      settingsChanged = false;
      shedOverLimit();
    }
    flush(false);
    maybeCloseIdle();
    if (closed) break;
  }
}

void H2ClientConn::Impl::wakeReaders() {
  if (dataWakes.empty()) return;
  {
    std::lock_guard lk(mu);
    for (auto& st : dataWakes) {
      st->wakeQueued = false;
      wake(st->readWaiter);
    }
  }
  dataWakes.clear();
}

void H2ClientConn::Impl::flush(bool urgent) {
  // Most input blocks carry only DATA for us and leave nothing to send: no write then.
  if (closed || !nghttp2_session_want_write(session)) return;
  // Frames taken from nghttp2 must reach the TLS engine in order: while the write task is
  // sending a batch, it takes the new frames after it.
  if (!urgent || writeActive) return startWriter();
  // The socket gets the frames at once; a write task only sends what it did not take, or
  // more than one batch.
  if (!gatherOut()) return;
  auto sent = tls->writeNow(out);
  if (!sent) {
    closeConn(Error::wrap("http2: write failed: ", sent.error()));
    return;
  }
  if (*sent && !nghttp2_session_want_write(session)) {
    maybeCloseIdle();
    return;
  }
  startWriter();
}

void H2ClientConn::Impl::startWriter() {
  if (writing) return;
  writing = true;
  auto keep = self.lock();
  if (!keep) {
    writing = false;
    return;
  }
  asio::co_spawn(strand, writeLoop(std::move(keep)), asio::detached);
}

bool H2ClientConn::Impl::gatherOut() {
  out.clear();
  while (out.size() < kWriteBatch) {
    const uint8_t* data;
    ssize_t n = nghttp2_session_mem_send(session, &data);
    if (n < 0) {
      closeConn(Error::msg(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))));
      return false;
    }
    if (n == 0) break;
    out.insert(out.end(), data, data + n);
  }
  return true;
}

asio::awaitable<void> H2ClientConn::Impl::writeLoop([[maybe_unused]] std::shared_ptr<H2ClientConn> keep) {
  while (!closed) {
    if (!gatherOut()) co_return;
    if (out.empty() && !tls->hasQueuedOutput()) break;
    writeActive = true;
    Error e = co_await tls->write(out);
    writeActive = false;
    if (closed) co_return;
    if (e) {
      closeConn(Error::wrap("http2: write failed: ", e));
      co_return;
    }
  }
  writing = false;
  maybeCloseIdle();
}

// Closes the connection when a write has made no progress for the write-byte time limit,
// and runs the liveness checks.
asio::awaitable<void> H2ClientConn::Impl::watchdog([[maybe_unused]] std::shared_ptr<H2ClientConn> keep) {
  asio::steady_timer timer(strand);
  auto tick = std::min<std::chrono::milliseconds>(settings.writeByteTimeout / 4, std::chrono::milliseconds(500));
  while (!closed) {
    timer.expires_after(tick);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed) break;
    auto stalled = tls->writeStalledSince();
    if (stalled && std::chrono::steady_clock::now() - *stalled >= settings.writeByteTimeout) {
      closeConn(Error::msg("http2: timeout waiting for write"));
      break;
    }
    if (livenessOn()) checkLiveness();
  }
}

std::chrono::nanoseconds H2ClientConn::Impl::pingTimeout() const {
  std::chrono::nanoseconds t = 4 * srtt;
  return std::clamp<std::chrono::nanoseconds>(t, settings.pingTimeoutMin, settings.pingTimeoutMax);
}

void H2ClientConn::Impl::rttSample(std::chrono::nanoseconds sample) {
  srtt = srtt.count() == 0 ? sample : (7 * srtt + sample) / 8;
  srtt = std::max(srtt, std::chrono::nanoseconds(1));
}

void H2ClientConn::Impl::sendPing() {
  if (closed || pingOut) return;
  uint8_t opaque[8];
  ++pingSeq;
  std::memcpy(opaque, &pingSeq, sizeof opaque);
  if (nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, opaque) != 0) return;
  pingOut = true;
  pingSentAt = std::chrono::steady_clock::now();
}

void H2ClientConn::Impl::checkLiveness() {
  auto now = std::chrono::steady_clock::now();
  auto limit = pingTimeout();
  if (pingOut) {
    if (now - pingSentAt < limit) return;
    // Bytes that arrived after the PING show the peer is there; its answer is queued behind
    // them. Wait a further limit from the last of them.
    if (lastRecv > pingSentAt && now - lastRecv < limit) return;
    closeConn(Error::msg(sprintf("http2: relay connection dead: no answer to PING within %lld ms",
                                 static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()))));
    return;
  }
  bool ping = false;
  if (settings.busyPingAfter.count() > 0 && now - lastRecv >= settings.busyPingAfter) {
    std::lock_guard lk(mu);
    ping = active + pending > 0;
  }
  // A request waiting for its answer while nothing at all arrives on the connection.
  for (auto it = streams.begin(); !ping && it != streams.end(); ++it) {
    const auto& st = it->second;
    if (now - std::max(st->submittedAt, lastRecv) < limit) continue;
    std::lock_guard lk(mu);
    ping = !st->headersDone && !st->err;
  }
  if (ping) {
    sendPing();
    flush();
  }
}

// Withdraws requests not yet sent that the peer's stream limit has no room for (they were
// placed here before its SETTINGS said how many streams it takes): nghttp2 would hold them
// until a tunnel ends. They fail as refused unprocessed and go to another connection.
void H2ClientConn::Impl::shedOverLimit() {
  std::vector<std::shared_ptr<H2StreamState>> waiting;
  uint32_t room;
  {
    std::lock_guard lk(mu);
    room = peerMax > active ? peerMax - active : 0;
    for (auto& [id, st] : streams) {
      if (st->pending && !st->err) waiting.push_back(st);
    }
    if (waiting.size() <= room) return;
    std::sort(waiting.begin(), waiting.end(), [](auto& a, auto& b) { return a->id < b->id; });
    for (size_t i = room; i < waiting.size(); ++i) {
      waiting[i]->refusedUnprocessed = true;
      waiting[i]->overLimit = true;
    }
  }
  for (size_t i = room; i < waiting.size(); ++i) {
    abortStream(waiting[i], Error::msg("http2: request withdrawn: over the relay's stream limit"));
  }
}

void H2ClientConn::Impl::closeConn(const Error& why) {
  {
    std::lock_guard lk(mu);
    if (closed) return;
    closed = true;
    for (auto& [id, st] : streams) {
      if (!st->err) st->err = why;
      st->streamClosed = true;
      wake(st->respWaiter);
      wake(st->readWaiter);
    }
    active = 0;
    pending = 0;
  }
  for (auto& [id, st] : streams) {
    if (st->body) {
      st->body->pipe().clearOnReadable(st.get());
      if (st->headersDone) st->body->pipe().closeRead(why);
    }
  }
  streams.clear();
  deadlineTimer.cancel();
  tls->close();
  std::function<void()> cb;
  {
    std::lock_guard lk(mu);
    cb = std::move(onClosed);
    onClosed = nullptr;
  }
  if (cb) cb();
}

void H2ClientConn::Impl::maybeCloseIdle() {
  bool idle, unusable;
  {
    std::lock_guard lk(mu);
    bool none = active == 0 && pending == 0 && reserved == 0;
    idle = goaway && none;
    unusable = none && streamsStarted > 0 && peerMax < settings.closeIdleBelowPeerLimit;
  }
  if (idle && !writing) closeConn(Error::msg("http2: server sent GOAWAY and closed the connection"));
  else if (unusable && !writing) closeConn(Error::msg("http2: idle connection below the stream limit closed"));
  else if (!closed && !nghttp2_session_want_read(session) && !nghttp2_session_want_write(session) && !writing)
    closeConn(Error::msg("http2: connection finished"));
}

void H2ClientConn::Impl::submit(std::shared_ptr<H2StreamState> st, H2Request req) {
  auto failStream = [&](Error e) {
    std::lock_guard lk(mu);
    if (st->pending) {
      st->pending = false;
      pending--;
    }
    st->err = std::move(e);
    wake(st->respWaiter);
  };
  if (closed) return failStream(Error::msg("http2: client connection lost"));
  {
    // nghttp2 would hold a request beyond the peer's limit until a stream ends.
    std::lock_guard lk(mu);
    if (peerSettings && active + pending > peerMax) st->refusedUnprocessed = st->overLimit = true;
  }
  if (st->overLimit) return failStream(Error::msg("http2: request withdrawn: over the relay's stream limit"));
  std::vector<nghttp2_nv> nva;
  auto add = [&](const std::string& n, const std::string& v) {
    nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
  };
  static const std::string kMethod = ":method", kAuthority = ":authority", kScheme = ":scheme", kPath = ":path",
                           kUserAgent = "user-agent";
  add(kMethod, req.method);
  add(kAuthority, req.authority);
  if (!req.scheme.empty()) add(kScheme, req.scheme);
  if (!req.path.empty()) add(kPath, req.path);
  bool hasUA = false;
  for (auto& [n, v] : req.headers) {
    std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
    hasUA = hasUA || n == kUserAgent;
    add(n, v);
  }
  if (!hasUA && !settings.userAgent.empty()) add(kUserAgent, settings.userAgent);
  nghttp2_data_provider prd{};
  prd.source.ptr = st.get();
  prd.read_callback = readBody;
  bool hasBody = st->body || !st->early.empty();
  int32_t id = nghttp2_submit_request(session, nullptr, nva.data(), nva.size(), hasBody ? &prd : nullptr, st.get());
  if (id < 0) return failStream(Error::msg(std::string("http2: ") + nghttp2_strerror(id)));
  st->id = id;
  streams[id] = st;
  st->submittedAt = std::chrono::steady_clock::now();
  // A connection that has been quiet for a while is checked by a PING that goes out in the
  // same write as this request: no round trip is added where the path is healthy.
  if (settings.idlePingAfter.count() > 0 && st->submittedAt - lastRecv >= settings.idlePingAfter) sendPing();
  st->responseDeadline = req.responseDeadline;
  armDeadline(st->responseDeadline);
  if (st->body) {
    std::weak_ptr<H2ClientConn> w = self;
    std::weak_ptr<H2StreamState> ws = st;
    st->body->pipe().setOnReadable([w, ws, id, s = strand]() {
      asio::post(s, [w, ws, id] {
        auto c = w.lock();
        auto st = ws.lock();
        if (!c || !st || c->impl_->closed || st->streamClosed) return;
        nghttp2_session_resume_data(c->impl_->session, id);
        c->impl_->flush();
      });
    }, st.get());
  }
  flush();
}

// Fails a round trip still waiting for its response header section and resets its stream.
void H2ClientConn::Impl::abortStream(const std::shared_ptr<H2StreamState>& st, const Error& why) {
  {
    std::lock_guard lk(mu);
    if (st->headersDone || st->err) return;
    st->err = why;
    wake(st->respWaiter);
  }
  if (closed || st->streamClosed || st->id < 0) return;
  nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
  flush(false);
}

void H2ClientConn::Impl::armDeadline(std::chrono::steady_clock::time_point at) {
  if (closed || at >= deadlineAt) return;
  deadlineAt = at;
  deadlineTimer.expires_at(at);
  deadlineTimer.async_wait([w = self](boost::system::error_code ec) {
    if (ec) return;  // moved to an earlier deadline, or the connection closed
    if (auto c = w.lock()) c->impl_->onDeadline();
  });
}

// Fails the round trips whose deadline passed and sets the timer for the next one.
void H2ClientConn::Impl::onDeadline() {
  deadlineAt = std::chrono::steady_clock::time_point::max();
  if (closed) return;
  auto now = std::chrono::steady_clock::now();
  auto next = std::chrono::steady_clock::time_point::max();
  std::vector<std::shared_ptr<H2StreamState>> expired;
  {
    std::lock_guard lk(mu);
    for (auto& [id, st] : streams) {
      if (st->headersDone || st->err) continue;
      if (st->responseDeadline <= now) {
        expired.push_back(st);
      } else {
        next = std::min(next, st->responseDeadline);
      }
    }
  }
  for (auto& st : expired) abortStream(st, Error::msg("timeout awaiting response headers"));
  armDeadline(next);
}

void H2ClientConn::Impl::scheduleConsume(const std::shared_ptr<H2StreamState>& st) {
  if (st->unconsumed == 0) return;
  if (!st->inConsumeList) {
    st->inConsumeList = true;
    consumeList.push_back(st);
  }
  if (!consumePosted) {
    consumePosted = true;
    asio::post(strand, [w = self] {
      if (auto c = w.lock()) c->impl_->drainConsume();
    });
  }
}

void H2ClientConn::Impl::drainConsume() {
  std::vector<std::pair<std::shared_ptr<H2StreamState>, size_t>> work;
  {
    std::lock_guard lk(mu);
    consumePosted = false;
    for (auto& st : consumeList) {
      st->inConsumeList = false;
      work.emplace_back(st, st->unconsumed);
      st->unconsumed = 0;
    }
    consumeList.clear();
  }
  if (closed) return;
  for (auto& [st, n] : work) {
    if (n == 0) continue;
    if (st->streamClosed || !streams.contains(st->id)) {
      nghttp2_session_consume_connection(session, n);
    } else {
      nghttp2_session_consume(session, st->id, n);
    }
  }
  flush(false);
}

// --- public face ------------------------------------------------------------------------

H2ClientConn::H2ClientConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
H2ClientConn::~H2ClientConn() = default;

asio::awaitable<Result<std::shared_ptr<H2ClientConn>>> H2ClientConn::make(std::unique_ptr<TlsConn> tls,
                                                                         H2Settings settings) {
  auto impl = std::make_unique<Impl>(std::move(tls), std::move(settings));
  if (Error e = impl->setupSession()) {
    impl->tls->close();
    co_return fail(e);
  }
  std::shared_ptr<H2ClientConn> conn(new H2ClientConn(std::move(impl)));
  Impl* im = conn->impl_.get();
  im->self = conn;
  Error e = co_await asio::co_spawn(im->strand, im->start(), asio::use_awaitable);
  if (e) {
    im->tls->close();
    co_return fail(e);
  }
  asio::co_spawn(im->strand, im->readLoop(conn), asio::detached);
  asio::co_spawn(im->strand, im->watchdog(conn), asio::detached);
  co_return conn;
}

H2ConnState H2ClientConn::state() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->closed, impl_->goaway, impl_->active, impl_->reserved, impl_->pending, impl_->peerMax};
}

bool H2ClientConn::reserveNewRequest() {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed || impl_->goaway) return false;
  // Client stream IDs are odd numbers below 2^31.
  if (impl_->streamsStarted + impl_->reserved + 1 >= (1u << 30)) return false;
  impl_->reserved++;
  return true;
}

void H2ClientConn::close() {
  asio::post(impl_->strand, [keep = shared_from_this()] { keep->impl_->closeConn(Error::msg("http2: client connection closed")); });
}

void H2ClientConn::checkAlive() {
  asio::post(impl_->strand, [keep = shared_from_this()] {
    auto& im = *keep->impl_;
    if (im.closed || im.pingOut) return;
    im.sendPing();
    im.flush();
  });
}

void H2ClientConn::setOnClosed(std::function<void()> cb) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closed) {
      impl_->onClosed = std::move(cb);
      return;
    }
  }
  asio::post(impl_->strand, std::move(cb));
}

asio::awaitable<Result<H2Response>> H2ClientConn::roundTrip(H2Request req) {
  auto st = std::make_shared<H2StreamState>(maxPinnedPerStream(impl_->settings));
  st->body = req.body;
  st->early = std::move(req.earlyBody);
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->closed) co_return fail("http2: client connection lost");
    if (impl_->reserved > 0) impl_->reserved--;
    impl_->pending++;
    impl_->streamsStarted++;
  }
  std::stop_token stop = req.stop;
  if (impl_->strand.running_in_this_thread()) {
    impl_->submit(st, std::move(req));
  } else {
    asio::post(impl_->strand, [keep = shared_from_this(), st, r = std::move(req)]() mutable {
      keep->impl_->submit(std::move(st), std::move(r));
    });
  }
  // Posted after the submission, so on the strand the stream exists when an abort runs.
  auto abort = [w = weak_from_this(), st](const char* why) {
    if (auto c = w.lock()) {
      asio::post(c->impl_->strand, [c, st, why] { c->impl_->abortStream(st, Error::msg(why)); });
    }
  };
  std::stop_callback onStop(stop, [abort] { abort("tunnel request canceled"); });
  co_await parkUntil(impl_->mu, st->respWaiter, [&] { return st->headersDone || bool(st->err); });
  std::lock_guard lk(impl_->mu);
  if (!st->headersDone) {
    // Failed unanswered after the first bytes went out: the relay may have passed them on.
    if (st->earlySent && !st->refusedUnprocessed) co_return fail(Error::wrap(st->err.message() + ": ", ErrRequestSent()));
    if (st->overLimit) co_return fail(Error::wrap(st->err.message() + ": ", ErrRefusedOverLimit()));
    co_return fail(st->err);
  }
  H2Response resp;
  resp.status = st->status;
  resp.headers = st->headers;
  resp.body = std::make_shared<H2ResponseBody>(shared_from_this(), st);
  co_return resp;
}

const Error& ErrRequestSent() {
  static const Error e = Error::msg("http2: request data was sent, not retried");
  return e;
}

const Error& ErrRefusedOverLimit() {
  static const Error e = Error::msg("http2: refused over the peer's stream limit");
  return e;
}

// --- response body ------------------------------------------------------------------------

H2ResponseBody::H2ResponseBody(std::shared_ptr<H2ClientConn> conn, std::shared_ptr<H2StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

H2ResponseBody::~H2ResponseBody() { close(); }

asio::awaitable<Result<size_t>> H2ResponseBody::read_some(std::span<char> buf) {
  auto& im = *conn_->impl_;
  // Counts bytes taken; their window credit goes back in batches (see consumeBatch).
  auto took = [&](size_t n) {
    st_->unconsumed += n;
    if (st_->unconsumed >= im.consumeBatch) im.scheduleConsume(st_);
  };
  for (;;) {
    {
      std::lock_guard lk(im.mu);
      size_t direct = st_->delivered;
      st_->waitBuf = {};
      st_->delivered = 0;
      if (st_->bodyClosed) co_return fail("http2: response body closed");
      if (direct > 0) {
        // Bytes the strand placed into buf while we were parked; rbuf only fills once
        // buf is full, so order is kept.
        took(direct);
        co_return direct;
      }
      if (!st_->rbuf.empty() && !buf.empty()) {
        size_t n = st_->rbuf.read(buf.data(), buf.size());
        took(n);
        co_return n;
      }
      if (st_->remoteEnded) co_return fail(ErrEOF());
      if (st_->err) co_return fail(st_->err);
      st_->waitBuf = buf;
    }
    co_await parkUntil(im.mu, st_->readWaiter, [this] {
      return st_->bodyClosed || st_->delivered > 0 || !st_->rbuf.empty() || st_->remoteEnded || bool(st_->err);
    });
  }
}

asio::awaitable<Result<size_t>> H2ResponseBody::copy_to(ByteStream& dst, std::span<char>) {
  auto& im = *conn_->impl_;
  size_t n = 0;
  for (;;) {
    {
      std::lock_guard lk(im.mu);
      if (st_->bodyClosed) co_return fail("http2: response body closed");
      if (!st_->rbuf.empty()) {
        n = st_->rbuf.take(kCopyOutMax, st_->lease);
        st_->unconsumed += n;
        if (st_->unconsumed >= im.consumeBatch) im.scheduleConsume(st_);
        break;
      }
      if (st_->remoteEnded) co_return fail(ErrEOF());
      if (st_->err) co_return fail(st_->err);
    }
    co_await parkUntil(im.mu, st_->readWaiter, [this] {
      return st_->bodyClosed || !st_->rbuf.empty() || st_->remoteEnded || bool(st_->err);
    });
  }
  // The bytes go from the blocks they were decrypted into straight to dst.
  std::vector<std::span<const char>> pieces;
  pieces.reserve(st_->lease.size());
  for (auto& seg : st_->lease) pieces.emplace_back(seg.p, seg.len);
  auto w = co_await dst.write_gather(pieces);
  st_->lease.clear();
  if (!w) co_return fail(w.error());
  co_return n;
}

asio::any_io_executor H2ResponseBody::executor() const { return conn_->impl_->strand; }

asio::any_io_executor H2ClientConn::executor() const { return impl_->strand; }

asio::awaitable<Result<size_t>> H2ResponseBody::write_some(std::span<const char>) {
  co_return fail("write on a response body");
}

Error H2ResponseBody::close() {
  auto& im = *conn_->impl_;
  {
    std::lock_guard lk(im.mu);
    if (st_->bodyClosed) return {};
    st_->bodyClosed = true;
    st_->unconsumed += st_->rbuf.size();
    st_->rbuf.clear();
    if (st_->unconsumed > 0) im.scheduleConsume(st_);
    wake(st_->readWaiter);
  }
  if (st_->body) st_->body->pipe().closeRead();
  asio::post(im.strand, [c = conn_, st = st_] {
    auto& i = *c->impl_;
    if (i.closed || st->streamClosed || st->id < 0) return;
    nghttp2_submit_rst_stream(i.session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    i.flush(false);
  });
  return {};
}

}  // namespace net
