// h3get: fetch a URL over HTTP/3 on our QUIC stack, for developers, tests and benchmarks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/error.h"
#include "quic/config.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/protocol/version.h"

namespace h3get {

struct options {
  std::string url;
  std::string output;  // empty: standard output
  std::string ca;      // trust these certificates instead of the system roots
  bool insecure = false;
  quic::protocol::VersionNumber version = quic::protocol::Version1;
  std::vector<uint16_t> ciphers;  // empty: all
  std::string sessionFile;
  int count = 1;
  quic::CongestionControl cc = quic::CongestionControl::Cubic;
  bool stats = false;
  bool help = false;
};

std::string usage();

// args without the program name. Also checks the URL (its port must be 1 to 65535; an
// empty port means 443) and that the --ca file can be read and holds a certificate.
net::Result<options> parseArgs(const std::vector<std::string>& args);

// "AES-128-GCM:CHACHA20-POLY1305", "TLS_AES_256_GCM_SHA384,TLS_CHACHA20_POLY1305_SHA256", ...
net::Result<std::vector<uint16_t>> parseCiphers(std::string_view list);

// Why a body is not complete: empty when it is; otherwise that it ended early (read error)
// or fell short of its Content-Length, with the byte counts. contentLength -1: unknown.
std::string bodyProblem(uint64_t got, int64_t contentLength, const net::Error& readErr);

// A ticket store kept in one file: the ticket of the last connection, for the next run.
// A missing or unreadable file means no ticket.
class fileTicketCache final : public quic::handshake::TicketCache {
 public:
  explicit fileTicketCache(std::string path);
  std::optional<quic::handshake::CachedSession> Get(const std::string& sessionKey) override;
  void Put(const std::string& sessionKey, quic::handshake::CachedSession state) override;
  // Whether the file held a ticket when the cache was made.
  bool Loaded() const { return loaded_.has_value(); }

 private:
  std::string path_;
  std::optional<std::pair<std::string, quic::handshake::CachedSession>> loaded_;
};

// Runs the fetches; the process exit code (0 only when every response was 200 with a
// complete body).
int run(const options& o);

}  // namespace h3get
