// Our HTTP/2 client connection over nghttp2 on an established TLS connection: connection
// state, stream reservations, and round trips with a streamed request body (read from a
// pipe) and a streamed response body. All nghttp2 work runs on the connection's strand.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "net/byte_stream.h"
#include "net/error.h"
#include "net/pipe.h"
#include "net/tls_conn.h"

namespace net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct H2Settings {
  uint32_t initialWindowSize = 4194304;      // 4 MiB per stream
  uint32_t maxHeaderListSize = 10485760;     // 10 MiB
  uint32_t connectionWindowIncrement = 1073741824;  // +1 GiB on the connection window
  std::chrono::milliseconds writeByteTimeout{3000};
  std::string userAgent;                     // default user-agent field of every request
  // Once a stream has run and none is open or reserved, close the connection if the peer
  // allows fewer concurrent streams than this (0: never). Lets a pool that needs a number
  // of free slots drop connections it can never choose again.
  uint32_t closeIdleBelowPeerLimit = 0;
  // Liveness checks (0: none). A connection that has heard nothing from the peer for
  // idlePingAfter sends a PING together with its next request; one with open streams sends
  // it on its own once quiet for busyPingAfter; and a request left unanswered without any
  // frame arriving for one PING limit sends one as well. The PING limit is four smoothed
  // round trips (sampled from the SETTINGS and PING acknowledgements), kept within
  // [pingTimeoutMin, pingTimeoutMax]; a PING still unanswered after it, with nothing at all
  // received meanwhile, means the peer is gone: the connection closes.
  std::chrono::milliseconds idlePingAfter{0};
  std::chrono::milliseconds busyPingAfter{0};
  std::chrono::milliseconds pingTimeoutMin{1000};
  std::chrono::milliseconds pingTimeoutMax{5000};
};

struct H2Request {
  std::string method;     // ":method"
  std::string authority;  // ":authority"
  std::string scheme;     // ":scheme"; empty for CONNECT
  std::string path;       // ":path"; empty for CONNECT
  HeaderList headers;     // regular fields (names are sent in lower case)
  std::shared_ptr<PipeReader> body;  // streamed request body, may be null
  // Bytes that open the request body ahead of anything from body, written right behind the
  // HEADERS without waiting for the response (a tunnel's first bytes). Once they went out,
  // a round trip that fails without an answer fails with ErrRequestSent(), unless the peer
  // refused the stream unprocessed.
  std::string earlyBody;
  // The round trip fails and the stream is reset when the response header section has not
  // arrived by this time, or when stop is requested first.
  std::chrono::steady_clock::time_point responseDeadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop;
};

// Cause of a round trip that failed after its early body was sent: the peer may have acted
// on it, so the request must not be repeated elsewhere.
const Error& ErrRequestSent();
// Cause of a round trip whose stream the peer refused (or that was withdrawn before it was
// sent) because the connection had more streams than the peer's limit allows: nothing of it
// was processed, and it belongs on a connection with a free slot.
const Error& ErrRefusedOverLimit();

class H2ClientConn;

// The response body: yields the response DATA as it arrives. close() resets the stream.
class H2ResponseBody final : public ByteStream {
 public:
  H2ResponseBody(std::shared_ptr<H2ClientConn> conn, std::shared_ptr<struct H2StreamState> st);
  ~H2ResponseBody() override;
  asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override;
  asio::awaitable<Result<size_t>> write_some(std::span<const char>) override;
  // Writes received DATA to dst from the buffers it was decrypted into.
  asio::awaitable<Result<size_t>> copy_to(ByteStream& dst, std::span<char> scratch) override;
  Error close() override;
  // The connection's strand: tasks that move this body's bytes run cheapest there, next to
  // the connection's reader.
  asio::any_io_executor executor() const;

 private:
  std::shared_ptr<H2ClientConn> conn_;
  std::shared_ptr<struct H2StreamState> st_;
};

struct H2Response {
  int status = 0;
  HeaderList headers;
  std::shared_ptr<H2ResponseBody> body;
};

struct H2ConnState {
  bool closed = false;
  bool closing = false;
  uint32_t streamsActive = 0;
  uint32_t streamsReserved = 0;
  uint32_t streamsPending = 0;
  uint32_t maxConcurrentStreams = 0;  // the peer's limit
};

class H2ClientConn : public std::enable_shared_from_this<H2ClientConn> {
 public:
  // Sends the connection preface, SETTINGS and the connection WINDOW_UPDATE on tls and starts
  // reading. On failure the TLS connection is closed.
  static asio::awaitable<Result<std::shared_ptr<H2ClientConn>>> make(std::unique_ptr<TlsConn> tls,
                                                                    H2Settings settings = {});
  ~H2ClientConn();

  H2ConnState state() const;
  // Holds one stream slot for the next round trip; false when the connection cannot take one.
  bool reserveNewRequest();
  // Sends the request and returns once the response header section has arrived. Called on
  // the connection's strand, the request is submitted without a hand-off.
  asio::awaitable<Result<H2Response>> roundTrip(H2Request req);
  // The connection's strand, where its reader and writer run.
  asio::any_io_executor executor() const;
  // Closes the connection; every open stream fails.
  void close();
  // Checks the peer now with a PING (unless one is out already); no answer within the PING
  // limit closes the connection.
  void checkAlive();
  // Called once, on the connection's strand, when the connection has closed (at once when
  // it already has).
  void setOnClosed(std::function<void()> cb);

  struct Impl;

 private:
  friend class H2ResponseBody;
  explicit H2ClientConn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace net
