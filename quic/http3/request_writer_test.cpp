/*
 * Tests request header encoding end to end. Each case builds a Request and writes it through
 * writeHeaders or WriteRequestHeader. The test then parses the single HEADERS frame and decodes
 * its block with the static-table qpackDecoder, comparing the exact field list in order. Error
 * cases check the message text and that nothing was appended. Further tests cover the
 * one-write-or-none behaviour over shared encoder state, the authorityAddr forms, and blocks the
 * decoder must refuse.
 */
#include "quic/http3/request_writer.h"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include <functional>
#include <string>
#include <vector>

#include "quic/http3/frames.h"
#include "quic/http3/io_test_support.h"
#include "quic/http3/qpack_decoder.h"

namespace quic::http3 {
namespace {

using testing::memReader;
using testing::memWriter;
using testing::runSync;
using Fields = std::vector<HeaderField>;

Request get(std::string_view url) {
  Request r;
  // parse_uri_reference also accepts relative references such as "foo", which the relative-path
  // case needs. The dereference assumes every test URL parses.
  r.URL = boost::urls::url(*boost::urls::parse_uri_reference(url));
  return r;
}

// Parses the one HEADERS frame of a written request and decodes its block with the
// static-table decoder.
Fields decodeFrame(const std::vector<uint8_t>& b) {
  memReader r(b);
  auto f = runSync(parseNextFrame(r));
  EXPECT_TRUE(f);
  auto* h = f ? std::get_if<headersFrame>(&*f) : nullptr;
  EXPECT_NE(h, nullptr);
  if (!h) return {};
  // The frame length must equal the bytes left after the frame header, so extra or missing bytes
  // fail the check.
  EXPECT_EQ(h->Length, r.Unread()) << "the frame is exactly its header block";
  const std::vector<uint8_t> block(b.end() - static_cast<ptrdiff_t>(r.Unread()), b.end());
  // Required Insert Count 0 and Delta Base 0: nothing refers to a dynamic table.
  EXPECT_GE(block.size(), 2u);
  if (block.size() >= 2) {
    EXPECT_EQ(block[0], 0x00);
    EXPECT_EQ(block[1], 0x00);
  }
  // A fresh decoder for each frame, so no decoder state carries over between cases.
  qpackDecoder dec;
  auto fields = dec.DecodeFull(block);
  EXPECT_TRUE(fields) << fields.error().message();
  return fields ? *fields : Fields{};
}

// The default user-agent field. It is expected last in every case whose request has no User-Agent
// header.
const HeaderField ua{"user-agent", "brantle HTTP/3"};

struct encodeCase {
  const char* name;
  std::function<Request()> req;
  bool gzip;
  // Compared in order against the decoded fields, pseudo-header fields first.
  Fields want;  // when wantErr is empty
  // When not empty, the exact error message, and out must stay empty.
  std::string wantErr = {};
};

std::vector<encodeCase> encodeCases() {
  return {
      {"get with gzip",
       [] { return get("https://example.com/a?b=1"); },
       true,
       {{":authority", "example.com"},
        {":method", "GET"},
        {":path", "/a?b=1"},
        {":scheme", "https"},
        {"accept-encoding", "gzip"},
        ua}},
      {"get, empty path is /",
       [] { return get("https://example.com:8443"); },
       false,
       {{":authority", "example.com:8443"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"}, ua}},
      {"host field overrides the URL, in ASCII form",
       [] {
         auto r = get("https://example.com/");
         // Host overrides the URL's host and port. The expected authority is the host's ASCII form
         // with the port kept.
         r.Host = "b\xc3\xbc" "cher.example:444";
         return r;
       },
       false,
       {{":authority", "xn--bcher-kva.example:444"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"}, ua}},
      {"plain connect: authority and method only",
       [] {
         auto r = get("https://target.example:443");
         r.Method = "CONNECT";
         // A plain CONNECT sends no :path or :scheme. Its regular headers still follow,
         // lower-cased, before accept-encoding and the default user agent.
         r.Host = "target.example:443";
         r.Header.Add("Proxy-Authorization", "Bearer t0ken");
         return r;
       },
       true,
       {{":authority", "target.example:443"},
        {":method", "CONNECT"},
        {"proxy-authorization", "Bearer t0ken"},
        {"accept-encoding", "gzip"},
        ua}},
      {"extended connect carries path, scheme and protocol",
       [] {
         auto r = get("https://relay.example/masque?h=x");
         r.Method = "CONNECT";
         // Any protocol other than "HTTP/1.1" makes the CONNECT extended, adding :protocol after
         // :scheme.
         r.Proto = "connect-udp";
         return r;
       },
       false,
       {{":authority", "relay.example"},
        {":method", "CONNECT"},
        {":path", "/masque?h=x"},
        {":scheme", "https"},
        {":protocol", "connect-udp"},
        ua}},
      {"connection-specific and framing fields dropped, names lower-cased, values in order",
       [] {
         auto r = get("https://example.com/");
         for (const char* n : {"Host", "Content-Length", "Connection", "Proxy-Connection", "Transfer-Encoding",
                               "Upgrade", "Keep-Alive"}) {
           // Each dropped name is added in mixed case, which shows that matching ignores case.
           r.Header.Add(n, "x");
         }
         r.Header.Add("X-Multi", "one");
         // Two spellings of one name come out as two fields under the lower-case name, in
         // insertion order.
         r.Header.Add("x-multi", "two");
         return r;
       },
       false,
       {{":authority", "example.com"},
        {":method", "GET"},
        {":path", "/"},
        {":scheme", "https"},
        {"x-multi", "one"},
        {"x-multi", "two"},
        ua}},
      {"user agent: first value only, no default",
       [] {
         auto r = get("https://example.com/");
         r.Header.Add("User-Agent", "ua/1");
         // Only "ua/1" is sent. Because a User-Agent is present, no default follows.
         r.Header.Add("User-Agent", "ua/2");
         return r;
       },
       false,
       {{":authority", "example.com"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"}, {"user-agent", "ua/1"}}},
      {"empty user agent suppresses the default",
       [] {
         auto r = get("https://example.com/");
         r.Header.Add("User-Agent", "");
         return r;
       },
       false,
       {{":authority", "example.com"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"}}},
      {"post without body sends length 0",
       [] {
         auto r = get("https://example.com/");
         // Without HasBody the length stays 0, and for a body method that is sent as
         // content-length 0.
         r.Method = "POST";
         return r;
       },
       false,
       {{":authority", "example.com"},
        {":method", "POST"},
        {":path", "/"},
        {":scheme", "https"},
        {"content-length", "0"},
        ua}},
      {"put with a body of known length",
       [] {
         auto r = get("https://example.com/");
         r.Method = "PUT";
         r.HasBody = true;
         // A positive declared length is sent as is, here 12.
         r.ContentLength = 12;
         return r;
       },
       false,
       {{":authority", "example.com"},
        {":method", "PUT"},
        {":path", "/"},
        {":scheme", "https"},
        {"content-length", "12"},
        ua}},
      {"post with a body of unknown length (declared 0) sends none",
       [] {
         auto r = get("https://example.com/");
         r.Method = "POST";
         // HasBody with ContentLength 0 becomes -1 in writeHeaders, so no content-length field
         // appears.
         r.HasBody = true;
         return r;
       },
       false,
       {{":authority", "example.com"}, {":method", "POST"}, {":path", "/"}, {":scheme", "https"}, ua}},
      {"get with length 0 sends none",
       [] { return get("https://example.com/"); },
       false,
       {{":authority", "example.com"}, {":method", "GET"}, {":path", "/"}, {":scheme", "https"}, ua}},
      {"header name with a space",
       [] {
         auto r = get("https://example.com/");
         r.Header.Add("Bad Name", "v");
         return r;
       },
       false, {}, "invalid HTTP header name \"Bad Name\""},
      {"empty header name",
       [] {
         auto r = get("https://example.com/");
         r.Header.Add("", "v");
         return r;
       },
       false, {}, "invalid HTTP header name \"\""},
      {"header value with a line feed",
       [] {
         auto r = get("https://example.com/");
         r.Header.Add("X-A", "a\nb");
         return r;
       },
       false, {}, "invalid HTTP header value \"a\\nb\" for header \"X-A\""},
      {"header value with DEL",
       [] {
         auto r = get("https://example.com/");
         r.Header.Add("X-A", "a\x7f");
         return r;
       },
       false, {}, "invalid HTTP header value \"a\\x7f\" for header \"X-A\""},
      {"opaque URL", [] { return get("https:foo/bar"); }, false, {},
       "invalid request :path \"foo/bar\" from URL.Opaque = \"foo/bar\""},
      {"relative path", [] { return get("foo"); }, false, {}, "invalid request :path \"foo\""},
      {"host that is not UTF-8",
       [] {
         auto r = get("https://example.com/");
         // The host is not valid UTF-8, so it fails in the ASCII conversion before any field is
         // encoded.
         r.Host = "\xff.example";
         return r;
       },
       false, {}, "idna: invalid host \"\\xff.example\": string encoding error"},
  };
}

TEST(RequestWriter, Encode) {
  // One writer serves all cases, so a case that fails must leave nothing in headerBuf_ for the
  // next one.
  requestWriter w(nullptr);
  for (const auto& c : encodeCases()) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    net::Error err = w.writeHeaders(out, c.req(), c.gzip);
    if (!c.wantErr.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.wantErr);
      // On failure writeHeaders leaves the caller's buffer as it was.
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(decodeFrame(out), c.want);
  }
}

TEST(RequestWriter, OneWriteOrNone) {
  requestWriter w(nullptr);
  memWriter stream;
  auto bad = get("https://example.com/");
  // CR LF in a value fails validation, so the stream receives no write at all.
  bad.Header.Add("X-A", "a\r\nInjected: 1");
  EXPECT_TRUE(runSync(w.WriteRequestHeader(stream, bad, true)));
  EXPECT_TRUE(stream.writes.empty());

  // The failed request left nothing behind in the shared encoder state.
  ASSERT_FALSE(runSync(w.WriteRequestHeader(stream, get("https://example.com/x"), false)));
  // The following request goes out as exactly one write holding only its own fields.
  ASSERT_EQ(stream.writes.size(), 1u);
  EXPECT_EQ(decodeFrame(stream.writes[0]),
            (Fields{{":authority", "example.com"}, {":method", "GET"}, {":path", "/x"}, {":scheme", "https"}, ua}));

  // A stream that fails its write returns this same error from WriteRequestHeader.
  stream.failWith = net::Error::msg("stream reset");
  net::Error err = runSync(w.WriteRequestHeader(stream, get("https://example.com/y"), false));
  EXPECT_TRUE(err.is(stream.failWith));
}

TEST(AuthorityAddr, Forms) {
  struct {
    const char* scheme;
    const char* authority;
    const char* want;
  } cases[] = {
      {"https", "example.com", "example.com:443"},
      {"http", "example.com", "example.com:80"},
      {"masque", "example.com", "example.com:443"},
      {"https", "example.com:8080", "example.com:8080"},
      {"https", "::1", "[::1]:443"},
      {"https", "[::1]", "[::1]:443"},
      {"https", "[::1]:8443", "[::1]:8443"},
      {"https", "192.0.2.1:53", "192.0.2.1:53"},
      {"https", "b\xc3\xbc" "cher.example", "xn--bcher-kva.example:443"},
      {"https", "\xff.example", "\xff.example:443"},  // not convertible: kept as it is
      {"https", "example.com:", "example.com:443"},   // an empty port is the default one
      {"http", "example.com:", "example.com:80"},
      {"https", "[::1]:", "[::1]:443"},
  };
  // Cases cover default ports per scheme, explicit and empty ports, IPv6 with and without
  // brackets, and ASCII conversion of hosts.
  for (const auto& c : cases) EXPECT_EQ(authorityAddr(c.scheme, c.authority), c.want) << c.authority;
}

TEST(QpackDecoder, RefusesBadBlocks) {
  struct {
    const char* name;
    std::vector<uint8_t> block;
  } cases[] = {
      {"empty", {}},
      {"prefix only half there", {0x00}},
      {"dynamic table reference", {0x02, 0x00, 0x80}},
      {"static index out of range", {0x00, 0x00, 0xff, 0x7f}},
      {"literal cut short", {0x00, 0x00, 0x51, 0x05, 'a'}},
  };
  qpackDecoder dec;
  // A single decoder serves all cases. Every block, from empty to a cut-short literal, must fail
  // on its own.
  for (const auto& c : cases) EXPECT_FALSE(dec.DecodeFull(c.block)) << c.name;
}

}  // namespace
}  // namespace quic::http3
