// The process-wide multiplexer: one packet router per UDP socket, shared by every
// connection dialled over that socket.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "quic/internal/logutils/logger.h"
#include "quic/packet_handler_map.h"
#include "quic/sys_conn.h"

namespace quic {

class connMultiplexer {
 public:
  using routerConstructor = std::function<net::Result<std::shared_ptr<packetHandlerManager>>(
      std::shared_ptr<packetConn>, int connIDLen, std::span<const uint8_t> statelessResetKey,
      std::shared_ptr<logutils::Logger>, packetHandlerMapOptions)>;

  connMultiplexer();

  // The router of this socket, created on first use. A later call for the same socket
  // must ask for the same connection ID length and, when it gives one, the same reset key.
  net::Result<std::shared_ptr<packetHandlerManager>> AddConn(std::shared_ptr<packetConn> c, int connIDLen,
                                                             std::span<const uint8_t> statelessResetKey);
  net::Error RemoveConn(const packetConn& c);

  // Replaceable for tests.
  routerConstructor newPacketHandlerManager;

 private:
  struct entry {
    int connIDLen = 0;
    std::vector<uint8_t> statelessResetKey;
    std::shared_ptr<packetHandlerManager> manager;
    uint64_t generation = 0;  // tells a router apart from a later one on the same address
  };
  static std::string key(const packetConn& c);

  std::mutex mu_;
  std::map<std::string, entry> conns_;
  uint64_t nextGeneration_ = 1;
  std::shared_ptr<logutils::Logger> logger_;
};

connMultiplexer& getMultiplexer();

}  // namespace quic
