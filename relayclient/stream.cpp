/*
 * Forwards each byte-stream call to the one tunnel chosen at construction: an HTTP/2 CONNECT
 * request, or an HTTP/3 stream or datagram tunnel. IsH3 and IsUDP are fixed by the constructor and
 * select which member to use, so every method branches on them the same way. The address and
 * deadline methods only print a warning.
 */
#include "relayclient/stream.h"

#include <cstdio>

#include "relayclient/h3_client.h"

namespace relayclient {

namespace {
void warn(const char* text) {
  // Flushed at once so the warning shows even when stdout is buffered.
  std::fputs(text, stdout);
  std::fflush(stdout);
}
}  // namespace

ConnProxyStream::ConnProxyStream(std::shared_ptr<ConnRequest> h2) : IsH3(false), IsUDP(false), h2Stream(std::move(h2)) {}

// Only the member chosen by isUDP is set; h2Stream stays null and is never used for this form.
ConnProxyStream::ConnProxyStream(std::shared_ptr<net::ByteStream> h3, bool isUDP) : IsH3(true), IsUDP(isUDP) {
  (isUDP ? h3UDP : h3TCP) = std::move(h3);
}

asio::awaitable<net::Result<size_t>> ConnProxyStream::read_some(std::span<char> buf) {
  if (!IsH3) co_return co_await h2Stream->read_some(buf);
  co_return co_await (IsUDP ? h3UDP : h3TCP)->read_some(buf);
}

asio::awaitable<net::Result<size_t>> ConnProxyStream::copy_to(net::ByteStream& dst, std::span<char> scratch) {
  if (!IsH3) co_return co_await h2Stream->copy_to(dst, scratch);
  co_return co_await (IsUDP ? h3UDP : h3TCP)->copy_to(dst, scratch);
}

asio::awaitable<net::Result<size_t>> ConnProxyStream::write_some(std::span<const char> data) {
  if (!IsH3) co_return co_await h2Stream->write_some(data);
  co_return co_await (IsUDP ? h3UDP : h3TCP)->write_some(data);
}

std::optional<asio::any_io_executor> ConnProxyStream::executor() const {
  if (!IsH3) return h2Stream->executor();
  // Only an HTTP/3 TCP tunnel of this dynamic type knows its executor; for UDP h3TCP is null, the
  // cast yields null, and nullopt follows.
  if (auto* t = dynamic_cast<const h3TunnelByteStream*>(h3TCP.get())) return t->executor();
  return std::nullopt;
}

net::Error ConnProxyStream::close() {
  if (!IsH3) return h2Stream->doClose();
  return (IsUDP ? h3UDP : h3TCP)->close();
}

std::string ConnProxyStream::LocalAddr() {
  warn("WARNING: Called ConnProxyClient.LocalAddr()\n");
  return {};
}
net::Error ConnProxyStream::SetDeadline() {
  warn("WARNING: Called ConnProxyClient.SetDeadline()\n");
  return {};
}
net::Error ConnProxyStream::SetReadDeadline() {
  warn("WARNING: Called ConnProxyClient.SetReadDeadline()\n");
  return {};
}
net::Error ConnProxyStream::SetWriteDeadline() {
  warn("WARNING: Called ConnProxyClient.SetWriteDeadline()\n");
  return {};
}

}  // namespace relayclient
