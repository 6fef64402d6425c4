// Transparent gzip decoding of a response body (RFC 1952; members that follow one another
// are decoded as one stream).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "net/error.h"
#include "quic/http3/io.h"

namespace quic::http3 {

class gzipReader final : public ReadCloser {
 public:
  explicit gzipReader(std::unique_ptr<ReadCloser> body);
  ~gzipReader() override;
  gzipReader(const gzipReader&) = delete;
  gzipReader& operator=(const gzipReader&) = delete;

  // Decompressed bytes. A body that is not gzip, is corrupt, or ends inside a member
  // fails, and keeps failing with the same error. An empty body is an empty stream.
  boost::asio::awaitable<IOResult> Read(std::span<uint8_t> p) override;
  // Closes the underlying body only.
  net::Error Close() override;

 private:
  struct zstate;

  std::unique_ptr<ReadCloser> body_;
  std::unique_ptr<zstate> zr_;  // created on the first read
  net::Error zerr_;             // sticky decoding error
  net::Error bodyErr_;          // the body's read error, returned once its bytes are used
  bool bodyEnded_ = false;
  bool memberDone_ = false;
  bool anyInput_ = false;
  std::array<uint8_t, 8192> in_;
};

inline std::unique_ptr<gzipReader> newGzipReader(std::unique_ptr<ReadCloser> body) {
  return std::make_unique<gzipReader>(std::move(body));
}

}  // namespace quic::http3
