// The relay's admission rules, shared by its HTTP/2 and HTTP/3 sides: which CONNECT requests
// open a tunnel, and which status the others get.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/devrelay/relay.h"

namespace devrelay {

// SHA-256 of s, raw bytes.
std::string sha256(std::string_view s);

// The header fields of one request, as far as admission needs them.
struct ConnectRequest {
  std::string method;
  std::string authority;
  std::string auth;           // proxy-authorization, when present
  bool hasAuth = false;
  bool authRepeated = false;  // more than one proxy-authorization field: never matches
};

struct Admission {
  int status = 0;                                  // non-zero: answer with it, open no tunnel
  std::vector<boost::asio::ip::tcp::endpoint> to;  // addresses to try, in order
  std::string resolveHost;                         // non-empty: resolve this name (--allow-any)
  uint16_t port = 0;
};

class Policy {
 public:
  explicit Policy(const Options& opts);
  // Checks in order: method (405), token (407), --status, authority syntax (400),
  // destination (403). The token is compared in constant time.
  Admission admit(const ConnectRequest& r) const;

 private:
  bool tokenMatches(const ConnectRequest& r) const;
  const Options& opts_;
  std::string tokenDigest_;  // SHA-256 of the expected header value
};

// Splits "host:port" or "[v6]:port". Returns false when malformed.
bool splitAuthority(std::string_view a, std::string& host, uint16_t& port);

}  // namespace devrelay
