/*
 * Keeps one packet router per socket, keyed by network and local address, in a map guarded by mu_.
 * AddConn returns the existing router after checking the caller's connection ID length and reset
 * key against it. Otherwise it builds a router with newPacketHandlerManager and stores it. Both
 * the router's onClosed callback and RemoveConn erase the entry.
 */
#include "quic/multiplexer.h"

#include <algorithm>

namespace quic {

connMultiplexer::connMultiplexer()
    : newPacketHandlerManager(newPacketHandlerMap), logger_(logutils::DefaultLogger()->WithPrefix("muxer")) {}

std::string connMultiplexer::key(const packetConn& c) { return c.Network() + " " + addrString(c.LocalAddr()); }

net::Result<std::shared_ptr<packetHandlerManager>> connMultiplexer::AddConn(std::shared_ptr<packetConn> c,
                                                                            int connIDLen,
                                                                            std::span<const uint8_t> statelessResetKey) {
  const std::string k = key(*c);
  std::lock_guard lk(mu_);
  if (auto it = conns_.find(k); it != conns_.end()) {
    const entry& e = it->second;
    if (e.connIDLen != connIDLen) {
      return net::fail(net::sprintf(
          "cannot use %d byte connection IDs on a connection that is already using %d byte connction IDs", connIDLen,
          e.connIDLen));
    }
    // An empty key skips the comparison, so later callers need not repeat it; the stored key is
    // the first caller's.
    if (!statelessResetKey.empty() &&
        !std::ranges::equal(statelessResetKey, std::span<const uint8_t>(e.statelessResetKey))) {
      return net::fail("cannot use different stateless reset keys on the same packet conn");
    }
    return e.manager;
  }
  packetHandlerMapOptions opts;
  // The router forgets its socket here once reading from it has failed. The socket's
  // name is taken now: a closed socket no longer has a local address.
  const uint64_t gen = nextGeneration_++;
  opts.onClosed = [this, k, gen] {
    std::lock_guard lk(mu_);
    if (auto it = conns_.find(k); it != conns_.end() && it->second.generation == gen) conns_.erase(it);
  };
  auto m = newPacketHandlerManager(c, connIDLen, statelessResetKey, logger_, std::move(opts));
  // On failure nothing is stored, so the next call builds a router again.
  if (!m) return net::fail(m.error());
  conns_[k] = entry{connIDLen, {statelessResetKey.begin(), statelessResetKey.end()}, *m, gen};
  logger_->Debugf("Adding connection ID length %d for %s", connIDLen, k.c_str());
  return *m;
}

net::Error connMultiplexer::RemoveConn(const packetConn& c) {
  std::lock_guard lk(mu_);
  if (conns_.erase(key(c)) == 0) return net::Error::msg("cannote remove connection, connection is unknown");
  return {};
}

connMultiplexer& getMultiplexer() {
  static auto* m = new connMultiplexer;  // lives for the process; routers may close during exit
  return *m;
}

}  // namespace quic
