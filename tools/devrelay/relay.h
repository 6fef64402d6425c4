// The development relay: an HTTP/2 server over TLS whose CONNECT streams become TCP tunnels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace devrelay {

struct Options {
  std::string listenHost = "127.0.0.1";
  uint16_t listenPort = 0;
  std::string certFile;
  std::string keyFile;
  std::optional<std::string> token;  // when set, CONNECT needs "PrivacyToken token=<token>"
  uint32_t maxStreams = 100;         // SETTINGS_MAX_CONCURRENT_STREAMS
  int status = 0;                    // non-zero: answer every CONNECT with it, no tunnel
  bool noAnswer = false;             // take every CONNECT and never answer it
  bool allowAny = false;             // false: only loopback destinations
  unsigned threads = 0;              // 0: hardware concurrency
  bool h3 = true;                    // also serve HTTP/3 over UDP
  std::string h3Host;                // empty: listenHost
  std::optional<uint16_t> h3Port;    // unset: the TCP port actually bound
  unsigned h3IdleTimeoutSec = 600;   // max_idle_timeout of the HTTP/3 side
  std::string h3Cc = "cubic";        // the HTTP/3 side's congestion controller: cubic, reno, bbr, bbr2
};

// Binds, prints "listening on HOST:PORT" (and "h3 listening on HOST:PORT" for the HTTP/3
// side) to stdout and serves until the process ends.
// Returns a process exit code when it cannot start.
int run(const Options& opts);

}  // namespace devrelay
