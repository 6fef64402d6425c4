/*
 * Splits host:port text and tells IP literals from names.
 */
#include "net/hostport.h"

#include <boost/asio/ip/address.hpp>

namespace net {

Result<std::pair<std::string, std::string>> splitHostPort(const std::string& addr) {
  auto missingPort = [&] { return fail("address " + addr + ": missing port in address"); };
  // Bracketed: the host lies between '[' and the first ']', which ':' must follow at once;
  // "[::1]:443" gives "::1" and "443".
  if (!addr.empty() && addr[0] == '[') {
    size_t end = addr.find(']');
    if (end == std::string::npos) return fail("address " + addr + ": missing ']' in address");
    if (end + 1 >= addr.size() || addr[end + 1] != ':') return missingPort();
    std::string host = addr.substr(1, end - 1);
    std::string port = addr.substr(end + 2);
    if (host.find('[') != std::string::npos || port.find_first_of("[]") != std::string::npos)
      return fail("address " + addr + ": unexpected '[' in address");
    return std::pair{host, port};
  }
  // Unbracketed text splits at the last colon: "::1:80" fails on its extra colons, and "host:"
  // gives an empty port.
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return missingPort();
  std::string host = addr.substr(0, colon);
  if (host.find(':') != std::string::npos) return fail("address " + addr + ": too many colons in address");
  if (host.find_first_of("[]") != std::string::npos) return fail("address " + addr + ": unexpected '[' in address");
  return std::pair{host, addr.substr(colon + 1)};
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace net
