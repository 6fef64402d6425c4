#include "net/socket_calls.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include <string>
#include <utility>

#include "net/hostport.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connected loopback pair; the first socket is in non-blocking mode, as the TLS
// connection keeps its socket.
std::pair<tcp::socket, tcp::socket> connectedPair(asio::io_context& io) {
  tcp::acceptor acc(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket client(io);
  client.connect(acc.local_endpoint());
  tcp::socket server = acc.accept();
  client.non_blocking(true);
  return {std::move(client), std::move(server)};
}

TEST(SocketCalls, ReceiveNowReportsWouldBlockThenDataThenEndOfStream) {
  asio::io_context io;
  auto [c, s] = connectedPair(io);
  char buf[64];

  auto empty = net::receiveNow(c, buf);
  ASSERT_FALSE(empty);
  EXPECT_TRUE(net::isWouldBlock(empty.error())) << empty.error().message();

  asio::write(s, asio::buffer(std::string("hello")));
  s.shutdown(tcp::socket::shutdown_send);
  std::string got;
  for (;;) {
    auto n = net::receiveNow(c, buf);
    if (!n) {
      ASSERT_TRUE(net::isWouldBlock(n.error())) << n.error().message();
      c.wait(tcp::socket::wait_read);  // the bytes are on their way through loopback
      continue;
    }
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello");
}

TEST(SocketCalls, ReceiveNowOnAResetConnectionFailsWithTheResetCode) {
  asio::io_context io;
  auto [c, s] = connectedPair(io);
  s.set_option(asio::socket_base::linger(true, 0));
  s.close();  // linger 0: the peer sends a reset
  c.wait(tcp::socket::wait_read);
  char buf[16];
  auto n = net::receiveNow(c, buf);
  ASSERT_FALSE(n) << "received " << *n;
  // The code equals Asio's, so callers can compare it with the codes of Asio operations.
  EXPECT_EQ(n.error(), std::error_code(boost::system::error_code(asio::error::connection_reset)))
      << n.error().message();
  EXPECT_FALSE(net::isWouldBlock(n.error()));
}

TEST(HostPort, IsIPLiteral) {
  const std::pair<const char*, bool> cases[] = {
      {"127.0.0.1", true},   {"::1", true},        {"2001:db8::1", true}, {"::ffff:192.0.2.1", true},
      {"relay.example", false}, {"localhost", false}, {"", false},       {"[::1]", false},
      {"1.2.3", false},      {"256.1.1.1", false}, {"127.0.0.1:443", false},
  };
  for (auto [host, want] : cases) EXPECT_EQ(net::isIPLiteral(host), want) << host;
}

}  // namespace
