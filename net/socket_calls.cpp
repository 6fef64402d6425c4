/*
 * Implements the native-handle socket calls, with one branch for Windows and one for POSIX
 * systems. lastSocketError turns the thread's last socket failure into a std::error_code;
 * receiveNow and setTcpLiveness report their failures through it, and isWouldBlock classifies the
 * codes it produces. setTcpLiveness turns on keep-alive and, on Windows and Linux, the probe
 * timings and the unacknowledged-data limit. On Linux, sendSegmented builds a sendmsg call whose
 * control message asks the kernel to split one buffer into UDP datagrams.
 */
#include "net/socket_calls.h"

#include <boost/system/error_code.hpp>

#include <algorithm>
#include <climits>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <sys/socket.h>

#include <cerrno>
#endif
#ifdef __linux__
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netinet/udp.h>

#include <cstring>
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
    // An interrupted receive has read nothing, so it is retried instead of being reported.
    if (ec == std::error_code(boost::system::error_code(boost::asio::error::interrupted))) continue;
    return std::unexpected(ec);
  }
}

bool isWouldBlock(const std::error_code& ec) {
  // Both sides go through Boost's system category, so this matches the codes that lastSocketError
  // builds.
  return ec == std::error_code(boost::system::error_code(boost::asio::error::would_block));
}

#else

// Must be called straight after the failing call, before anything else can overwrite errno.
std::error_code lastSocketError() { return {errno, std::system_category()}; }

std::expected<size_t, std::error_code> receiveNow(boost::asio::ip::tcp::socket& s, std::span<char> out) {
  for (;;) {
    ssize_t n = ::recv(s.native_handle(), out.data(), out.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    // EINTR means no bytes were read, so the receive is simply repeated.
    if (errno == EINTR) continue;
    return std::unexpected(lastSocketError());
  }
}

bool isWouldBlock(const std::error_code& ec) {
  // Both values are tested because EAGAIN and EWOULDBLOCK need not be equal on every system.
  return ec.category() == std::system_category() && (ec.value() == EAGAIN || ec.value() == EWOULDBLOCK);
}

#endif

// Windows TCP_MAXRT takes whole seconds, so userTimeout is rounded up with a floor of 1: 10000 ms
// gives 10, 1500 ms gives 2, 0 ms gives 1. Linux TCP_USER_TIMEOUT takes the milliseconds as they
// are.
std::error_code setTcpLiveness(boost::asio::ip::tcp::socket& s, const TcpLiveness& t) {
  // Only the first failure is kept; the later options are still attempted after it.
  std::error_code first;
  auto set = [&](int level, int name, int value) {
#ifdef _WIN32
    // Windows setsockopt takes a char pointer, so the value is passed as a DWORD.
    DWORD v = static_cast<DWORD>(value);
    int rc = ::setsockopt(s.native_handle(), level, name, reinterpret_cast<const char*>(&v), sizeof v);
#else
    int rc = ::setsockopt(s.native_handle(), level, name, &value, sizeof value);
#endif
    if (rc != 0 && !first) first = lastSocketError();
  };
  set(SOL_SOCKET, SO_KEEPALIVE, 1);
#if defined(_WIN32)
  // Windows 10 1709 and later name the keep-alive timings like Linux; TCP_MAXRT is in seconds.
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(t.keepIdle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(t.keepInterval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, t.keepCount);
  set(IPPROTO_TCP, TCP_MAXRT,
      static_cast<int>(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(t.userTimeout).count())));
#elif defined(__linux__)
  set(IPPROTO_TCP, TCP_KEEPIDLE, static_cast<int>(t.keepIdle.count()));
  set(IPPROTO_TCP, TCP_KEEPINTVL, static_cast<int>(t.keepInterval.count()));
  set(IPPROTO_TCP, TCP_KEEPCNT, t.keepCount);
  set(IPPROTO_TCP, TCP_USER_TIMEOUT, static_cast<int>(t.userTimeout.count()));
#endif
  // An empty code means every option was set. On systems other than Windows and Linux, only
  // SO_KEEPALIVE is set.
  return first;
}

#ifdef __linux__
long sendSegmented(int fd, const void* to, unsigned toLen, std::span<const uint8_t> data, uint16_t segment) {
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  // Room for exactly one control message carrying a uint16_t, aligned for cmsghdr and zeroed.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  msghdr msg{};
  msg.msg_name = const_cast<void*>(to);
  msg.msg_namelen = static_cast<socklen_t>(toLen);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // Never null here, because msg_controllen is large enough for one header.
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
  // Copied with memcpy, because the payload behind CMSG_DATA need not be aligned for uint16_t.
  std::memcpy(CMSG_DATA(cm), &segment, sizeof segment);
  // Returns the byte count sent, or -1 with errno set.
  return ::sendmsg(fd, &msg, 0);
}
#endif

}  // namespace net
