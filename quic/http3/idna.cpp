#include "quic/http3/idna.h"

#include <idn2.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "quic/http3/header.h"

namespace quic::http3 {

namespace {

bool isASCII(std::string_view s) noexcept {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

net::Result<std::string> idnaToASCII(std::string_view host) {
  // ASCII hosts (names, IP literals) are used as given: the mapping would lower-case them
  // and its hyphen and STD3 rules would refuse names that resolvers accept.
  if (isASCII(host)) return std::string(host);
  const std::string in(host);
  char* out = nullptr;
  // UTS #46 processing: case folding and the other mappings, NFC, then the IDNA2008
  // validity rules. Non-transitional, so that ß and ς keep their own labels.
  const int rc = idn2_to_ascii_8z(in.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  std::unique_ptr<char, void (*)(void*)> owned(out, idn2_free);
  if (rc != IDN2_OK) return net::fail("idna: invalid host " + quote(host) + ": " + idn2_strerror(rc));
  return std::string(owned.get());
}

net::Result<std::string> punycodeHostPort(std::string_view hostport) {
  if (isASCII(hostport)) return std::string(hostport);
  std::string host(hostport), port;
  if (auto hp = splitHostPort(hostport)) std::tie(host, port) = *hp;
  auto ascii = idnaToASCII(host);
  if (!ascii) return ascii;
  if (port.empty()) return *ascii;
  return joinHostPort(*ascii, port);
}

std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hp) {
  std::string_view host;
  size_t colon;
  if (!hp.empty() && hp[0] == '[') {
    const size_t end = hp.find(']');
    if (end == std::string_view::npos || end + 1 >= hp.size() || hp[end + 1] != ':') return std::nullopt;
    host = hp.substr(1, end - 1);
    colon = end + 1;
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  } else {
    colon = hp.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = hp.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return std::nullopt;
  }
  const std::string_view port = hp.substr(colon + 1);
  if (port.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  return std::pair<std::string, std::string>(host, port);
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

}  // namespace quic::http3
