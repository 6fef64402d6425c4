// Host names in their ASCII form (IDNA, UTS #46 processing through libidn2), and host:port
// splitting and joining with bracketed IPv6 literals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/error.h"

namespace quic::http3 {

// A host with non-ASCII characters mapped (case folding, NFC, UTS #46 mappings), checked
// against the IDNA2008 rules and Punycode-encoded ("xn--" labels); an all-ASCII host is
// returned unchanged. Fails for invalid UTF-8 and for names the rules forbid.
net::Result<std::string> idnaToASCII(std::string_view host);

// The same for "host" or "host:port"; the port is kept.
net::Result<std::string> punycodeHostPort(std::string_view hostport);

// "host:port" or "[host]:port" into host (without brackets) and port; nullopt when there
// is no port, or the text is malformed (an unbracketed host with a colon, stray brackets).
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// host:port, with the host in brackets when it contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace quic::http3
