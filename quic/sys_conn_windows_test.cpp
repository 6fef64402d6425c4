#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/sys_conn.h"

namespace quic {
namespace {

net::Error sysErr(boost::system::error_code ec) { return net::Error::sys(ec); }

bool isCode(const net::Error& e, boost::system::error_code ec) {
  const auto* s = e.as<net::SystemError>();
  return s && s->code() == std::error_code(ec);
}

// The reset that Windows reports after an ICMP port unreachable becomes the peer's refusal
// only on a socket that serves one peer; everything else passes unchanged.
TEST(PeerRefusalFromReadError, OnlyAResetOnAOnePeerSocketBecomesARefusal) {
  namespace e = asio::error;
  struct tc {
    const char* name;
    net::Error in;
    bool onePeer;
    bool wantRefused;
  };
  const std::vector<tc> cases = {
      {"reset on the dialer's own socket", sysErr(e::connection_reset), true, true},
      {"reset on a shared socket", sysErr(e::connection_reset), false, false},
      {"refusal on the dialer's own socket", sysErr(e::connection_refused), true, true},
      {"oversized datagram", sysErr(e::message_size), true, false},
      {"not a system error", net::Error::msg("connection reset"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Error out = peerRefusalFromReadError(c.in, c.onePeer);
    EXPECT_EQ(isCode(out, e::connection_refused), c.wantRefused) << out.message();
    if (!c.wantRefused) {
      EXPECT_TRUE(out.same(c.in)) << out.message();
    }
    // Reading goes on after either; the router then tells the connections of a refusal.
    if (isCode(c.in, e::connection_reset)) {
      EXPECT_TRUE(isTemporaryReadError(out));
    }
  }
}

}  // namespace
}  // namespace quic
