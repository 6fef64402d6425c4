// A QUIC test server on an independent stack: it echoes bidirectional streams and DATAGRAM
// frames, or serves "GET <n>\n" downloads in sink mode, and can be told to misbehave in
// ways a client must survive (Retry, Version Negotiation, key updates, forced closes,
// forgetting its connections). For tests and development only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/error.h"

namespace quicpeer {

inline constexpr uint32_t kVersion1 = 0x00000001;
inline constexpr uint32_t kVersion2Draft = 0x709a50c4;
inline constexpr uint32_t kVersionDraft29 = 0xff00001d;

struct Config {
  uint16_t port = 0;  // 0: the system picks one
  // Server certificate and key (PEM). Empty: a throwaway set is made in a temporary folder;
  // caFile() then names the CA that signed it.
  std::string certFile, keyFile;
  std::vector<std::string> alpns = {"quicpeer-echo"};
  // Versions a connection may use. Initials of other versions get Version Negotiation.
  std::vector<uint32_t> versions = {kVersion1, kVersion2Draft, kVersionDraft29};
  // Versions listed in Version Negotiation packets; empty: `versions`.
  std::vector<uint32_t> vnVersions;
  bool retry = false;                // answer each token-less Initial with a Retry
  uint64_t keyUpdateEvery = 0;       // initiate a key update each time this many more bytes moved
  std::optional<uint64_t> closeAfterBytes;  // close with closeErrorCode after this many bytes
  uint64_t closeErrorCode = 0;
  uint64_t idleTimeoutMs = 30000;
  bool sessionTickets = true;        // issue tickets so clients can resume
  bool acceptEarlyData = false;      // accept 0-RTT on resumption (otherwise it is rejected)
  // GnuTLS cipher names allowed, e.g. {"CHACHA20-POLY1305"}; empty: the library's defaults.
  std::vector<std::string> ciphers;
  bool sink = false;                 // serve "GET <n>\n" instead of echoing
  // Key of stateless reset tokens. Fixed, so tokens handed out before vanish() still match.
  std::array<uint8_t, 32> statelessResetKey = {
      0x71, 0x70, 0x65, 0x65, 0x72, 0x2d, 0x72, 0x65, 0x73, 0x65, 0x74, 0x2d, 0x6b, 0x65, 0x79, 0x2d,
      0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66};
  bool verbose = false;              // one line per connection event on stderr
};

// What the server did so far (read at any time from any thread).
struct Stats {
  uint64_t connections = 0;       // connections accepted
  uint64_t handshakes = 0;        // handshakes completed
  uint64_t connectionIds = 0;     // extra connection IDs issued (NEW_CONNECTION_ID)
  uint64_t retries = 0;           // Retry packets sent
  uint64_t versionNegotiations = 0;
  uint64_t statelessResets = 0;
  uint64_t keyUpdates = 0;        // key updates this server initiated
  uint64_t earlyDataAccepted = 0; // connections that accepted 0-RTT
  uint64_t closedByServer = 0;    // connections closed with closeErrorCode
  uint64_t streamBytesIn = 0, streamBytesOut = 0;
  uint64_t datagramsIn = 0, datagramsOut = 0;
};

class Server {
 public:
  // Binds 127.0.0.1:config.port and starts serving on a thread of its own.
  static net::Result<std::unique_ptr<Server>> start(Config config);
  ~Server();  // stops the thread and frees every connection
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  uint16_t port() const;
  // CA certificate of the generated server certificate; empty when one was given.
  std::string caFile() const;
  Stats stats() const;

  // Forget every connection without a word; later packets for them get a stateless reset.
  void vanish();
  // Close every connection with an application error code.
  void closeAll(uint64_t errorCode);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quicpeer
