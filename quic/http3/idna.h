// Host names in their ASCII form: labels with non-ASCII characters become "xn--" labels
// (Punycode), and host:port splitting and joining with bracketed IPv6 literals.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "net/error.h"

namespace quic::http3 {

// The host with every non-ASCII label Punycode-encoded (ASCII letters of such a label are
// lower-cased first); an all-ASCII host is returned unchanged. Fails for invalid UTF-8.
net::Result<std::string> idnaToASCII(std::string_view host);

// The same for "host" or "host:port"; the port is kept.
net::Result<std::string> punycodeHostPort(std::string_view hostport);

// "host:port" or "[host]:port" into host (without brackets) and port; nullopt when there
// is no port, or the text is malformed (an unbracketed host with a colon, stray brackets).
std::optional<std::pair<std::string, std::string>> splitHostPort(std::string_view hostport);

// host:port, with the host in brackets when it contains a colon.
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace quic::http3
