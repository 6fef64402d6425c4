/*
 * Implements the HTTP/3 client over QUIC: it dials one connection per client, sends requests on
 * bidirectional streams, reads their responses and handles the streams the server opens.
 * RoundTripOpt dials through dial, which stores the first outcome under mu_ and runs dials one at
 * a time under dialMu_. Then roundTripOnce opens a stream and doRequest writes HEADERS, spawns a
 * body sender and parses the response HEADERS. stream wraps a QUIC stream so that reads and peeks
 * return only DATA payload, with trailers skipped. untilContextDone races an awaitable against a
 * request context. A GET_0RTT request may go as early data and is sent once more after the
 * handshake when 0-RTT is rejected.
 */
#include "quic/http3/client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <variant>
#include <vector>

#include "quic/http3/gzip_reader.h"
#include "quic/http3/quic_io.h"
#include "quic/quicvarint/varint.h"
#include "quic/streams_map_errors.h"

namespace quic::http3 {

namespace asio = boost::asio;

namespace {

// Built once on first use and returned by reference each time; the exported errors below work the
// same way.
const net::Error& errUnexpectedEOF() {
  static const net::Error e = net::Error::msg("unexpected EOF");
  return e;
}

// Reads and drops n bytes of r.
asio::awaitable<net::Error> discard(Reader& r, uint64_t n) {
  std::array<uint8_t, 2048> buf;
  while (n > 0) {
    // Reads no more than the buffer or what is left. E.g. n 5000 reads 2048, 2048, then 904.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    IOResult res = co_await r.Read(std::span<uint8_t>(buf.data(), want));
    n -= std::min<uint64_t>(res.n, n);
    // EOF counts as success only when exactly n bytes were read. Any other error, or EOF after a
    // short read, is returned as is.
    if (res.err) co_return n == 0 && res.err.is(net::ErrEOF()) ? net::Error() : res.err;
  }
  co_return net::Error();
}

// Runs op to its end. Returns its result, or nullopt when ctx ended first; a result that
// arrives after that is handed to abandoned.
template <class T>
struct raceState {
  std::mutex mu;
  std::optional<T> res;
  // Set by the context callback; either this or res ends the wait.
  bool ctxDone = false;
  // Set once the waiter has returned nullopt. From then on a late result goes to abandoned,
  // because nobody reads res any more.
  bool gaveUp = false;
  // Where the waiter parks; whichever side finishes first wakes it.
  net::Resumer slot;
  std::function<void(T)> abandoned;
};

// Runs op apart from the waiter, so the waiter can leave when the context ends while op keeps
// running.
template <class T>
asio::awaitable<void> raceRunner(std::shared_ptr<raceState<T>> st, asio::awaitable<T> op) {
  T v = co_await std::move(op);
  std::unique_lock lk(st->mu);
  // Checked under mu, so a result that arrives as the waiter gives up is handed to abandoned and
  // never lost.
  if (st->gaveUp) {
    lk.unlock();
    if (st->abandoned) st->abandoned(std::move(v));
    co_return;
  }
  st->res = std::move(v);
  net::wake(st->slot);
}

template <class T>
asio::awaitable<std::optional<T>> untilContextDone(std::shared_ptr<Context> ctx, asio::awaitable<T> op,
                                                   std::function<void(T)> abandoned = nullptr) {
  // With no context there is nothing to race: op is awaited directly and the result always has a
  // value.
  if (!ctx) co_return co_await std::move(op);
  auto st = std::make_shared<raceState<T>>();
  st->abandoned = std::move(abandoned);
  auto ex = co_await asio::this_coro::executor;
  // st is shared, so it lives until both the runner and the waiter are done with it.
  asio::co_spawn(ex, raceRunner<T>(st, std::move(op)), asio::detached);
  const uint64_t h = ctx->AfterFunc([st] {
    std::lock_guard lk(st->mu);
    st->ctxDone = true;
    net::wake(st->slot);
  });
  // Woken by raceRunner or by the context callback; the predicate is checked again under mu.
  co_await net::parkUntil(st->mu, st->slot, [&] { return st->res.has_value() || st->ctxDone; });
  // Unregisters the context callback once the wait is over.
  ctx->Stop(h);
  std::lock_guard lk(st->mu);
  // A result wins even if the context also ended meanwhile.
  if (st->res) co_return std::move(st->res);
  st->gaveUp = true;
  co_return std::nullopt;
}

// ALPN token for each QUIC version; any other version gets an empty string.
std::string alpnFor(protocol::VersionNumber v) {
  if (v == protocol::Version1 || v == protocol::Version2) return "h3";
  if (v == protocol::VersionDraft29) return "h3-29";
  return "";
}

asio::awaitable<void> sendBodyTask(std::shared_ptr<stream> s, std::shared_ptr<ReadCloser> body, bool dontClose,
                                   std::shared_ptr<logutils::Logger> logger) {
  // Runs in its own coroutine so the response can be read meanwhile; a failure is only logged.
  if (net::Error err = co_await sendRequestBody(*s, *body)) logger->Errorf("Error writing request: %s", err.message().c_str());
  // With dontClose the write side stays open after the body.
  if (!dontClose) s->Close();
}

// Accepts one leading '+', which from_chars rejects, and needs the whole rest to parse. '', '+',
// '12x' and values out of int64 range give nullopt.
std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  if (b != e && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, v);
  if (b == e || ec != std::errc() || ptr != e) return std::nullopt;
  return v;
}

}  // namespace

const net::Error& ErrNoCachedConn() {
  static const net::Error e = net::Error::msg("http3: no cached connection was available");
  return e;
}

const net::Error& ErrRoundTripperClosed() {
  static const net::Error e = net::Error::msg("http3: round tripper closed");
  return e;
}

const net::Error& ErrRequestWithdrawn() {
  static const net::Error e = net::Error::msg("http3: request withdrawn before it was sent");
  return e;
}

// Used when newClient gets no Config; newClient also takes the first version here when a given
// list is empty.
Config defaultQuicConfig() {
  Config c;
  c.Versions = {protocol::VersionTLS};
  c.MaxIncomingStreams = -1;
  c.KeepAlivePeriod = std::chrono::seconds(10);
  return c;
}

// Reads until p is full. EOF just as p fills is success, EOF after some but not all bytes becomes
// unexpected EOF, and EOF with nothing read stays EOF.
asio::awaitable<net::Error> readFull(Reader& r, std::span<uint8_t> p) {
  size_t have = 0;
  while (have < p.size()) {
    IOResult res = co_await r.Read(p.subspan(have));
    // Clamped so a reader that reports more than it was asked for cannot push have past p.size().
    have += std::min(res.n, p.size() - have);
    if (res.err) {
      if (have == p.size() && res.err.is(net::ErrEOF())) break;
      co_return res.err.is(net::ErrEOF()) && have > 0 ? errUnexpectedEOF() : res.err;
    }
  }
  co_return net::Error();
}

asio::awaitable<net::Result<uint64_t>> readVarint(Reader& r) {
  uint8_t b[8];
  if (net::Error err = co_await readFull(r, std::span<uint8_t>(b, 1))) co_return net::fail(err);
  // The top two bits of the first byte give the encoded length: 00, 01, 10 and 11 mean 1, 2, 4 and
  // 8 bytes. E.g. a first byte of 0x40 means 2 bytes.
  const size_t len = size_t{1} << (b[0] >> 6);
  if (len > 1) {
    if (net::Error err = co_await readFull(r, std::span<uint8_t>(b + 1, len - 1))) co_return net::fail(err);
  }
  uint64_t v = b[0] & 0x3f;
  // The low six bits of the first byte, then the other bytes, big-endian. E.g. 0x40 0x25 gives 37.
  for (size_t i = 1; i < len; ++i) v = (v << 8) | b[i];
  co_return v;
}

// stream ----------------------------------------------------------------------------------

namespace {
// DATA payloads up to this size are written together with their frame header.
constexpr size_t smallDataFrame = 1024;
}  // namespace

asio::awaitable<IOResult> stream::Read(std::span<uint8_t> p) {
  // A frame is parsed only at a frame boundary; inside a DATA frame the payload is read directly.
  if (bytesRemainingInFrame_ == 0) {
    quicReader r(*str_);
    for (;;) {
      auto f = co_await parseNextFrame(r);
      if (!f) co_return IOResult{0, f.error()};
      if (auto* d = std::get_if<dataFrame>(&*f)) {
        bytesRemainingInFrame_ = d->Length;
        break;
      }
      if (auto* h = std::get_if<headersFrame>(&*f)) {
        // Trailers: this client has no use for them.
        if (net::Error err = co_await discard(r, h->Length)) {
          // EOF inside the trailers means the stream was cut short.
          co_return IOResult{0, err.is(net::ErrEOF()) ? errUnexpectedEOF() : err};
        }
        continue;
      }
      // Lets the owner react to the protocol error; roundTripOnce passes a callback that closes
      // the connection.
      if (onFrameError_) onFrameError_();
      co_return IOResult{0, net::Error::msg(std::string("peer sent an unexpected frame: ") + FrameTypeName(*f))};
    }
  }
  // An empty DATA frame or an empty p returns 0 bytes and no error, so the caller reads again.
  if (bytesRemainingInFrame_ == 0 || p.empty()) co_return IOResult{};
  // Never reads past the current frame, so the next frame header stays in the stream. E.g. 100
  // bytes left in the frame and a p of 4096 read at most 100.
  const size_t n = static_cast<size_t>(std::min<uint64_t>(p.size(), bytesRemainingInFrame_));
  quic::IOResult res = co_await str_->Read(p.first(n));
  res.n = std::min(res.n, n);
  bytesRemainingInFrame_ -= res.n;
  // The stream ended inside a DATA frame: the body is cut short, not complete.
  if (bytesRemainingInFrame_ > 0 && res.err.is(net::ErrEOF())) res.err = errUnexpectedEOF();
  co_return IOResult{res.n, std::move(res.err)};
}

namespace {

// A DATA frame header (type 0 in one byte, then the length) starting at view vi, offset
// off, when all of it was lent.
std::optional<std::pair<size_t, uint64_t>> lentDataHeader(std::span<const std::span<const uint8_t>> views,
                                                           size_t vi, size_t off) {
  // The type byte plus a length varint of up to 8 bytes.
  uint8_t b[9];
  size_t have = 0, want = 2;  // the type byte and the first length byte
  for (; vi < views.size() && have < want; vi++, off = 0) {
    for (size_t i = off; i < views[vi].size() && have < want; i++) {
      b[have++] = views[vi][i];
      // Only the one-byte DATA type 0x00 is taken here; anything else is left for the front parser
      // on a later call.
      if (have == 1 && b[0] != 0x00) return std::nullopt;
      // Once the first length byte is known, want becomes 1 plus the varint length. E.g. a length
      // byte of 0x44 means 2 length bytes, so want is 3.
      if (have == 2) want = 1 + (size_t{1} << (b[1] >> 6));
    }
  }
  // A header that runs past the lent bytes gives nullopt, and the caller stops there.
  if (have < want) return std::nullopt;
  // Returns the header's size in bytes and the payload length of the DATA frame.
  return std::pair{want, quicvarint::Parse(std::span<const uint8_t>(b + 1, want - 1)).value};
}

}  // namespace

asio::awaitable<net::Error> stream::PeekData(std::vector<std::span<const uint8_t>>& views, size_t max) {
  views.clear();
  // inner_ must describe exactly the views returned by this call, since ConsumeData walks it to
  // map payload bytes to stream bytes.
  inner_.clear();
  innerUsed_ = 0;
  for (;;) {
    if (net::Error err = co_await str_->Peek(lent_, std::numeric_limits<size_t>::max())) {
      // The stream ended inside a DATA or trailing HEADERS frame: the body is cut short.
      if ((bytesRemainingInFrame_ > 0 || skipRemaining_ > 0) && err.is(net::ErrEOF())) co_return errUnexpectedEOF();
      co_return frontParser_.Fail(std::move(err));
    }
    // Frame headers and dropped payload at the front are consumed at once.
    size_t vi = 0, off = 0, front = 0;
    net::Error frameErr;
    // The front phase runs only outside a DATA frame: it skips trailer bytes and feeds frame
    // headers to frontParser_.
    while (vi < lent_.size() && bytesRemainingInFrame_ == 0) {
      const std::span<const uint8_t> v = lent_[vi].subspan(off);
      if (v.empty()) {
        vi++;
        off = 0;
        continue;
      }
      if (skipRemaining_ > 0) {
        const size_t k = static_cast<size_t>(std::min<uint64_t>(skipRemaining_, v.size()));
        skipRemaining_ -= k;
        off += k;
        front += k;
        continue;
      }
      // Feeding at most Want() bytes keeps the parser from taking payload that follows the header.
      const size_t k = static_cast<size_t>(std::min<uint64_t>(frontParser_.Want(), v.size()));
      auto f = frontParser_.Feed(v.first(k));
      off += k;
      front += k;
      // No frame yet: the header needs more bytes.
      if (!f) continue;
      if (!*f) {
        frameErr = f->error();
        break;
      }
      if (auto* d = std::get_if<dataFrame>(&**f)) {
        bytesRemainingInFrame_ = d->Length;
      } else if (auto* h = std::get_if<headersFrame>(&**f)) {
        skipRemaining_ = h->Length;  // trailers: this client has no use for them
      } else {
        if (onFrameError_) onFrameError_();
        frameErr = net::Error::msg(std::string("peer sent an unexpected frame: ") + FrameTypeName(**f));
        break;
      }
    }
    // Consumed before an error returns, so these header bytes are not seen again.
    if (front > 0) str_->Consume(front);
    if (frameErr) co_return frameErr;

    // Payload, across the headers of further DATA frames lent in full.
    uint64_t inFrame = bytesRemainingInFrame_;
    size_t total = 0;
    while (vi < lent_.size() && total < max) {
      const std::span<const uint8_t> v = lent_[vi].subspan(off);
      if (v.empty()) {
        vi++;
        off = 0;
        continue;
      }
      if (inFrame > 0) {
        // Stops at whichever ends first: the frame, the view or max.
        const size_t k = static_cast<size_t>(std::min<uint64_t>({inFrame, v.size(), max - total}));
        views.push_back(v.first(k));
        off += k;
        total += k;
        inFrame -= k;
        continue;
      }
      // After a frame's payload, the views go on only across a DATA header that was lent in full.
      // Its size and length are recorded in inner_ so that ConsumeData can step over it.
      auto h = lentDataHeader(lent_, vi, off);
      if (!h) break;  // anything else is read at the front next time
      inner_.push_back({h->first, h->second});
      inFrame = h->second;
      // Steps off past the header bytes, which may span several views.
      for (size_t skip = h->first; skip > 0;) {
        const size_t k = std::min(skip, lent_[vi].size() - off);
        skip -= k;
        off += k;
        if (off == lent_[vi].size()) {
          vi++;
          off = 0;
        }
      }
    }
    // No payload yet, e.g. only headers or trailers were buffered: peek again.
    if (!views.empty()) co_return net::Error();
  }
}

// Turns n payload bytes into stream bytes by adding the sizes of the inner DATA headers crossed.
// E.g. 10 bytes left in the frame, then a 3-byte header of a 50-byte frame: n 30 consumes 10+3+20
// = 33 stream bytes and leaves 30 in the frame.
void stream::ConsumeData(size_t n) {
  size_t streamBytes = 0;
  for (;;) {
    const uint64_t k = std::min<uint64_t>(n, bytesRemainingInFrame_);
    bytesRemainingInFrame_ -= k;
    n -= static_cast<size_t>(k);
    streamBytes += static_cast<size_t>(k);
    if (n == 0) break;
    // Consuming more than PeekData returned is a caller error and aborts.
    if (innerUsed_ >= inner_.size()) BUG_ABORT("http3: more DATA payload consumed than was lent");
    const innerHeader& h = inner_[innerUsed_++];
    streamBytes += h.size;
    bytesRemainingInFrame_ = h.length;
  }
  if (streamBytes > 0) str_->Consume(streamBytes);
}

asio::awaitable<IOResult> stream::Write(std::span<const uint8_t> p) {
  std::vector<uint8_t> hdr;
  // The header carries the DATA type and the payload length.
  dataFrame{p.size()}.Write(hdr);
  if (p.size() <= smallDataFrame) {
    // Header and payload in one write, so that they leave in one packet: the stream would
    // copy a payload this small anyway.
    const size_t h = hdr.size();
    hdr.insert(hdr.end(), p.begin(), p.end());
    quic::IOResult res = co_await str_->Write(hdr);
    // The count leaves out the header bytes, so a partial write reports only the payload written.
    co_return IOResult{res.n > h ? res.n - h : 0, std::move(res.err)};
  }
  // Larger payloads follow a separate header write, so they are not copied into hdr.
  quic::IOResult h = co_await str_->Write(hdr);
  if (h.err) co_return IOResult{0, std::move(h.err)};
  quic::IOResult res = co_await str_->Write(p);
  co_return IOResult{res.n, std::move(res.err)};
}

// requestWatcher, hijackableBody -----------------------------------------------------------

requestWatcher::requestWatcher(std::shared_ptr<Context> ctx, std::shared_ptr<quic::Stream> str)
    : ctx_(std::move(ctx)) {
  // With no context no cancellation hook is registered.
  if (!ctx_) return;
  // A weak pointer, so the callback does not keep the stream alive. On cancellation both
  // directions are reset with errorRequestCanceled.
  handle_ = ctx_->AfterFunc([weak = std::weak_ptr<quic::Stream>(str)] {
    if (auto s = weak.lock()) {
      s->CancelRead(errorRequestCanceled);
      s->CancelWrite(errorRequestCanceled);
    }
  });
}

void requestWatcher::Done() {
  // Done can come from the body reader, from Close and from roundTripOnce; call_once unregisters
  // the hook only once.
  std::call_once(once_, [this] {
    if (ctx_ && handle_) ctx_->Stop(handle_);
  });
}

asio::awaitable<IOResult> hijackableBody::Read(std::span<uint8_t> p) {
  IOResult res = co_await str_->Read(p);
  // Any error, EOF included, ends the request's watch on the context.
  if (res.err) reqDone_->Done();
  co_return res;
}

net::Error hijackableBody::Close() {
  reqDone_->Done();
  // Only the read side is cancelled; the write side is left as it is.
  str_->CancelRead(errorRequestCanceled);
  return {};
}

// doRequest -------------------------------------------------------------------------------

asio::awaitable<net::Error> sendRequestBody(Stream& s, ReadCloser& body) {
  std::vector<uint8_t> buf(bodyCopyBufferSize);
  net::Error result;
  for (;;) {
    IOResult r = co_await body.Read(buf);
    r.n = std::min(r.n, buf.size());
    // A read of zero bytes with no error is simply retried.
    if (r.n == 0 && !r.err) continue;
    if (r.n > 0) {
      IOResult w = co_await s.Write(std::span<const uint8_t>(buf.data(), r.n));
      // A write error ends the copy; the body is still closed below.
      if (w.err) {
        result = w.err;
        break;
      }
    }
    if (r.err) {
      // EOF ends the body normally. Any other read error resets the write side instead of ending
      // it normally.
      if (!r.err.is(net::ErrEOF())) {
        s.CancelWrite(errorRequestCanceled);
        result = r.err;
      }
      break;
    }
  }
  body.Close();
  co_return result;
}

asio::awaitable<std::expected<Response, requestError>> doRequest(const requestEnv& env, const Request& req,
                                                               std::shared_ptr<quic::Stream> str, RoundTripOpt opt,
                                                               std::shared_ptr<requestWatcher> reqDone) {
  using fail = std::unexpected<requestError>;
  // Gzip is asked for only when compression is allowed, the method is not HEAD and the caller set
  // neither Accept-Encoding nor Range. Only then is a gzip response decoded below.
  const bool requestGzip = !env.opts.DisableCompression && req.Method != "HEAD" &&
                           !req.Header.Has("Accept-Encoding") && !req.Header.Has("Range");

  // Checked before anything is written; a refusal resets the read side and fails the request.
  if (req.MaySend && !req.MaySend()) {
    str->CancelRead(errorRequestCanceled);
    co_return fail(requestError{ErrRequestWithdrawn(), errorRequestCanceled, 0});
  }
  quicWriter w(*str);
  if (req.EarlyData.empty()) {
    if (net::Error err = co_await env.writer.WriteRequestHeader(w, req, requestGzip)) {
      co_return fail(requestError{err, errorInternalError, 0});
    }
  } else {
    // The HEADERS frame and the DATA frame of the early bytes in one write, so that they
    // leave in one packet when they fit.
    std::vector<uint8_t> buf;
    if (net::Error err = env.writer.writeHeaders(buf, req, requestGzip)) {
      co_return fail(requestError{err, errorInternalError, 0});
    }
    dataFrame{req.EarlyData.size()}.Write(buf);
    buf.insert(buf.end(), req.EarlyData.begin(), req.EarlyData.end());
    IOResult wr = co_await w.Write(buf);
    if (wr.err) co_return fail(requestError{wr.err, errorInternalError, 0});
  }
  auto hstr = std::make_shared<stream>(str, env.onFrameError);
  // Without a body the write side closes right after the headers, unless the caller keeps it open.
  if (!req.Body && !opt.DontCloseRequestStream) str->Close();
  // In roundTripOnce this sends the connection's first flight, so the request can leave at once.
  if (env.requestWritten) env.requestWritten();
  if (req.Body) {
    auto ex = co_await asio::this_coro::executor;
    // Detached, so the response may arrive before the whole body is sent.
    asio::co_spawn(ex, sendBodyTask(hstr, req.Body, opt.DontCloseRequestStream, env.logger), asio::detached);
  }

  quicReader r(*str);
  auto frame = co_await parseNextFrame(r);
  if (!frame) co_return fail(requestError{frame.error(), errorFrameError, 0});
  auto* hf = std::get_if<headersFrame>(&*frame);
  if (!hf) {
    co_return fail(requestError{net::Error::msg("expected first frame to be a HEADERS frame"), 0, errorFrameUnexpected});
  }
  // A MaxHeaderBytes of zero or less falls back to the default limit.
  const uint64_t limit =
      env.opts.MaxHeaderBytes > 0 ? static_cast<uint64_t>(env.opts.MaxHeaderBytes) : defaultMaxResponseHeaderBytes;
  // Checked before block is allocated, so its size never exceeds the limit.
  if (hf->Length > limit) {
    co_return fail(requestError{net::Error::msg(net::sprintf("HEADERS frame too large: %llu bytes (max: %llu)",
                                                             static_cast<unsigned long long>(hf->Length),
                                                             static_cast<unsigned long long>(limit))),
                                errorFrameError, 0});
  }
  std::vector<uint8_t> block(static_cast<size_t>(hf->Length));
  if (net::Error err = co_await readFull(r, block)) co_return fail(requestError{err, errorRequestIncomplete, 0});

  net::Result<std::vector<HeaderField>> fields;
  {
    // The decoder is shared by all requests of the client, so decoding runs under decoderMu.
    std::lock_guard lock(env.decoderMu);
    fields = env.decoder.DecodeFull(block);
  }
  if (!fields) co_return fail(requestError{fields.error(), 0, errorGeneralProtocolError});

  Response res;
  if (env.tlsState) res.TLS = env.tlsState();
  for (auto& f : *fields) {
    if (f.Name == ":status") {
      auto code = parseInt64(f.Value);
      // Rejects non-numeric values and values outside int. E.g. '200' gives StatusCode 200 and
      // Status '200 OK'.
      if (!code || *code < INT32_MIN || *code > INT32_MAX) {
        co_return fail(requestError{net::Error::msg("malformed non-numeric status pseudo header"),
                                    errorGeneralProtocolError, 0});
      }
      res.StatusCode = static_cast<int>(*code);
      res.Status = f.Value + " " + std::string(statusText(res.StatusCode));
      continue;
    }
    res.Header.Add(CanonicalHeaderKey(f.Name), std::move(f.Value));
  }

  // The body reader holds reqDone, so the context hook stays until the body ends or is closed.
  auto body = std::make_unique<hijackableBody>(hstr, std::move(reqDone));

  const bool connect2xx = req.Method == "CONNECT" && res.StatusCode >= 200 && res.StatusCode < 300;
  // Content-Length is read only when the response may carry it: not 1xx, not 204, not a 2xx answer
  // to CONNECT, and not with Transfer-Encoding. It starts at -1 (unknown), and exactly one valid
  // non-negative value replaces it.
  if (!res.Header.Has("Transfer-Encoding") && !(res.StatusCode >= 100 && res.StatusCode < 200) &&
      res.StatusCode != 204 && !connect2xx) {
    res.ContentLength = -1;
    auto clens = res.Header.Values("Content-Length");
    if (clens.size() == 1) {
      if (auto cl = parseInt64(clens[0]); cl && *cl >= 0) res.ContentLength = *cl;
    }
  }

  // A gzip body that this client asked for is decoded here. The header length no longer matches
  // the decoded body, so Content-Length is dropped and the length becomes unknown.
  if (requestGzip && res.Header.Get("Content-Encoding") == "gzip") {
    res.Header.Del("Content-Encoding");
    res.Header.Del("Content-Length");
    res.ContentLength = -1;
    res.Body = newGzipReader(std::move(body));
    res.Uncompressed = true;
  } else {
    res.Body = std::move(body);
  }
  co_return res;
}

// client ----------------------------------------------------------------------------------

net::Result<std::shared_ptr<client>> client::newClient(std::string_view hostname, const handshake::TLSConfig* tls,
                                                       roundTripperOpts opts, const Config* conf, DialFunc dialer) {
  // A Config is always present. An empty version list takes the default's first version, more than
  // one version fails, and a MaxIncomingStreams of 0 becomes -1.
  Config c = conf ? *conf : defaultQuicConfig();
  if (c.Versions.empty()) c.Versions = {defaultQuicConfig().Versions[0]};
  if (c.Versions.size() != 1) return net::fail("can only use a single QUIC version for dialing a HTTP/3 connection");
  if (c.MaxIncomingStreams == 0) c.MaxIncomingStreams = -1;
  c.EnableDatagrams = opts.EnableDatagram;

  handshake::TLSConfig t = tls ? *tls : handshake::TLSConfig{};
  // ALPN follows the single version, e.g. Version1 gets 'h3'.
  t.ALPN = {alpnFor(c.Versions[0])};

  return std::make_shared<client>(authorityAddr("https", hostname), std::move(t), std::move(opts), std::move(c),
                                  std::move(dialer));
}

client::client(std::string hostname, handshake::TLSConfig tls, roundTripperOpts opts, Config conf, DialFunc dialer)
    : tlsConf_(std::move(tls)),
      config_(std::move(conf)),
      opts_(std::move(opts)),
      dialer_(std::move(dialer)),
      hostname_(std::move(hostname)),
      logger_(logutils::DefaultLogger()->WithPrefix("h3 client")),
      requestWriter_(logger_) {}

std::shared_ptr<quic::EarlyConnection> client::connection() const {
  std::lock_guard lock(mu_);
  return conn_;
}

// Dials at most once per client. The first outcome, connection or error, is stored, and every
// later call returns it.
asio::awaitable<net::Error> client::dial(std::shared_ptr<Context> ctx) {
  {
    // Once dialed, every request takes the outcome without queueing on the dial's lock.
    std::lock_guard lock(mu_);
    if (dialed_) co_return handshakeErr_;
  }
  auto ex = co_await asio::this_coro::executor;
  // try_lock first avoids suspending when the lock is free; guard then releases it on each return
  // path.
  if (!dialMu_.try_lock()) co_await dialMu_.lock();
  net::AsyncLockGuard guard(dialMu_);
  // The dial ends with the request's context or with Close, whichever comes first.
  auto dialCtx = Context::WithCancel();
  {
    std::lock_guard lock(mu_);
    // Checked again after dialMu_ is held, since another dial may have finished while this one
    // waited.
    if (dialed_) co_return handshakeErr_;
    // Closed before any dial: the client is recorded as dialed with the closed error, so no dial
    // ever starts.
    if (closed_) {
      dialed_ = true;
      handshakeErr_ = ErrRoundTripperClosed();
      co_return handshakeErr_;
    }
    // Lets Close cancel a dial in flight.
    dialCtx_ = dialCtx;
  }
  uint64_t stopHandle = 0;
  if (ctx) {
    Context* parent = ctx.get();  // alive while it runs its functions
    // When the request's context ends, the dial is cancelled with the request's error.
    stopHandle = ctx->AfterFunc([dialCtx, parent] { dialCtx->Cancel(parent->Err()); });
  }
  // (No co_await inside a conditional expression: g++ 12 mishandles its temporaries.)
  net::Result<std::shared_ptr<quic::EarlyConnection>> conn = net::fail("http3: no dial function");
  if (dialer_) conn = co_await dialer_(dialCtx, hostname_, tlsConf_, config_);
  // Unregistered once the dial returns, so a later cancel of the request does not reach the
  // finished dial.
  if (ctx) ctx->Stop(stopHandle);

  std::shared_ptr<quic::EarlyConnection> abandoned, setup;
  net::Error err;
  {
    std::lock_guard lock(mu_);
    dialed_ = true;
    dialCtx_.reset();
    if (closed_) {
      // Closed meanwhile: nobody is left to close a connection that came anyway.
      handshakeErr_ = ErrRoundTripperClosed();
      if (conn) abandoned = *conn;
    } else if (!conn) {
      handshakeErr_ = conn.error();
    } else {
      conn_ = *conn;
      setup = conn_;
      // Bidirectional streams opened by the server are accepted only when a hijacker can take
      // them.
      if (opts_.StreamHijacker) asio::co_spawn(ex, handleBidirectionalStreams(conn_, opts_, logger_), asio::detached);
      asio::co_spawn(ex, handleUnidirectionalStreams(conn_, opts_, logger_), asio::detached);
    }
    err = handshakeErr_;
  }
  // Awaited after mu_ is released, since CloseWithError suspends.
  if (abandoned) co_await abandoned->CloseWithError(errorNoError, "");
  // Before the first request: on resumption the SETTINGS then leave in the first flight,
  // beside the request sent as early data. (Writing it does not wait for the peer.)
  if (setup) co_await setupConn(setup, opts_, logger_);
  co_return err;
}

asio::awaitable<net::Result<std::shared_ptr<quic::SendStream>>> client::openControlStream(
    quic::EarlyConnection& conn, const roundTripperOpts& opts) {
  // The control stream carries its type varint and then SETTINGS, both sent in one write.
  auto str = conn.OpenUniStream();
  if (!str) co_return net::fail(str.error());
  std::vector<uint8_t> b;
  quicvarint::Append(b, streamTypeControlStream);
  // The extra settings of the round tripper are not sent.
  settingsFrame{opts.EnableDatagram, {}}.Write(b);
  quic::IOResult res = co_await (*str)->Write(b);
  if (res.err) co_return net::fail(res.err);
  co_return std::move(*str);
}

asio::awaitable<void> client::setupConn(std::shared_ptr<quic::EarlyConnection> conn, roundTripperOpts opts,
                                        std::shared_ptr<logutils::Logger> logger) {
  // The handshake is not complete yet, so the stream belongs to the 0-RTT phase.
  const bool early = !conn->ConnectionState().TLS.Complete;
  auto str = co_await openControlStream(*conn, opts);
  // In 0-RTT the stream, or its refusal, may be undone by a rejection. A watcher sends SETTINGS
  // again after the handshake, and setupConn returns at once.
  if (early && (str || str.error().is(quic::Err0RTTRejected()))) {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(ex, reopenControlStreamIfRejected(conn, str ? *str : nullptr, opts, logger), asio::detached);
    co_return;
  }
  // Outside 0-RTT, a control stream that fails closes the connection.
  if (!str) {
    logger->Debugf("Setting up connection failed: %s", str.error().message().c_str());
    co_await conn->CloseWithError(errorInternalError, "");
  }
}

asio::awaitable<void> client::reopenControlStreamIfRejected(std::shared_ptr<quic::EarlyConnection> conn,
                                                            std::shared_ptr<quic::SendStream> str,
                                                            roundTripperOpts opts,
                                                            std::shared_ptr<logutils::Logger> logger) {
  // An error means the connection ended before the handshake completed: there is nothing to send
  // again.
  if (net::Error err = co_await conn->HandshakeComplete()) co_return;  // the connection ended
  if (str) {
    // A stream of the refused phase answers any write, an empty one too, with the refusal.
    quic::IOResult probe = co_await str->Write({});
    // Any other outcome of the probe means the first control stream survived.
    if (!probe.err.is(quic::Err0RTTRejected())) co_return;
  }
  logger->Debugf("0-RTT was rejected: sending SETTINGS again");
  auto again = co_await openControlStream(*conn, opts);
  if (!again) {
    logger->Debugf("Setting up connection failed: %s", again.error().message().c_str());
    co_await conn->CloseWithError(errorInternalError, "");
  }
}

asio::awaitable<void> client::handleUnidirectionalStreams(std::shared_ptr<quic::EarlyConnection> conn,
                                                          roundTripperOpts opts,
                                                          std::shared_ptr<logutils::Logger> logger) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto str = co_await conn->AcceptUniStream();
    // A refused 0-RTT phase ends the streams of that phase only: the server's streams come
    // once the handshake is complete.
    if (!str && str.error().is(quic::Err0RTTRejected())) {
      // On rejection, wait for the handshake and accept again. If the handshake failed, the
      // rejection is logged below and the loop ends.
      net::Error ended = co_await conn->HandshakeComplete();
      if (!ended) continue;
    }
    if (!str) {
      logger->Debugf("accepting unidirectional stream failed: %s", str.error().message().c_str());
      co_return;
    }
    asio::co_spawn(ex, handleUniStream(conn, std::move(*str), opts, logger), asio::detached);
  }
}

asio::awaitable<void> client::handleUniStream(std::shared_ptr<quic::EarlyConnection> conn,
                                              std::shared_ptr<quic::ReceiveStream> str, roundTripperOpts opts,
                                              std::shared_ptr<logutils::Logger> logger) {
  quicReader r(*str);
  auto st = co_await readVarint(r);
  if (!st) {
    // A hijacker gets type 0 and the read error, and takes the stream over by returning true.
    if (opts.UniStreamHijacker && opts.UniStreamHijacker(0, conn, str, st.error())) co_return;
    logger->Debugf("reading stream type on stream %lld failed: %s", static_cast<long long>(str->StreamID()),
                   st.error().message().c_str());
    co_return;
  }
  switch (*st) {
    case streamTypeControlStream: {
      // Only the first frame of the server's control stream is read; it must be SETTINGS.
      auto f = co_await parseNextFrame(r);
      if (!f) {
        co_await conn->CloseWithError(errorFrameError, "");
        co_return;
      }
      auto* settings = std::get_if<settingsFrame>(&*f);
      if (!settings) {
        co_await conn->CloseWithError(errorMissingSettings, "");
        co_return;
      }
      // The server's control stream arrives in 1-RTT packets, so its transport
      // parameters are known by now.
      if (settings->Datagram && opts.EnableDatagram && !conn->ConnectionState().SupportsDatagrams) {
        co_await conn->CloseWithError(errorSettingsError, "missing QUIC Datagram support");
      }
      co_return;
    }
    case streamTypePushStream:
      // This client never allows pushes.
      co_await conn->CloseWithError(errorIDError, "");
      co_return;
    case streamTypeQPACKEncoderStream:
    case streamTypeQPACKDecoderStream:
      // The static-table-only coder has no use for them.
      co_return;
    default:
      if (opts.UniStreamHijacker && opts.UniStreamHijacker(*st, conn, str, net::Error())) co_return;
      // Unknown types that no hijacker takes are refused with errorStreamCreationError.
      str->CancelRead(errorStreamCreationError);
  }
}

asio::awaitable<void> client::handleBidirectionalStreams(std::shared_ptr<quic::EarlyConnection> conn,
                                                         roundTripperOpts opts,
                                                         std::shared_ptr<logutils::Logger> logger) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto str = co_await conn->AcceptStream();
    if (!str && str.error().is(quic::Err0RTTRejected())) {
      net::Error ended = co_await conn->HandshakeComplete();
      if (!ended) continue;
    }
    if (!str) {
      logger->Debugf("accepting bidirectional stream failed: %s", str.error().message().c_str());
      co_return;
    }
    auto handle = [](std::shared_ptr<quic::EarlyConnection> conn, std::shared_ptr<quic::Stream> str,
                     roundTripperOpts opts, std::shared_ptr<logutils::Logger> logger) -> asio::awaitable<void> {
      quicReader r(*str);
      // The hijacker sees each frame type. When it takes the stream, parsing fails with
      // errHijacked and the handler stops without closing anything.
      auto f = co_await parseNextFrame(r, [&](FrameType ft, net::Error e) { return opts.StreamHijacker(ft, conn, str, e); });
      if (!f && f.error().is(errHijacked())) co_return;
      if (!f) logger->Debugf("error handling stream: %s", f.error().message().c_str());
      // A server may not send requests to a client.
      co_await conn->CloseWithError(errorFrameUnexpected, "received HTTP/3 frame on bidirectional stream");
    };
    asio::co_spawn(ex, handle(conn, std::move(*str), opts, logger), asio::detached);
  }
}

asio::awaitable<net::Result<Response>> client::RoundTripOpt(Request req, http3::RoundTripOpt opt) {
  auto self = shared_from_this();  // the round tripper may drop its cache meanwhile
  if (net::Error err = co_await dial(req.Ctx)) co_return net::fail(err);
  std::shared_ptr<quic::EarlyConnection> conn = connection();

  auto outcome = Response::EarlyDataOutcome::NotSent;
  // GET_0RTT is a marker method: the request goes out as GET, possibly before the handshake
  // completes.
  if (req.Method == "GET_0RTT") {
    // May travel as 0-RTT data: no waiting for the handshake.
    req.Method = "GET";
    const bool early = !conn->ConnectionState().TLS.Complete;
    auto res = co_await roundTripOnce(req, opt, conn);
    conn->SendFirstFlight();  // also when the request failed before it was written
    // A request that the server refused with the 0-RTT data is sent again once the
    // handshake is complete (RFC 9114, 4.1). Not one with a body: that was read already.
    if (res || !res.error().is(quic::Err0RTTRejected()) || req.Body) {
      if (res && early) res->EarlyData = Response::EarlyDataOutcome::Accepted;
      co_return res;
    }
    logger_->Debugf("0-RTT was rejected: sending the request again");
    // Falls through to wait for the handshake and send once more; the response then records
    // Rejected.
    outcome = Response::EarlyDataOutcome::Rejected;
  } else {
    conn->SendFirstFlight();  // nothing of this request can join it
  }
  // Waits for the handshake but gives up with the context's error if req.Ctx ends first; with no
  // context it waits for the handshake to end.
  auto hs = co_await untilContextDone<net::Error>(req.Ctx, conn->HandshakeComplete());
  if (!hs) co_return net::fail(req.Ctx->Err());
  if (*hs) co_return net::fail(*hs);
  auto res = co_await roundTripOnce(req, opt, conn);
  if (res) res->EarlyData = outcome;
  co_return res;
}

asio::awaitable<net::Result<Response>> client::roundTripOnce(const Request& req, http3::RoundTripOpt opt,
                                                             std::shared_ptr<quic::EarlyConnection> conn) {
  std::shared_ptr<quic::Stream> str;
  if (opt.DontWaitForStream) {
    auto s = conn->OpenStream();
    // OpenStream is called without waiting, and its failure is returned as is.
    if (!s) co_return net::fail(s.error());
    str = std::move(*s);
  } else {
    using streamResult = net::Result<std::shared_ptr<quic::Stream>>;
    // If the context ends first, a stream that opens later is reset in both directions by the
    // abandoned handler.
    auto opened = co_await untilContextDone<streamResult>(req.Ctx, conn->OpenStreamSync(), [](streamResult s) {
      // The request is gone: the stream it waited for is not needed.
      if (s) {
        (*s)->CancelRead(errorRequestCanceled);
        (*s)->CancelWrite(errorRequestCanceled);
      }
    });
    if (!opened) co_return net::fail(req.Ctx->Err());
    if (!*opened) co_return net::fail(opened->error());
    str = std::move(**opened);
  }

  // Resets the stream if the context ends before the request is done.
  auto reqDone = std::make_shared<requestWatcher>(req.Ctx, str);
  // The callbacks hold only a weak pointer, so they do not keep the connection alive.
  std::weak_ptr<quic::EarlyConnection> weakConn = conn;
  auto ex = co_await asio::this_coro::executor;
  requestEnv env{requestWriter_,
                 decoder_,
                 decoderMu_,
                 opts_,
                 [weakConn, ex] {
                   if (auto c = weakConn.lock()) {
                     // The close runs in a detached coroutine, because the callback cannot await.
                     asio::co_spawn(ex, c->CloseWithError(errorFrameUnexpected, ""), asio::detached);
                   }
                 },
                 [weakConn]() -> handshake::ConnectionState {
                   auto c = weakConn.lock();
                   return c ? c->ConnectionState().TLS : handshake::ConnectionState{};
                 },
                 logger_,
                 [weakConn] {
                   if (auto c = weakConn.lock()) c->SendFirstFlight();
                 }};
  auto res = co_await doRequest(env, req, str, opt, reqDone);
  if (!res) {
    // On failure the context hook is removed at once, since no body will end the request.
    reqDone->Done();
    const requestError& rerr = res.error();
    // A nonzero streamErr resets the write side; a nonzero connErr closes the whole connection
    // with the error's message.
    if (rerr.streamErr) str->CancelWrite(rerr.streamErr);
    if (rerr.connErr) co_await conn->CloseWithError(rerr.connErr, rerr.err.message());
    co_return net::fail(rerr.err);
  }
  co_return std::move(*res);
}

asio::awaitable<net::Error> client::Close() {
  std::shared_ptr<quic::EarlyConnection> conn;
  std::shared_ptr<Context> dialing;
  {
    std::lock_guard lock(mu_);
    // Set before anything else, so a dial that finishes later closes its connection and records
    // the closed error.
    closed_ = true;
    conn = conn_;
    dialing = dialCtx_;
  }
  // A dial in flight is cancelled; dial then stores ErrRoundTripperClosed.
  if (dialing) dialing->Cancel(ErrRoundTripperClosed());
  // Nothing was dialed, so there is nothing to close.
  if (!conn) co_return net::Error();
  co_return co_await conn->CloseWithError(errorNoError, "");
}

// Reason phrases -------------------------------------------------------------------------

std::string_view statusText(int code) {
  // Reason phrases for known codes; any other code gives an empty string.
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace quic::http3
