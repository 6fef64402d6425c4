// Splitting "host:port" texts, shared by the front end and the relay client.
#pragma once

#include <string>
#include <utility>

#include "net/error.h"

namespace net {

// Splits "host:port" at the last colon, honouring a bracketed IPv6 host.
Result<std::pair<std::string, std::string>> splitHostPort(const std::string& addr);

}  // namespace net
