// A small HTTP/2 CONNECT client over TLS, for the relay's tests and throughput tool.
// Everything runs on the executor given to connect(); callers stay on that executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace devrelay::client {

struct Options {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string sni = "localhost";  // also the name the certificate must match
  std::string caFile;             // trust anchor; empty: no verification
  bool offerAlpn = true;          // false: no ALPN extension, HTTP/2 from the first byte
  bool waitSettings = true;       // connect() returns once the server's SETTINGS arrived
  bool startReading = true;       // false: nothing is read until startReading()
};

struct Stream {
  int32_t id = -1;
  int status = 0;         // response status, 0 until the headers arrive
  bool headersSent = false;
  bool ended = false;     // END_STREAM received
  bool closed = false;    // stream gone (ended both ways or reset)
  uint32_t errorCode = 0; // RST_STREAM or close code
  uint64_t received = 0;
  bool keepData = true;
  std::string data;       // received bytes when keepData
  std::function<void(const uint8_t*, size_t)> onData;

  // Send side, used by Client.
  std::string pending;
  size_t pendingOff = 0;
  bool endRequested = false;
  bool deferred = false;
};

class Client {
 public:
  virtual ~Client() = default;

  // Throws std::runtime_error when TCP, TLS or the HTTP/2 start fails.
  static boost::asio::awaitable<std::shared_ptr<Client>> connect(boost::asio::any_io_executor ex, Options opts);

  virtual std::string alpn() const = 0;
  // Sends a CONNECT for authority, with proxy-authorization when given.
  virtual std::shared_ptr<Stream> open(const std::string& authority, std::optional<std::string> proxyAuth) = 0;
  virtual void write(Stream& s, std::string_view data) = 0;
  virtual void end(Stream& s) = 0;    // END_STREAM after the pending bytes
  virtual void reset(Stream& s) = 0;  // RST_STREAM CANCEL
  virtual void startReading() = 0;
  virtual void close() = 0;
  virtual size_t peakOpenStreams() const = 0;
  virtual bool dead() const = 0;

  // Waits until pred() holds, re-checking after every event; throws on timeout or when the
  // connection dies first.
  virtual boost::asio::awaitable<void> waitUntil(std::function<bool()> pred,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) = 0;
};

}  // namespace devrelay::client
