// devrelay's HTTP/3 side: CONNECT requests over QUIC become TCP tunnels, with the same
// admission rules, statuses and end semantics as the HTTP/2 side. Runs on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/error.h"
#include "tools/devrelay/policy.h"
#include "tools/devrelay/relay.h"

namespace devrelay {

class H3Server {
 public:
  // Binds UDP host:port and starts serving. opts and policy must outlive the server.
  static net::Result<std::unique_ptr<H3Server>> start(const Options& opts, const Policy& policy,
                                                      const std::string& host, uint16_t port);
  ~H3Server();  // stops the thread, closes every connection and tunnel
  H3Server(const H3Server&) = delete;
  H3Server& operator=(const H3Server&) = delete;

  // The bound address, "127.0.0.1:PORT" or "[::1]:PORT".
  std::string address() const;

  struct Impl;

 private:
  explicit H3Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace devrelay
