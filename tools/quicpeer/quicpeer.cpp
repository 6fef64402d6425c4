/*
 * Runs a QUIC test server on ngtcp2 and GnuTLS, bound to IPv4 loopback, that echoes each
 * bidirectional stream back or, in sink mode, answers a "GET n" line with n pattern bytes.
 * Server::start runs init and then a thread in Impl::run, which polls the UDP socket, an eventfd
 * woken by commands posted from other threads, and the earliest connection timer. onDatagram
 * routes each packet by destination connection ID through byCid to its Conn, or answers with
 * Version Negotiation, Retry or a stateless reset, or accepts a new connection. Each Conn's read
 * and expiry end in write, which packs datagrams, stream data and closes into packets; connections
 * marked dead are freed by sweep at the end of each loop turn.
 */
#include "tools/quicpeer/quicpeer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include "tools/devrelay/certs.h"
#include "tools/devrelay/quic_glue.h"

namespace quicpeer {
namespace {

// Length of the connection IDs this server issues; also the length used to read short-header
// destination IDs, which carry no length field.
constexpr size_t kScidLen = 18;
constexpr size_t kChunkSize = 16384;
constexpr size_t kMaxPacket = 1452;

using quicglue::nowTs;
using quicglue::randomBytes;

// Download payload of sink mode: byte i of a response is i % 251, so a client can check any
// range without keeping state. The buffer never moves, as ngtcp2 keeps pointers into it
// until the bytes are acknowledged.
const uint8_t* sinkPattern() {
  // Built once on first use; the extra 251 bytes let a read start at any offset modulo 251 and
  // still cover kChunkSize bytes, e.g. sent 300 starts at 49 and ends at 16433, within 16635.
  static const std::vector<uint8_t> pattern = [] {
    std::vector<uint8_t> p(kChunkSize + 251);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i % 251);
    return p;
  }();
  return pattern.data();
}

// Bytes received on a stream and waiting to be echoed. Fixed-size chunks, so that the
// addresses handed to ngtcp2 stay valid until the peer acknowledges them.
struct Chunk {
  uint8_t data[kChunkSize];
};

struct Stream {
  int64_t id = 0;
  std::deque<std::unique_ptr<Chunk>> chunks;
  // Offsets below base belong to chunks already freed after acknowledgement.
  uint64_t base = 0;      // stream offset of chunks.front()
  uint64_t received = 0;  // bytes received (echo) or to send (sink)
  uint64_t sent = 0;      // bytes handed to ngtcp2
  bool finReceived = false;
  bool finSent = false;
  bool blocked = false;   // stream flow control: wait for extend_max_stream_data
  // Set by the stream-close callback; write erases closed streams after packet building.
  bool closed = false;   // ngtcp2 is done with it: free it
  bool aborted = false;  // reset: write nothing more
  std::optional<uint64_t> abortCode;  // shut the stream down at the next write
  // Sink mode: the request line while it is incomplete, then the response size.
  std::string request;
  bool sinkStarted = false;

  void append(const uint8_t* data, size_t len) {
    while (len > 0) {
      // Bytes already in the last chunk: received minus base minus the full chunks before it, e.g.
      // base 0, received 20000 and two chunks give 3616.
      size_t used = received - base - (chunks.empty() ? 0 : (chunks.size() - 1) * kChunkSize);
      // A fresh chunk starts when there is none or the last one is full.
      if (chunks.empty() || used == kChunkSize) {
        chunks.push_back(std::make_unique<Chunk>());
        used = 0;
      }
      size_t n = std::min(len, kChunkSize - used);
      std::memcpy(chunks.back()->data + used, data, n);
      data += n;
      len -= n;
      received += n;
    }
  }
  // Frees chunks the peer has acknowledged in full.
  void acked(uint64_t upTo) {
    // A chunk is freed only when acknowledged past its end and filled to its end, so a partly
    // filled last chunk stays for later appends; e.g. base 0, received 20000, upTo 16384 frees one
    // chunk and base becomes 16384.
    while (!chunks.empty() && upTo >= base + kChunkSize && received >= base + kChunkSize) {
      chunks.pop_front();
      base += kChunkSize;
    }
  }
  bool wantsWrite() const {
    if (closed || aborted || blocked || finSent) return false;
    // Unsent bytes remain, or all bytes are sent and the peer's FIN still has to be returned.
    return sent < received || (finReceived && sent == received);
  }
};

struct Conn;

}  // namespace

struct Server::Impl {
  Config cfg;
  int fd = -1;
  // eventfd that post writes to, waking the poll in run so queued commands execute on the server
  // thread.
  int wakeFd = -1;
  sockaddr_storage local{};
  socklen_t localLen = 0;
  // The bound port, for other threads: ngtcp2 rewrites `local` (same bytes) on every send.
  uint16_t boundPort = 0;
  std::string caPath;
  std::string certDir;  // temporary folder of generated certificates, removed at the end
  gnutls_certificate_credentials_t cred = nullptr;
  // Key for session tickets, made in init only when tickets are enabled and shared by every
  // session.
  gnutls_datum_t ticketKey{};
  gnutls_anti_replay_t antiReplay = nullptr;
  // GnuTLS priority string built once in init and used for every new TLS session.
  std::string priority;

  // conns owns the connections; byCid maps every connection ID back to its Conn, and the list
  // keeps each Conn at a fixed address while its IDs point to it.
  std::list<std::unique_ptr<Conn>> conns;
  quicglue::CidIndex<Conn> byCid;

  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex mu;  // guards commands
  std::vector<std::function<void()>> commands;

  mutable std::mutex statsMu;
  Stats st;

  ~Impl();
  net::Error init();
  void run();
  void post(std::function<void()> fn);
  // Takes a pointer to a Stats member so one helper updates any counter under statsMu.
  void bump(uint64_t Stats::*field, uint64_t n = 1) {
    std::lock_guard lk(statsMu);
    st.*field += n;
  }

  void onDatagram(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromLen);
  void sendTo(const uint8_t* data, size_t len, const sockaddr* to, socklen_t toLen);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr* to, socklen_t toLen);
  void sendRetry(const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t toLen);
  void sendStatelessReset(const uint8_t* dcid, size_t dcidLen, size_t triggerLen,
                          const sockaddr* to, socklen_t toLen);
  void accept(const ngtcp2_pkt_hd& hd, const uint8_t* data, size_t len,
              const sockaddr_storage& from, socklen_t fromLen);
  void removeConn(Conn* c);
  void sweep();
  ngtcp2_tstamp nextExpiry();
  void log(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
};

namespace {

struct Conn {
  Server::Impl* srv = nullptr;
  ngtcp2_conn* qc = nullptr;
  gnutls_session_t tls = nullptr;
  // Lets ngtcp2's GnuTLS glue find the ngtcp2_conn from the TLS session through getConn.
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  std::vector<std::string> cids;  // keys of this connection in byCid
  std::map<int64_t, Stream> streams;
  std::deque<std::string> datagrams;
  uint64_t bytes = 0;             // stream bytes in and out
  // Stream byte count at which the next key update is started.
  uint64_t nextKeyUpdate = 0;
  bool handshakeDone = false;
  bool wantClose = false;         // close with the configured code once out of callbacks
  bool closing = false;           // CONNECTION_CLOSE sent; resent on every packet
  bool dead = false;              // remove at the next sweep
  // Holds the CONNECTION_CLOSE packet and the deadline of the closing period.
  quicglue::Closing close;

  ~Conn() {
    if (qc) ngtcp2_conn_del(qc);
    if (tls) gnutls_deinit(tls);
  }

  ngtcp2_path path() { return quicglue::makePath(&srv->local, srv->localLen, &remote, remoteLen); }

  void read(const uint8_t* data, size_t len);
  void write();
  void closeWith(uint64_t appCode);
  void closeOnError(int liberr);
  void startClosing(const ngtcp2_connection_close_error& ccerr);
  void countBytes(uint64_t n);
  // While closing, the timer is the end of the closing period instead of ngtcp2's expiry.
  ngtcp2_tstamp expiry() const { return closing ? close.deadline : ngtcp2_conn_get_expiry(qc); }
  void onExpiry();
};

Conn* connOf(void* user) { return static_cast<Conn*>(user); }

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->qc; }

// ---- ngtcp2 callbacks ----

int cbNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  Conn* c = connOf(user);
  const auto& resetKey = c->srv->cfg.statelessResetKey;
  // The new ID and its reset token derive from statelessResetKey; registering it in byCid lets
  // packets addressed to it reach this Conn.
  if (quicglue::newServerConnectionId(cid, token, cidlen, resetKey.data(), resetKey.size()) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  c->srv->byCid.add(c, c->cids, *cid);
  c->srv->bump(&Stats::connectionIds);
  return 0;
}

int cbRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  Conn* c = connOf(user);
  c->srv->byCid.remove(c->cids, *cid);
  return 0;
}

int cbHandshakeCompleted(ngtcp2_conn*, void* user) {
  Conn* c = connOf(user);
  c->handshakeDone = true;
  c->srv->bump(&Stats::handshakes);
  // The session flag shows that the server accepted 0-RTT data on this connection.
  if (gnutls_session_get_flags(c->tls) & GNUTLS_SFLAGS_EARLY_DATA)
    c->srv->bump(&Stats::earlyDataAccepted);
  c->srv->log("handshake completed, version 0x%08x", ngtcp2_conn_get_negotiated_version(c->qc));
  return 0;
}

int cbRecvStreamData(ngtcp2_conn* qc, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data,
                     size_t len, void* user, void*) {
  Conn* c = connOf(user);
  c->srv->bump(&Stats::streamBytesIn, len);
  c->countBytes(len);
  // Peer-opened unidirectional data is dropped, but its credit is returned at once on stream and
  // connection so the peer never stalls.
  if (!ngtcp2_is_bidi_stream(sid)) {
    // Unidirectional streams (an HTTP/3 client's control streams) cannot be echoed: read and drop.
    ngtcp2_conn_extend_max_stream_offset(qc, sid, len);
    ngtcp2_conn_extend_max_offset(qc, len);
    return 0;
  }
  // operator[] creates the Stream on its first data.
  Stream& s = c->streams[sid];
  s.id = sid;
  bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (!c->srv->cfg.sink) {
    // Echo: credit comes back only once the bytes are sent back, so a reader that stops
    // reading the echo stops the writer too.
    s.append(data, len);
    s.finReceived = s.finReceived || fin;
    return 0;
  }
  // In sink mode the request is consumed here, so its flow-control credit is returned immediately.
  ngtcp2_conn_extend_max_stream_offset(qc, sid, len);
  ngtcp2_conn_extend_max_offset(qc, len);
  // Bytes after the request line are ignored.
  if (s.sinkStarted) return 0;
  s.request.append(reinterpret_cast<const char*>(data), len);
  size_t eol = s.request.find('\n');
  if (eol == std::string::npos) {
    // More than 64 bytes without a newline, or a FIN before one, resets the stream with code 1 at
    // the next write.
    if (s.request.size() > 64 || fin) s.abortCode = 1;
    return 0;
  }
  unsigned long long n = 0;
  char tail = 0;
  // Needs "GET", a number and a newline straight after it: "GET 100000\n" gives n 100000, while
  // "GET 100 \n" reads a space as tail and is refused.
  if (std::sscanf(s.request.c_str(), "GET %llu%c", &n, &tail) != 2 || tail != '\n') {
    s.abortCode = 1;
    return 0;
  }
  s.sinkStarted = true;
  // received becomes the response size and finReceived is set, so wantsWrite sends n pattern bytes
  // and then the FIN.
  s.received = n;
  s.finReceived = true;
  return 0;
}

int cbAckedStreamData(ngtcp2_conn*, int64_t sid, uint64_t offset, uint64_t len, void* user, void*) {
  Conn* c = connOf(user);
  auto it = c->streams.find(sid);
  // Acknowledgements free echo chunks; sink streams keep no chunks.
  if (it != c->streams.end() && !c->srv->cfg.sink) it->second.acked(offset + len);
  return 0;
}

int cbStreamClose(ngtcp2_conn* qc, uint32_t, int64_t sid, uint64_t, void* user, void*) {
  Conn* c = connOf(user);
  auto it = c->streams.find(sid);
  if (it != c->streams.end()) it->second.closed = true;
  // Each closed peer-opened bidirectional stream gives one stream back, so a client can go on past
  // the initial 100 streams.
  if (!ngtcp2_conn_is_local_stream(qc, sid) && ngtcp2_is_bidi_stream(sid))
    ngtcp2_conn_extend_max_streams_bidi(qc, 1);
  return 0;
}

int cbStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* user, void*) {
  // The peer gave up on the stream: stop echoing it too.
  Conn* c = connOf(user);
  auto it = c->streams.find(sid);
  // write shuts the stream down with the peer's code the next time it runs.
  if (it != c->streams.end()) it->second.abortCode = code;
  return 0;
}

int cbExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
  Conn* c = connOf(user);
  auto it = c->streams.find(sid);
  // Clears the blocked mark set when writev_stream reported NGTCP2_ERR_STREAM_DATA_BLOCKED, so
  // wantsWrite picks the stream again.
  if (it != c->streams.end()) it->second.blocked = false;
  return 0;
}

int cbRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  Conn* c = connOf(user);
  c->srv->bump(&Stats::datagramsIn);
  // At most 1024 datagrams wait to be echoed; further ones are dropped.
  if (c->datagrams.size() < 1024) c->datagrams.emplace_back(reinterpret_cast<const char*>(data), len);
  return 0;
}

ngtcp2_callbacks serverCallbacks() {
  // Starts from the shared server callbacks and overrides the ones this server handles itself.
  ngtcp2_callbacks cb = quicglue::baseCallbacks(true);
  cb.get_new_connection_id = cbNewConnectionId;
  cb.remove_connection_id = cbRemoveConnectionId;
  cb.handshake_completed = cbHandshakeCompleted;
  cb.recv_stream_data = cbRecvStreamData;
  cb.acked_stream_data_offset = cbAckedStreamData;
  cb.stream_close = cbStreamClose;
  cb.stream_reset = cbStreamReset;
  cb.extend_max_stream_data = cbExtendMaxStreamData;
  cb.recv_datagram = cbRecvDatagram;
  return cb;
}

// Reports every entry as stored, so the anti-replay check never flags a ClientHello as seen
// before.
int antiReplayAdd(void*, time_t, const gnutls_datum_t*, const gnutls_datum_t*) { return 0; }

// ---- connection ----

void Conn::countBytes(uint64_t n) {
  bytes += n;
  const Config& cfg = srv->cfg;
  // Once stream bytes in and out reach closeAfterBytes, wantClose is set; the close itself happens
  // in write, outside ngtcp2 callbacks.
  if (cfg.closeAfterBytes && bytes >= *cfg.closeAfterBytes) wantClose = true;
}

void Conn::read(const uint8_t* data, size_t len) {
  if (closing) {
    // Closing period: every packet from the peer gets the close again.
    srv->sendTo(close.packet.data(), close.packet.size(), reinterpret_cast<sockaddr*>(&remote), remoteLen);
    return;
  }
  ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(qc, &p, &pi, data, len, nowTs());
  // Draining or dropped: no close is sent and the connection is freed at the next sweep.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN) {
    dead = true;
    return;
  }
  // Any other error closes the connection with an error code mapped from the library code.
  if (rv == NGTCP2_ERR_RETRY || rv == NGTCP2_ERR_CRYPTO || rv < 0) {
    srv->log("read_pkt: %s", ngtcp2_strerror(rv));
    closeOnError(rv);
    return;
  }
  // Every packet read is followed by a write, which sends acknowledgements and any echo or
  // response data.
  write();
}

void Conn::closeWith(uint64_t appCode) {
  // Closing or dead connections are skipped, so repeated closes count once in closedByServer.
  if (closing || dead) return;
  srv->bump(&Stats::closedByServer);
  srv->log("closing with application error %llu", static_cast<unsigned long long>(appCode));
  startClosing(quicglue::closeErrorFor(qc, 0, appCode));
}

void Conn::closeOnError(int liberr) { startClosing(quicglue::closeErrorFor(qc, liberr)); }

void Conn::startClosing(const ngtcp2_connection_close_error& ccerr) {
  // When no close packet can be made, the connection is dropped without a word.
  if (!close.start(qc, path(), ccerr)) {
    dead = true;
    return;
  }
  closing = true;
  srv->sendTo(close.packet.data(), close.packet.size(), reinterpret_cast<sockaddr*>(&remote), remoteLen);
}

void Conn::onExpiry() {
  // The closing period is over: free the connection.
  if (closing) {
    dead = true;
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(qc, nowTs());
  if (rv != 0) {
    // Idle or handshake timeout: leave silently.
    srv->log("expiry: %s", ngtcp2_strerror(rv));
    dead = true;
    return;
  }
  write();
}

void Conn::write() {
  if (closing || dead) return;
  if (wantClose) {
    closeWith(srv->cfg.closeErrorCode);
    return;
  }
  ngtcp2_tstamp ts = nowTs();
  const Config& cfg = srv->cfg;
  // Pending stream resets are applied before any packet is built.
  for (auto& [id, st] : streams) {
    if (st.abortCode && !st.aborted) {
      ngtcp2_conn_shutdown_stream(qc, id, *st.abortCode);
      st.aborted = true;
    }
  }
  // With keyUpdateEvery 1048576 the first update starts at 1048576 bytes and the next at the byte
  // count then plus 1048576; a refused update keeps nextKeyUpdate and is tried again on the next
  // write.
  if (cfg.keyUpdateEvery && handshakeDone && bytes >= nextKeyUpdate) {
    if (ngtcp2_conn_initiate_key_update(qc, ts) == 0) {
      srv->bump(&Stats::keyUpdates);
      nextKeyUpdate = bytes + cfg.keyUpdateEvery;
    }
  }
  // Builds one packet per call for quicglue::drain: datagrams first, then the first stream that
  // wants to write, or only control frames and acknowledgements.
  auto make = [&](ngtcp2_path* p, ngtcp2_pkt_info* pi, uint8_t* buf, size_t maxUdp,
                  ngtcp2_tstamp now) -> ngtcp2_ssize {
    // A close started by an earlier call of this lambda ends packet building.
    if (closing) return 0;
    // Datagrams first: they are small and time-sensitive.
    if (!datagrams.empty()) {
      int accepted = 0;
      ngtcp2_vec v{reinterpret_cast<uint8_t*>(datagrams.front().data()), datagrams.front().size()};
      // FLAG_MORE asks ngtcp2 to keep room for more frames after the datagram in the same packet.
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(qc, p, pi, buf, maxUdp, &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, now);
      if (accepted) {
        datagrams.pop_front();
        srv->bump(&Stats::datagramsOut);
      }
      if (n == NGTCP2_ERR_INVALID_ARGUMENT || n == NGTCP2_ERR_INVALID_STATE) {
        datagrams.pop_front();  // too large, or the peer takes no datagrams
        return NGTCP2_ERR_WRITE_MORE;
      }
      return n;
    }
    Stream* s = nullptr;
    // The first stream in id order that wants to write; lower ids always go first.
    for (auto& [id, st] : streams) {
      if (st.wantsWrite()) {
        s = &st;
        break;
      }
    }
    ngtcp2_vec v{};
    size_t vcnt = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    int64_t sid = -1;
    if (s) {
      sid = s->id;
      if (s->sent < s->received) {
        size_t len;
        // The window into sinkPattern starts at sent % 251, so stream byte i is i % 251; len is at
        // most kChunkSize, which the pattern's spare 251 bytes cover.
        if (cfg.sink) {
          len = static_cast<size_t>(std::min<uint64_t>(s->received - s->sent, kChunkSize));
          v.base = const_cast<uint8_t*>(sinkPattern() + s->sent % 251);
        } else {
          // Chunks are not contiguous, so a write stops at its chunk's end: base 0 and sent 20000
          // give chunk 1, offset 3616 and at most 12768 bytes.
          uint64_t rel = s->sent - s->base;
          size_t inChunk = static_cast<size_t>(rel % kChunkSize);
          len = static_cast<size_t>(std::min<uint64_t>(s->received - s->sent, kChunkSize - inChunk));
          v.base = s->chunks[static_cast<size_t>(rel / kChunkSize)]->data + inChunk;
        }
        v.len = len;
        vcnt = 1;
        // The FIN goes with the last bytes once the peer's FIN has been seen.
        if (s->finReceived && s->sent + len == s->received) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      } else {
        // All bytes are sent and only the FIN is left: a zero-length write carries it.
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    ngtcp2_ssize written = -1;
    // With no stream, sid -1 and no data, ngtcp2 writes only acknowledgements and control frames.
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(qc, p, pi, buf, maxUdp, &written, flags, sid, vcnt ? &v : nullptr,
                                               vcnt, now);
    if (s && written >= 0) {
      s->sent += static_cast<uint64_t>(written);
      srv->bump(&Stats::streamBytesOut, static_cast<uint64_t>(written));
      // Echo returns credit for stream and connection only for bytes written back, which ties the
      // peer's sending to its reading of the echo.
      if (!cfg.sink && written > 0) {
        ngtcp2_conn_extend_max_stream_offset(qc, sid, static_cast<uint64_t>(written));
        ngtcp2_conn_extend_max_offset(qc, static_cast<uint64_t>(written));
      }
      // finSent is set only when the FIN was asked for and every received byte has been written.
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->received) s->finSent = true;
      countBytes(static_cast<uint64_t>(written));
      // closeWith sends the close packet itself; make then returns 0.
      if (wantClose) {
        closeWith(cfg.closeErrorCode);
        return 0;
      }
    }
    // The stream waits for extend_max_stream_data; WRITE_MORE lets other data still fill this
    // packet.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      s->blocked = true;
      return NGTCP2_ERR_WRITE_MORE;
    }
    if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
      // The stream can no longer be written; aborted keeps wantsWrite from choosing it again.
      s->aborted = true;
      return NGTCP2_ERR_WRITE_MORE;
    }
    return n;
  };
  int rv = quicglue::drain(qc, path(), quicglue::burstLimit(qc), make, [&](const uint8_t* d, size_t n) {
    srv->sendTo(d, n, reinterpret_cast<sockaddr*>(&remote), remoteLen);
  });
  // A failure while building packets closes the connection with a mapped error.
  if (rv != 0) {
    srv->log("write: %s", ngtcp2_strerror(rv));
    closeOnError(rv);
    return;
  }
  // Closed streams are freed only after packet building, as make holds a Stream pointer during
  // each call.
  std::erase_if(streams, [](const auto& kv) { return kv.second.closed; });
}

}  // namespace

// ---- server ----

Server::Impl::~Impl() {
  // Connections go first, since their TLS sessions use cred and their sends use fd.
  conns.clear();
  if (fd >= 0) ::close(fd);
  if (wakeFd >= 0) ::close(wakeFd);
  if (cred) gnutls_certificate_free_credentials(cred);
  if (antiReplay) gnutls_anti_replay_deinit(antiReplay);
  // The ticket key is zeroed before its memory is freed.
  if (ticketKey.data) gnutls_memset(ticketKey.data, 0, ticketKey.size), gnutls_free(ticketKey.data);
  if (!certDir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(certDir, ec);
  }
}

void Server::Impl::log(const char* fmt, ...) {
  if (!cfg.verbose) return;
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "quicpeer: ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
}

net::Error Server::Impl::init() {
  if (cfg.versions.empty()) return net::Error::msg("quicpeer: no QUIC version to accept");
  for (uint32_t v : cfg.versions) {
    if (!ngtcp2_is_supported_version(v))
      return net::Error::msg(net::sprintf("quicpeer: QUIC version 0x%08x is not supported", v));
  }
  // Without its own list, Version Negotiation offers exactly the accepted versions.
  if (cfg.vnVersions.empty()) cfg.vnVersions = cfg.versions;
  // No certificate given: a fresh set is generated in a new temporary folder, exposed through
  // caFile() and removed with the Impl.
  if (cfg.certFile.empty()) {
    char tmpl[] = "/tmp/quicpeer-XXXXXX";
    if (!mkdtemp(tmpl)) return net::Error::msg("quicpeer: cannot create a certificate folder");
    certDir = tmpl;
    if (auto err = devrelay::makeTestCerts(certDir)) return err;
    cfg.certFile = certDir + "/cert.pem";
    cfg.keyFile = certDir + "/key.pem";
    caPath = certDir + "/ca.pem";
  }
  if (gnutls_certificate_allocate_credentials(&cred) != 0)
    return net::Error::msg("quicpeer: cannot allocate credentials");
  if (int rv = gnutls_certificate_set_x509_key_file(cred, cfg.certFile.c_str(), cfg.keyFile.c_str(),
                                                    GNUTLS_X509_FMT_PEM);
      rv != 0)
    return net::Error::msg(net::sprintf("quicpeer: cannot load %s: %s", cfg.certFile.c_str(), gnutls_strerror(rv)));
  if (cfg.sessionTickets && gnutls_session_ticket_key_generate(&ticketKey) != 0)
    return net::Error::msg("quicpeer: cannot make a ticket key");
  if (cfg.acceptEarlyData) {
    if (gnutls_anti_replay_init(&antiReplay) != 0) return net::Error::msg("quicpeer: anti-replay init failed");
    gnutls_anti_replay_set_add_function(antiReplay, antiReplayAdd);
    gnutls_anti_replay_set_ptr(antiReplay, nullptr);
  }
  // With ciphers configured every cipher is first removed and each listed one added back, e.g.
  // {"AES-128-GCM"} gives kTls13Priority + ":-CIPHER-ALL:+AES-128-GCM".
  priority = quicglue::kTls13Priority;
  if (!cfg.ciphers.empty()) {
    priority += ":-CIPHER-ALL";
    for (const auto& c : cfg.ciphers) priority += ":+" + c;
  }

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(cfg.port);
  // Only IPv4 loopback is served; port 0 lets the kernel choose, and start reads the real port
  // from local.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  fd = quicglue::bindUdp(reinterpret_cast<sockaddr*>(&addr), sizeof addr, &local, &localLen);
  if (fd < 0)
    return net::Error::wrap(net::sprintf("quicpeer: bind port %u: ", cfg.port),
                            net::Error::sys(std::error_code(errno, std::system_category())));
  // Non-blocking eventfd: each post adds one to its counter, and run reads it back to zero.
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) return net::Error::sys(std::error_code(errno, std::system_category()));
  return {};
}

void Server::Impl::post(std::function<void()> fn) {
  {
    std::lock_guard lk(mu);
    commands.push_back(std::move(fn));
  }
  uint64_t one = 1;
  // A failed wake write is ignored.
  [[maybe_unused]] auto r = ::write(wakeFd, &one, sizeof one);
}

void Server::Impl::sendTo(const uint8_t* data, size_t len, const sockaddr* to, socklen_t toLen) {
  // A full socket buffer loses the datagram, as the network would.
  [[maybe_unused]] auto r = ::sendto(fd, data, len, 0, to, toLen);
}

void Server::Impl::sendVersionNegotiation(const ngtcp2_version_cid& vc, const sockaddr* to, socklen_t toLen) {
  uint8_t buf[kMaxPacket];
  ngtcp2_ssize n =
      quicglue::writeVersionNegotiation(buf, sizeof buf, vc, cfg.vnVersions.data(), cfg.vnVersions.size());
  if (n <= 0) return;
  bump(&Stats::versionNegotiations);
  log("version negotiation for version 0x%08x", vc.version);
  sendTo(buf, static_cast<size_t>(n), to, toLen);
}

void Server::Impl::sendRetry(const ngtcp2_pkt_hd& hd, const sockaddr* to, socklen_t toLen) {
  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  randomBytes(scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  ngtcp2_ssize tokenLen = ngtcp2_crypto_generate_retry_token(
      token, cfg.statelessResetKey.data(), cfg.statelessResetKey.size(), hd.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(to), toLen, &scid, &hd.dcid, nowTs());
  if (tokenLen < 0) return;
  uint8_t buf[kMaxPacket];
  ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid,
                                             token, static_cast<size_t>(tokenLen));
  if (n <= 0) return;
  bump(&Stats::retries);
  log("retry sent");
  sendTo(buf, static_cast<size_t>(n), to, toLen);
}

void Server::Impl::sendStatelessReset(const uint8_t* dcid, size_t dcidLen, size_t triggerLen,
                                      const sockaddr* to, socklen_t toLen) {
  // Smaller than the packet that caused it, so two servers cannot loop on each other.
  constexpr size_t kMinReset = 1 + NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN;
  // Only triggers longer than kMinReset + 1 get a reset, one byte shorter than the trigger and
  // capped at 43: a 100-byte trigger gives 43 bytes, with 43 - 1 - 16 = 26 random bytes.
  if (triggerLen <= kMinReset + 1) return;
  size_t total = std::min<size_t>(triggerLen - 1, 43);
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid, dcidLen);
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, cfg.statelessResetKey.data(),
                                                   cfg.statelessResetKey.size(), &cid) != 0)
    return;
  uint8_t rnd[64];
  // total minus the first byte and the token; total is at most 43, so rnd and buf have room.
  size_t randLen = total - 1 - NGTCP2_STATELESS_RESET_TOKENLEN;
  randomBytes(rnd, randLen);
  uint8_t buf[64];
  ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, sizeof buf, token, rnd, randLen);
  if (n <= 0) return;
  bump(&Stats::statelessResets);
  sendTo(buf, static_cast<size_t>(n), to, toLen);
}

void Server::Impl::onDatagram(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromLen) {
  const auto* to = reinterpret_cast<const sockaddr*>(&from);
  ngtcp2_version_cid vc;
  // Short headers carry no ID length, so kScidLen says how many bytes to take, matching the IDs
  // this server issues.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  bool longHeader = len > 0 && (data[0] & 0x80);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // Version Negotiation goes only to datagrams at least NGTCP2_MAX_UDP_PAYLOAD_SIZE long;
    // shorter ones get no reply.
    if (len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) sendVersionNegotiation(vc, to, fromLen);
    return;
  }
  if (rv != 0) return;
  // A known connection ID: the packet goes to that connection, even while it is closing.
  if (Conn* c = byCid.find(vc.dcid, vc.dcidlen)) {
    if (c->dead) return;
    c->remote = from;  // follow the peer if its address changed
    c->remoteLen = fromLen;
    c->read(data, len);
    return;
  }
  // A short header for an unknown ID gets a stateless reset, for example after vanish.
  if (!longHeader) {
    sendStatelessReset(vc.dcid, vc.dcidlen, len, to, fromLen);
    return;
  }
  // A long header in a version ngtcp2 decodes but this server was not told to accept also gets
  // Version Negotiation.
  if (std::find(cfg.versions.begin(), cfg.versions.end(), vc.version) == cfg.versions.end()) {
    if (len >= NGTCP2_MAX_UDP_PAYLOAD_SIZE) sendVersionNegotiation(vc, to, fromLen);
    return;
  }
  ngtcp2_pkt_hd hd;
  // Packets ngtcp2 will not take as the first of a connection are dropped without reply.
  if (ngtcp2_accept(&hd, data, len) != 0) return;
  accept(hd, data, len, from, fromLen);
}

void Server::Impl::accept(const ngtcp2_pkt_hd& hd, const uint8_t* data, size_t len,
                          const sockaddr_storage& from, socklen_t fromLen) {
  const auto* to = reinterpret_cast<const sockaddr*>(&from);
  ngtcp2_tstamp ts = nowTs();
  // Starts as the client's first DCID; a valid Retry token replaces it with the DCID from before
  // the Retry.
  ngtcp2_cid odcid = hd.dcid;
  bool validated = false;
  if (cfg.retry) {
    // With Retry on, only Initial packets may start a connection; a token-less Initial gets a
    // Retry and no state.
    if (hd.type != NGTCP2_PKT_INITIAL) return;
    if (hd.token.len == 0) {
      sendRetry(hd, to, fromLen);
      return;
    }
    // The token is bound to the client address and the DCID the Retry chose, and expires after 10
    // seconds.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, cfg.statelessResetKey.data(),
                                         cfg.statelessResetKey.size(), hd.version,
                                         reinterpret_cast<const ngtcp2_sockaddr*>(to), fromLen, &hd.dcid,
                                         10 * NGTCP2_SECONDS, ts) != 0) {
      log("invalid retry token dropped");
      return;
    }
    validated = true;
  }

  auto conn = std::make_unique<Conn>();
  Conn* c = conn.get();
  c->srv = this;
  c->remote = from;
  c->remoteLen = fromLen;
  // The first key update starts once keyUpdateEvery stream bytes have passed.
  c->nextKeyUpdate = cfg.keyUpdateEvery;
  c->ref.get_conn = getConn;
  // ref.user_data and the user pointer given to ngtcp2_conn_server_new both point at this Conn.
  c->ref.user_data = c;

  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  randomBytes(scid.data, scid.datalen);

  ngtcp2_settings settings = quicglue::serverSettings();
  // Limits on how far ngtcp2 may grow the flow-control windows: 24 MiB for the connection, 16 MiB
  // per stream.
  settings.max_window = 24u << 20;
  settings.max_stream_window = 16u << 20;
  // Passing the checked token lets ngtcp2 count the client address as validated.
  if (validated) settings.token = hd.token;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Initial credit: 256 KiB per stream in each kind, 1 MiB for the connection, 100 bidirectional
  // and 3 unidirectional streams.
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_stream_data_uni = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.initial_max_streams_bidi = 100;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = cfg.idleTimeoutMs * NGTCP2_MILLISECONDS;
  if (validated) {
    // retry_scid must be the ID the Retry chose, which the client now uses as its DCID.
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  }
  quicglue::setServerParams(params, odcid, scid, cfg.statelessResetKey.data(), cfg.statelessResetKey.size());

  ngtcp2_callbacks cb = serverCallbacks();
  ngtcp2_path p = c->path();
  // On failure conn still owns the Conn and frees it; nothing is registered yet.
  if (ngtcp2_conn_server_new(&c->qc, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, c) != 0)
    return;

  // A failure here frees the Conn and its qc through conn's destructor.
  if (int rv = quicglue::setupServerSession(&c->tls, cfg.acceptEarlyData ? GNUTLS_ENABLE_EARLY_DATA : 0,
                                            priority.c_str(), cred, cfg.alpns, &c->ref, c->qc);
      rv != 0) {
    log("cannot set up TLS: %s", gnutls_strerror(rv));
    return;
  }
  if (cfg.sessionTickets) gnutls_session_ticket_enable_server(c->tls, &ticketKey);
  if (cfg.acceptEarlyData) {
    gnutls_anti_replay_enable(c->tls, antiReplay);
    // Early data is capped only by the 32-bit maximum.
    gnutls_record_set_max_early_data_size(c->tls, 0xffffffffu);
  }

  // Both the server's own ID and the client's first DCID are mapped, so packets still addressed to
  // the client-chosen ID reach this Conn.
  for (const ngtcp2_cid* id : std::initializer_list<const ngtcp2_cid*>{&scid, &hd.dcid}) byCid.add(c, c->cids, *id);
  conns.push_back(std::move(conn));
  bump(&Stats::connections);
  log("new connection, version 0x%08x", hd.version);
  // The first packet is read only after registration, so IDs issued by callbacks during the read
  // land in byCid with the Conn already owned.
  c->read(data, len);
}

void Server::Impl::removeConn(Conn* c) {
  // All of the connection's IDs leave byCid before the Conn is destroyed by its removal from
  // conns.
  byCid.forget(c, c->cids);
  conns.remove_if([c](const auto& p) { return p.get() == c; });
}

void Server::Impl::sweep() {
  // Dead connections are collected first, since removeConn erases from conns.
  std::vector<Conn*> dead;
  for (auto& c : conns)
    if (c->dead) dead.push_back(c.get());
  for (Conn* c : dead) removeConn(c);
}

ngtcp2_tstamp Server::Impl::nextExpiry() {
  // UINT64_MAX when there are no connections.
  ngtcp2_tstamp t = UINT64_MAX;
  for (auto& c : conns) t = std::min(t, c->expiry());
  return t;
}

void Server::Impl::run() {
  std::vector<uint8_t> buf(65536);
  while (!stopping.load()) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    // A poll error other than EINTR ends the server loop.
    if (quicglue::pollUntil(fds, 2, nextExpiry()) < 0 && errno != EINTR) break;

    if (fds[1].revents & POLLIN) {
      uint64_t v;
      // Reading resets the eventfd counter so the next poll blocks again.
      [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
      std::vector<std::function<void()>> todo;
      {
        std::lock_guard lk(mu);
        // Commands are swapped out under the lock and run without it, so a command may post
        // another one.
        todo.swap(commands);
      }
      for (auto& fn : todo) fn();
    }
    if (fds[0].revents & POLLIN) {
      quicglue::recvBatch(fd, buf, [this](const uint8_t* data, size_t len, const sockaddr_storage& from,
                                          socklen_t fromLen) { onDatagram(data, len, from, fromLen); });
    }
    ngtcp2_tstamp now = nowTs();
    for (auto& c : conns) {
      // Timers are checked on every turn, whether a packet, a command or a timeout woke the poll.
      if (!c->dead && c->expiry() <= now) c->onExpiry();
    }
    // Connections marked dead during this turn are freed before the next poll.
    sweep();
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  // stopping is set first; the empty command then wakes the poll so run sees the flag and returns
  // before join.
  impl_->stopping = true;
  impl_->post([] {});
  if (impl_->thread.joinable()) impl_->thread.join();
}

net::Result<std::unique_ptr<Server>> Server::start(Config config) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  if (auto err = impl->init()) return net::fail(err);
  // The socket is bound to IPv4, so local holds a sockaddr_in; the port is copied once here,
  // before the thread starts.
  impl->boundPort = ntohs(reinterpret_cast<const sockaddr_in&>(impl->local).sin_port);
  std::unique_ptr<Server> s(new Server(std::move(impl)));
  Impl* p = s->impl_.get();
  // The thread starts last and uses the Impl, which the Server owns until its destructor joins.
  p->thread = std::thread([p] { p->run(); });
  return s;
}

uint16_t Server::port() const { return impl_->boundPort; }
std::string Server::caFile() const { return impl_->caPath; }

Stats Server::stats() const {
  std::lock_guard lk(impl_->statsMu);
  // Returns a copy taken under statsMu.
  return impl_->st;
}

// Forgets every connection without sending anything, as if the server lost its state; later
// short-header packets for them get stateless resets.
void Server::vanish() {
  Impl* p = impl_.get();
  p->post([p] {
    p->log("vanishing: %zu connections forgotten", p->conns.size());
    p->byCid.clear();
    p->conns.clear();
  });
}

// Runs on the server thread: each connection sends CONNECTION_CLOSE with errorCode as its
// application error, and ones already closing or dead are left as they are.
void Server::closeAll(uint64_t errorCode) {
  Impl* p = impl_.get();
  p->post([p, errorCode] {
    for (auto& c : p->conns) c->closeWith(errorCode);
  });
}

}  // namespace quicpeer
