/*
 * Decides for each CONNECT request whether a tunnel opens and where it goes. Checks run in a fixed
 * order, and the first failure returns an Admission holding only a status. A success holds either
 * literal endpoints to try or a host name to resolve. The token is checked by hashing the received
 * header value with SHA-256 and comparing it with a digest made once in the constructor.
 */
#include "tools/devrelay/policy.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <charconv>

namespace devrelay {
namespace {

namespace ip = boost::asio::ip;

bool isLoopback(const ip::address& a) {
  if (a.is_v4()) return (a.to_v4().to_uint() >> 24) == 127;
  auto v6 = a.to_v6();
  if (v6.is_loopback()) return true;
  if (v6.is_v4_mapped()) return (ip::make_address_v4(ip::v4_mapped, v6).to_uint() >> 24) == 127;
  return false;
}

// Matches exactly "localhost" in any letter case, with at most one trailing dot. "LOCALHOST."
// matches, while "localhost.." and "a.localhost" do not.
bool isLocalhostName(std::string_view h) {
  if (!h.empty() && h.back() == '.') h.remove_suffix(1);
  return h.size() == 9 && std::equal(h.begin(), h.end(), "localhost",
                                     [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == y; });
}

}  // namespace

std::string sha256(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), md, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The bracketed form needs "]:" right after the host. The bare form rejects hosts that contain a
// colon, so "::1:443" fails. The port must be 1 to 65535 written in at most five characters: "0",
// "65536", "+80" and "000080" all fail. "[]:80" and ":80" fail because the host is empty.
bool splitAuthority(std::string_view a, std::string& host, uint16_t& port) {
  size_t colon;
  if (!a.empty() && a.front() == '[') {
    size_t close = a.find(']');
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return false;
    host = std::string(a.substr(1, close - 1));
    colon = close + 1;
  } else {
    colon = a.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    host = std::string(a.substr(0, colon));
    if (host.find(':') != std::string::npos) return false;
  }
  std::string_view p = a.substr(colon + 1);
  unsigned v = 0;
  auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
  if (ec != std::errc() || ptr != p.data() + p.size() || v == 0 || v > 65535 || p.size() > 5) return false;
  port = static_cast<uint16_t>(v);
  return !host.empty();
}

Policy::Policy(const Options& opts) : opts_(opts) {
  // The digest covers the whole expected header value, so tokenMatches only has to hash what
  // arrived and compare two 32-byte digests.
  if (opts.token) tokenDigest_ = sha256("PrivacyToken token=" + *opts.token);
}

bool Policy::tokenMatches(const ConnectRequest& r) const {
  // A missing header, or a header sent more than once, never matches.
  if (!r.hasAuth || r.authRepeated) return false;
  // Compare digests so neither the content nor the length of the token leaks in timing.
  std::string got = sha256(r.auth);
  return CRYPTO_memcmp(got.data(), tokenDigest_.data(), got.size()) == 0;
}

namespace {
Admission refuse(int status) {
  Admission a;
  a.status = status;
  return a;
}
}  // namespace

Admission Policy::admit(const ConnectRequest& r) const {
  Admission a;
  if (r.method != "CONNECT") return refuse(405);
  if (opts_.token && !tokenMatches(r)) return refuse(407);
  if (opts_.status != 0) return refuse(opts_.status);
  std::string host;
  if (!splitAuthority(r.authority, host, a.port)) return refuse(400);
  boost::system::error_code ec;
  auto addr = ip::make_address(host, ec);
  if (!ec) {
    if (!opts_.allowAny && !isLoopback(addr)) return refuse(403);
    a.to.emplace_back(addr, a.port);
  } else if (isLocalhostName(host)) {
    // Fixed loopback addresses: the name is never looked up.
    a.to.emplace_back(ip::address_v4::loopback(), a.port);
    a.to.emplace_back(ip::address_v6::loopback(), a.port);
  } else if (opts_.allowAny) {
    a.resolveHost = host;
  } else {
    return refuse(403);
  }
  return a;
}

}  // namespace devrelay
