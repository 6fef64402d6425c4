// HKDF labels that depend on the QUIC version: the version 2 draft (0x709a50c4) uses its
// own labels for packet keys, IVs and header protection keys; every other version uses
// those of RFC 9001.
#pragma once

#include <string_view>

#include "quic/internal/protocol/version.h"

namespace quic::handshake {

constexpr std::string_view keyLabel(protocol::VersionNumber v) {
  return v == protocol::Version2 ? "quicv2 key" : "quic key";
}
constexpr std::string_view ivLabel(protocol::VersionNumber v) {
  return v == protocol::Version2 ? "quicv2 iv" : "quic iv";
}
constexpr std::string_view hpLabel(protocol::VersionNumber v) {
  return v == protocol::Version2 ? "quicv2 hp" : "quic hp";
}
// The key update label is the same for every version.
inline constexpr std::string_view keyUpdateLabel = "quic ku";

}  // namespace quic::handshake
