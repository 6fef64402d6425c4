// The byte-stream interface offered by TCP connections, tunnel streams and QUIC streams.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <span>

#include "net/error.h"

namespace net {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // Reads at least one byte into buf, or fails; at the end of the stream the error is ErrEOF().
  virtual boost::asio::awaitable<Result<size_t>> read_some(std::span<char> buf) = 0;
  // Writes all of data, or fails; on failure the count of bytes written so far is lost.
  virtual boost::asio::awaitable<Result<size_t>> write_some(std::span<const char> data) = 0;
  // Closes the stream and wakes pending operations with an error. Safe to call more than
  // once and from any task.
  virtual Error close() = 0;

  // Writes every byte of the pieces in order, or fails. The default writes them one by one.
  virtual boost::asio::awaitable<Result<size_t>> write_gather(std::span<const std::span<const char>> pieces);
  // Moves at least one byte from this stream to dst, or fails with the error of the read
  // (ErrEOF() at the end) or of the write. Streams that keep received bytes in buffers of
  // their own hand those to dst without a copy; the default reads into scratch first.
  virtual boost::asio::awaitable<Result<size_t>> copy_to(ByteStream& dst, std::span<char> scratch);
};

}  // namespace net
