// The Retry Integrity Tag (RFC 9001, section 5.8).
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/version.h"

namespace quic::handshake {

// The 16-byte tag of a Retry packet given without its tag, for the Destination Connection
// ID of the client's first Initial. Version 1 uses the key and nonce of RFC 9001, the
// version 2 draft its own, and every other version those of draft 29. Thread-safe.
std::array<uint8_t, 16> GetRetryIntegrityTag(std::span<const uint8_t> retry,
                                             const protocol::ConnectionID& origDestConnID,
                                             protocol::VersionNumber version);

}  // namespace quic::handshake
