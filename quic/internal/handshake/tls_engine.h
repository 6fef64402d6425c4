// The TLS 1.3 engine as the driver sees it: a client handshake fed one handshake message at
// a time, reporting what it produces through tlsEngineHooks. Every hook runs synchronously
// inside Start or HandleMessage, on the caller's thread. Replacing the engine means
// implementing tlsEngine; the driver does not change.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::handshake {

// Implemented by the driver. Levels are QUIC encryption levels.
class tlsEngineHooks {
 public:
  virtual ~tlsEngineHooks() = default;
  // One outgoing handshake message (with its 4-byte header) for the crypto stream of
  // `level` (Initial or Handshake).
  virtual void WriteRecord(protocol::EncryptionLevel level, std::span<const uint8_t> msg) = 0;
  virtual void SetReadKey(protocol::EncryptionLevel level, const cipherSuite& suite,
                          std::span<const uint8_t> trafficSecret) = 0;
  virtual void SetWriteKey(protocol::EncryptionLevel level, const cipherSuite& suite,
                           std::span<const uint8_t> trafficSecret) = 0;
  // The alert this side sends because the handshake failed.
  virtual void SendAlert(uint8_t alert) = 0;
  // The peer's transport parameters extension from EncryptedExtensions. An error fails the
  // handshake with that error.
  virtual net::Error ReceivedTransportParameters(std::span<const uint8_t> data) = 0;
  // The server refused the early data offered.
  virtual void Rejected0RTT() = 0;
  // A new session ticket: the engine's blob and the early data limit of the ticket.
  virtual void StoreSession(std::vector<uint8_t> ticket, uint32_t maxEarlyData) = 0;
};

struct tlsEngineConfig {
  std::string ServerName;
  std::vector<std::string> ALPN;
  ChainVerifier Verify;    // empty: no check
  uint16_t ExtensionType = 0;          // the transport parameters extension code point
  std::vector<uint8_t> ExtensionData;  // our encoded transport parameters
  std::vector<uint16_t> CipherSuites;  // IANA ids in preference order; empty: all three
};

class tlsEngine {
 public:
  virtual ~tlsEngine() = default;
  // Starts the client handshake: the ClientHello is written through the hooks. With
  // `resume` the engine offers that session, and early data when `offerEarlyData`.
  virtual net::Error Start(const std::vector<uint8_t>* resume, bool offerEarlyData) = 0;
  // One complete handshake message received at `level`. A failure returns the error; when
  // the engine chose an alert, SendAlert was called before. Errors raised by a hook come
  // back unchanged. After a failure every call fails.
  virtual net::Error HandleMessage(protocol::EncryptionLevel level, std::span<const uint8_t> msg) = 0;
  virtual bool HandshakeComplete() const = 0;
  // Whether the ServerHello just processed was a HelloRetryRequest.
  virtual bool ReceivedHelloRetryRequest() const = 0;
  virtual ConnectionState State() const = 0;
};

std::unique_ptr<tlsEngine> newGnuTLSClientEngine(tlsEngineConfig conf, tlsEngineHooks* hooks);

}  // namespace quic::handshake
