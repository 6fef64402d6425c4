/*
 * Exercises the HTTP/3 client against in-memory fakes: the request stream's DATA framing,
 * doRequest's header, body and cancel handling, the per-authority client cache in RoundTripper,
 * and the checks done before any dial. The lower tests take coroutine results through runSync over
 * a fakeQuicStream, which records the bytes written, whether it was closed, and its cancel codes.
 * The higher tests use connFixture, whose fakeConn hands out queued request streams and whose Dial
 * hook counts dials. Responses are built as raw frames with dataFrameOf, headersFrameOf and frame,
 * and decodeSent parses the client's output back, so both directions are checked at the byte
 * level.
 */
#include "quic/http3/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <string>
#include <vector>

#include "quic/http3/client_test_support.h"
#include "quic/http3/io_test_support.h"
#include "quic/http3/quic_io.h"
#include "quic/http3/roundtrip.h"

namespace quic::http3 {
namespace {

namespace asio = boost::asio;
using testing::concat;
using testing::dataFrameOf;
using testing::fakeConn;
using testing::fakeQuicStream;
using testing::frame;
using testing::headersFrameOf;
using testing::memReader;
using testing::runSync;

// Views the string's bytes in place without copying, so the span is only valid while the string it
// came from is alive.
std::span<const uint8_t> asBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Sets only the URL and leaves Method and everything else at their defaults; the header test shows
// that such a request goes out with :method GET.
Request getRequest(std::string_view url) {
  Request r;
  r.URL = boost::urls::url(url);
  return r;
}

// Reads a body to its end.
asio::awaitable<std::pair<std::string, net::Error>> readAll(Reader& r) {
  // Bytes are appended before the error is checked, because one Read can return data and an error
  // together. EOF is mapped to an empty error, so callers can compare against a clean end.
  std::string out;
  std::vector<uint8_t> buf(7);  // small on purpose: reads cross frame boundaries
  for (;;) {
    IOResult res = co_await r.Read(buf);
    out.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) co_return std::make_pair(out, res.err.is(net::ErrEOF()) ? net::Error() : res.err);
  }
}

// The request the client wrote on a stream: its header fields and the DATA payload after it.
struct sentRequest {
  // Kept in block order; the tests compare whole vectors, so the order of the fields matters as
  // much as their values.
  std::vector<HeaderField> fields;
  std::string body;
};

// Reads one HEADERS frame, decodes its block with a fresh QPACK decoder, then appends the payload
// of each following frame until parseNextFrame yields none.
sentRequest decodeSent(const std::vector<uint8_t>& written) {
  memReader r(written);
  sentRequest out;
  auto f = runSync(parseNextFrame(r));
  EXPECT_TRUE(f.has_value());
  if (!f) return out;
  auto* h = std::get_if<headersFrame>(&*f);
  EXPECT_NE(h, nullptr);
  // The header block is read separately because parseNextFrame leaves the frame's payload in the
  // reader; h->Length is the size of that block.
  std::vector<uint8_t> block(h->Length);
  EXPECT_FALSE(runSync(readFull(r, block)));
  qpackDecoder dec;
  out.fields = dec.DecodeFull(block).value();
  for (;;) {
    auto d = runSync(parseNextFrame(r));
    // Stops at the first parse that yields no frame, normally the end of the written bytes.
    // std::get treats every later frame as DATA.
    if (!d) break;
    std::vector<uint8_t> payload(std::get<dataFrame>(*d).Length);
    EXPECT_FALSE(runSync(readFull(r, payload)));
    out.body.append(payload.begin(), payload.end());
  }
  return out;
}

// windowBits of 15 + 16 makes zlib write a gzip wrapper instead of a plain zlib stream. The output
// buffer is the input size plus 64 so that one Z_FINISH call can finish for the short test inputs,
// and total_out then trims the buffer to what was produced.
std::string gzipOf(std::string_view s) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(s.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// stream: DATA framing ---------------------------------------------------------------------

TEST(StreamTest, ReadsDataFramesAndSkipsTrailers) {
  struct tc {
    const char* name;
    std::vector<uint8_t> in;
    std::string want;
    std::string wantErr;  // empty: clean end of stream
    // Whether the stream must call its frame-error callback, which only the SETTINGS-inside-a-body
    // case triggers.
    bool frameError = false;
  };
  // Worked example: in "cut inside a DATA frame" the header declares 5 payload bytes but only "ab"
  // follows before FIN, so the reader yields "ab" and then unexpected EOF. A HEADERS frame after
  // the data ends the body cleanly, and its fields never show up in what was read.
  const std::vector<tc> cases = {
      {"two frames", concat({dataFrameOf("hello "), dataFrameOf("world")}), "hello world", ""},
      {"empty frame between", concat({dataFrameOf("a"), dataFrameOf(""), dataFrameOf("b")}), "ab", ""},
      {"trailers after data", concat({dataFrameOf("body"), headersFrameOf({{"x-trailer", "1"}})}), "body", ""},
      {"unknown frame skipped", concat({frame(0x21, asBytes("xyz")), dataFrameOf("ok")}), "ok", ""},
      {"settings in body", concat({dataFrameOf("a"), frame(0x04, std::vector<uint8_t>{})}), "a",
       "peer sent an unexpected frame: settingsFrame", true},
      {"cut inside a DATA frame", std::vector<uint8_t>{0x00, 0x05, 'a', 'b'}, "ab", "unexpected EOF"},
      {"cut inside trailers", std::vector<uint8_t>{0x01, 0x09, 0x00}, "", "unexpected EOF"},
  };
  // Read copies; PeekData lends the payload in place, here from pieces of the given size
  // (frame headers split between them) to a reader that consumes at most 3 bytes at a time.
  for (const auto& c : cases) {
    // Each case runs through both read paths and through four feeding patterns, so the results
    // must not depend on how the bytes reached the QUIC stream.
    for (bool lend : {false, true}) {
      for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{5}}) {
        SCOPED_TRACE(std::string(c.name) + (lend ? ", lent" : ", read") + ", pieces of " + std::to_string(piece));
        auto qs = std::make_shared<fakeQuicStream>();
        const std::span<const uint8_t> in(c.in);
        // Pieces of 1 and 2 bytes split frame headers across feeds, which forces the parser to
        // resume in the middle of a header.
        for (size_t at = 0; piece > 0 && at < in.size(); at += piece) {
          qs->Feed(in.subspan(at, std::min(piece, in.size() - at)), false);
        }
        // When the input is fed in pieces, FIN comes as a separate empty feed, so the end of the
        // stream arrives after the last data rather than together with it.
        qs->Feed(piece > 0 ? std::span<const uint8_t>() : in, true);
        bool frameErr = false;
        // The callback runs when the stream meets a frame that is not allowed in a body; here it
        // only records that it happened.
        stream s(qs, [&] { frameErr = true; });
        // Exposes stream::Read through the Reader interface so that readAll can drive the copying
        // path.
        struct adapter final : Reader {
          stream& s;
          explicit adapter(stream& s) : s(s) {}
          asio::awaitable<IOResult> Read(std::span<uint8_t> p) override { return s.Read(p); }
        } r(s);
        std::string got;
        net::Error err;
        if (lend) {
          std::vector<std::span<const uint8_t>> views;
          // Loops until PeekData reports an error. Each round takes at most 3 bytes across all the
          // lent views, so a view can be only partly consumed and must be lent again in the next
          // round.
          while (!(err = runSync(s.PeekData(views, 100)))) {
            EXPECT_FALSE(views.empty());
            size_t n = 0;
            for (auto v : views) {
              for (uint8_t b : v) {
                if (n == 3) break;
                got.push_back(static_cast<char>(b));
                n++;
              }
            }
            // Reports how many of the lent bytes were taken; the rest stays pending for the next
            // PeekData.
            s.ConsumeData(n);
          }
          if (err.is(net::ErrEOF())) err = net::Error();
          // On a clean end, every input byte, including frame headers and trailers, must have been
          // consumed from the QUIC stream. In the error cases the comparison is with itself and
          // checks nothing.
          EXPECT_EQ(qs->consumed, c.wantErr.empty() ? c.in.size() : qs->consumed);
        } else {
          std::tie(got, err) = runSync(readAll(r));
        }
        EXPECT_EQ(got, c.want);
        EXPECT_EQ(err.message(), c.wantErr);
        EXPECT_EQ(frameErr, c.frameError);
      }
    }
  }
}

// An empty DATA frame comes back as a read of 0 bytes with no error instead of being skipped; the
// next read then returns the 1 byte of the following frame. readAll hides this, as in the "empty
// frame between" case.
TEST(StreamTest, EmptyDataFrameGivesOneEmptyRead) {
  auto qs = std::make_shared<fakeQuicStream>();
  qs->Feed(concat({dataFrameOf(""), dataFrameOf("x")}), true);
  stream s(qs, nullptr);
  std::vector<uint8_t> buf(8);
  IOResult r = runSync(s.Read(buf));
  EXPECT_EQ(r.n, 0u);
  EXPECT_FALSE(r.err);
  r = runSync(s.Read(buf));
  EXPECT_EQ(r.n, 1u);
}

// Each Write produces exactly one DATA frame, and an empty write still emits a frame header with
// length 0.
TEST(StreamTest, EveryWriteIsOneDataFrame) {
  auto qs = std::make_shared<fakeQuicStream>();
  stream s(qs, nullptr);
  EXPECT_EQ(runSync(s.Write(asBytes("abc"))).n, 3u);
  EXPECT_EQ(runSync(s.Write({})).n, 0u);
  EXPECT_EQ(qs->written, (std::vector<uint8_t>{0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00}));
  // A payload too large to go with its header in one write is framed the same way.
  std::vector<uint8_t> big(3000, 'x');
  EXPECT_EQ(runSync(s.Write(big)).n, big.size());
  // The length 3000 is beyond the one-byte varint range (at most 63), so it takes the two-byte
  // form and the frame header grows to three bytes.
  std::vector<uint8_t> want{0x00, 0x03, 'a', 'b', 'c', 0x00, 0x00, 0x00, 0x4b, 0xb8};
  want.insert(want.end(), big.begin(), big.end());
  EXPECT_EQ(qs->written, want);

  // Once the QUIC stream refuses writes, Write reports 0 bytes written and passes the stream's
  // error through unchanged.
  qs->writeErr = net::Error::msg("stream reset");
  IOResult r = runSync(s.Write(asBytes("abc")));
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err.message(), "stream reset");
}

// doRequest ---------------------------------------------------------------------------------

struct requestFixture {
  requestWriter writer{logutils::DefaultLogger()};
  qpackDecoder decoder;
  // Passed into every requestEnv together with the decoder, which the environment shares across
  // requests.
  std::mutex decoderMu;
  roundTripperOpts opts;
  // Counts calls to the env's frame-error callback.
  int frameErrors = 0;

  // Builds a new requestEnv for each run from this fixture's writer, decoder, lock and options.
  requestEnv env() {
    return requestEnv{writer, decoder, decoderMu, opts, [this] { ++frameErrors; }, {}, logutils::DefaultLogger(), {}};
  }

  // Runs the request against a stream that holds the given response.
  std::expected<Response, requestError> run(const Request& req, std::shared_ptr<fakeQuicStream> qs,
                                            RoundTripOpt opt = {}) {
    auto e = env();
    // The watcher is built from the request's context and the stream; the cancel test relies on it
    // to reset the stream.
    auto watcher = std::make_shared<requestWatcher>(req.Ctx, qs);
    return runSync(doRequest(e, req, qs, opt, watcher));
  }
};

// With fin=false the response has no end, as for a tunnel or a body that stays open, so reads past
// the given bytes do not reach EOF.
std::shared_ptr<fakeQuicStream> streamWith(std::vector<uint8_t> response, bool fin = true) {
  auto qs = std::make_shared<fakeQuicStream>();
  qs->Feed(response, fin);
  return qs;
}

TEST(DoRequestTest, GetSendsHeadersAndReadsBody) {
  requestFixture fx;
  // The body is split into "hel" and "lo" to check that a Content-Length of 5 spans several DATA
  // frames.
  auto qs = streamWith(concat({headersFrameOf({{":status", "200"}, {"content-length", "5"}, {"x-a", "1"}}),
                               dataFrameOf("hel"), dataFrameOf("lo")}));
  auto res = fx.run(getRequest("https://example.org/a?b=1"), qs);
  ASSERT_TRUE(res.has_value()) << res.error().err.message();
  EXPECT_EQ(res->StatusCode, 200);
  EXPECT_EQ(res->Status, "200 OK");
  EXPECT_EQ(res->Proto, "HTTP/3.0");
  EXPECT_EQ(res->ContentLength, 5);
  EXPECT_EQ(res->Header.Get("X-A"), "1");
  EXPECT_TRUE(qs->closed) << "a request without body finishes its stream";

  const sentRequest sent = decodeSent(qs->written);
  // The pseudo headers come first. accept-encoding gzip and user-agent are added by the client,
  // because the request set neither.
  EXPECT_EQ(sent.fields, (std::vector<HeaderField>{{":authority", "example.org"},
                                                   {":method", "GET"},
                                                   {":path", "/a?b=1"},
                                                   {":scheme", "https"},
                                                   {"accept-encoding", "gzip"},
                                                   {"user-agent", "brantle HTTP/3"}}));
  auto [body, err] = runSync(readAll(*res->Body));
  EXPECT_EQ(body, "hello");
  EXPECT_FALSE(err);
  // When the body is not decompressed it stays an HTTPStreamer, so callers can reach the
  // underlying stream.
  ASSERT_NE(dynamic_cast<HTTPStreamer*>(res->Body.get()), nullptr);
}

// -1 means an unknown length. Repeated or non-numeric values give -1, while 204, 1xx,
// transfer-encoding and a successful CONNECT all force 0, even when a length header is present.
// CONNECT 407 falls back to -1.
TEST(DoRequestTest, ContentLengthRules) {
  struct tc {
    const char* name;
    std::string method;
    std::vector<HeaderField> fields;
    int64_t want;
  };
  const std::vector<tc> cases = {
      {"single length", "GET", {{":status", "200"}, {"content-length", "5"}}, 5},
      {"no length", "GET", {{":status", "200"}}, -1},
      {"two lengths", "GET", {{":status", "200"}, {"content-length", "5"}, {"content-length", "5"}}, -1},
      {"not a number", "GET", {{":status", "200"}, {"content-length", "5x"}}, -1},
      {"204", "GET", {{":status", "204"}, {"content-length", "5"}}, 0},
      {"1xx", "GET", {{":status", "103"}}, 0},
      {"transfer-encoding", "GET", {{":status", "200"}, {"transfer-encoding", "chunked"}}, 0},
      {"CONNECT 200", "CONNECT", {{":status", "200"}}, 0},
      {"CONNECT 407", "CONNECT", {{":status", "407"}}, -1},
  };
  // Each response is a lone HEADERS frame with no body, so only the length derived from the
  // headers is checked.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requestFixture fx;
    Request req = getRequest("https://example.org/");
    req.Method = c.method;
    auto res = fx.run(req, streamWith(headersFrameOf(c.fields)));
    ASSERT_TRUE(res.has_value()) << res.error().err.message();
    EXPECT_EQ(res->ContentLength, c.want);
  }
}

// Each failure is either stream-level or connection-level, and exactly one of the two codes is
// non-zero in every case.
TEST(DoRequestTest, FailuresCarryStreamOrConnectionCodes) {
  std::vector<uint8_t> tooLarge;
  // Writes only the header of a HEADERS frame that announces 10485761 bytes, one more than the
  // 10485760 (10 × 1024 × 1024) limit in the message. No payload follows, so the size must be
  // rejected before any read.
  quicvarint::Append(tooLarge, 0x01);
  quicvarint::Append(tooLarge, 10485761);
  struct tc {
    const char* name;
    std::vector<uint8_t> response;
    std::string wantErr;
    errorCode streamErr;
    errorCode connErr;
  };
  const std::vector<tc> cases = {
      {"first frame DATA", dataFrameOf("x"), "expected first frame to be a HEADERS frame", 0, errorFrameUnexpected},
      {"HEADERS too large", tooLarge, "HEADERS frame too large: 10485761 bytes (max: 10485760)", errorFrameError, 0},
      {"stream ends before a frame", {}, "EOF", errorFrameError, 0},
      {"header block cut short", std::vector<uint8_t>{0x01, 0x10, 0x00, 0x00}, "unexpected EOF",
       errorRequestIncomplete, 0},
      {"bad QPACK block", frame(0x01, std::vector<uint8_t>{0x00, 0x00, 0xff}), "", 0, errorGeneralProtocolError},
      {"non-numeric status", headersFrameOf({{":status", "abc"}}), "malformed non-numeric status pseudo header",
       errorGeneralProtocolError, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    requestFixture fx;
    auto res = fx.run(getRequest("https://example.org/"), streamWith(c.response));
    ASSERT_FALSE(res.has_value());
    if (!c.wantErr.empty()) {
      EXPECT_EQ(res.error().err.message(), c.wantErr);
    }
    EXPECT_TRUE(res.error().err);
    EXPECT_EQ(res.error().streamErr, c.streamErr);
    EXPECT_EQ(res.error().connErr, c.connErr);
  }
}

// A limit of 8 is below the size of even a one-field block; the message reports the frame's real
// length and the configured maximum.
TEST(DoRequestTest, HeaderLimitIsConfigurable) {
  requestFixture fx;
  fx.opts.MaxHeaderBytes = 8;
  auto res = fx.run(getRequest("https://example.org/"), streamWith(headersFrameOf({{":status", "200"}})));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().err.message(), "HEADERS frame too large: 15 bytes (max: 8)");
}

// Automatic decompression applies only when the client itself added accept-encoding; an explicit
// header, a disabled option, HEAD or Range all leave the body as sent.
TEST(DoRequestTest, GzipIsDecodedOnlyWhenTheClientAskedForIt) {
  const std::string packed = gzipOf("compressed body");
  auto response = [&] {
    return concat({headersFrameOf({{":status", "200"}, {"content-encoding", "gzip"},
                                   {"content-length", std::to_string(packed.size())}}),
                   dataFrameOf(packed)});
  };
  {
    requestFixture fx;
    auto res = fx.run(getRequest("https://example.org/"), streamWith(response()));
    ASSERT_TRUE(res.has_value());
    // The body is decoded transparently. Content-Encoding and Content-Length are removed, and the
    // length becomes -1 because the decoded size is not known in advance.
    EXPECT_TRUE(res->Uncompressed);
    EXPECT_FALSE(res->Header.Has("Content-Encoding"));
    EXPECT_FALSE(res->Header.Has("Content-Length"));
    EXPECT_EQ(res->ContentLength, -1);
    // Decompression wraps the body, so it is no longer an HTTPStreamer.
    EXPECT_EQ(dynamic_cast<HTTPStreamer*>(res->Body.get()), nullptr);
    EXPECT_EQ(runSync(readAll(*res->Body)).first, "compressed body");
  }
  {
    requestFixture fx;
    Request req = getRequest("https://example.org/");
    // The caller asked for gzip explicitly, so it receives the compressed bytes and the original
    // header.
    req.Header.Add("Accept-Encoding", "gzip");
    auto res = fx.run(req, streamWith(response()));
    ASSERT_TRUE(res.has_value());
    EXPECT_FALSE(res->Uncompressed);
    EXPECT_EQ(res->Header.Get("Content-Encoding"), "gzip");
    EXPECT_EQ(runSync(readAll(*res->Body)).first, packed);
  }
  for (const char* setting : {"disable compression", "HEAD", "Range"}) {
    SCOPED_TRACE(setting);
    requestFixture fx;
    Request req = getRequest("https://example.org/");
    if (std::string_view(setting) == "disable compression") fx.opts.DisableCompression = true;
    if (std::string_view(setting) == "HEAD") req.Method = "HEAD";
    if (std::string_view(setting) == "Range") req.Header.Add("Range", "bytes=0-");
    auto qs = streamWith(response());
    auto res = fx.run(req, qs);
    ASSERT_TRUE(res.has_value());
    EXPECT_FALSE(res->Uncompressed);
    // None of these three requests may carry an added accept-encoding field.
    for (const auto& f : decodeSent(qs->written).fields) EXPECT_NE(f.Name, "accept-encoding");
  }
}

// A 20000-byte body must arrive in full over DATA frames after HEADERS. The client then closes
// both the body reader and the stream, and sends content-length in lowercase.
TEST(DoRequestTest, BodyIsSentInDataFramesThenTheStreamIsFinished) {
  requestFixture fx;
  Request req = getRequest("https://example.org/upload");
  req.Method = "POST";
  auto body = std::make_shared<memReader>(std::vector<uint8_t>(20000, 'x'), 3000);
  req.Body = body;
  req.HasBody = true;
  req.ContentLength = 20000;
  auto qs = streamWith(headersFrameOf({{":status", "200"}}));
  auto res = fx.run(req, qs);
  ASSERT_TRUE(res.has_value());
  EXPECT_TRUE(body->closed);
  EXPECT_TRUE(qs->closed);
  const sentRequest sent = decodeSent(qs->written);
  EXPECT_EQ(sent.body, std::string(20000, 'x'));
  EXPECT_NE(std::find(sent.fields.begin(), sent.fields.end(), HeaderField{"content-length", "20000"}),
            sent.fields.end());
}

TEST(DoRequestTest, BodyReadErrorResetsTheStream) {
  requestFixture fx;
  Request req = getRequest("https://example.org/upload");
  req.Method = "POST";
  auto body = std::make_shared<memReader>(std::vector<uint8_t>(10, 'x'));
  // The reader returns its 10 bytes and then this error instead of EOF.
  body->endErr = net::Error::msg("disk on fire");
  req.Body = body;
  req.HasBody = true;
  auto qs = streamWith(headersFrameOf({{":status", "200"}}));
  // The response still succeeds; the upload failure only resets the send side with
  // errorRequestCanceled, and the body reader is still closed.
  ASSERT_TRUE(fx.run(req, qs).has_value());
  EXPECT_EQ(qs->cancelWrite, errorRequestCanceled);
  EXPECT_TRUE(body->closed);
}

// CONNECT sends no :path or :scheme, sends EarlyData as DATA right after the headers, and with
// DontCloseRequestStream leaves the stream open so that the body's HTTPStream serves as a framed
// tunnel.
TEST(DoRequestTest, ConnectKeepsTheStreamOpenForTheTunnel) {
  requestFixture fx;
  Request req;
  req.Method = "CONNECT";
  req.URL = boost::urls::url("https://target.example:443/");
  req.Host = "target.example:443";
  req.Header.Add("Proxy-Authorization", "PrivacyToken token=t");
  req.EarlyData = "first|";
  auto qs = streamWith(concat({headersFrameOf({{":status", "200"}}), dataFrameOf("from relay")}), false);
  auto res = fx.run(req, qs, RoundTripOpt{.DontCloseRequestStream = true});
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(qs->closed);
  EXPECT_EQ(res->ContentLength, 0);

  auto* streamer = dynamic_cast<HTTPStreamer*>(res->Body.get());
  ASSERT_NE(streamer, nullptr);
  std::shared_ptr<Stream> tunnel = streamer->HTTPStream();
  // Marks where the request's own bytes end, so the tunnel's writes can be checked on their own
  // and the request decoded from the prefix.
  const size_t before = qs->written.size();
  EXPECT_EQ(runSync(tunnel->Write(asBytes("up"))).n, 2u);
  EXPECT_EQ(std::vector<uint8_t>(qs->written.begin() + before, qs->written.end()),
            (std::vector<uint8_t>{0x00, 0x02, 'u', 'p'}));
  std::vector<uint8_t> buf(64);
  IOResult r = runSync(tunnel->Read(buf));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + r.n), "from relay");
  // Closing the tunnel is what finally finishes the request stream.
  EXPECT_FALSE(tunnel->Close());
  EXPECT_TRUE(qs->closed);

  const sentRequest sent = decodeSent(std::vector<uint8_t>(qs->written.begin(), qs->written.begin() + before));
  EXPECT_EQ(sent.fields, (std::vector<HeaderField>{{":authority", "target.example:443"},
                                                   {":method", "CONNECT"},
                                                   {"proxy-authorization", "PrivacyToken token=t"},
                                                   {"accept-encoding", "gzip"},
                                                   {"user-agent", "brantle HTTP/3"}}));
  EXPECT_EQ(sent.body, "first|");  // sent with the request, ahead of the tunnel's own writes
}

// Closing the body early stops only the receive side with errorRequestCanceled; the send side
// keeps code 0.
TEST(DoRequestTest, ClosingTheBodyStopsReading) {
  requestFixture fx;
  auto qs = streamWith(headersFrameOf({{":status", "200"}}), false);
  auto res = fx.run(getRequest("https://example.org/"), qs);
  ASSERT_TRUE(res.has_value());
  EXPECT_FALSE(res->Body->Close());
  EXPECT_EQ(qs->cancelRead, errorRequestCanceled);
  EXPECT_EQ(qs->cancelWrite, 0u);
}

// While the body is unread, cancelling the context resets both directions; after the body has
// reached its end, a cancel has no effect.
TEST(DoRequestTest, CancellingTheContextResetsBothDirections) {
  requestFixture fx;
  Request req = getRequest("https://example.org/");
  req.Ctx = Context::WithCancel();
  auto qs = streamWith(headersFrameOf({{":status", "200"}}), false);
  auto res = fx.run(req, qs);
  ASSERT_TRUE(res.has_value());
  req.Ctx->Cancel();
  EXPECT_EQ(qs->cancelRead, errorRequestCanceled);
  EXPECT_EQ(qs->cancelWrite, errorRequestCanceled);

  // Once the body reached its end the request is done and a later cancel changes nothing.
  requestFixture fx2;
  Request req2 = getRequest("https://example.org/");
  req2.Ctx = Context::WithCancel();
  auto qs2 = streamWith(concat({headersFrameOf({{":status", "200"}}), dataFrameOf("x")}));
  auto res2 = fx2.run(req2, qs2);
  ASSERT_TRUE(res2.has_value());
  runSync(readAll(*res2->Body));
  req2.Ctx->Cancel();
  EXPECT_EQ(qs2->cancelRead, 0u);
  EXPECT_EQ(qs2->cancelWrite, 0u);
}

// client and RoundTripper over a fake connection -------------------------------------------

struct connFixture {
  // roundTrip and runPending drive this context, and every coroutine in the fixture runs on it.
  asio::io_context io;
  std::shared_ptr<fakeConn> conn = std::make_shared<fakeConn>();
  int dials = 0;
  net::Error dialErr;
  RoundTripper rt;

  // The default Dial counts each call and either fails with dialErr or returns the one shared
  // conn, so every client of this RoundTripper ends up on the same fake connection.
  connFixture() {
    rt.Dial = [this](std::shared_ptr<Context>, std::string, handshake::TLSConfig,
                     Config) -> asio::awaitable<net::Result<std::shared_ptr<quic::EarlyConnection>>> {
      ++dials;
      if (dialErr) co_return net::fail(dialErr);
      co_return std::shared_ptr<quic::EarlyConnection>(conn);
    };
  }

  // The connection's stream handlers end with the connection (they hold it, and it holds
  // them while they wait).
  ~connFixture() {
    // Closing the connection releases the parked stream handlers, and runPending lets them finish
    // before the fixture is destroyed.
    runSync(conn->CloseWithError(0, ""));
    runPending();
  }

  // Queues a request stream that answers with the given bytes.
  std::shared_ptr<fakeQuicStream> answer(std::vector<uint8_t> response) {
    auto qs = streamWith(std::move(response));
    conn->requestStreams.push_back(qs);
    return qs;
  }

  // Runs one request to completion on io and returns its result, or "not run" if io runs out of
  // work first.
  net::Result<Response> roundTrip(Request req, RoundTripOpt opt = {}) {
    net::Result<Response> out = net::fail("not run");
    bool done = false;
    // restart is needed because io stops once it has no work, and an earlier run would otherwise
    // leave it stopped.
    io.restart();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          out = co_await rt.RoundTripOpt(std::move(req), opt);
          done = true;
        },
        asio::detached);
    // run_one returns 0 when nothing is left, which ends the loop even when the request never
    // finished.
    while (!done && io.run_one() > 0) {
    }
    runPending();
    return out;
  }
  // Runs what is ready; the connection's stream handlers stay parked.
  void runPending() {
    io.restart();
    // poll runs only the handlers that are ready, without blocking, so handlers waiting on
    // connection streams are left parked.
    while (io.poll() > 0) {
    }
  }
};

// example.org and example.org:443 map to the same authority, so the second request reuses the
// first connection and opens a second stream on it.
TEST(ClientTest, RequestsToOneAuthorityShareTheConnection) {
  connFixture fx;
  fx.answer(headersFrameOf({{":status", "200"}}));
  fx.answer(headersFrameOf({{":status", "404"}}));
  auto a = fx.roundTrip(getRequest("https://example.org/a"));
  auto b = fx.roundTrip(getRequest("https://example.org:443/b"));
  ASSERT_TRUE(a.has_value()) << a.error().message();
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->Status, "404 Not Found");
  EXPECT_EQ(fx.dials, 1);
  EXPECT_EQ(fx.conn->opened.size(), 2u);

  // The control stream: type 0 and SETTINGS, without the datagram setting.
  ASSERT_EQ(fx.conn->uniOut.size(), 1u);
  EXPECT_EQ(fx.conn->uniOut[0]->written, (std::vector<uint8_t>{0x00, 0x04, 0x00}));

  // OnlyCachedConn fails for an authority that has no client yet instead of dialing one.
  auto cached = fx.roundTrip(getRequest("https://other.example/"), RoundTripOpt{.OnlyCachedConn = true});
  ASSERT_FALSE(cached.has_value());
  EXPECT_TRUE(cached.error().is(ErrNoCachedConn()));
  EXPECT_EQ(cached.error().message(), "http3: no cached connection was available");

  // Close shuts the connection with errorNoError and removes the client from the cache.
  net::Error closeErr = runSync(fx.rt.Close());
  EXPECT_FALSE(closeErr);
  ASSERT_TRUE(fx.conn->Closed().has_value());
  EXPECT_EQ(fx.conn->Closed()->first, errorNoError);
  EXPECT_EQ(fx.rt.cachedClient("example.org:443"), nullptr);
}

// Both requests start before any connection exists; the dial is made once and its result shared,
// so only one control stream is opened.
TEST(ClientTest, ConcurrentFirstRequestsDialOnce) {
  connFixture fx;
  fx.answer(headersFrameOf({{":status", "200"}}));
  fx.answer(headersFrameOf({{":status", "200"}}));
  int ok = 0;
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        fx.io,
        [&]() -> asio::awaitable<void> {
          if ((co_await fx.rt.RoundTrip(getRequest("https://example.org/"))).has_value()) ++ok;
        },
        asio::detached);
  }
  // runPending is enough here because the default Dial finishes without waiting.
  fx.runPending();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(fx.dials, 1);
  EXPECT_EQ(fx.conn->uniOut.size(), 1u) << "one control stream";
}

TEST(ClientTest, ProxyRoutesEveryRequestOverTheProxyConnection) {
  connFixture fx;
  std::vector<std::string> dialled;
  auto inner = fx.rt.Dial;
  // Wraps the default Dial to record each address that is dialled.
  fx.rt.Dial = [&, inner](std::shared_ptr<Context> ctx, std::string addr, handshake::TLSConfig tls, Config c) {
    dialled.push_back(addr);
    return inner(ctx, addr, tls, c);
  };
  fx.rt.Proxy = [](const Request&) { return std::optional<boost::urls::url>(boost::urls::url("https://relay.example:4433/")); };
  fx.answer(headersFrameOf({{":status", "200"}}));
  fx.answer(headersFrameOf({{":status", "200"}}));
  EXPECT_TRUE(fx.roundTrip(getRequest("https://a.example/")).has_value());
  EXPECT_TRUE(fx.roundTrip(getRequest("https://b.example/")).has_value());
  // Both authorities travel over a single dial to the proxy address taken from the proxy URL.
  EXPECT_EQ(dialled, (std::vector<std::string>{"relay.example:4433"}));
  // The request itself is unchanged: its own authority is sent.
  EXPECT_EQ(decodeSent(fx.conn->opened[1]->written).fields[0], (HeaderField{":authority", "b.example"}));
}

// A failed dial is kept: the second request receives the same error without a new dial.
TEST(ClientTest, DialErrorIsKeptForEveryLaterRequest) {
  connFixture fx;
  fx.dialErr = net::Error::msg("handshake failed");
  auto a = fx.roundTrip(getRequest("https://example.org/"));
  auto b = fx.roundTrip(getRequest("https://example.org/"));
  ASSERT_FALSE(a.has_value());
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "handshake failed");
  EXPECT_EQ(fx.dials, 1);
}

// A frame error on the first frame closes the whole connection with errorFrameUnexpected, while a
// header block cut short only resets the send side with errorRequestIncomplete and leaves the
// connection open.
TEST(ClientTest, BrokenResponseClosesTheConnection) {
  connFixture fx;
  fx.answer(dataFrameOf("x"));
  auto res = fx.roundTrip(getRequest("https://example.org/"));
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "expected first frame to be a HEADERS frame");
  ASSERT_TRUE(fx.conn->Closed().has_value());
  EXPECT_EQ(fx.conn->Closed()->first, errorFrameUnexpected);

  connFixture fx2;
  auto qs = fx2.answer(std::vector<uint8_t>{0x01, 0x10, 0x00});
  ASSERT_FALSE(fx2.roundTrip(getRequest("https://example.org/")).has_value());
  EXPECT_EQ(qs->cancelWrite, errorRequestIncomplete);
  EXPECT_FALSE(fx2.conn->Closed().has_value());
}

// Each case pushes a server unidirectional stream that starts with the given type byte, then
// checks the connection's close code or the stream's read cancel code.
TEST(ClientTest, ServerUnidirectionalStreams) {
  struct tc {
    const char* name;
    std::vector<uint8_t> content;
    bool peerDatagrams;
    std::optional<errorCode> wantClose;
    qerr::StreamErrorCode wantCancelRead;
  };
  // The expected SETTINGS bytes come from settingsFrame::Write, placed after a leading 0 for the
  // stream type, so the test does not hand-encode them.
  settingsFrame withDatagram{true, {}};
  std::vector<uint8_t> settingsDatagram{0x00};
  withDatagram.Write(settingsDatagram);
  std::vector<uint8_t> settingsPlain{0x00};
  settingsFrame{}.Write(settingsPlain);
  const std::vector<tc> cases = {
      {"control stream with SETTINGS", settingsPlain, false, std::nullopt, 0},
      {"control stream starting with DATA", concat({{0x00}, dataFrameOf("x")}), false, errorMissingSettings, 0},
      {"control stream cut short", std::vector<uint8_t>{0x00, 0x04}, false, errorFrameError, 0},
      {"datagrams without QUIC support", settingsDatagram, false, errorSettingsError, 0},
      {"datagrams with QUIC support", settingsDatagram, true, std::nullopt, 0},
      {"push stream", std::vector<uint8_t>{0x01, 0x00}, false, errorIDError, 0},
      {"QPACK encoder stream", std::vector<uint8_t>{0x02, 0x3f}, false, std::nullopt, 0},
      {"unknown type", std::vector<uint8_t>{0x21}, false, std::nullopt, errorStreamCreationError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connFixture fx;
    // With datagrams enabled, the client's own SETTINGS frame is longer than in the plain case
    // checked earlier.
    fx.rt.EnableDatagrams = true;
    // Whether the QUIC layer supports datagrams; a peer that announces datagrams without it closes
    // the connection with errorSettingsError.
    fx.conn->state.SupportsDatagrams = c.peerDatagrams;
    fx.answer(headersFrameOf({{":status", "200"}}));
    ASSERT_TRUE(fx.roundTrip(getRequest("https://example.org/")).has_value());
    EXPECT_EQ(fx.conn->uniOut.at(0)->written, (std::vector<uint8_t>{0x00, 0x04, 0x03, 0x42, 0x76, 0x01}));

    auto s = std::make_shared<fakeQuicStream>(3);
    s->Feed(c.content, true);
    fx.conn->PushUniStream(s);
    fx.runPending();
    auto closed = fx.conn->Closed();
    EXPECT_EQ(closed.has_value(), c.wantClose.has_value());
    if (closed && c.wantClose) {
      EXPECT_EQ(closed->first, *c.wantClose);
    }
    // A settings error carries a reason, and this checks its text.
    if (closed && closed->first == errorSettingsError) {
      EXPECT_EQ(closed->second, "missing QUIC Datagram support");
    }
    EXPECT_EQ(s->cancelRead, c.wantCancelRead);
  }
}

// A stream type the client does not handle itself is offered to UniStreamHijacker; returning true
// means the stream was taken, so the client does not cancel its reading.
TEST(ClientTest, UnknownUniStreamsGoToTheHijacker) {
  connFixture fx;
  std::vector<StreamType> offered;
  fx.rt.UniStreamHijacker = [&](StreamType t, std::shared_ptr<quic::Connection>, std::shared_ptr<quic::ReceiveStream>,
                                net::Error) {
    offered.push_back(t);
    return true;
  };
  fx.answer(headersFrameOf({{":status", "200"}}));
  ASSERT_TRUE(fx.roundTrip(getRequest("https://example.org/")).has_value());
  auto s = std::make_shared<fakeQuicStream>(3);
  // 0x40 0x54 is the two-byte varint form of 0x54, the type that is expected to be offered.
  s->Feed(std::vector<uint8_t>{0x40, 0x54}, true);
  fx.conn->PushUniStream(s);
  fx.runPending();
  EXPECT_EQ(offered, std::vector<StreamType>{0x54});
  EXPECT_EQ(s->cancelRead, 0u);
}

// Close while the first request's dial is still going: whether the dial gives up when told
// or brings its connection anyway, the request fails with ErrRoundTripperClosed, Close does
// not wait for the dial, and no connection is left open. The next request dials anew.
TEST(ClientTest, CloseDuringTheDial) {
  for (bool dialHeedsCancel : {false, true}) {
    SCOPED_TRACE(dialHeedsCancel ? "the dial gives up when cancelled" : "the dial brings its connection anyway");
    connFixture fx;
    std::mutex mu;
    net::Resumer slot;
    bool released = false;
    std::vector<std::shared_ptr<fakeConn>> conns;
    fx.rt.Dial = [&](std::shared_ptr<Context> ctx, std::string, handshake::TLSConfig,
                     Config) -> asio::awaitable<net::Result<std::shared_ptr<quic::EarlyConnection>>> {
      // Every dial builds a new connection with one queued 200 answer. Only the first dial parks;
      // later ones return at once.
      ++fx.dials;
      auto c = std::make_shared<fakeConn>();
      c->requestStreams.push_back(std::make_shared<fakeQuicStream>());
      c->requestStreams.back()->Feed(headersFrameOf({{":status", "200"}}), true);
      conns.push_back(c);
      if (fx.dials > 1) co_return std::shared_ptr<quic::EarlyConnection>(c);
      if (dialHeedsCancel) {
        // When the dial heeds cancellation, AfterFunc wakes the parked dial as the context ends,
        // so the wait can finish without the release.
        ctx->AfterFunc([&] {
          std::lock_guard lk(mu);
          net::wake(slot);
        });
      }
      // The predicate decides whether the dial should continue: either the test released it, or a
      // cancel reached a dial that heeds it.
      co_await net::parkUntil(mu, slot, [&] { return released || (dialHeedsCancel && ctx->Done()); });
      if (ctx->Done() && dialHeedsCancel) co_return net::fail(ctx->Err());
      co_return std::shared_ptr<quic::EarlyConnection>(c);
    };

    std::optional<net::Result<Response>> first;
    asio::co_spawn(
        fx.io, [&]() -> asio::awaitable<void> { first = co_await fx.rt.RoundTrip(getRequest("https://example.org/")); },
        asio::detached);
    // After this the dial is parked, and the request is waiting for it.
    fx.runPending();
    ASSERT_EQ(fx.dials, 1);
    ASSERT_FALSE(first.has_value()) << "the dial is under way";

    std::optional<net::Error> closeErr;
    asio::co_spawn(fx.io, [&]() -> asio::awaitable<void> { closeErr = co_await fx.rt.Close(); }, asio::detached);
    fx.runPending();
    // Close must return while the dial is still parked.
    ASSERT_TRUE(closeErr.has_value()) << "Close waited for the dial";
    EXPECT_FALSE(*closeErr);

    // A dial that ignores cancellation is released only now, after Close, and so brings back a
    // connection that nobody wants any more.
    if (!dialHeedsCancel) {
      std::lock_guard lk(mu);
      released = true;
      net::wake(slot);
    }
    fx.runPending();
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->has_value());
    EXPECT_TRUE(first->error().is(ErrRoundTripperClosed())) << first->error().message();
    EXPECT_TRUE(conns[0]->opened.empty()) << "no request went out on the abandoned connection";
    EXPECT_TRUE(conns[0]->uniOut.empty()) << "nor its control stream";
    if (!dialHeedsCancel) {
      // The late connection must be closed with errorNoError instead of being cached.
      ASSERT_TRUE(conns[0]->Closed().has_value()) << "the connection that came after Close is left open";
      EXPECT_EQ(conns[0]->Closed()->first, errorNoError);
    }

    auto again = fx.roundTrip(getRequest("https://example.org/"));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(fx.dials, 2);
    // The fixture's destructor closes only fx.conn, so the second dialled connection is closed
    // here.
    runSync(conns[1]->CloseWithError(0, ""));
    fx.runPending();
  }
}

// Checks before any client is involved -------------------------------------------------------

TEST(RoundTripperTest, RejectsBadRequestsAndClosesTheirBodies) {
  struct tc {
    const char* name;
    std::string url;
    std::string method;
    HeaderField field;
    std::string want;
  };
  const std::vector<tc> cases = {
      {"http scheme", "http://example.org/", "GET", {}, "http3: unsupported protocol scheme: http"},
      {"masque without CONNECT-UDP", "masque://example.org/", "GET", {}, "http3: unsupported protocol scheme: masque"},
      {"no host", "https:///path", "GET", {}, "http3: no Host in request URL"},
      {"bad field name", "https://example.org/", "GET", {"bad name", "v"}, "http3: invalid http header field name \"bad name\""},
      {"bad field value", "https://example.org/", "GET", {"X-A", "a\nb"},
       "http3: invalid http header field value \"a\\nb\" for key X-A"},
      {"bad method", "https://example.org/", "G T", {}, "http3: invalid method \"G T\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connFixture fx;
    Request req = getRequest(c.url);
    req.Method = c.method;
    if (!c.field.Name.empty()) req.Header.Add(c.field.Name, c.field.Value);
    auto body = std::make_shared<memReader>(std::vector<uint8_t>{});
    req.Body = body;
    req.HasBody = true;
    auto res = fx.roundTrip(req);
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), c.want);
    EXPECT_TRUE(body->closed);
    EXPECT_EQ(fx.dials, 0);
  }

  // The masque scheme is accepted only with the CONNECT-UDP method.
  connFixture fx;
  Request udp = getRequest("masque://relay.example/");
  udp.Method = "CONNECT-UDP";
  fx.answer(headersFrameOf({{":status", "200"}}));
  EXPECT_TRUE(fx.roundTrip(udp).has_value());
}

TEST(RoundTripperTest, CloseStopsAtTheFirstFailureAndKeepsTheCache) {
  // Stands in for a real client through the newClient hook, so Close's order and results can be
  // controlled.
  struct fakeClient final : roundTripCloser {
    net::Error closeErr;
    int closes = 0;
    asio::awaitable<net::Result<Response>> RoundTripOpt(Request, http3::RoundTripOpt) override {
      co_return Response{};
    }
    asio::awaitable<net::Error> Close() override {
      ++closes;
      co_return closeErr;
    }
  };
  RoundTripper rt;
  std::map<std::string, std::shared_ptr<fakeClient>> made;
  // Records each client under its authority key, which carries the default port 443.
  rt.newClient = [&](const std::string& authority, const handshake::TLSConfig*, roundTripperOpts, const Config*,
                     DialFunc) -> net::Result<std::shared_ptr<roundTripCloser>> {
    auto c = std::make_shared<fakeClient>();
    made[authority] = c;
    return c;
  };
  ASSERT_TRUE(runSync(rt.RoundTrip(getRequest("https://a.example/"))).has_value());
  ASSERT_TRUE(runSync(rt.RoundTrip(getRequest("https://b.example/"))).has_value());
  made["a.example:443"]->closeErr = net::Error::msg("close failed");

  // Close returns the first error and keeps every cached client; b's client is never reached after
  // a's failure.
  EXPECT_EQ(runSync(rt.Close()).message(), "close failed");
  EXPECT_EQ(made["b.example:443"]->closes, 0) << "clients after the failing one stay open";
  EXPECT_NE(rt.cachedClient("a.example:443"), nullptr);
  EXPECT_NE(rt.cachedClient("b.example:443"), nullptr);

  made["a.example:443"]->closeErr = {};
  // Once a's close succeeds, a second Close closes the rest and empties the cache.
  EXPECT_FALSE(runSync(rt.Close()));
  EXPECT_EQ(rt.cachedClient("a.example:443"), nullptr);
  EXPECT_EQ(rt.cachedClient("b.example:443"), nullptr);
}

// newClient rejects more than one QUIC version. It picks ALPN h3 for Version1, Version2 or the
// default, and h3-29 for draft 29. It adds :443 when no port is given and keeps an explicit port,
// including on an IPv6 literal.
TEST(RoundTripperTest, NewClientChecksVersionsAndSetsAlpn) {
  auto two = Config{};
  two.Versions = {protocol::Version1, protocol::Version2};
  auto bad = client::newClient("example.org", nullptr, {}, &two, nullptr);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "can only use a single QUIC version for dialing a HTTP/3 connection");

  struct tc {
    std::vector<protocol::VersionNumber> versions;
    std::string alpn;
  };
  for (const auto& c : std::vector<tc>{{{}, "h3"}, {{protocol::Version2}, "h3"}, {{protocol::VersionDraft29}, "h3-29"}}) {
    Config conf;
    conf.Versions = c.versions;
    roundTripperOpts opts;
    opts.EnableDatagram = true;
    auto cl = client::newClient("example.org", nullptr, opts, &conf, nullptr);
    ASSERT_TRUE(cl.has_value());
    EXPECT_EQ((*cl)->tlsConf().ALPN, std::vector<std::string>{c.alpn});
    EXPECT_EQ((*cl)->config().Versions.size(), 1u);
    // -1 for incoming streams, with EnableDatagrams taken from the round-tripper options.
    EXPECT_EQ((*cl)->config().MaxIncomingStreams, -1);
    EXPECT_TRUE((*cl)->config().EnableDatagrams);
    EXPECT_EQ((*cl)->hostname(), "example.org:443");
  }
  auto def = client::newClient("[::1]:8443", nullptr, {}, nullptr, nullptr);
  ASSERT_TRUE(def.has_value());
  // Without a Config the client uses a 10 second keep-alive and Version1 alone.
  EXPECT_EQ((*def)->config().KeepAlivePeriod, std::chrono::seconds(10));
  EXPECT_EQ((*def)->config().Versions, std::vector<protocol::VersionNumber>{protocol::Version1});
  EXPECT_EQ((*def)->hostname(), "[::1]:8443");
}

}  // namespace
}  // namespace quic::http3
