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
};

}  // namespace net
