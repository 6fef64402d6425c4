// A TCP forwarder that breaks the path on command, for fault tests: it listens on a loopback
// port and forwards every connection to a target; it can freeze (stop reading and
// forwarding both ways while every socket stays open, as a peer that hangs or a path that
// silently drops everything looks from the ends), resume, reset every connection, and
// refuse new ones. It runs on a thread of its own, so a test may drive it from anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace faultfwd {

class TcpFaultForwarder {
 public:
  // Listens on 127.0.0.1:listenPort (0: a free port) and forwards to targetHost:targetPort.
  TcpFaultForwarder(std::string targetHost, uint16_t targetPort, uint16_t listenPort = 0);
  // Stops: every connection is closed.
  ~TcpFaultForwarder();
  TcpFaultForwarder(const TcpFaultForwarder&) = delete;
  TcpFaultForwarder& operator=(const TcpFaultForwarder&) = delete;

  uint16_t port() const;

  // Stops moving bytes both ways (bytes already read are held); sockets stay open and new
  // connections are accepted but carry nothing either.
  void freeze();
  // Moves bytes again, the held ones first.
  void resume();
  // Resets every open connection, both sides (RST).
  void resetAll();
  // While on, a new connection is reset as soon as it is accepted.
  void refuseNew(bool on);
  // Where later connections go (a relay restarted on another port).
  void setTarget(uint16_t targetPort);

  // Forwarded connections open now, and accepted in all.
  size_t openConnections() const;
  size_t acceptedConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace faultfwd
