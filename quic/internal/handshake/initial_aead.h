// Initial packet protection (RFC 9001, section 5.2), derived from the Destination
// Connection ID the client chose, with the salt and labels of the QUIC version.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "quic/internal/handshake/interface.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

struct initialSecrets {
  std::vector<uint8_t> client;  // 32 bytes
  std::vector<uint8_t> server;  // 32 bytes
};

// The client and server Initial secrets for a connection ID and version.
initialSecrets computeSecrets(const protocol::ConnectionID& connID, protocol::VersionNumber v);

struct keyAndIV {
  std::vector<uint8_t> key;  // 16 bytes
  std::vector<uint8_t> iv;   // 12 bytes
};

// The AES-128-GCM key and IV of an Initial secret.
keyAndIV computeInitialKeyAndIV(std::span<const uint8_t> secret, protocol::VersionNumber v);

struct InitialAEAD {
  std::unique_ptr<LongHeaderSealer> sealer;
  std::unique_ptr<LongHeaderOpener> opener;
};

// The sealer (own secret) and opener (peer's secret) of the Initial level for an endpoint
// of the given role.
InitialAEAD NewInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers,
                           protocol::VersionNumber v);

}  // namespace quic::handshake
