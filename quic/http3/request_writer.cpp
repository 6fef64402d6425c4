/*
 * Builds and frames the header section of an HTTP/3 request. encodeHeaders derives the authority,
 * pseudo-header fields and filtered regular fields, and QPACK-encodes them into the shared
 * headerBuf_. writeHeaders holds mutex_ for that, puts a HEADERS frame header in front of the
 * block, appends both to the caller's buffer and empties headerBuf_ on every exit.
 * WriteRequestHeader sends that buffer in a single stream write. authorityAddr separately turns an
 * authority into host:port form.
 */
#include "quic/http3/request_writer.h"

#include <nghttp3/nghttp3.h>

#include <boost/url/pct_string_view.hpp>

#include <utility>

#include "quic/http3/frames.h"
#include "quic/http3/idna.h"

namespace quic::http3 {

namespace {

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

// :path must start with '/' or be exactly "*". An empty path fails.
bool validPseudoPath(std::string_view p) { return (!p.empty() && p[0] == '/') || p == "*"; }

// The opaque part of a URL such as "https:host/x": a path that follows the scheme without
// an authority and does not start with "/".
std::string opaquePart(const boost::urls::url& u) {
  if (!u.has_scheme() || u.has_authority()) return {};
  std::string p(u.encoded_path());
  if (!p.empty() && p[0] == '/') return {};
  return p;
}

// Path and query as sent in a request line; "/" for an empty path.
std::string requestURI(const boost::urls::url& u) {
  std::string r = opaquePart(u);
  if (!r.empty()) {
    if (r.starts_with("//")) r = std::string(u.scheme()) + ":" + r;
  } else {
    r = u.encoded_path();
    if (r.empty()) r = "/";
  }
  if (u.has_query()) r += "?" + std::string(u.encoded_query());
  return r;
}

// The URL's host[:port], percent-decoded. (Decoding encoded_host_and_port() as a whole
// loses the port in Boost.URL 1.81, so host and port are put together here.)
std::string urlHostPort(const boost::urls::url& u) {
  std::string h = boost::urls::pct_string_view(u.encoded_host()).decode();
  if (u.has_port()) h += ":" + std::string(u.port());
  return h;
}

// Takes a lower-cased name. These connection-specific and framing fields are never copied into the
// HTTP/3 header section.
bool droppedRequestField(std::string_view lowerName) {
  return lowerName == "host" || lowerName == "content-length" || lowerName == "connection" ||
         lowerName == "proxy-connection" || lowerName == "transfer-encoding" || lowerName == "upgrade" ||
         lowerName == "keep-alive";
}

// Frees the encoder's output buffers on every way out.
struct encodeBuffers {
  nghttp3_buf pbuf, rbuf, ebuf;
  encodeBuffers() {
    nghttp3_buf_init(&pbuf);
    nghttp3_buf_init(&rbuf);
    nghttp3_buf_init(&ebuf);
  }
  ~encodeBuffers() {
    const nghttp3_mem* mem = nghttp3_mem_default();
    nghttp3_buf_free(&pbuf, mem);
    nghttp3_buf_free(&rbuf, mem);
    nghttp3_buf_free(&ebuf, mem);
  }
};

}  // namespace

requestWriter::requestWriter(std::shared_ptr<logutils::Logger> logger) : logger_(std::move(logger)) {
  // Dynamic table capacity 0: header blocks reference the static table only and no
  // encoder stream instruction is ever produced.
  if (nghttp3_qpack_encoder_new(&encoder_, 0, nghttp3_mem_default()) != 0) BUG_ABORT("http3: out of memory");
}

requestWriter::~requestWriter() { nghttp3_qpack_encoder_del(encoder_); }

boost::asio::awaitable<net::Error> requestWriter::WriteRequestHeader(Writer& stream, const Request& req, bool gzip) {
  std::vector<uint8_t> buf;
  if (net::Error err = writeHeaders(buf, req, gzip)) co_return err;
  IOResult res = co_await stream.Write(buf);
  co_return res.err;
}

net::Error requestWriter::writeHeaders(std::vector<uint8_t>& out, const Request& req, bool gzip) {
  // mutex_ serialises use of the single encoder and headerBuf_ across concurrent requests.
  std::lock_guard lock(mutex_);
  // headerBuf_ is emptied on success and on failure alike, so a failed encode leaves no partial
  // block for the next request.
  struct clearOnExit {
    std::vector<uint8_t>& b;
    ~clearOnExit() { b.clear(); }
  } guard{headerBuf_};

  int64_t contentLength = 0;
  // With a body, a declared length of 0 counts as unknown (-1). Example: HasBody with
  // ContentLength 0 sends no content-length. Without a body the value stays 0.
  if (req.HasBody) contentLength = req.ContentLength == 0 ? -1 : req.ContentLength;
  if (net::Error err = encodeHeaders(req, gzip, "", contentLength)) return err;
  // The frame header carries the block's length, so it can only be written after encoding is done.
  headersFrame{headerBuf_.size()}.Write(out);
  out.insert(out.end(), headerBuf_.begin(), headerBuf_.end());
  return {};
}

net::Error requestWriter::encodeHeaders(const Request& req, bool gzip, std::string_view trailers,
                                        int64_t contentLength) {
  std::string hostField = req.Host;
  if (hostField.empty()) hostField = urlHostPort(req.URL);
  // A non-empty Host wins over the URL. A host that cannot be converted to ASCII fails the request
  // here.
  auto host = punycodeHostPort(hostField);
  if (!host) return host.error();

  const bool isConnect = req.Method == "CONNECT";
  // A CONNECT with any protocol other than "HTTP/1.1" is extended and keeps :path and :scheme. A
  // plain CONNECT sends only :authority and :method.
  const bool isExtendedConnect = isConnect && !req.Proto.empty() && req.Proto != "HTTP/1.1";
  const bool isPlainConnect = isConnect && !isExtendedConnect;

  std::string path;
  if (!isPlainConnect) {
    path = requestURI(req.URL);
    if (!validPseudoPath(path)) {
      const std::string prefix = std::string(req.URL.scheme()) + "://" + *host;
      if (path.starts_with(prefix)) path.erase(0, prefix.size());
      if (!validPseudoPath(path)) {
        const std::string opaque = opaquePart(req.URL);
        if (!opaque.empty()) {
          return net::Error::msg("invalid request :path " + quote(path) + " from URL.Opaque = " + quote(opaque));
        }
        return net::Error::msg("invalid request :path " + quote(path));
      }
    }
  }

  // Every header is checked before any field is built, so one bad name or value fails the whole
  // request.
  for (const auto& [name, value] : req.Header) {
    if (!validHeaderFieldName(name)) return net::Error::msg("invalid HTTP header name " + quote(name));
    if (!validHeaderFieldValue(value)) {
      return net::Error::msg("invalid HTTP header value " + quote(value) + " for header " + quote(name));
    }
  }

  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back(":authority", *host);
  fields.emplace_back(":method", req.Method);
  if (!isPlainConnect) {
    fields.emplace_back(":path", path);
    fields.emplace_back(":scheme", std::string(req.URL.scheme()));
  }
  if (isExtendedConnect) fields.emplace_back(":protocol", req.Proto);
  if (!trailers.empty()) fields.emplace_back("trailer", std::string(trailers));

  bool didUA = false;
  for (auto it = req.Header.begin(); it != req.Header.end(); ++it) {
    // Names are sent lower-cased. Values keep the header's order.
    std::string name = lowerASCII(it->first);
    if (droppedRequestField(name)) continue;
    if (name == "user-agent") {
      // Only the first value; an empty one suppresses the default as well.
      if (didUA) continue;
      didUA = true;
      if (it->second.empty()) continue;
    }
    fields.emplace_back(std::move(name), it->second);
  }
  const bool bodyMethod = req.Method == "POST" || req.Method == "PUT" || req.Method == "PATCH";
  // content-length is sent for a positive length, and 0 is sent only for POST, PUT and PATCH. A
  // length of -1 (unknown) sends none.
  if (contentLength > 0 || (contentLength == 0 && bodyMethod)) {
    fields.emplace_back("content-length", std::to_string(contentLength));
  }
  if (gzip) fields.emplace_back("accept-encoding", "gzip");
  // Has checks the caller's header, so an empty User-Agent that was skipped above still suppresses
  // the default.
  if (!req.Header.Has("user-agent")) fields.emplace_back("user-agent", std::string(defaultUserAgent));

  std::vector<nghttp3_nv> nva;
  nva.reserve(fields.size());
  for (auto& [n, v] : fields) {
    // nva points into the strings held by fields, so fields must stay unchanged until the encode
    // call returns.
    nva.push_back(nghttp3_nv{reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()), n.size(),
                             v.size(), NGHTTP3_NV_FLAG_NONE});
  }
  encodeBuffers bufs;
  const int rv = nghttp3_qpack_encoder_encode(encoder_, &bufs.pbuf, &bufs.rbuf, &bufs.ebuf, 0, nva.data(), nva.size());
  if (rv != 0) return net::Error::msg(std::string("qpack: ") + nghttp3_strerror(rv));
  // With capacity 0 the encoder stream must stay empty. Output there would reference table state
  // the peer never receives.
  if (nghttp3_buf_len(&bufs.ebuf) != 0) BUG_ABORT("http3: QPACK encoder used the dynamic table");
  // The prefix comes first, then the field representations, forming one block.
  headerBuf_.insert(headerBuf_.end(), bufs.pbuf.pos, bufs.pbuf.last);
  headerBuf_.insert(headerBuf_.end(), bufs.rbuf.pos, bufs.rbuf.last);
  return {};
}

std::string authorityAddr(std::string_view scheme, std::string_view authority) {
  std::string host, port;
  if (auto hp = splitHostPort(authority)) {
    std::tie(host, port) = *hp;
  } else {
    host = authority;
  }
  // "host:" has an empty port, which means the scheme's default as no port does.
  if (port.empty()) port = scheme == "http" ? "80" : "443";
  // A host that cannot be converted is kept as given.
  if (auto ascii = idnaToASCII(host)) host = std::move(*ascii);
  // A colon in an unbracketed host marks an IPv6 literal. Examples: "::1" becomes "[::1]:443",
  // while "[::1]" keeps its brackets.
  if (host.find(':') != std::string::npos && !(host.starts_with('[') && host.ends_with(']'))) {
    return "[" + host + "]:" + port;
  }
  return host + ":" + port;
}

}  // namespace quic::http3
