// The QUIC configuration record. Zero fields mean "use the default"; populateConfig fills
// them in a copy, and validateConfig rejects values no connection can use.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "quic/internal/congestion/interface.h"
#include "quic/internal/protocol/version.h"

namespace quic {

class Connection;

// The congestion controller of a connection's sender: Cubic (a loss-based window) or BBR
// (a model of the path's bandwidth and RTT, tolerant of random loss).
using CongestionControl = congestion::Algorithm;

// Stores address-validation tokens from NEW_TOKEN frames, keyed by server.
class TokenStore {
 public:
  virtual ~TokenStore() = default;
  virtual std::optional<std::vector<uint8_t>> Pop(const std::string& key) = 0;
  virtual void Put(const std::string& key, std::vector<uint8_t> token) = 0;
};

// Optional sink for connection events; none is configured by this program.
class Tracer {
 public:
  virtual ~Tracer() = default;
};

struct Config {
  // Offered versions, most preferred first.
  std::vector<protocol::VersionNumber> Versions;
  // Length of our source connection IDs; the dialer picks 4 when the caller owns the socket.
  int ConnectionIDLength = 0;
  std::chrono::nanoseconds HandshakeIdleTimeout{0};
  std::chrono::nanoseconds MaxIdleTimeout{0};
  // Server-side token check; a client never calls it.
  std::function<bool(const std::string& remoteAddr, std::span<const uint8_t> token)> AcceptToken;
  std::shared_ptr<quic::TokenStore> TokenStore;
  uint64_t InitialStreamReceiveWindow = 0;
  uint64_t MaxStreamReceiveWindow = 0;
  uint64_t InitialConnectionReceiveWindow = 0;
  uint64_t MaxConnectionReceiveWindow = 0;
  // Permission to grow the connection window to size; unset allows it.
  std::function<bool(Connection* conn, uint64_t size)> AllowConnectionWindowIncrease;
  // Peer-initiated streams allowed at once; 0 means the default, a negative value none.
  int64_t MaxIncomingStreams = 0;
  int64_t MaxIncomingUniStreams = 0;
  // Key for stateless reset tokens; empty: random tokens and no resets sent.
  std::vector<uint8_t> StatelessResetKey;
  // Upper bound of the keep-alive PING interval; 0: no keep-alive.
  std::chrono::nanoseconds KeepAlivePeriod{0};
  // Keep-alive PINGs only while a bidirectional stream we opened is open, so that an idle
  // connection still idles out.
  bool KeepAliveOnlyWithOpenStreams = false;
  // 0: off. Otherwise a connection that has heard nothing from the peer for this long (and
  // for at least deadPathPTOs probe timeouts) while ack-eliciting packets of its own wait
  // for an acknowledgement gives the path up as dead (qerr::DeadPathError), long before
  // its idle timeout.
  std::chrono::nanoseconds DeadPathTimeout{0};
  bool DisablePathMTUDiscovery = false;
  bool DisableVersionNegotiationPackets = false;
  bool EnableDatagrams = false;
  quic::CongestionControl CongestionControl = quic::CongestionControl::Cubic;
  std::shared_ptr<quic::Tracer> Tracer;
};

inline constexpr uint64_t DefaultInitialConnectionReceiveWindow = 786432;  // 768 KiB

// A copy of config (an empty one when null) with every zero field set to its default.
// The connection ID length stays as given: its default depends on who owns the socket.
Config populateConfig(const Config* config);

// Stream limits above 2^60 fail with "invalid value for Config.MaxIncomingStreams" (or
// ...UniStreams); a version that is neither QUIC version 1 nor supported fails with
// "<version> is not a valid QUIC version". A null config is valid.
net::Error validateConfig(const Config* config);

}  // namespace quic
