// The connection IDs the peer issued to us: spare IDs from NEW_CONNECTION_ID frames kept
// in sequence order, Retire Prior To honoured, a switch to a fresh ID after a randomised
// number of packets, and the active ID's stateless reset token kept registered with the
// packet router. Used only on the connection's run loop.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "net/error.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/linked_list.h"
#include "quic/internal/utils/rand.h"
#include "quic/internal/wire/frames.h"

namespace quic {

// The router operations the manager needs, bound by the connection.
struct connIDManagerCallbacks {
  // Packets ending in token are stateless resets for this connection.
  std::function<void(const protocol::StatelessResetToken&)> addStatelessResetToken;
  std::function<void(const protocol::StatelessResetToken&)> removeStatelessResetToken;
  std::function<void(wire::Frame)> queueControlFrame;
};

class connIDManager {
 public:
  connIDManager(const protocol::ConnectionID& initialDestConnID, connIDManagerCallbacks callbacks);

  // For a NEW_CONNECTION_ID frame.
  net::Error Add(const wire::NewConnectionIDFrame& f);
  // The destination ID for the next packet; may switch to a spare ID first.
  protocol::ConnectionID Get();

  // No ID changes happen before the handshake completes.
  void SetHandshakeComplete() noexcept { handshakeComplete = true; }
  // Counts a sent packet towards the next switch.
  void SentPacket() noexcept { packetsSinceLastChange++; }
  // Replaces the initial ID (after a Retry, or with the ID the server chose).
  void ChangeInitialConnID(const protocol::ConnectionID& id);
  // The initial ID's token from the server's transport parameters.
  void SetStatelessResetToken(const protocol::StatelessResetToken& token);
  // The preferred address's ID, which has sequence number 1.
  net::Error AddPreferredAddressConnID(const protocol::ConnectionID& id, const protocol::StatelessResetToken& token);
  // Unregisters the active token.
  void Close();

  uint64_t ActiveSequenceNumber() const noexcept { return activeSequenceNumber; }
  size_t NumSpare() const noexcept { return queue.Len(); }

 private:
  net::Error add(const wire::NewConnectionIDFrame& f);
  net::Error addConnectionID(uint64_t seq, const protocol::ConnectionID& id, const protocol::StatelessResetToken& token);
  void updateConnectionID();
  bool shouldUpdateConnID() const noexcept;
  void queueRetire(uint64_t seq);

  utils::NewConnectionIDList queue;
  bool handshakeComplete = false;
  uint64_t activeSequenceNumber = 0;
  uint64_t highestRetired = 0;
  protocol::ConnectionID activeConnectionID;
  std::optional<protocol::StatelessResetToken> activeStatelessResetToken;
  utils::Rand rand;
  uint32_t packetsSinceLastChange = 0;
  uint32_t packetsPerConnectionID = 0;
  connIDManagerCallbacks cb;
};

}  // namespace quic
