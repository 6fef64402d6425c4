// The byte-stream seams of the HTTP/3 code: what the frame reader, the request writer and
// the gzip decoder read from and write to. A QUIC stream satisfies them; tests feed them
// from memory.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

#include "net/error.h"

namespace quic::http3 {

// Outcome of one read or write: the bytes moved and the error. Both may be set, as with
// a last short read that reaches the end of the stream (err is then net::ErrEOF()).
struct IOResult {
  size_t n = 0;
  net::Error err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to p.size() bytes; 0 bytes with no error means "nothing yet, read again".
  virtual boost::asio::awaitable<IOResult> Read(std::span<uint8_t> p) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of p or fails.
  virtual boost::asio::awaitable<IOResult> Write(std::span<const uint8_t> p) = 0;
};

// A response body: readable, and closable by its consumer.
class ReadCloser : public Reader {
 public:
  virtual net::Error Close() = 0;
};

}  // namespace quic::http3
