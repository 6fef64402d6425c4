// Encodes requests into one HEADERS frame: pseudo-header fields, header filtering and
// validation, content-length, accept-encoding and the default user agent, through a QPACK
// encoder that uses the static table only. Also the host:port form of authorities.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"
#include "quic/http3/io.h"
#include "quic/http3/request.h"
#include "quic/internal/logutils/logger.h"

struct nghttp3_qpack_encoder;

namespace quic::http3 {

// Sent when a request has no User-Agent field at all.
inline constexpr std::string_view defaultUserAgent = "brantle HTTP/3";

// One per HTTP/3 connection; requests may encode concurrently, one at a time inside.
class requestWriter {
 public:
  explicit requestWriter(std::shared_ptr<logutils::Logger> logger);
  ~requestWriter();
  requestWriter(const requestWriter&) = delete;
  requestWriter& operator=(const requestWriter&) = delete;

  // Encodes the request's header section and writes the HEADERS frame to the stream in
  // one write. Nothing is written when encoding fails.
  boost::asio::awaitable<net::Error> WriteRequestHeader(Writer& stream, const Request& req, bool gzip);

  // Appends the complete HEADERS frame to out (out is unchanged on failure).
  net::Error writeHeaders(std::vector<uint8_t>& out, const Request& req, bool gzip);

 private:
  // Encodes the fields into headerBuf_; the caller holds mutex_.
  net::Error encodeHeaders(const Request& req, bool gzip, std::string_view trailers, int64_t contentLength);

  std::mutex mutex_;
  nghttp3_qpack_encoder* encoder_ = nullptr;
  std::vector<uint8_t> headerBuf_;
  std::shared_ptr<logutils::Logger> logger_;
};

// The host:port form of an authority, used as connection cache key and dial address:
// the scheme's default port (443, or 80 for "http") when none is given, the host in ASCII
// form, and an IPv6 literal in brackets.
std::string authorityAddr(std::string_view scheme, std::string_view authority);

}  // namespace quic::http3
