// The TLS 1.3 client handshake of one QUIC connection (RFC 9001): handshake messages from
// the crypto streams go into the TLS engine, its output goes to the Initial and Handshake
// crypto streams, its traffic secrets become sealers and openers, the transport parameters
// travel in a TLS extension, and 0-RTT state is kept with session tickets.
//
// The engine runs inline: RunHandshake writes the ClientHello before it returns, and each
// HandleMessage has the engine consume that message before it returns. Keys for a level are
// therefore installed before the connection reads or writes at that level, and the peer's
// transport parameters are reported before completion. All operations except the getters
// belong to the connection's run loop; the getters may be called from any thread.
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/handshake/tls_engine.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/logutils/logger.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/wire/transport_parameters.h"

namespace quic::handshake {

// Implemented by the connection.
class handshakeRunner {
 public:
  virtual ~handshakeRunner() = default;
  // Keys of that level were discarded.
  virtual void DropKeys(protocol::EncryptionLevel level) = 0;
  // The handshake failed; the connection closes with err.
  virtual void OnError(net::Error err) = 0;
  virtual void OnHandshakeComplete() = 0;
  virtual void OnReceivedParams(const wire::TransportParameters& params) = 0;
};

// Appends bytes to one crypto stream.
using cryptoStreamWriter = std::function<void(std::span<const uint8_t>)>;

class CryptoSetup {
 public:
  virtual ~CryptoSetup() = default;
  // After a Retry: new Initial keys for the new Destination Connection ID.
  virtual void ChangeConnectionID(const protocol::ConnectionID& connID) = 0;
  virtual net::Error Close() = 0;
  virtual handshake::ConnectionState ConnectionState() const = 0;
  virtual net::Result<std::shared_ptr<LongHeaderOpener>> Get0RTTOpener() = 0;
  virtual net::Result<std::shared_ptr<LongHeaderSealer>> Get0RTTSealer() = 0;
  virtual net::Result<std::shared_ptr<ShortHeaderOpener>> Get1RTTOpener() = 0;
  virtual net::Result<std::shared_ptr<ShortHeaderSealer>> Get1RTTSealer() = 0;
  virtual net::Result<std::shared_ptr<LongHeaderOpener>> GetHandshakeOpener() = 0;
  virtual net::Result<std::shared_ptr<LongHeaderSealer>> GetHandshakeSealer() = 0;
  virtual net::Result<std::shared_ptr<LongHeaderOpener>> GetInitialOpener() = 0;
  virtual net::Result<std::shared_ptr<LongHeaderSealer>> GetInitialSealer() = 0;
  // A server operation; a client has no tickets to issue.
  virtual net::Result<std::vector<uint8_t>> GetSessionTicket() = 0;
  // One complete handshake message from the crypto stream of encLevel. True when no more
  // handshake data is expected at that level.
  virtual bool HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel encLevel) = 0;
  // Starts the handshake: the ClientHello is written before this returns. Completion and
  // failure are reported through the handshakeRunner.
  virtual void RunHandshake() = 0;
  virtual void SetHandshakeConfirmed() = 0;
  virtual net::Error SetLargest1RTTAcked(protocol::PacketNumber pn) = 0;
};

// Settled once the ClientHello is written: the transport parameters restored for 0-RTT, or
// none when no 0-RTT is done.
using zeroRTTParametersFuture = std::shared_future<std::optional<wire::TransportParameters>>;

// The revision of the client session state kept with each session ticket.
inline constexpr uint64_t clientSessionStateRevision = 3;

// `rttStats` and `runner` must outlive the returned object.
std::pair<std::unique_ptr<CryptoSetup>, zeroRTTParametersFuture> NewCryptoSetupClient(
    cryptoStreamWriter initialStream, cryptoStreamWriter handshakeStream, const protocol::ConnectionID& connID,
    std::string localAddr, std::string remoteAddr, const wire::TransportParameters& tp, handshakeRunner* runner,
    TLSConfig tlsConf, bool enable0RTT, congestion::RTTStats* rttStats, std::shared_ptr<logutils::Logger> logger,
    protocol::VersionNumber version);

// The one-byte TLS handshake message type and its name in log lines and errors.
std::string messageTypeString(uint8_t t);

}  // namespace quic::handshake
