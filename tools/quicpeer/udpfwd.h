// A UDP forwarder between one client and one server that drops, reorders, duplicates and
// corrupts datagrams with given probabilities, from a seeded random source: the same seed
// and the same datagram sequence give the same decisions. For tests of loss recovery; and,
// blackholed (every datagram dropped both ways, switchable at run time), for tests of a
// path that dies and comes back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "net/error.h"

namespace udpfwd {

// What to do to the datagrams of one direction. Probabilities are in [0, 1].
struct Impairment {
  double drop = 0, reorder = 0, dup = 0, corrupt = 0;
  bool handshakeOnlyDrop = false;  // drop only long-header (handshake) datagrams
  // Pass only the Initial packet at the head of each datagram and drop every datagram that
  // does not start with one: a handshake that never gets past the server's first flight.
  bool initialOnly = false;
  // Drop datagrams longer than this many bytes, as a path with a smaller MTU would (0: no
  // limit).
  size_t maxSize = 0;
};

struct Config {
  uint16_t listenPort = 0;            // 127.0.0.1:listenPort, 0 = pick one
  std::string toHost = "127.0.0.1";   // the server (numeric IPv4)
  uint16_t toPort = 0;
  Impairment toServer, toClient;
  uint64_t seed = 1;
  int reorderDepth = 3;               // a held datagram goes out after this many others...
  int reorderHoldMs = 5;              // ...or after this long, whichever comes first
  bool blackhole = false;             // drop every datagram both ways from the start
};

struct Counters {
  uint64_t received = 0, forwarded = 0, dropped = 0, reordered = 0, duplicated = 0, corrupted = 0;
};

// The decision for one datagram.
struct Decision {
  bool drop = false, reorder = false, dup = false;
  int corruptAt = -1;       // index of the byte to flip, -1: none
  uint8_t corruptMask = 0;  // nonzero XOR mask
  size_t keep = SIZE_MAX;   // forward only this many leading bytes
};

// The seeded decision source of one direction (pure: no sockets, no clock).
class Decider {
 public:
  Decider(const Impairment& imp, uint64_t seed) : imp_(imp), state_(seed) {}
  Decision decide(const uint8_t* data, size_t len);

 private:
  uint64_t next();
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  Impairment imp_;
  uint64_t state_;
};

class Forwarder {
 public:
  static net::Result<std::unique_ptr<Forwarder>> start(Config config);
  ~Forwarder();
  Forwarder(const Forwarder&) = delete;
  Forwarder& operator=(const Forwarder&) = delete;

  uint16_t port() const;
  // Drops every datagram both ways from now on (true), or forwards again (false). Dropped
  // datagrams count as received and dropped.
  void setBlackhole(bool on);
  bool blackholed() const;
  Counters toServer() const;
  Counters toClient() const;

  struct Impl;

 private:
  explicit Forwarder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace udpfwd
