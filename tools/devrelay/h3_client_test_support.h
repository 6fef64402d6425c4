// A small HTTP/3 CONNECT client on ngtcp2 + nghttp3 for devrelay's tests: one connection,
// several tunnels opened at once, run until each has ended.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace devrelay::h3test {

struct Tunnel {
  std::string authority;
  std::string method = "CONNECT";   // other methods also send :scheme https and :path /
  std::optional<std::string> auth;  // proxy-authorization value
  std::string upload;               // request body, sent right after the request
  bool endAfterUpload = true;       // then end the stream; otherwise leave it open
  bool resetAfterResponse = false;  // cancel the stream once a 200 arrives
  bool holdCredit = false;          // while set, response bytes get no flow-control credit back

  // What came back.
  int status = 0;
  std::string data;                       // response body
  bool fin = false;                       // the relay ended the stream
  std::optional<uint64_t> resetCode;      // the relay reset the stream
  bool resetSent = false;
  uint64_t uploadAcked = 0;               // request-body bytes the relay acknowledged
  bool ended() const { return fin || resetCode.has_value() || resetSent; }
};

struct Options {
  uint16_t port = 0;
  std::string caFile;  // trust anchor; the relay must be "localhost"
  int timeoutMs = 30000;
  // Runs on the client's thread on every round of its loop; may change the tunnels'
  // holdCredit.
  std::function<void(std::vector<Tunnel>&)> tick;
};

struct Report {
  bool handshake = false;
  std::string alpn;
  std::optional<uint64_t> h3Datagram;  // the relay's SETTINGS_H3_DATAGRAM
  uint64_t maxDatagramFrameSize = 0;   // the relay's transport parameter
  std::string error;                   // empty when every tunnel ended in time
};

Report run(const Options& opts, std::vector<Tunnel>& tunnels);

}  // namespace devrelay::h3test
