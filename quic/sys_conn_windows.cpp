// What Windows UDP sockets need apart: their read errors and don't-fragment options. The
// read error mapping is plain code, built everywhere so that it is tested everywhere.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#endif

#include "quic/sys_conn.h"

namespace quic {

net::Error peerRefusalFromReadError(net::Error err, bool onePeer) {
  if (!onePeer) return err;
  const auto* s = err.as<net::SystemError>();
  if (!s || s->code() != std::error_code(boost::system::error_code(asio::error::connection_reset))) return err;
  return net::Error::sys(boost::system::error_code(asio::error::connection_refused));
}

#ifdef _WIN32

namespace {
// Not defined by every SDK's headers; the values are fixed by the platform.
constexpr int ipDontFragment = 14;  // IP_DONTFRAGMENT
constexpr int ipv6DontFrag = 14;    // IPV6_DONTFRAG
}  // namespace

dfResult setDFOptions(packetConn& c) {
  return {.v4 = !c.SetOption(IPPROTO_IP, ipDontFragment, 1), .v6 = !c.SetOption(IPPROTO_IPV6, ipv6DontFrag, 1)};
}

#endif  // _WIN32

}  // namespace quic
