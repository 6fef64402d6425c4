// The byte-level half of the front end: reading a browser's request head, judging it
// (framing, target, proxy credentials, refused ports) and the bytes written on its behalf.
// Nothing here touches a socket, so it can be tested and fuzzed on its own.
#pragma once

#include <boost/beast/http/basic_parser.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace proxy {

// The minimal responses the proxy writes itself.
inline constexpr std::string_view kOK = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
inline constexpr std::string_view kUnauthorized = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
// The challenge names the scheme the browser must answer with.
inline constexpr std::string_view kProxyAuthRequired =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"marvane\"\r\n"
    "Content-Length: 0\r\n\r\n";

// The largest request head read; a longer one is unreadable.
inline constexpr uint32_t kMaxRequestHead = 1 << 20;

inline constexpr uint16_t disallowedPorts[] = {0, 19, 25, 123, 161, 162, 179, 1900, 3283, 5353, 11211};
inline constexpr uint16_t MAX_DISALLOWED_PORT_NUM = 11211;
extern std::array<bool, MAX_DISALLOWED_PORT_NUM + 1> disallowedPortsBitset;
void initDisallowedPortsBitset();
bool isDisallowedPort(uint16_t port);

// "Basic " + Base64 of the whole auth value, compared in constant time with the given
// Proxy-Authorization value.
bool credentialsMatch(const std::string& auth, const std::string& headerValue);

// A request dump for logs, with credential fields and URL userinfo redacted.
struct RequestSummary {
  std::string method, target, version, host;
  std::vector<std::pair<std::string, std::string>> headers;
};
std::string dumpRequest(const RequestSummary& r);

// Canonical header key: first letter and every letter after '-' upper case.
std::string canonicalHeaderKey(std::string key);

// The request target with any userinfo of its authority replaced by "REDACTED".
std::string redactURL(std::string_view target);

// Reads a request head, and afterwards the body only to find where it ends. Unlike Beast's
// own message container it puts no size limit on a single field: the head limit bounds
// everything. No body size limit: bodies are streamed, not stored.
class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  std::string method, target;
  int version = 0;
  std::vector<std::pair<std::string, std::string>> fields;

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override;
  void on_response_impl(int, string_view, int, error_code&) override {}
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code&) override;
  void on_header_impl(error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view body, error_code&) override { return body.size(); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view body, error_code&) override { return body.size(); }
  void on_finish_impl(error_code&) override {}

  bool headerDone_ = false;  // later fields are trailers
};

// The parsed first request, as much as the proxy needs of it.
struct Request {
  RequestSummary summary;
  // The tunnel target as written: a CONNECT request's whole target, or the authority of an
  // absolute URL without its userinfo.
  std::string urlHost;
  std::string scheme;   // lower case
  std::string pathAndQuery;
  bool chunked = false;
  std::optional<uint64_t> contentLength;
};

// What the front end does with a request head.
struct Verdict {
  enum Kind { Unreadable, Answer, Tunnel } kind = Unreadable;
  std::string error;        // Unreadable: the text logged after "Failed to read HTTP request: "
  std::string_view answer;  // Answer: written before the connection is closed (407 or 401)
  Request req;              // Tunnel: the request; a plain one already prepared for forwarding
};

// Judges a complete request head: body framing and URL (else unreadable), then the proxy
// credentials when auth is not empty. A plain request loses its Proxy-Authorization fields,
// and an http target without a port gets ":80".
Verdict judgeRequest(const RequestParser& p, const std::string& auth);

// The same for bytes holding a request head; an incomplete head is unreadable.
Verdict judgeRequestBytes(std::string_view bytes, const std::string& auth);

// Why a tunnel target is refused, as the log line; empty when the target may be asked of the
// relay. Only host:port passes, the host a name, an IPv4 address or a bracketed IPv6 address:
// anything else in the target (a path, userinfo, a second port) is refused, as are a port
// that is not a number and a refused port.
std::string targetRefusal(const std::string& target);

// The head of a plain request as written into the tunnel, in origin form. It asks the origin
// to close the connection after its answer: a connection carries one plain request only.
std::string originFormHead(const Request& req);

// Finds where the origin's answer to a plain request ends: interim 1xx responses, then the
// final response with its body as framed (a length, chunks, none after a HEAD request or
// for 204 and 304, or up to the end of the origin's stream). A 101 answer or one that cannot
// be read has no end before the origin's stream ends.
class ResponseEnd {
 public:
  explicit ResponseEnd(bool headRequest);
  ~ResponseEnd();
  ResponseEnd(ResponseEnd&&) noexcept;
  ResponseEnd& operator=(ResponseEnd&&) noexcept;

  // Takes bytes from the origin; returns how many of them belong to the answer: all of them
  // until its end, then the count up to the end, then none.
  size_t put(std::string_view bytes);
  // The final response is complete.
  bool done() const { return done_; }

 private:
  class Parser;
  void restart();

  std::unique_ptr<Parser> parser_;
  std::string held_;  // bytes the parser has not taken yet (a head or chunk line in pieces)
  bool head_;
  bool done_ = false;
  bool open_ = false;  // no end can be found: everything belongs to the answer
};

// Passes an origin's response on to the browser with "Connection: close" in the head of the
// final response (interim 1xx heads pass unchanged, as does anything not read as a head).
class ResponseHeadEditor {
 public:
  // Takes bytes from the origin; returns those ready for the browser.
  std::string put(std::string_view bytes);
  // At the end of the origin's stream: whatever is still held.
  std::string flush();

 private:
  std::string held_;
  bool passing_ = false;
};

}  // namespace proxy
