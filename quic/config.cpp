/*
 * Fills in and checks connection settings. populateConfig copies the caller's config, or an empty
 * one, and replaces each zero field with its protocol default. It also turns negative stream
 * limits into 0 and leaves ConnectionIDLength alone. validateConfig rejects stream limits above
 * the protocol maximum and invalid versions.
 */
#include "quic/config.h"

#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

Config populateConfig(const Config* config) {
  // A null config gives a default-constructed Config, so every field below takes its default.
  Config c = config ? *config : Config{};
  if (c.Versions.empty()) c.Versions.assign(protocol::SupportedVersions.begin(), protocol::SupportedVersions.end());
  if (c.HandshakeIdleTimeout == std::chrono::nanoseconds::zero()) {
    c.HandshakeIdleTimeout = protocol::DefaultHandshakeIdleTimeout;
  }
  if (c.MaxIdleTimeout == std::chrono::nanoseconds::zero()) c.MaxIdleTimeout = protocol::DefaultIdleTimeout;
  if (c.InitialStreamReceiveWindow == 0) c.InitialStreamReceiveWindow = protocol::DefaultInitialMaxStreamData;
  if (c.MaxStreamReceiveWindow == 0) c.MaxStreamReceiveWindow = protocol::DefaultMaxReceiveStreamFlowControlWindow;
  if (c.InitialConnectionReceiveWindow == 0) c.InitialConnectionReceiveWindow = DefaultInitialConnectionReceiveWindow;
  if (c.MaxConnectionReceiveWindow == 0) {
    c.MaxConnectionReceiveWindow = protocol::DefaultMaxReceiveConnectionFlowControlWindow;
  }
  // For example, 0 becomes the default, -1 becomes 0 (no peer-initiated streams) and 10 stays 10.
  if (c.MaxIncomingStreams == 0) {
    c.MaxIncomingStreams = protocol::DefaultMaxIncomingStreams;
  } else if (c.MaxIncomingStreams < 0) {
    c.MaxIncomingStreams = 0;
  }
  if (c.MaxIncomingUniStreams == 0) {
    c.MaxIncomingUniStreams = protocol::DefaultMaxIncomingUniStreams;
  } else if (c.MaxIncomingUniStreams < 0) {
    c.MaxIncomingUniStreams = 0;
  }
  return c;
}

net::Error validateConfig(const Config* config) {
  if (!config) return {};
  // Only an upper bound is checked here; negative values pass and are later clamped to 0 by
  // populateConfig.
  if (config->MaxIncomingStreams > protocol::MaxStreamCount) {
    return net::Error::msg("invalid value for Config.MaxIncomingStreams");
  }
  if (config->MaxIncomingUniStreams > protocol::MaxStreamCount) {
    return net::Error::msg("invalid value for Config.MaxIncomingUniStreams");
  }
  // An empty Versions list passes this check; populateConfig later fills it with the supported
  // versions.
  for (protocol::VersionNumber v : config->Versions) {
    if (!protocol::IsValidVersion(v)) return net::Error::msg(protocol::String(v) + " is not a valid QUIC version");
  }
  return {};
}

}  // namespace quic
