// The connection IDs we issue to the peer: created on demand up to the peer's limit,
// announced in NEW_CONNECTION_ID frames, registered with the packet router, and retired
// when the peer sends RETIRE_CONNECTION_ID. Used only on the connection's run loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "net/error.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frames.h"

namespace quic {

class packetHandler;

// The router operations the generator needs, bound by the connection.
struct connIDGeneratorCallbacks {
  // Route packets for id to this connection.
  std::function<void(const protocol::ConnectionID&)> addConnectionID;
  std::function<protocol::StatelessResetToken(const protocol::ConnectionID&)> getStatelessResetToken;
  // Stop routing id at once.
  std::function<void(const protocol::ConnectionID&)> removeConnectionID;
  // Stop routing id after a grace period.
  std::function<void(const protocol::ConnectionID&)> retireConnectionID;
  // Route id to the closed-connection handler instead.
  std::function<void(const protocol::ConnectionID&, std::shared_ptr<packetHandler>)> replaceWithClosed;
  std::function<void(wire::Frame)> queueControlFrame;
};

class connIDGenerator {
 public:
  // initialConnectionID has sequence number 0 and fixes the length of every ID issued;
  // with length 0 no further IDs are issued. initialClientDestConnID is kept by servers
  // only (empty for a client).
  connIDGenerator(const protocol::ConnectionID& initialConnectionID,
                  const protocol::ConnectionID& initialClientDestConnID, connIDGeneratorCallbacks callbacks,
                  protocol::VersionNumber version);

  // Issues IDs until min(limit, MaxIssuedConnectionIDs) are active; called with the
  // peer's active_connection_id_limit.
  net::Error SetMaxActiveConnIDs(uint64_t limit);
  // For a RETIRE_CONNECTION_ID frame; sentWithDestConnID is the Destination Connection ID
  // of the packet that carried it.
  net::Error Retire(uint64_t seq, const protocol::ConnectionID& sentWithDestConnID);
  // Unregisters every ID.
  void RemoveAll();
  // Points every ID at the closed-connection handler.
  void ReplaceWithClosed(const std::shared_ptr<packetHandler>& handler);

  size_t NumActive() const noexcept { return activeSrcConnIDs.size(); }

 private:
  net::Error issueNewConnID();

  int connIDLen;
  uint64_t highestSeq = 0;
  std::map<uint64_t, protocol::ConnectionID> activeSrcConnIDs;
  protocol::ConnectionID initialClientDestConnID;
  connIDGeneratorCallbacks cb;
  protocol::VersionNumber version;
};

}  // namespace quic
