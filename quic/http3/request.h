// The HTTP request record the HTTP/3 client sends.
#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "quic/http3/context.h"
#include "quic/http3/header.h"
#include "quic/http3/io.h"

namespace quic::http3 {

struct Request {
  std::string Method = "GET";
  boost::urls::url URL;
  // "HTTP/1.1" normally; for an extended CONNECT the protocol sent as ":protocol".
  std::string Proto = "HTTP/1.1";
  // Overrides the URL's host:port as the authority when not empty.
  std::string Host;
  http3::Header Header;
  // Declared length of the body; -1 when unknown. With HasBody, 0 also means unknown.
  int64_t ContentLength = 0;
  bool HasBody = false;
  // The body to send, read to its end and closed by the client; set HasBody with it.
  std::shared_ptr<ReadCloser> Body;
  // Bytes sent as one DATA frame right behind the HEADERS, ahead of Body, without waiting
  // for the response (a tunnel's first bytes).
  std::string EarlyData;
  // The request's lifetime; null never ends.
  std::shared_ptr<Context> Ctx;
  // When set, asked once right before anything of the request is written: false withdraws
  // it unsent (its stream is reset and the round trip fails with ErrRequestWithdrawn).
  // Lets a caller that may send the same bytes elsewhere decide at the last moment.
  std::function<bool()> MaySend;
};

}  // namespace quic::http3
