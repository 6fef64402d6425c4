// What the caller gives the TLS driver (server name, ALPN list, how the server's
// certificate is judged, where session tickets are kept) and what it reports back about a
// finished handshake. Nothing here depends on the TLS engine in use.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/error.h"

namespace quic::handshake {

// Judges the server's certificate list (DER, leaf first). An error rejects the server; its
// text becomes the message of the handshake failure.
using ChainVerifier = std::function<net::Error(const std::vector<std::string>& derChain)>;

// The three ways a client judges the server's certificate.
enum class CertCheck : uint8_t {
  SystemRoots,  // path validation against the system's roots plus the server name
  None,         // accept any certificate
  Callback,     // only VerifyChain decides (pinning, for example)
};

// A resumable session: the engine's opaque ticket and, beside it, the driver's own state
// (the engine cannot carry data of ours inside its ticket).
struct CachedSession {
  std::vector<uint8_t> Ticket;   // engine-specific session blob
  std::vector<uint8_t> AppData;  // the driver's client session state
  uint32_t MaxEarlyData = 0;     // early data the server allows with this ticket; 0: none
};

// Keeps session tickets between connections. A ticket handed out by Get is removed: each
// is used at most once. Implementations must be safe for use by several connections.
class TicketCache {
 public:
  virtual ~TicketCache() = default;
  virtual std::optional<CachedSession> Get(const std::string& sessionKey) = 0;
  virtual void Put(const std::string& sessionKey, CachedSession state) = 0;
};

// An in-memory cache of at most `capacity` session keys, least recently used evicted first,
// holding the few newest tickets of each key.
std::shared_ptr<TicketCache> NewLRUTicketCache(size_t capacity);

struct TLSConfig {
  std::string ServerName;         // SNI, host-name check and session cache key
  std::vector<std::string> ALPN;  // application protocols by preference; one must be selected
  CertCheck Verification = CertCheck::SystemRoots;
  ChainVerifier VerifyChain;              // for CertCheck::Callback
  std::shared_ptr<TicketCache> Sessions;  // none: no resumption
  // TLS 1.3 cipher suites to offer (IANA ids), in preference order; empty: all three.
  std::vector<uint16_t> CipherSuites;
};

// The one interface through which every policy is applied: empty for CertCheck::None,
// otherwise a function that judges a DER chain. SystemRoots uses the same X.509 path
// validation as the TCP transport.
ChainVerifier chainVerifierFor(const TLSConfig& conf);

struct ConnectionState {
  bool Complete = false;
  bool Resumed = false;
  bool Used0RTT = false;
  uint16_t Suite = 0;
  std::string ALPN;
  std::string ServerName;
  std::vector<std::string> PeerChain;  // DER, leaf first
};

// "TLS_AES_128_GCM_SHA256" and so on; "unknown" for other ids.
std::string cipherSuiteName(uint16_t id);

}  // namespace quic::handshake
