// The few socket calls made directly on a native handle, where Asio has no operation that
// fits (a receive into the TLS engine's own buffer, socket options Asio does not name).
// They keep the platform differences (errno or WSAGetLastError, int or SOCKET handles,
// size_t or int lengths) out of the callers.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <system_error>

namespace net {

// The error of the calling thread's last failed socket call. On Windows the code carries
// the system's own error text and compares equal to the matching boost::asio::error values.
std::error_code lastSocketError();

// One receive from a socket in non-blocking mode, repeated when a signal interrupts it:
// the byte count (0 at end of stream) or the error; isWouldBlock(error) when nothing is
// queued.
std::expected<size_t, std::error_code> receiveNow(boost::asio::ip::tcp::socket& s, std::span<char> out);

// True for the "try again later" codes of a non-blocking call.
bool isWouldBlock(const std::error_code& ec);

// How soon the kernel gives up on a TCP peer that has gone silent: keep-alive probes after
// keepIdle without traffic, every keepInterval, keepCount of them; and data sent may stay
// unacknowledged for at most userTimeout (Linux TCP_USER_TIMEOUT, Windows TCP_MAXRT, which
// counts whole seconds) before the connection is dropped.
struct TcpLiveness {
  std::chrono::seconds keepIdle{5};
  std::chrono::seconds keepInterval{2};
  int keepCount = 3;
  std::chrono::milliseconds userTimeout{10000};
};

// Sets the options of t on an open socket; the first error, if any (the rest are still set).
std::error_code setTcpLiveness(boost::asio::ip::tcp::socket& s, const TcpLiveness& t);

#ifdef __linux__
// Sends data as datagrams of `segment` bytes each (the last may be shorter) to the address
// `to` in one call, with the kernel's segmentation offload (UDP_SEGMENT). Returns what
// sendmsg returns; errno tells why it failed (EIO or EINVAL where offload is unavailable).
long sendSegmented(int fd, const void* to, unsigned toLen, std::span<const uint8_t> data, uint16_t segment);
#endif

}  // namespace net
