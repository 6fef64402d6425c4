// Test peer for the TLS driver: a GnuTLS server session in QUIC mode, fed and read in
// memory, and test certificates made at run time.
#pragma once

#include <gnutls/gnutls.h>

#include <cstdint>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "quic/internal/protocol/protocol.h"

namespace quic::handshake::testpeer {

// A test CA, a leaf for "localhost" signed by it, and a self-signed leaf for "localhost".
struct testCerts {
  std::string caPEM;
  std::string caFile;       // caPEM written to a temporary file
  std::string leafDER;      // signed by the CA
  std::string leafPEM;
  std::string leafKeyPEM;
  std::string selfSignedPEM;
  std::string selfSignedKeyPEM;
};
// Made once per process.
const testCerts& certs();

// Session ticket key and anti-replay state shared by the servers of one test.
class ticketIssuer {
 public:
  ticketIssuer();
  ~ticketIssuer();
  ticketIssuer(const ticketIssuer&) = delete;
  ticketIssuer& operator=(const ticketIssuer&) = delete;
  gnutls_datum_t key{};
  gnutls_anti_replay_t antiReplay = nullptr;
  std::set<std::string> seen;  // ClientHellos with early data, for replay detection
};

struct serverOptions {
  std::string priority =
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
      "%DISABLE_TLS13_COMPAT_MODE";
  std::vector<std::string> alpn = {"h3"};
  bool selfSigned = false;
  bool sendParams = true;
  std::vector<uint8_t> params;           // empty: valid server parameters are made
  ticketIssuer* tickets = nullptr;       // issue tickets (and resume with them)
  bool earlyData = false;                // accept early data (needs tickets and anti-replay)
  uint32_t maxEarlyData = 0xffffffff;    // what tickets announce with earlyData
  bool antiReplay = true;
};

class server {
 public:
  explicit server(serverOptions opts);
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Bytes of one crypto stream, any number of whole messages; each goes to GnuTLS alone.
  void feed(protocol::EncryptionLevel level, std::span<const uint8_t> bytes);
  // Messages written since the last call, per level.
  std::vector<std::vector<uint8_t>> take(protocol::EncryptionLevel level);

  bool complete = false;
  int error = 0;                         // the first fatal GnuTLS error
  std::set<unsigned> extensionsSeen;     // transport parameter code points in the ClientHello
  std::vector<uint8_t> clientParams;
  std::map<protocol::EncryptionLevel, std::vector<uint8_t>> readSecret, writeSecret;
  std::vector<unsigned> typesSent;       // handshake types written, in order
  bool resumed() const;
  bool earlyDataAccepted() const;
  gnutls_cipher_algorithm_t cipher() const;

 private:
  static int onRead(gnutls_session_t, gnutls_record_encryption_level_t, gnutls_handshake_description_t,
                    const void*, size_t);
  static int onSecret(gnutls_session_t, gnutls_record_encryption_level_t, const void*, const void*, size_t);
  static int onAlert(gnutls_session_t, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                     gnutls_alert_description_t) {
    return 0;
  }
  template <unsigned Type>
  static int onExtRecv(gnutls_session_t, const unsigned char*, size_t);
  template <unsigned Type>
  static int onExtSend(gnutls_session_t, gnutls_buffer_t);

  serverOptions opts_;
  gnutls_session_t s_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::map<protocol::EncryptionLevel, std::vector<std::vector<uint8_t>>> out_;
};

// Splits a crypto stream into whole handshake messages (4-byte header included).
std::vector<std::vector<uint8_t>> splitMessages(std::span<const uint8_t> bytes);

}  // namespace quic::handshake::testpeer
