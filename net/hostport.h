// Splitting "host:port" texts, shared by the front end and the relay client.
#pragma once

#include <string>
#include <utility>

#include "net/error.h"

namespace net {

// Splits "host:port" at the last colon, honouring a bracketed IPv6 host.
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& addr);

// True when host is an IPv4 or IPv6 address rather than a name (no brackets).
bool isIPLiteral(const std::string& host);

}  // namespace net
