// The tunnel stream handed to the front end: a full-duplex byte stream to one target.
#pragma once

#include <memory>

#include "net/byte_stream.h"
#include "relayclient/transport.h"

namespace relayclient {

class ConnProxyStream final : public net::ByteStream {
 public:
  // A tunnel over HTTP/2.
  explicit ConnProxyStream(std::shared_ptr<ConnRequest> h2);
  // A tunnel over HTTP/3 (stream or datagram).
  ConnProxyStream(std::shared_ptr<net::ByteStream> h3, bool isUDP);

  asio::awaitable<net::Result<size_t>> read_some(std::span<char> buf) override;
  asio::awaitable<net::Result<size_t>> copy_to(net::ByteStream& dst, std::span<char> scratch) override;
  asio::awaitable<net::Result<size_t>> write_some(std::span<const char> data) override;
  // Safe to call more than once; later calls do nothing for HTTP/2.
  net::Error close() override;
  // The executor on which tasks moving this tunnel's bytes take the fewest thread hops
  // (HTTP/2: its connection's strand); nullopt when any will do.
  std::optional<asio::any_io_executor> executor() const;

  // Present so the stream can stand where a network connection is expected: each prints a
  // warning to stdout and does nothing else.
  std::string LocalAddr();
  net::Error SetDeadline();
  net::Error SetReadDeadline();
  net::Error SetWriteDeadline();

  const bool IsH3;
  const bool IsUDP;

 private:
  std::shared_ptr<net::ByteStream> h3TCP;
  std::shared_ptr<net::ByteStream> h3UDP;
  std::shared_ptr<ConnRequest> h2Stream;
};

}  // namespace relayclient
