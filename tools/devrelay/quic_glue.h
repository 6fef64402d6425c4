// Glue around ngtcp2 and nghttp3 shared by devrelay's HTTP/3 side, quicpeer and their test
// clients: clock and randomness, callbacks, sockets, settings, TLS sessions, the write and
// receive loops, closing, and the output side of one HTTP/3 connection, including the
// HTTP/3 datagram setting that nghttp3 does not send itself. Test tools only.
#pragma once

#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <poll.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quicglue {

inline constexpr uint64_t kSettingsH3Datagram = 0x33;
inline constexpr const char* kTls13Priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

ngtcp2_tstamp nowTs();
void randomBytes(uint8_t* dst, size_t n);

// The callbacks the crypto helper library implements for a server or a client, and rand.
// A client also gets random connection IDs with random reset tokens; a server sets its own
// get_new_connection_id (see newServerConnectionId).
ngtcp2_callbacks baseCallbacks(bool server);

// Connection IDs as map keys.
std::string cidKey(const uint8_t* data, size_t len);
std::string cidKey(const ngtcp2_cid& cid);

// A random server connection ID of cidlen bytes, with the stateless reset token that key
// derives for it (so a server that forgot the connection can still reset it).
int newServerConnectionId(ngtcp2_cid* cid, uint8_t* token, size_t cidlen, const uint8_t* key, size_t keylen);

// The connection IDs of a server's connections: finds the connection a packet is for, and
// keeps each connection's own keys so that they go with it.
template <class Conn>
class CidIndex {
 public:
  Conn* find(const uint8_t* data, size_t len) const {
    auto it = byCid_.find(cidKey(data, len));
    return it == byCid_.end() ? nullptr : it->second;
  }
  void add(Conn* c, std::vector<std::string>& owned, const ngtcp2_cid& cid) {
    std::string key = cidKey(cid);
    owned.push_back(key);
    byCid_[key] = c;
  }
  void remove(std::vector<std::string>& owned, const ngtcp2_cid& cid) {
    std::string key = cidKey(cid);
    byCid_.erase(key);
    std::erase(owned, key);
  }
  // Drops the keys of c that still name it.
  void forget(const Conn* c, const std::vector<std::string>& owned) {
    for (const auto& key : owned) {
      auto it = byCid_.find(key);
      if (it != byCid_.end() && it->second == c) byCid_.erase(it);
    }
  }
  void clear() { byCid_.clear(); }

 private:
  std::unordered_map<std::string, Conn*> byCid_;
};

// A client connection on path with random connection IDs (18 bytes towards the server, 17
// of our own) and clientSettings(). Returns an ngtcp2 error or 0.
int newClientConn(ngtcp2_conn** qc, const ngtcp2_path& path, uint32_t version, const ngtcp2_callbacks& cb,
                  const ngtcp2_transport_params& params, void* user);

// The path between two socket addresses (any sockaddr_* type).
ngtcp2_path makePath(void* local, socklen_t localLen, void* remote, socklen_t remoteLen);

// A non-blocking UDP socket with 4 MiB buffers bound to addr; *bound receives the address
// actually bound. -1 with errno set on failure.
int bindUdp(const sockaddr* addr, socklen_t len, sockaddr_storage* bound, socklen_t* boundLen);
// A non-blocking UDP socket connected to 127.0.0.1:port. -1 on failure.
int connectUdpLoopback(uint16_t port, sockaddr_in* local, sockaddr_in* remote);

// Settings of our servers: the clock now, CUBIC, a 10 s handshake timeout.
ngtcp2_settings serverSettings(ngtcp2_cc_algo cc = NGTCP2_CC_ALGO_CUBIC);
// "cubic", "reno", "bbr" or "bbr2" as ngtcp2's congestion controller; nullopt otherwise.
std::optional<ngtcp2_cc_algo> parseCcAlgo(std::string_view name);
// Settings of the test clients: the clock now, flow-control windows of 24 and 16 MiB.
ngtcp2_settings clientSettings();
// The parameters every server connection announces the same way: original_dcid, a reset
// token for scid derived from key, 8 connection IDs, DATAGRAM frames up to 65535 bytes.
void setServerParams(ngtcp2_transport_params& params, const ngtcp2_cid& odcid, const ngtcp2_cid& scid,
                     const uint8_t* key, size_t keylen);

// A server TLS session for qc: the crypto helper's setup, draft-29 transport parameters,
// the certificate, and the ALPN list (mandatory). Returns a GnuTLS or ngtcp2 error, or 0.
int setupServerSession(gnutls_session_t* tls, unsigned flags, const char* priority,
                       gnutls_certificate_credentials_t cred, const std::vector<std::string>& alpns,
                       ngtcp2_crypto_conn_ref* ref, ngtcp2_conn* qc);
// A client TLS session for qc towards "localhost", offering one ALPN; with caFile the
// server certificate is verified against it. Returns what failed, or an empty text.
std::string setupClientSession(gnutls_session_t* tls, gnutls_certificate_credentials_t* cred,
                               const std::string& caFile, const std::string& alpn, ngtcp2_crypto_conn_ref* ref,
                               ngtcp2_conn* qc);

// The CONNECTION_CLOSE error for a library error: the TLS alert for a crypto failure,
// else appError when set, else the transport error of liberr.
ngtcp2_connection_close_error closeErrorFor(ngtcp2_conn* qc, int liberr, std::optional<uint64_t> appError = {});

// A server connection's closing period: its CONNECTION_CLOSE, resent for every packet that
// still arrives, until the deadline of three PTOs.
struct Closing {
  std::vector<uint8_t> packet;
  ngtcp2_tstamp deadline = 0;
  // Writes the CONNECTION_CLOSE; false when the connection had nothing to write.
  bool start(ngtcp2_conn* qc, const ngtcp2_path& path, const ngtcp2_connection_close_error& ccerr);
};

// How many packets one write round may send: the connection's send quantum, at least one.
size_t burstLimit(ngtcp2_conn* qc);

// Makes the next packet into buf (at most maxUdp bytes): its size, 0 when there is nothing
// more to send, NGTCP2_ERR_WRITE_MORE to be called again without sending (also after a
// stream error it dealt with), or a fatal error.
using PacketMaker = std::function<ngtcp2_ssize(ngtcp2_path* path, ngtcp2_pkt_info* pi, uint8_t* buf, size_t maxUdp,
                                               ngtcp2_tstamp ts)>;
using PacketSink = std::function<void(const uint8_t*, size_t)>;
// Where packets are built and sent from.
class PacketOut {
 public:
  // Space for the next packet, at least maxLen bytes; the same space until commit.
  virtual uint8_t* room(size_t maxLen) = 0;
  // The packet in room() is len bytes long: it goes out.
  virtual void commit(size_t len) = 0;

 protected:
  ~PacketOut() = default;
};
// Sends packets from make until it has no more or maxPackets went out. Returns 0 or the
// fatal error of make.
int drain(ngtcp2_conn* qc, const ngtcp2_path& path, size_t maxPackets, const PacketMaker& make,
          const PacketSink& send);
int drain(ngtcp2_conn* qc, const ngtcp2_path& path, size_t maxPackets, const PacketMaker& make, PacketOut& out);

// Packets to one destination gathered into as few sends as the kernel allows: runs of
// equal-sized packets go out as one segmented send (UDP GSO), so a burst costs one system
// call instead of one per packet. Without kernel support every packet is sent alone. A
// full socket buffer loses the packets, as the network would.
class BatchSender {
 public:
  explicit BatchSender(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<uint8_t[]>(kMaxBytes)) {}

  // Packets for one destination built in place in the batch: room() gives the space for
  // the next packet (the same space until commit), commit() queues it.
  class To final : public PacketOut {
   public:
    To(BatchSender& b, const sockaddr_storage& to, socklen_t toLen) : b_(b), to_(to), toLen_(toLen) {}
    uint8_t* room(size_t maxLen) override { return b_.prepare(maxLen, to_, toLen_); }
    void commit(size_t len) override { b_.commit(len); }

   private:
    BatchSender& b_;
    const sockaddr_storage& to_;
    socklen_t toLen_;
  };

  // Queues a copy of one packet for to.
  void add(const uint8_t* data, size_t len, const sockaddr_storage& to, socklen_t toLen);
  // Sends everything queued.
  void flush();
  // Sends one packet at once (after what is queued).
  void sendNow(const uint8_t* data, size_t len, const sockaddr_storage& to, socklen_t toLen);

  // Segments per send at most, and bytes per send at most (below the UDP length limit).
  static constexpr size_t kMaxSegments = 64;
  static constexpr size_t kMaxBytes = 65000;

 private:
  // Space for a packet of up to maxLen bytes to `to`; what is queued goes first when the
  // packet could not join it.
  uint8_t* prepare(size_t maxLen, const sockaddr_storage& to, socklen_t toLen);
  void commit(size_t len);
  void sendAlone(const uint8_t* data, size_t len);

  int fd_;
  bool gso_ = true;  // off after the kernel refused a segmented send
  std::unique_ptr<uint8_t[]> buf_;
  size_t used_ = 0;
  size_t segment_ = 0;  // size of every packet of the run but the last
  size_t count_ = 0;
  bool closedRun_ = false;  // a shorter packet ended the run
  sockaddr_storage to_{};
  socklen_t toLen_ = 0;
};

// Waits on fds until one is ready or exp passed (UINT64_MAX: no limit). ppoll's result.
int pollUntil(pollfd* fds, size_t n, ngtcp2_tstamp exp);
// Reads up to 256 waiting datagrams from fd, several per system call, each handed to f in
// the order they arrived. buf is the room they are read into (grown to 1 MiB when smaller).
void recvBatch(int fd, std::vector<uint8_t>& buf,
               const std::function<void(const uint8_t*, size_t, const sockaddr_storage&, socklen_t)>& f);
// A Version Negotiation packet answering vc, listing versions.
ngtcp2_ssize writeVersionNegotiation(uint8_t* buf, size_t len, const ngtcp2_version_cid& vc, const uint32_t* versions,
                                     size_t n);

// The receive loop of a test client on a connected socket.
struct ClientLoop {
  // Runs before each wait; true once the session did what it came for.
  std::function<bool()> round;
  std::function<void()> write;
  // A failed read ("read") or timer ("expiry"); the callee decides whether the session ended.
  std::function<void(const char* where, int liberr)> fail;
  std::function<bool()> ended;
  // Longest wait in nanoseconds; 100 ms when not set.
  std::function<uint64_t()> maxWait;
  uint64_t closeCode = 0;  // application error of the CONNECTION_CLOSE sent when done
};
enum class LoopEnd { Done, Ended, TimedOut };
// Runs until round() is satisfied (a CONNECTION_CLOSE then says goodbye), the session
// ended, or timeout passed.
LoopEnd runClientLoop(int fd, ngtcp2_conn* qc, const ngtcp2_path& path, std::chrono::milliseconds timeout,
                      const ClientLoop& loop);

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
  // The same, building the packets in out.
  int write(ngtcp2_conn* qc, nghttp3_conn* h3, const ngtcp2_path& path, size_t maxPackets, PacketOut& out);
  // Acknowledgements for the control stream stop here; others go to nghttp3.
  int acked(nghttp3_conn* h3, int64_t sid, uint64_t datalen);
  void unblocked(nghttp3_conn* h3, int64_t sid);

 private:
  PacketMaker maker(ngtcp2_conn* qc, nghttp3_conn* h3);
  void divert(const nghttp3_vec* v, size_t n);
  int64_t ctrlSid_ = -1;
  bool ctrlBlocked_ = false;
  bool settingsDone_ = false;
  std::string ctrlPending_;          // control stream prefix until the SETTINGS frame is whole
  std::deque<std::string> ctrlOut_;  // stable bytes handed to ngtcp2 by offset
  uint64_t ctrlQueued_ = 0, ctrlSent_ = 0;
  // Stream data nghttp3 handed out in this write round that no packet carries yet: the next
  // packets take it from here instead of asking nghttp3 again for every packet. nghttp3
  // keeps these bytes until they are acknowledged, and no acknowledgement is read during a
  // round, so the vectors stay valid until the round ends.
  struct Unsent {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    size_t at = 0, cnt = 0;  // vec[at, cnt) are left; vec[at] is trimmed by what went out
    void clear() { at = cnt = 0; }
    bool empty() const { return at == cnt; }
    void consume(uint64_t n);
  } unsent_;
};

}  // namespace quicglue
