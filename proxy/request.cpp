/*
 * Implements the front end's byte-level work: the refused-port table, Basic credential checking,
 * log redaction, judging a parsed request head into a Verdict, validating a tunnel target, writing
 * the origin-form head of a plain request, and two filters over the origin's answer. RequestParser
 * collects the method, target, version and fields of the head. judgeRequest turns these into a
 * Request, or into an answer or unreadable verdict, and targetRefusal then checks the request's
 * urlHost. For a plain request, originFormHead writes the bytes that enter the tunnel; ResponseEnd
 * finds where the reply stops, and ResponseHeadEditor forces "Connection: close" into its final
 * head.
 */
#include "proxy/request.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>

#include "net/hostport.h"

namespace proxy {

namespace http = boost::beast::http;

// --- refused ports, credentials, log dumps -----------------------------------------------

std::array<bool, MAX_DISALLOWED_PORT_NUM + 1> disallowedPortsBitset{};

// The bitset starts all false, so isDisallowedPort allows every port until this runs. Calling it
// again sets the same entries, so repeated calls are harmless.
void initDisallowedPortsBitset() {
  for (uint16_t p : disallowedPorts) disallowedPortsBitset[p] = true;
}

// The bound check comes first so a port above the largest listed one never indexes past the array;
// e.g. 65535 returns false without reading it.
bool isDisallowedPort(uint16_t port) { return port <= MAX_DISALLOWED_PORT_NUM && disallowedPortsBitset[port]; }

// Builds the expected header value rather than decoding the received one. The buffer holds 4
// characters per 3 input bytes, rounded up, plus the NUL that EVP_EncodeBlock writes: a 10-byte
// value gives 4*4+1 = 17, and resizing to the returned 16 drops the NUL.
bool credentialsMatch(const std::string& auth, const std::string& headerValue) {
  std::string encoded(4 * ((auth.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                          reinterpret_cast<const unsigned char*>(auth.data()), static_cast<int>(auth.size()));
  encoded.resize(static_cast<size_t>(n));
  std::string expected = "Basic " + encoded;
  // Constant time over the expected length; a length difference is not secret.
  if (headerValue.size() != expected.size()) return false;
  // CRYPTO_memcmp's running time does not depend on where the bytes differ.
  return CRYPTO_memcmp(expected.data(), headerValue.data(), expected.size()) == 0;
}

// Works in two passes. The first returns the key untouched if any character falls outside the
// token set (e.g. "bad key"). The second upper-cases the first character and each one after '-',
// and lower-cases the rest, so "x-forwarded-FOR" becomes "X-Forwarded-For". An empty key comes
// back empty.
std::string canonicalHeaderKey(std::string key) {
  for (char c : key) {
    bool token = std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!token) return key;
  }
  bool upper = true;
  for (char& c : key) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Testing the converted character works because '-' is unchanged by case conversion.
    upper = c == '-';
  }
  return key;
}

std::string redactURL(std::string_view target) {
  // The authority follows "//" (after a scheme or at the start); a target without "//" and
  // not starting with '/' is itself an authority (CONNECT).
  size_t start;
  if (target.starts_with("//")) {
    start = 2;
  } else if (target.starts_with("/")) {
    return std::string(target);
  } else if (size_t p = target.find("://"); p != std::string_view::npos && target.find_first_of("/?#") > p) {
    start = p + 3;
  } else {
    start = 0;
  }
  size_t end = std::min(target.find_first_of("/?#", start), target.size());
  size_t at = target.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(target);
  return std::string(target.substr(0, start)) + "REDACTED" + std::string(target.substr(start + at));
}

// Fields are grouped under their canonical key in a std::map, so the output is sorted by key and
// repeated fields share one bracketed list in arrival order. Authorization, Proxy-Authorization
// and Cookie values become REDACTED, and the target and host pass through redactURL. E.g. "...
// host=example.com:443 headers={Authorization: [REDACTED]; Proxy-Authorization: [REDACTED];
// User-Agent: [curl]}".
std::string dumpRequest(const RequestSummary& r) {
  // Header map in key order, values redacted where they carry credentials.
  std::map<std::string, std::vector<std::string>> fields;
  for (auto& [k, v] : r.headers) {
    std::string key = canonicalHeaderKey(k);
    bool secret = key == "Proxy-Authorization" || key == "Authorization" || key == "Cookie";
    fields[key].push_back(secret ? "REDACTED" : v);
  }
  std::string out = r.method + " " + redactURL(r.target) + " " + r.version + " host=" + redactURL(r.host) + " headers={";
  bool first = true;
  for (auto& [k, vs] : fields) {
    out += (first ? "" : "; ") + k + ": [";
    for (size_t i = 0; i < vs.size(); ++i) out += (i ? ", " : "") + vs[i];
    out += "]";
    first = false;
  }
  out += "}";
  return out;
}

// --- reading -------------------------------------------------------------------------------

RequestParser::RequestParser() {
  // The head limit bounds the request line and all fields together at 1 MiB. The body is left
  // unlimited because it is only counted, never stored.
  header_limit(kMaxRequestHead);
  body_limit(boost::none);
}

void RequestParser::on_request_impl(http::verb, string_view m, string_view t, int v, error_code&) {
  // The views point into the buffer handed to put, so they are copied into owned strings.
  method.assign(m.data(), m.size());
  target.assign(t.data(), t.size());
  version = v;
}

void RequestParser::on_field_impl(http::field, string_view name, string_view value, error_code&) {
  // Fields reported after the head are ignored, so fields holds only the head's own fields.
  if (headerDone_) return;
  fields.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
}

namespace {

bool iequals(std::string_view a, std::string_view b) { return boost::beast::iequals(a, b); }

// Strips spaces and tabs from both ends.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A default Verdict is already Unreadable, so only the error needs setting.
Verdict unreadable(std::string error) {
  Verdict v;
  v.error = std::move(error);
  return v;
}

// answer is stored as a string_view, and every call here passes one of the header's constants,
// which outlive the Verdict.
Verdict answer(std::string_view a) {
  Verdict v;
  v.kind = Verdict::Answer;
  v.answer = a;
  return v;
}

}  // namespace

// Checks run in a fixed order: body framing, then the URL, then credentials, then the
// plain-request adjustments. So a malformed request is reported unreadable even when its
// credentials are wrong. Any version other than 11 is labelled HTTP/1.0, and the fields are copied
// in order with their case unchanged.
Verdict judgeRequest(const RequestParser& p, const std::string& auth) {
  Request req;
  req.summary.method = p.method;
  req.summary.target = p.target;
  req.summary.version = p.version == 11 ? "HTTP/1.1" : "HTTP/1.0";
  req.summary.headers = p.fields;

  // One body framing that the origin reads exactly as the browser meant it: the only
  // transfer coding passed on is a lone "chunked".
  int codings = 0;
  for (auto& [k, v] : p.fields) {
    if (!iequals(k, "Transfer-Encoding")) continue;
    // A second Transfer-Encoding field, or any value other than "chunked" (case-insensitive,
    // trimmed), makes the request unreadable; e.g. "gzip, chunked" is refused.
    if (++codings > 1 || !iequals(trimOWS(v), "chunked"))
      return unreadable("unsupported transfer encoding: \"" + v + "\"");
  }
  req.chunked = p.chunked();
  // contentLength stays empty when the head has no Content-Length.
  if (auto cl = p.content_length()) req.contentLength = *cl;

  // CONNECT carries an authority; other requests an absolute URL or a path. Only an
  // authority or a URL with a scheme names a target: "//host/path" is a path.
  const std::string& target = req.summary.target;
  bool authorityOnly = req.summary.method == "CONNECT" && !target.starts_with("/");
  std::string raw = authorityOnly ? "http://" + target : target;
  auto u = boost::urls::parse_uri_reference(raw);
  // The target in this error text goes through redactURL, so any userinfo is not logged.
  if (!u) return unreadable("parse \"" + redactURL(target) + "\": " + u.error().message());
  if (authorityOnly) {
    // The whole target: whatever it holds beyond host:port is refused with it.
    req.urlHost = target;
  } else if (u->has_authority() && u->has_scheme()) {
    // The authority as written, up to the path, without userinfo: the URL parser would take
    // "h:1:2/x" for port 1 and path ":2/x", where the target is refused as a whole.
    size_t start = u->scheme().size() + 3;  // after "scheme://"
    size_t end = std::min(target.find_first_of("/?#", start), target.size());
    std::string_view authority(target.data() + start, end - start);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    req.urlHost = std::string(authority);
  }
  if (!authorityOnly) {
    req.scheme = std::string(u->scheme());
    std::transform(req.scheme.begin(), req.scheme.end(), req.scheme.begin(), ::tolower);
  }
  req.pathAndQuery = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) req.pathAndQuery += "?" + std::string(u->encoded_query());
  req.summary.host = req.urlHost;
  // With no host in the target (origin form), the first Host field stands in for the host.
  if (req.summary.host.empty()) {
    for (auto& [k, v] : p.fields) {
      if (iequals(k, "Host")) {
        req.summary.host = v;
        break;
      }
    }
  }

  // Only the first Proxy-Authorization field is checked. A missing or empty one gets the 407
  // challenge and a wrong one gets 401, while an empty auth disables the check.
  if (!auth.empty()) {
    std::string value;
    for (auto& [k, v] : p.fields) {
      if (iequals(k, "Proxy-Authorization")) {
        value = v;
        break;
      }
    }
    if (value.empty()) return answer(kProxyAuthRequired);
    if (!credentialsMatch(auth, value)) return answer(kUnauthorized);
  }

  if (req.summary.method != "CONNECT") {
    std::erase_if(req.summary.headers, [](auto& h) { return iequals(h.first, "Proxy-Authorization"); });
    // summary.host was copied before this point, so the Host written by originFormHead keeps the
    // form without the added port.
    if (req.scheme == "http" && req.urlHost.find(':') == std::string::npos) req.urlHost += ":80";
  }
  Verdict v;
  v.kind = Verdict::Tunnel;
  v.req = std::move(req);
  return v;
}

// The whole head must be in this one buffer: need_more, or a parse that stops before the head is
// complete, is reported as "unexpected EOF". Other parse errors use Beast's message.
Verdict judgeRequestBytes(std::string_view bytes, const std::string& auth) {
  RequestParser p;
  boost::beast::error_code ec;
  p.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more || (!ec && !p.is_header_done())) return unreadable("unexpected EOF");
  if (ec) return unreadable(ec.message());
  return judgeRequest(p, auth);
}

namespace {

// A host name as RFC 3986 writes one (reg-name): unreserved characters, percent escapes and
// sub-delimiters. No '@', '/', '?', '#', ':' or brackets.
bool isRegName(std::string_view host) {
  // An empty host is refused, as in ":443", which gives invalid host "".
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("-._~%!$&'()*+,;=").find(c) != std::string_view::npos;
  });
}

}  // namespace

std::string targetRefusal(const std::string& target) {
  const std::string splitFailure = "Failed to split host and port:  address ";
  // Userinfo is refused before anything else, and never logged.
  if (target.find('@') != std::string::npos) return splitFailure + redactURL(target) + ": userinfo in address";
  auto hp = net::splitHostPort(target);
  if (!hp) return "Failed to split host and port:  " + hp.error().message();
  const std::string& host = hp->first;
  // A bracketed host passed the URL parser as an IPv6 address.
  if (!target.starts_with("[") && !isRegName(host))
    return splitFailure + target + ": invalid host \"" + host + "\"";
  const std::string& portText = hp->second;
  std::string_view digits = portText;
  bool neg = false;
  // The sign is handled here because std::from_chars does not accept a leading '+'.
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t value = 0;
  auto [end, perr] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Empty digits, a non-digit or trailing text give "invalid syntax", so "41001/path" stops at '/'
  // and is refused. More digits than int64_t holds give "value out of range".
  if (digits.empty() || perr != std::errc() || end != digits.data() + digits.size()) {
    return "Failed to convert port to int:  parsing \"" + portText + "\": " +
           (perr == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
  }
  if (neg) value = -value;
  // Only the low 16 bits are kept: 65561 gives 25, which is refused, and -1 gives 65535. The log
  // line shows the port text as written.
  auto port = static_cast<uint16_t>(static_cast<uint64_t>(value) & 0xffff);
  if (isDisallowedPort(port)) return "Disallowed port:  " + portText;
  return {};
}

// --- writing -------------------------------------------------------------------------------

#ifndef MARVANE_USER_AGENT
#define MARVANE_USER_AGENT "marvane/1.0"
#endif

// Writes an HTTP/1.1 request line with the origin-form path, then Host from summary.host. Only the
// first User-Agent value is kept: MARVANE_USER_AGENT is used when there is none, and an empty
// value drops the field. Host, framing, Connection and Proxy-Authorization fields are dropped and
// written by this function. All other fields follow "Connection: close", sorted by canonical key.
std::string originFormHead(const Request& req) {
  const std::string& method = req.summary.method;
  std::string out = method + " " + req.pathAndQuery + " HTTP/1.1\r\n";
  out += "Host: " + req.summary.host + "\r\n";
  std::string ua = MARVANE_USER_AGENT;
  std::map<std::string, std::vector<std::string>> rest;
  bool haveUA = false;
  for (auto& [k, v] : req.summary.headers) {
    std::string key = canonicalHeaderKey(k);
    if (key == "User-Agent") {
      if (!haveUA) ua = v;
      haveUA = true;
      continue;
    }
    if (key == "Host" || key == "Content-Length" || key == "Transfer-Encoding" || key == "Trailer" ||
        key == "Proxy-Authorization" || key == "Connection")
      continue;
    rest[key].push_back(v);
  }
  if (!ua.empty()) out += "User-Agent: " + ua + "\r\n";
  if (req.chunked) {
    out += "Transfer-Encoding: chunked\r\n";
  } else if (req.contentLength && (*req.contentLength > 0 || method == "POST" || method == "PUT" || method == "PATCH")) {
    out += "Content-Length: " + std::to_string(*req.contentLength) + "\r\n";
  }
  out += "Connection: close\r\n";
  for (auto& [k, vs] : rest) {
    for (auto& v : vs) out += k + ": " + v + "\r\n";
  }
  out += "\r\n";
  return out;
}

namespace {

// A response head larger than this is passed on unchanged.
constexpr size_t kMaxResponseHead = 64 * 1024;

}  // namespace

// Reads responses only to find where they end; fields and body are not kept.
class ResponseEnd::Parser final : public boost::beast::http::basic_parser<false> {
 public:
  // Eager parsing lets one put continue past the head into the body, so a single call can reach
  // the end of a whole response.
  Parser() {
    header_limit(kMaxResponseHead);
    body_limit(boost::none);
    eager(true);
  }
  // The status of the response being parsed; 0 until its status line has been read.
  int status = 0;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(http::verb, string_view, string_view, int, error_code&) override {}
  void on_response_impl(int code, string_view, int, error_code&) override { status = code; }
  void on_field_impl(http::field, string_view, string_view, error_code&) override {}
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  // Body and chunk bytes are reported as consumed and dropped.
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}
};

ResponseEnd::ResponseEnd(bool headRequest) : head_(headRequest) { restart(); }
ResponseEnd::~ResponseEnd() = default;
ResponseEnd::ResponseEnd(ResponseEnd&&) noexcept = default;
ResponseEnd& ResponseEnd::operator=(ResponseEnd&&) noexcept = default;

// A Beast parser reads a single message, so every response, interim ones included, gets a fresh
// parser. skip(head_) tells it the message has no body.
void ResponseEnd::restart() {
  parser_ = std::make_unique<Parser>();
  parser_->skip(head_);  // the answer to HEAD has a head only, whatever its fields say
}

// held_ keeps bytes the parser has not taken yet, so a head or chunk line split across reads is
// parsed whole; those bytes were already counted when they arrived. When the end falls in this
// call, used - before counts only this call's bytes: with 5 bytes held and the end reached at
// offset 12, the result is 7.
size_t ResponseEnd::put(std::string_view bytes) {
  if (done_) return 0;
  if (open_) return bytes.size();
  const size_t before = held_.size();
  held_.append(bytes);
  size_t used = 0;
  for (;;) {
    boost::beast::error_code ec;
    size_t n = parser_->put(boost::asio::buffer(held_.data() + used, held_.size() - used), ec);
    used += n;
    // The parser needs more than is held, so the unconsumed bytes wait for the next call.
    if (ec == http::error::need_more) break;
    // After a 101 head, or on a parse error, no end can be found, so every later byte belongs to
    // the answer until the origin closes.
    if (ec || (parser_->is_header_done() && parser_->status == 101)) {
      // Unreadable, or the connection changed protocols: it ends when the origin's stream does.
      open_ = true;
      held_.clear();
      return bytes.size();
    }
    if (parser_->is_done()) {
      // A finished 1xx answer is not the final one, so parsing resumes on the remaining held bytes
      // with a new parser.
      if (parser_->status >= 200) {
        done_ = true;
        held_.clear();
        return used > before ? used - before : 0;
      }
      restart();  // an interim answer: the final one follows
      continue;
    }
    // Stops when the parser made no progress or took everything. The erase below keeps only the
    // unconsumed tail.
    if (n == 0 || used == held_.size()) break;
  }
  held_.erase(0, used);
  return bytes.size();
}

// Holds bytes until the whole final head is seen, and returns what can go to the browser now. Once
// passing_ is set, bytes pass straight through.
std::string ResponseHeadEditor::put(std::string_view bytes) {
  if (passing_) return std::string(bytes);
  held_.append(bytes);
  std::string out;
  for (;;) {
    // Held bytes are compared with as much of "HTTP/" as they cover, so "HTT" keeps waiting while
    // "garbage" switches to passing at once. The check repeats for each head after an interim one.
    if (!held_.starts_with(std::string_view("HTTP/").substr(0, std::min<size_t>(5, held_.size())))) {
      passing_ = true;  // not a response head
      break;
    }
    // The head ends at its first empty line (CRLF or a bare LF).
    size_t emptyLine = std::string::npos, end = 0;
    // Looks past each '\n': a following "\r\n" is a CRLF empty line and a following "\n" a bare-LF
    // one. In "HTTP/1.0 200 OK\nA: b\n\nbody" the '\n' at 20 is followed by '\n', so emptyLine is
    // 21 and end is 22.
    for (size_t i = held_.find('\n'); i != std::string::npos; i = held_.find('\n', i + 1)) {
      if (held_.compare(i + 1, 2, "\r\n") == 0) {
        emptyLine = i + 1;
        end = i + 3;
        break;
      }
      if (held_.compare(i + 1, 1, "\n") == 0) {
        emptyLine = i + 1;
        end = i + 2;
        break;
      }
    }
    if (emptyLine == std::string::npos) {
      // With no empty line within the limit, the head is given up on and the held bytes go out
      // unchanged.
      if (held_.size() > kMaxResponseHead) passing_ = true;
      break;
    }
    int code = 0;
    // The code is read from the three characters after "HTTP/x.y "; e.g. "HTTP/1.1 100 Continue"
    // gives 100. If byte 8 is not a space, the code stays 0 and the head is treated as final.
    if (held_.size() >= 12 && held_[8] == ' ') std::from_chars(held_.data() + 9, held_.data() + 12, code);
    // Interim heads other than 101 go out unchanged, and the loop looks for the next head in what
    // remains.
    if (code >= 100 && code < 200 && code != 101) {
      out += held_.substr(0, end);  // interim response: the final one follows
      held_.erase(0, end);
      continue;
    }
    // The final head: its own Connection fields give way to ours.
    std::string head;
    size_t lineStart = 0;
    // Copies the status line and every field line not named Connection (matched case-insensitively
    // after trimming), each with its own line ending. Then "Connection: close\r\n" goes just
    // before the empty line, which with everything after it follows unchanged. Every line before
    // emptyLine ends in '\n', so the find always succeeds.
    while (lineStart < emptyLine) {
      size_t lineEnd = held_.find('\n', lineStart) + 1;
      std::string_view line(held_.data() + lineStart, lineEnd - lineStart);
      size_t colon = line.find(':');
      if (lineStart == 0 || colon == std::string_view::npos || !iequals(trimOWS(line.substr(0, colon)), "Connection"))
        head += line;
      lineStart = lineEnd;
    }
    out += head + "Connection: close\r\n" + held_.substr(emptyLine);
    held_.clear();
    passing_ = true;
    return out;
  }
  // A non-head or an oversized head releases what is held; an incomplete head keeps waiting.
  if (passing_) {
    out += held_;
    held_.clear();
  }
  return out;
}

// At the end of the stream, a partial head is released unchanged, and any later put passes its
// bytes straight through.
std::string ResponseHeadEditor::flush() {
  passing_ = true;
  return std::exchange(held_, {});
}

}  // namespace proxy
