// Don't-fragment options of Windows sockets.
#ifdef _WIN32

#include <winsock2.h>
#include <ws2tcpip.h>

#include "quic/sys_conn.h"

namespace quic {

namespace {
// Not defined by every SDK's headers; the values are fixed by the platform.
constexpr int ipDontFragment = 14;  // IP_DONTFRAGMENT
constexpr int ipv6DontFrag = 14;    // IPV6_DONTFRAG
}  // namespace

dfResult setDFOptions(packetConn& c) {
  return {.v4 = !c.SetOption(IPPROTO_IP, ipDontFragment, 1), .v6 = !c.SetOption(IPPROTO_IPV6, ipv6DontFrag, 1)};
}

}  // namespace quic

#endif  // _WIN32
