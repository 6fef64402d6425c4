// Glue between ngtcp2 and nghttp3 shared by devrelay's HTTP/3 side and the test client:
// clock and randomness, the crypto callback table, and the output side of one HTTP/3
// connection, including the HTTP/3 datagram setting that nghttp3 does not send itself.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace quicglue {

inline constexpr uint64_t kSettingsH3Datagram = 0x33;
inline constexpr const char* kTls13Priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp nowTs();
void randomBytes(uint8_t* dst, size_t n);

// The callbacks the crypto helper library implements, for a server or a client.
void setCryptoCallbacks(ngtcp2_callbacks& cb, bool server);

// The crypto helper carries transport parameters only in extension 0x39, the code point of
// version 1. Draft-29 clients send them in 0xffa5 instead; without this the server never sees
// them and cannot settle the connection's version. Call on a server session after the helper
// configured it: a client's 0xffa5 parameters go to the connection, ours go back in the same
// extension. A client that sends 0x39 is answered by the helper as before.
int addDraftTransportParams(gnutls_session_t session);

// Appends the QUIC variable-length encoding of v.
void putVarint(std::string& out, uint64_t v);
// Reads one varint at p[*pos..len); false when incomplete.
bool getVarint(const uint8_t* p, size_t len, size_t* pos, uint64_t* v);

// Reads the peer's control stream far enough to see its first SETTINGS frame, which
// nghttp3 parses but does not show.
class SettingsTap {
 public:
  void feed(int64_t sid, const uint8_t* data, size_t len);
  bool seen() const { return seen_; }
  std::optional<uint64_t> value(uint64_t id) const;

 private:
  struct Uni {
    std::string buf;
    bool done = false;
  };
  std::map<int64_t, Uni> streams_;
  std::map<uint64_t, uint64_t> settings_;
  bool seen_ = false;
};

// One HTTP/3 connection's output: pulls stream data from nghttp3 and packets from ngtcp2.
// The control stream is diverted so that SETTINGS_H3_DATAGRAM=1 can be added to the first
// SETTINGS frame; those bytes are then owned here until the connection ends.
class H3Output {
 public:
  // Opens and binds the control and QPACK streams. Returns an nghttp3/ngtcp2 error or 0.
  int bindStreams(ngtcp2_conn* qc, nghttp3_conn* h3);
  // Writes up to maxPackets packets through send. Returns 0, or a fatal library error.
  int write(ngtcp2_conn* qc, nghttp3_conn* h3, const ngtcp2_path& path, size_t maxPackets,
            const std::function<void(const uint8_t*, size_t)>& send);
  // Acknowledgements for the control stream stop here; others go to nghttp3.
  int acked(nghttp3_conn* h3, int64_t sid, uint64_t datalen);
  void unblocked(nghttp3_conn* h3, int64_t sid);

 private:
  void divert(const nghttp3_vec* v, size_t n);
  int64_t ctrlSid_ = -1;
  bool ctrlBlocked_ = false;
  bool settingsDone_ = false;
  std::string ctrlPending_;          // control stream prefix until the SETTINGS frame is whole
  std::deque<std::string> ctrlOut_;  // stable bytes handed to ngtcp2 by offset
  uint64_t ctrlQueued_ = 0, ctrlSent_ = 0;
};

}  // namespace quicglue
