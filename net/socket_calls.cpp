#include "net/socket_calls.h"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <climits>

#ifndef _WIN32
#include <sys/socket.h>

#include <cerrno>
#endif

namespace net {

#ifdef _WIN32

std::error_code lastSocketError() {
  // Through Boost's system category, whose messages come from the system, so that the
  // code reads well in a log and equals the codes Asio reports for the same failure.
  return std::error_code(boost::system::error_code(::WSAGetLastError(), boost::system::system_category()));
}

std::expected<size_t, std::error_code> receiveNow(boost::asio::ip::tcp::socket& s, std::span<char> out) {
  // recv takes an int length; a shorter receive is still a valid one.
  int len = static_cast<int>(std::min<size_t>(out.size(), INT_MAX));
  for (;;) {
    int n = ::recv(s.native_handle(), out.data(), len, 0);
    if (n >= 0) return static_cast<size_t>(n);
    std::error_code ec = lastSocketError();
    if (ec == std::error_code(boost::system::error_code(boost::asio::error::interrupted))) continue;
    return std::unexpected(ec);
  }
}

bool isWouldBlock(const std::error_code& ec) {
  return ec == std::error_code(boost::system::error_code(boost::asio::error::would_block));
}

#else

std::error_code lastSocketError() { return {errno, std::system_category()}; }

std::expected<size_t, std::error_code> receiveNow(boost::asio::ip::tcp::socket& s, std::span<char> out) {
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), out.data(), out.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return std::unexpected(lastSocketError());
  }
}

bool isWouldBlock(const std::error_code& ec) {
  return ec.category() == std::system_category() && (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK);
}

#endif

}  // namespace net
