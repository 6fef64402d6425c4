/*
 * Runs an HTTP/3 CONNECT relay on one UDP socket in a thread of its own: each QUIC connection is a
 * Conn, and each request stream on it becomes a Tunnel with a nonblocking TCP socket to a target
 * that Policy admitted. Impl::run polls the UDP socket, a wake eventfd and every tunnel socket;
 * packets are routed by connection ID to Conn::read, ngtcp2 callbacks feed nghttp3, and nghttp3
 * callbacks parse the request, open the target and move bytes. Target bytes are read into 64 KiB
 * blocks handed to nghttp3 without copying and kept until acknowledged; client bytes are credited
 * only once the target took them. Each round, touched connections write once, timers fire, and
 * closed tunnels and dead connections are freed last. H3Server::start binds and starts the thread;
 * its destructor stops and joins it.
 */
#include "tools/devrelay/h3_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "net/log.h"
#include "tools/devrelay/quic_glue.h"

namespace devrelay {
namespace {

using quicglue::nowTs;
using quicglue::randomBytes;

// Length of the connection IDs this server picks; also the length used to parse destination IDs
// out of short-header packets.
constexpr size_t kScidLen = 18;
// Buffer size for version negotiation replies.
constexpr size_t kMaxPacket = 1500;
constexpr size_t kBlock = 64 << 10;             // target -> client bytes are kept in blocks this large
constexpr uint64_t kMaxUnacked = 4 << 20;       // stop reading a target above this much unacknowledged
// Target bytes are read only shortly before they are sent, so that the library copies them
// into packets while they are still in the processor's cache: at most kReadAhead bytes wait
// here that nghttp3 has not taken, and nghttp3 takes kHandOut at a time.
constexpr uint64_t kReadAhead = 256 << 10;
// nghttp3 is given at most 64 KiB per h3ReadData call.
constexpr uint64_t kHandOut = 64 << 10;
constexpr uint64_t kStreamWindow = 8 << 20;     // what a client may send on one stream unconsumed
// The connection window is 1 GiB, so the per-stream window is the limit a client normally meets.
constexpr uint64_t kConnWindow = 1 << 30;
// A tunnel still connecting after ten seconds is answered 504 by the run loop.
constexpr ngtcp2_tstamp kConnectTimeout = 10 * NGTCP2_SECONDS;
// The versions this server accepts, and the list a version negotiation reply offers.
constexpr uint32_t kVersions[] = {NGTCP2_PROTO_VER_V1, NGTCP2_PROTO_VER_V2_DRAFT, NGTCP2_PROTO_VER_DRAFT_MIN};

// Counters shared by every server in the process; a tunnel gets its id only once it opens, so an
// id of 0 marks one that never opened.
std::atomic<uint64_t> nextConnId{1};
std::atomic<uint64_t> nextTunnelId{1};

// Request until the headers end, Refused after a non-200 answer, Connecting during the TCP
// connect, Open after the 200.
enum class TunnelState { Request, Refused, Connecting, Open };

// An uninitialised 64 KiB buffer whose first len bytes hold target data.
struct Block {
  std::unique_ptr<uint8_t[]> data = std::make_unique_for_overwrite<uint8_t[]>(kBlock);
  size_t len = 0;
};

// One per client request stream, owned by Conn::tunnels; its address is the stream's nghttp3 user
// data.
struct Tunnel {
  int64_t sid = -1;
  uint64_t id = 0;
  TunnelState state = TunnelState::Request;
  ConnectRequest req;
  int fd = -1;
  std::vector<boost::asio::ip::tcp::endpoint> to;
  size_t next = 0;               // next address of `to` to try
  ngtcp2_tstamp deadline = 0;    // connect deadline
  std::chrono::steady_clock::time_point opened;

  // Target -> client. Bytes stay in `up` until the client acknowledges them, as nghttp3
  // sends straight from these blocks.
  std::deque<Block> up;
  // upRead minus upBase is the total len of the blocks in up, and upAcked never passes upHanded,
  // which never passes upRead.
  uint64_t upBase = 0;    // stream offset of up.front()
  uint64_t upRead = 0;    // bytes read from the target
  uint64_t upHanded = 0;  // bytes given to nghttp3
  uint64_t upAcked = 0;
  bool upEof = false;
  // Set when h3ReadData had nothing to give; onTargetReadable clears it and resumes the stream
  // once new bytes arrive.
  bool deferred = false;  // nghttp3 was told to wait for data

  // Client -> target: credit goes back only once the target took the bytes.
  std::string down;
  // down holds client bytes not yet written from downOff on; unconsumed counts bytes received but
  // not yet credited back.
  size_t downOff = 0;
  uint64_t unconsumed = 0;
  // Total bytes written to the target, reported when the tunnel closes.
  uint64_t bytesDown = 0;
  // downEnd is the client's FIN; shutWr records that the TCP half-close was done, so it happens
  // once.
  bool downEnd = false;
  bool shutWr = false;

  std::optional<uint64_t> abortCode;  // shut the stream down at the next write
  // Set when write() shut the stream down, so the shutdown and socket close happen only once.
  bool aborted = false;
  bool closed = false;                // the stream is gone: free at the next sweep
  std::string closeReason;

  // Reads stop at 4 MiB unacknowledged or 256 KiB not yet handed out: with upRead 300 KiB and
  // upHanded 64 KiB the gap is 236 KiB and reading goes on; with upHanded 0 it is 300 KiB and
  // reading waits.
  bool wantsRead() const {
    return state == TunnelState::Open && !upEof && !aborted && upRead - upAcked < kMaxUnacked &&
           upRead - upHanded < kReadAhead;
  }
  // While connecting, POLLOUT reports the connect result; once open, the socket is watched for
  // writing only while client bytes are pending.
  bool wantsWrite() const {
    return state == TunnelState::Connecting || (state == TunnelState::Open && downOff < down.size());
  }
};

struct Conn;

}  // namespace

// Server-wide state; after start() it is used only by the server thread, except stopping and
// wakeFd, which the destructor touches.
struct H3Server::Impl {
  const Options* opts = nullptr;
  const Policy* policy = nullptr;
  int fd = -1;
  // The destructor writes to this eventfd to wake the poll.
  int wakeFd = -1;
  sockaddr_storage local{};
  std::string boundAddress;
  socklen_t localLen = 0;
  gnutls_certificate_credentials_t cred = nullptr;
  // Random key from which stateless reset tokens of new connection IDs are derived.
  std::array<uint8_t, 32> resetKey{};
  std::list<std::unique_ptr<Conn>> conns;
  // Maps every connection ID in use to its Conn; each Conn's cids lists its own IDs so they can be
  // removed together.
  quicglue::CidIndex<Conn> byCid;
  std::thread thread;
  std::atomic<bool> stopping{false};

  ~Impl();
  net::Error init(const std::string& host, uint16_t port);
  void run();
  // Returns the connection the packet was for, if any, so that it writes after the batch.
  Conn* onPacket(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromLen);
  Conn* accept(const ngtcp2_pkt_hd& hd, const uint8_t* data, size_t len, const sockaddr_storage& from,
              socklen_t fromLen);
  // Packets go through the batch sender, which must exist, so init() has to have succeeded.
  void sendTo(const uint8_t* data, size_t len, const sockaddr_storage& to, socklen_t toLen) {
    // A full socket buffer loses the packet, as the network would; recovery resends it.
    batch->sendNow(data, len, to, toLen);
  }
  // A connection's bursts go out through here, flushed at the end of each write round.
  std::optional<quicglue::BatchSender> batch;
};

namespace {

// One QUIC connection with its TLS session, its HTTP/3 layer and its tunnels; packets and socket
// events reach it from Impl::run.
struct Conn {
  H3Server::Impl* srv = nullptr;
  uint64_t id = nextConnId++;
  ngtcp2_conn* qc = nullptr;
  gnutls_session_t tls = nullptr;
  nghttp3_conn* h3 = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage remote{};
  socklen_t remoteLen = 0;
  // Connection IDs registered in byCid for this connection, used to remove them when it dies.
  std::vector<std::string> cids;
  // Tunnels by stream id; a closed tunnel stays in the map until the end of the round.
  std::map<int64_t, std::unique_ptr<Tunnel>> tunnels;
  quicglue::H3Output out;
  std::optional<uint64_t> appError;  // set by a callback that fails the connection
  // closing means a CONNECTION_CLOSE was sent and further packets only get it again; dead means
  // the connection is freed at the end of the round.
  bool closing = false;
  bool dead = false;
  // Holds the close packet and the deadline after which the connection is dropped.
  quicglue::Closing close;

  ~Conn() {
    // Open tunnels are closed abnormally, resetting their target sockets, before the libraries'
    // objects go.
    for (auto& [sid, t] : tunnels) closeTunnel(*t, "connection closed", true);
    if (h3) nghttp3_conn_del(h3);
    if (qc) ngtcp2_conn_del(qc);
    if (tls) gnutls_deinit(tls);
  }

  ngtcp2_path path() { return quicglue::makePath(&srv->local, srv->localLen, &remote, remoteLen); }

  // Closed tunnels count as absent, so late callbacks on their streams change nothing.
  Tunnel* tunnel(int64_t sid) {
    auto it = tunnels.find(sid);
    return it == tunnels.end() || it->second->closed ? nullptr : it->second.get();
  }

  void credit(int64_t sid, uint64_t n) {
    // Zero is skipped, as responses with nothing to return call this too.
    if (n == 0) return;
    ngtcp2_conn_extend_max_stream_offset(qc, sid, n);
    ngtcp2_conn_extend_max_offset(qc, n);
  }

  int setupH3();
  void read(const uint8_t* data, size_t len);
  void write();
  void closeWith(const ngtcp2_connection_close_error& ccerr);
  void closeOnError(int liberr);
  ngtcp2_tstamp expiry() const { return closing ? close.deadline : ngtcp2_conn_get_expiry(qc); }
  void onExpiry();

  void onRequest(Tunnel& t);
  void respond(Tunnel& t, int status);
  void startConnect(Tunnel& t);
  void onConnectEvent(Tunnel& t, short revents);
  void onTargetReadable(Tunnel& t);
  void flushDown(Tunnel& t);
  // The first reason wins; the stream is shut down at the next write().
  void fail(Tunnel& t, const std::string& reason) {
    if (t.closeReason.empty()) t.closeReason = reason;
    if (!t.abortCode) t.abortCode = NGHTTP3_H3_CONNECT_ERROR;
  }
  void closeTunnel(Tunnel& t, const std::string& reason, bool abnormal);
};

Conn* connOf(void* user) { return static_cast<Conn*>(user); }
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Conn*>(ref->user_data)->qc; }

// Borrows the buffer's bytes without copying.
std::string_view rcbufView(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// ---- nghttp3 callbacks ----

int h3AckedStreamData(nghttp3_conn*, int64_t, uint64_t datalen, void*, void* sud) {
  // Streams without a Tunnel, such as control and QPACK streams, carry null user data.
  auto* t = static_cast<Tunnel*>(sud);
  if (!t) return 0;
  t->upAcked += datalen;
  // Free wholly acknowledged blocks; the last one stays while it may still be filled.
  while (!t->up.empty() && t->upBase + t->up.front().len <= t->upAcked &&
         (t->up.size() > 1 || t->up.front().len == kBlock)) {
    t->upBase += t->up.front().len;
    t->up.pop_front();
  }
  return 0;
}

// Runs when nghttp3 closes the stream; an already closed tunnel is left as it is.
int h3StreamClose(nghttp3_conn*, int64_t sid, uint64_t code, void* user, void*) {
  Conn* c = connOf(user);
  auto it = c->tunnels.find(sid);
  if (it == c->tunnels.end() || it->second->closed) return 0;
  Tunnel& t = *it->second;
  // Bytes never written to the target still count against the connection window.
  ngtcp2_conn_extend_max_offset(c->qc, t.unconsumed);
  t.unconsumed = 0;
  // Any nonzero code counts as abnormal, which resets the target connection in closeTunnel.
  bool abnormal = code != NGHTTP3_H3_NO_ERROR;
  std::string reason = t.closeReason;
  if (reason.empty()) reason = abnormal ? "stream reset: " + std::to_string(code) : "stream ended";
  c->closeTunnel(t, reason, abnormal);
  return 0;
}

int h3RecvData(nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* user, void*) {
  Conn* c = connOf(user);
  Tunnel* t = c->tunnel(sid);
  // Bytes no target will take are credited at once and dropped, so the client is never stalled by
  // them.
  if (!t || t->state == TunnelState::Refused || t->state == TunnelState::Request || t->aborted) {
    c->credit(sid, len);
    return 0;
  }
  // A fully sent buffer is emptied before appending, so it does not keep growing.
  if (t->downOff == t->down.size()) {
    t->down.clear();
    t->downOff = 0;
  }
  t->down.append(reinterpret_cast<const char*>(data), len);
  t->unconsumed += len;
  // While connecting the bytes wait in down; onConnectEvent flushes them after the 200.
  if (t->state == TunnelState::Open) c->flushDown(*t);
  return 0;
}

int h3DeferredConsume(nghttp3_conn*, int64_t sid, size_t consumed, void* user, void*) {
  connOf(user)->credit(sid, consumed);
  return 0;
}

// Every request stream gets its Tunnel as soon as its headers begin, so the later header callbacks
// have user data.
int h3BeginHeaders(nghttp3_conn* h3, int64_t sid, void* user, void*) {
  Conn* c = connOf(user);
  auto t = std::make_unique<Tunnel>();
  t->sid = sid;
  nghttp3_conn_set_stream_user_data(h3, sid, t.get());
  c->tunnels[sid] = std::move(t);
  return 0;
}

int h3RecvHeader(nghttp3_conn*, int64_t, int32_t token, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void*,
                 void* sud) {
  auto* t = static_cast<Tunnel*>(sud);
  if (!t) return 0;
  // Only method, authority and proxy-authorization are recorded; other headers are ignored.
  std::string_view v = rcbufView(value);
  if (token == NGHTTP3_QPACK_TOKEN__METHOD) {
    t->req.method = v;
  } else if (token == NGHTTP3_QPACK_TOKEN__AUTHORITY) {
    t->req.authority = v;
  } else if (rcbufView(name) == "proxy-authorization") {
    // A repeated header keeps the last value and sets authRepeated.
    if (t->req.hasAuth) t->req.authRepeated = true;  // never matches
    t->req.hasAuth = true;
    t->req.auth = v;
  }
  return 0;
}

int h3EndHeaders(nghttp3_conn*, int64_t sid, int, void* user, void*) {
  Conn* c = connOf(user);
  // The state check makes the request run once, so trailers do nothing.
  if (Tunnel* t = c->tunnel(sid); t && t->state == TunnelState::Request) c->onRequest(*t);
  return 0;
}

int h3EndStream(nghttp3_conn*, int64_t sid, void* user, void*) {
  Conn* c = connOf(user);
  Tunnel* t = c->tunnel(sid);
  if (!t) return 0;
  // The FIN is passed on as a half-close once the pending bytes are written, here if open or after
  // the connect otherwise.
  t->downEnd = true;
  if (t->state == TunnelState::Open) c->flushDown(*t);
  return 0;
}

int h3StopSending(nghttp3_conn*, int64_t sid, uint64_t code, void* user, void*) {
  ngtcp2_conn_shutdown_stream_read(connOf(user)->qc, sid, code);
  return 0;
}

int h3ResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void* user, void*) {
  ngtcp2_conn_shutdown_stream_write(connOf(user)->qc, sid, code);
  return 0;
}

// Target bytes for the response body, handed out straight from the blocks.
nghttp3_ssize h3ReadData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void*,
                         void* sud) {
  auto* t = static_cast<Tunnel*>(sud);
  size_t cnt = 0;
  // start tracks each block's stream offset while bytes in upHanded up to upHanded plus kHandOut
  // are handed out.
  uint64_t start = t->upBase;
  uint64_t limit = t->upHanded + kHandOut;
  for (auto& b : t->up) {
    if (cnt == veccnt || t->upHanded >= limit) break;
    uint64_t end = std::min(start + b.len, limit);
    // Example: upBase 0, a full 64 KiB block then 30 KiB, upHanded 50 KiB: the limit is 114 KiB,
    // the first block gives 14 KiB, the second 30 KiB, upHanded becomes 94 KiB and two vectors
    // return.
    if (t->upHanded < end) {
      size_t at = static_cast<size_t>(t->upHanded - start);
      vec[cnt].base = b.data.get() + at;
      vec[cnt].len = static_cast<size_t>(end - t->upHanded);
      t->upHanded = end;
      ++cnt;
    }
    start = end;
  }
  // EOF goes out only once every byte read from the target has been handed to nghttp3.
  if (t->upEof && t->upHanded == t->upRead) *pflags |= NGHTTP3_DATA_FLAG_EOF;
  if (cnt == 0 && !t->upEof) {
    // nghttp3 stops asking until onTargetReadable resumes the stream.
    t->deferred = true;
    return NGHTTP3_ERR_WOULDBLOCK;
  }
  return static_cast<nghttp3_ssize>(cnt);
}

// ---- ngtcp2 callbacks ----

int cbNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
  Conn* c = connOf(user);
  if (quicglue::newServerConnectionId(cid, token, cidlen, c->srv->resetKey.data(), c->srv->resetKey.size()) != 0)
    return NGTCP2_ERR_CALLBACK_FAILURE;
  // Each new ID is registered, so packets addressed to it reach this connection.
  c->srv->byCid.add(c, c->cids, *cid);
  return 0;
}

int cbRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  Conn* c = connOf(user);
  c->srv->byCid.remove(c->cids, *cid);
  return 0;
}

int cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                     void* user, void*) {
  Conn* c = connOf(user);
  // Stream data before the HTTP/3 layer exists fails the connection.
  if (!c->h3) return NGTCP2_ERR_CALLBACK_FAILURE;
  nghttp3_ssize n = nghttp3_conn_read_stream(c->h3, sid, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  if (n < 0) {
    // The nghttp3 error becomes the HTTP/3 application code used in the CONNECTION_CLOSE.
    c->appError = nghttp3_err_infer_quic_app_error_code(static_cast<int>(n));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // Framing and QPACK bytes are consumed at once; DATA payload when the target took it.
  c->credit(sid, static_cast<uint64_t>(n));
  return 0;
}

int cbAckedStreamDataOffset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t datalen, void* user, void*) {
  Conn* c = connOf(user);
  // Failed acknowledgement bookkeeping closes the connection with the mapped application code.
  if (int rv = c->out.acked(c->h3, sid, datalen); rv != 0) {
    c->appError = nghttp3_err_infer_quic_app_error_code(rv);
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  return 0;
}

int cbStreamClose(ngtcp2_conn* qc, uint32_t flags, int64_t sid, uint64_t code, void* user, void*) {
  Conn* c = connOf(user);
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (c->h3) {
    int rv = nghttp3_conn_close_stream(c->h3, sid, code);
    // A stream nghttp3 never knew of is not an error here.
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND) {
      c->appError = nghttp3_err_infer_quic_app_error_code(rv);
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  // Each closed client request stream gives the client one more, keeping the number it may have
  // open at the configured limit.
  if (!ngtcp2_conn_is_local_stream(qc, sid) && ngtcp2_is_bidi_stream(sid)) ngtcp2_conn_extend_max_streams_bidi(qc, 1);
  return 0;
}

// The client gave up on a stream: as with a reset on HTTP/2, the tunnel ends.
void abortFromPeer(Conn* c, int64_t sid, const char* what, uint64_t code) {
  // nghttp3 stops reading the stream; the tunnel is shut down with REQUEST_CANCELLED at the next
  // write.
  if (c->h3) nghttp3_conn_shutdown_stream_read(c->h3, sid);
  if (Tunnel* t = c->tunnel(sid)) {
    if (t->closeReason.empty()) t->closeReason = std::string(what) + ": " + std::to_string(code);
    if (!t->abortCode) t->abortCode = NGHTTP3_H3_REQUEST_CANCELLED;
  }
}

int cbStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* user, void*) {
  abortFromPeer(connOf(user), sid, "stream reset", code);
  return 0;
}

int cbStreamStopSending(ngtcp2_conn*, int64_t sid, uint64_t code, void* user, void*) {
  abortFromPeer(connOf(user), sid, "stop sending", code);
  return 0;
}

int cbExtendMaxRemoteStreamsBidi(ngtcp2_conn*, uint64_t maxStreams, void* user) {
  Conn* c = connOf(user);
  // nghttp3 is told of the raised limit so it accepts the new stream ids.
  if (c->h3) nghttp3_conn_set_max_client_streams_bidi(c->h3, maxStreams);
  return 0;
}

int cbExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
  Conn* c = connOf(user);
  if (c->h3) c->out.unblocked(c->h3, sid);
  return 0;
}

int cbRecvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
  return connOf(user)->setupH3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int cbRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t*, size_t, void*) {
  return 0;  // no datagram tunnels here: accepted and dropped
}

// The shared base callbacks with this server's own stream and connection-ID handling added.
ngtcp2_callbacks serverCallbacks() {
  ngtcp2_callbacks cb = quicglue::baseCallbacks(true);
  cb.get_new_connection_id = cbNewConnectionId;
  cb.remove_connection_id = cbRemoveConnectionId;
  cb.recv_stream_data = cbRecvStreamData;
  cb.acked_stream_data_offset = cbAckedStreamDataOffset;
  cb.stream_close = cbStreamClose;
  cb.stream_reset = cbStreamReset;
  cb.stream_stop_sending = cbStreamStopSending;
  cb.extend_max_remote_streams_bidi = cbExtendMaxRemoteStreamsBidi;
  cb.extend_max_stream_data = cbExtendMaxStreamData;
  cb.recv_tx_key = cbRecvTxKey;
  cb.recv_datagram = cbRecvDatagram;
  return cb;
}

// ---- connection ----

int Conn::setupH3() {
  if (h3) return 0;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = h3AckedStreamData;
  cb.stream_close = h3StreamClose;
  cb.recv_data = h3RecvData;
  cb.deferred_consume = h3DeferredConsume;
  cb.begin_headers = h3BeginHeaders;
  cb.recv_header = h3RecvHeader;
  cb.end_headers = h3EndHeaders;
  cb.stop_sending = h3StopSending;
  cb.end_stream = h3EndStream;
  cb.reset_stream = h3ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // Allows the client a 4096-byte QPACK dynamic table and up to 100 streams blocked on it.
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  if (int rv = nghttp3_conn_server_new(&h3, &cb, &settings, nghttp3_mem_default(), this); rv != 0) return rv;
  const ngtcp2_transport_params* params = ngtcp2_conn_get_local_transport_params(qc);
  // nghttp3's stream limit starts at the count the transport parameters allowed.
  nghttp3_conn_set_max_client_streams_bidi(h3, params->initial_max_streams_bidi);
  return out.bindStreams(qc, h3);
}

void Conn::read(const uint8_t* data, size_t len) {
  if (closing) {
    // A closing connection answers each packet with the stored close packet and reads nothing.
    srv->sendTo(close.packet.data(), close.packet.size(), remote, remoteLen);
    return;
  }
  ngtcp2_path p = path();
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(qc, &p, &pi, data, len, nowTs());
  if (rv == 0) return;
  // Draining or dropped connections go quietly and are freed at the end of the round.
  if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN) {
    dead = true;
    return;
  }
  closeOnError(rv);
}

// The close reason comes from the library error, or from appError when a callback set one.
void Conn::closeOnError(int liberr) { closeWith(quicglue::closeErrorFor(qc, liberr, appError)); }

void Conn::closeWith(const ngtcp2_connection_close_error& ccerr) {
  // When no close packet can be made the connection is simply dropped.
  if (!close.start(qc, path(), ccerr)) {
    dead = true;
    return;
  }
  closing = true;
  srv->sendTo(close.packet.data(), close.packet.size(), remote, remoteLen);
}

void Conn::onExpiry() {
  // Once the closing period ends the connection is freed.
  if (closing) {
    dead = true;
    return;
  }
  if (ngtcp2_conn_handle_expiry(qc, nowTs()) != 0) {
    // Idle or handshake timeout: leave without a word.
    net::log::println("h3 conn", id, "timed out");
    dead = true;
    return;
  }
  write();
}

// Pending aborts are applied first, so their stream shutdowns go out in this same write.
void Conn::write() {
  if (closing || dead) return;
  for (auto& [sid, t] : tunnels) {
    if (t->abortCode && !t->aborted && !t->closed) {
      t->aborted = true;
      // The stream is shut down in both directions with the tunnel's abort code.
      ngtcp2_conn_shutdown_stream(qc, sid, *t->abortCode);
      if (t->fd >= 0) {
        // The tunnel is over: the target connection goes at once, not when the stream closes.
        linger lg{1, 0};
        ::setsockopt(t->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        ::close(t->fd);
        t->fd = -1;
      }
    }
  }
  // Packets for this peer gather in the shared batch, which is flushed right after the burst.
  quicglue::BatchSender::To to(*srv->batch, remote, remoteLen);
  int rv = out.write(qc, h3, path(), quicglue::burstLimit(qc), to);
  srv->batch->flush();
  if (rv != 0) {
    // A code between the two libraries' lowest error values is an nghttp3 error and is turned into
    // an HTTP/3 application code; ngtcp2 errors are mapped by closeOnError.
    if (rv <= NGHTTP3_ERR_INVALID_ARGUMENT && rv > NGTCP2_ERR_INVALID_ARGUMENT)
      appError = nghttp3_err_infer_quic_app_error_code(rv);
    closeOnError(rv);
  }
}

void Conn::respond(Tunnel& t, int status) {
  std::string code = std::to_string(status);
  // Sent as the proxy-authenticate value of every 407.
  static const std::string kChallenge = "PrivacyToken";
  auto nv = [](std::string_view n, std::string_view v) {
    return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP3_NV_FLAG_NONE};
  };
  std::vector<nghttp3_nv> nva{nv(":status", code)};
  if (status == 407) nva.push_back(nv("proxy-authenticate", kChallenge));
  // A 200 gets the body reader, so target bytes become the response body; other answers carry no
  // reader and end after the headers.
  if (status == 200) {
    static const nghttp3_data_reader dr{h3ReadData};
    nghttp3_conn_submit_response(h3, t.sid, nva.data(), nva.size(), &dr);
    return;
  }
  t.state = TunnelState::Refused;
  nghttp3_conn_submit_response(h3, t.sid, nva.data(), nva.size(), nullptr);
  // Nothing the client sends on this stream is wanted any more.
  ngtcp2_conn_shutdown_stream_read(qc, t.sid, NGHTTP3_H3_NO_ERROR);
  // Bytes held for a target that will never exist are returned now.
  credit(t.sid, t.unconsumed);
  t.unconsumed = 0;
  t.down.clear();
  t.downOff = 0;
  net::log::println("h3 conn", id, "stream", t.sid, "CONNECT", t.req.authority, "refused", status);
}

void Conn::onRequest(Tunnel& t) {
  // A nonzero admission status refuses the request with that status.
  Admission a = srv->policy->admit(t.req);
  if (a.status != 0) return respond(t, a.status);
  // With noAnswer the tunnel stays in Request and the stream stays open without a response.
  if (srv->opts->noAnswer) {
    net::log::println("h3 conn", id, "stream", t.sid, "CONNECT", t.req.authority, "left unanswered");
    return;
  }
  t.to = std::move(a.to);
  if (!a.resolveHost.empty()) {
    // Only with --allow-any. A blocking lookup holds this loop up; acceptable for a test relay.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    // A failed lookup adds nothing; with no addresses at all startConnect answers 502.
    if (::getaddrinfo(a.resolveHost.c_str(), nullptr, &hints, &res) == 0) {
      for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        boost::asio::ip::tcp::endpoint ep;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        // The resolver was asked for the host only, so the port comes from the admission.
        ep.port(a.port);
        t.to.push_back(ep);
      }
      ::freeaddrinfo(res);
    }
  }
  t.state = TunnelState::Connecting;
  t.deadline = nowTs() + kConnectTimeout;
  startConnect(t);
}

// Tries the addresses from t.next on until one connects, is in progress, or none is left.
void Conn::startConnect(Tunnel& t) {
  while (t.next < t.to.size()) {
    const auto& ep = t.to[t.next++];
    // The socket of a failed earlier attempt is closed before the next address is tried.
    if (t.fd >= 0) ::close(t.fd);
    t.fd = ::socket(ep.data()->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // A socket that cannot be created skips to the next address.
    if (t.fd < 0) continue;
    int one = 1;
    ::setsockopt(t.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(t.fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0) {
      // An immediate connect is handled as if the poll had reported it.
      onConnectEvent(t, POLLOUT);
      return;
    }
    // In progress: the run loop polls for POLLOUT and calls onConnectEvent; any other error tries
    // the next address.
    if (errno == EINPROGRESS) return;
  }
  if (t.fd >= 0) ::close(t.fd);
  t.fd = -1;
  // Every address failed, so the client gets 502.
  respond(t, 502);
}

void Conn::onConnectEvent(Tunnel& t, short revents) {
  int err = 0;
  socklen_t len = sizeof err;
  if (revents & (POLLERR | POLLHUP)) err = ECONNREFUSED;
  ::getsockopt(t.fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return startConnect(t);
  t.state = TunnelState::Open;
  t.id = nextTunnelId++;
  t.opened = std::chrono::steady_clock::now();
  net::log::println("h3 tunnel", t.id, "open conn", id, "stream", t.sid, "to", t.req.authority);
  respond(t, 200);
  // Sends client bytes and a FIN that arrived while connecting.
  flushDown(t);
}

void Conn::onTargetReadable(Tunnel& t) {
  bool got = false;
  while (t.wantsRead()) {
    // A new block is added when none exists or the last is full, so blocks fill in order at 64 KiB
    // each.
    if (t.up.empty() || t.up.back().len == kBlock) t.up.emplace_back();
    Block& b = t.up.back();
    ssize_t n = ::recv(t.fd, b.data.get() + b.len, kBlock - b.len, 0);
    if (n > 0) {
      b.len += static_cast<size_t>(n);
      t.upRead += static_cast<uint64_t>(n);
      got = true;
      continue;
    }
    // Target EOF: the response ends with FIN once everything is handed out.
    if (n == 0) {
      t.upEof = true;
      if (t.closeReason.empty()) t.closeReason = "target closed";
      got = true;
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // EAGAIN just ends this read; other errors abort the tunnel.
      fail(t, std::string("target read error: ") + std::strerror(errno));
    }
    break;
  }
  // Also resumes on EOF, so a deferred stream can send its final FIN.
  if (got && t.deferred) {
    t.deferred = false;
    nghttp3_conn_resume_stream(h3, t.sid);
  }
}

// Writes what the client sent to the target and returns credit for what it took.
void Conn::flushDown(Tunnel& t) {
  // Nothing is written before the connect finished or after an abort.
  if (t.fd < 0 || t.aborted) return;
  while (t.downOff < t.down.size()) {
    ssize_t n = ::send(t.fd, t.down.data() + t.downOff, t.down.size() - t.downOff, MSG_NOSIGNAL);
    if (n < 0) {
      // A full send buffer leaves the rest for the next POLLOUT.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
      fail(t, std::string("target write error: ") + std::strerror(errno));
      return;
    }
    t.downOff += static_cast<size_t>(n);
    t.unconsumed -= static_cast<uint64_t>(n);
    t.bytesDown += static_cast<uint64_t>(n);
    // Credit follows each successful send, so the client's window tracks what the target has
    // taken.
    credit(t.sid, static_cast<uint64_t>(n));
  }
  t.down.clear();
  t.downOff = 0;
  if (t.downEnd && !t.shutWr) {
    // The client finished its side: pass it on as a TCP half-close; the answer still flows.
    t.shutWr = true;
    ::shutdown(t.fd, SHUT_WR);
  }
}

void Conn::closeTunnel(Tunnel& t, const std::string& reason, bool abnormal) {
  // Closing twice is harmless; the tunnel itself is freed at the end of the run round.
  if (t.closed) return;
  t.closed = true;
  if (t.fd >= 0) {
    if (abnormal) {
      linger lg{1, 0};
      ::setsockopt(t.fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    }
    ::close(t.fd);
    t.fd = -1;
  }
  // Only tunnels that opened are logged, with bytes handed to nghttp3 and bytes written to the
  // target.
  if (t.id != 0) {
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t.opened).count();
    net::log::println("h3 tunnel", t.id, "closed conn", id, "stream", t.sid, "to", t.req.authority, "sent",
                      t.upHanded, "received", t.bytesDown, "secs", secs,
                      "reason", reason);
  }
}

}  // namespace

// ---- server ----

H3Server::Impl::~Impl() {
  // Connections go first, so their sessions and sockets are gone before the socket and credentials
  // they use.
  conns.clear();
  if (fd >= 0) ::close(fd);
  if (wakeFd >= 0) ::close(wakeFd);
  if (cred) gnutls_certificate_free_credentials(cred);
}

net::Error H3Server::Impl::init(const std::string& host, uint16_t port) {
  // The reset key is random for each server.
  randomBytes(resetKey.data(), resetKey.size());
  if (gnutls_certificate_allocate_credentials(&cred) != 0) return net::Error::msg("cannot allocate credentials");
  if (int rv = gnutls_certificate_set_x509_key_file(cred, opts->certFile.c_str(), opts->keyFile.c_str(),
                                                    GNUTLS_X509_FMT_PEM);
      rv != 0)
    return net::Error::msg("cannot load " + opts->certFile + ": " + gnutls_strerror(rv));
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (ec) return net::Error::msg("bad h3 listen address " + host);
  boost::asio::ip::udp::endpoint ep(addr, port);
  fd = quicglue::bindUdp(ep.data(), static_cast<socklen_t>(ep.size()), &local, &localLen);
  if (fd < 0)
    return net::Error::wrap("cannot listen on udp " + host + ":" + std::to_string(port) + ": ",
                            net::Error::sys(std::error_code(errno, std::system_category())));
  // The batch sender writes through the bound socket.
  batch.emplace(fd);
  wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wakeFd < 0) return net::Error::sys(std::error_code(errno, std::system_category()));
  return {};
}

Conn* H3Server::Impl::onPacket(const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromLen) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen);
  // The top bit marks a long-header packet; only those carry a version.
  bool longHeader = len > 0 && (data[0] & 0x80);
  // Version 1, the version 2 draft and draft-29 are served; a client Initial of any other
  // version learns that.
  bool otherVersion = rv == 0 && longHeader &&
                      std::find(std::begin(kVersions), std::end(kVersions), vc.version) == std::end(kVersions) &&
                      !byCid.find(vc.dcid, vc.dcidlen);
  // Unknown versions get a reply only when the packet is long-header and belongs to no known
  // connection.
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION || otherVersion) {
    // Datagrams shorter than the library's minimum UDP payload size get no reply.
    if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return nullptr;
    uint8_t buf[kMaxPacket];
    ngtcp2_ssize n = quicglue::writeVersionNegotiation(buf, sizeof buf, vc, kVersions, std::size(kVersions));
    if (n > 0) sendTo(buf, static_cast<size_t>(n), from, fromLen);
    return nullptr;
  }
  if (rv != 0) return nullptr;
  if (Conn* c = byCid.find(vc.dcid, vc.dcidlen)) {
    if (c->dead) return nullptr;
    // The peer's address follows each packet, so replies go where the latest packet came from.
    c->remote = from;
    c->remoteLen = fromLen;
    c->read(data, len);
    return c;
  }
  ngtcp2_pkt_hd hd;
  // Packets that cannot open a connection are dropped.
  if (ngtcp2_accept(&hd, data, len) != 0) return nullptr;
  return accept(hd, data, len, from, fromLen);
}

Conn* H3Server::Impl::accept(const ngtcp2_pkt_hd& hd, const uint8_t* data, size_t len, const sockaddr_storage& from,
                            socklen_t fromLen) {
  auto conn = std::make_unique<Conn>();
  Conn* c = conn.get();
  c->srv = this;
  c->remote = from;
  c->remoteLen = fromLen;
  c->ref.get_conn = getConn;
  c->ref.user_data = c;

  ngtcp2_cid scid;
  scid.datalen = kScidLen;
  randomBytes(scid.data, scid.datalen);

  // An unknown or unset algorithm name falls back to CUBIC.
  ngtcp2_settings settings = quicglue::serverSettings(quicglue::parseCcAlgo(opts->h3Cc).value_or(NGTCP2_CC_ALGO_CUBIC));

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_uni = 256 << 10;
  params.initial_max_data = kConnWindow;
  // The client may open as many request streams at once as maxStreams allows.
  params.initial_max_streams_bidi = opts->maxStreams;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = opts->h3IdleTimeoutSec * NGTCP2_SECONDS;
  quicglue::setServerParams(params, hd.dcid, scid, resetKey.data(), resetKey.size());

  ngtcp2_callbacks cb = serverCallbacks();
  ngtcp2_path p = c->path();
  if (ngtcp2_conn_server_new(&c->qc, &hd.scid, &scid, &p, hd.version, &cb, &settings, &params, nullptr, c) != 0)
    return nullptr;
  // Draft-29 clients ask for "h3-29"; the HTTP/3 layer is the same.
  static const std::vector<std::string> kAlpns = {"h3", "h3-29"};
  if (quicglue::setupServerSession(&c->tls, 0, quicglue::kTls13Priority, cred, kAlpns, &c->ref, c->qc) != 0)
    return nullptr;

  // Both the server's ID and the client's original destination ID route here, so repeated Initials
  // addressed to either find this connection.
  for (const ngtcp2_cid* id : std::initializer_list<const ngtcp2_cid*>{&scid, &hd.dcid}) byCid.add(c, c->cids, *id);
  conns.push_back(std::move(conn));
  char host[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (from.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&from);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  } else if (from.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&from);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  }
  net::log::println("h3 conn", c->id, "from", std::string(host) + ":" + std::to_string(port));
  // The first packet is read only after the connection is registered, so callbacks during it can
  // find it.
  c->read(data, len);
  return c;
}

void H3Server::Impl::run() {
  std::vector<uint8_t> buf(65536);
  std::vector<pollfd> fds;
  std::vector<std::pair<Conn*, Tunnel*>> owners;
  while (!stopping.load()) {
    // fds[0] is the UDP socket and fds[1] the wake eventfd; owners stays index-aligned with fds,
    // with empty entries for those two.
    fds.assign({{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}});
    owners.assign(2, {nullptr, nullptr});
    ngtcp2_tstamp exp = UINT64_MAX;
    for (auto& c : conns) {
      if (c->dead) continue;
      exp = std::min(exp, c->expiry());
      for (auto& [sid, t] : c->tunnels) {
        // Tunnels without a socket are not polled.
        if (t->closed || t->fd < 0) continue;
        // A connect deadline can wake the poll as a connection timer does.
        if (t->state == TunnelState::Connecting && !t->aborted) exp = std::min(exp, t->deadline);
        short ev = static_cast<short>((t->wantsRead() ? POLLIN : 0) | (t->wantsWrite() ? POLLOUT : 0));
        if (ev == 0) continue;
        fds.push_back({t->fd, ev, 0});
        owners.emplace_back(c.get(), t.get());
      }
    }
    // Poll errors other than EINTR end the loop.
    if (quicglue::pollUntil(fds.data(), fds.size(), exp) < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = ::read(wakeFd, &v, sizeof v);
    }
    std::vector<Conn*> touched;
    if (fds[0].revents & POLLIN) {
      quicglue::recvBatch(fd, buf, [&](const uint8_t* data, size_t len, const sockaddr_storage& from, socklen_t fromLen) {
        if (Conn* c = onPacket(data, len, from, fromLen)) touched.push_back(c);
      });
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      auto [c, t] = owners[i];
      short re = fds[i].revents;
      // A changed fd means the socket was closed or replaced earlier this round, so the event
      // belongs to an old socket.
      if (re == 0 || c->dead || c->closing || t->closed || t->fd != fds[i].fd) continue;
      if (t->state == TunnelState::Connecting) {
        c->onConnectEvent(*t, re);
      } else if (t->state == TunnelState::Open) {
        // Client bytes are written before target bytes are read.
        if (re & (POLLOUT | POLLERR)) c->flushDown(*t);
        if (re & (POLLIN | POLLHUP | POLLERR) && t->fd >= 0) c->onTargetReadable(*t);
      }
      // The connection writes after the round, sending any new credit or response data.
      touched.push_back(c);
    }
    ngtcp2_tstamp now = nowTs();
    for (auto& c : conns) {
      if (c->dead || c->closing) continue;
      for (auto& [sid, t] : c->tunnels) {
        // A connect past its deadline closes the socket and answers 504.
        if (!t->closed && !t->aborted && t->state == TunnelState::Connecting && t->deadline <= now) {
          if (t->fd >= 0) ::close(t->fd);
          t->fd = -1;
          c->respond(*t, 504);
          touched.push_back(c.get());
        }
      }
    }
    std::sort(touched.begin(), touched.end());
    // Each connection writes once per round, however many events it had.
    touched.erase(std::unique(touched.begin(), touched.end()), touched.end());
    for (Conn* c : touched)
      if (!c->dead) c->write();
    for (auto& c : conns) {
      // Timers are checked against the time taken before the writes.
      if (!c->dead && c->expiry() <= now) c->onExpiry();
    }
    // Free what closed during this round, now that no event refers to it.
    for (auto& c : conns) std::erase_if(c->tunnels, [](const auto& kv) { return kv.second->closed; });
    for (auto it = conns.begin(); it != conns.end();) {
      if ((*it)->dead) {
        net::log::println("h3 conn", (*it)->id, "closed");
        // Its IDs are removed from the index before the Conn is destroyed.
        byCid.forget(it->get(), (*it)->cids);
        it = conns.erase(it);
      } else {
        ++it;
      }
    }
  }
}

namespace {

// IPv6 addresses are bracketed so the port stays readable.
std::string addressText(const sockaddr_storage& l) {
  char host[INET6_ADDRSTRLEN] = "?";
  if (l.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&l);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&l);
  inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

}  // namespace

H3Server::H3Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

H3Server::~H3Server() {
  // Setting stopping and then waking the poll makes run() see it at the top of the loop.
  impl_->stopping = true;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(impl_->wakeFd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

net::Result<std::unique_ptr<H3Server>> H3Server::start(const Options& opts, const Policy& policy,
                                                       const std::string& host, uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->opts = &opts;
  impl->policy = &policy;
  // On init failure the Impl is destroyed and no thread starts.
  if (auto err = impl->init(host, port)) return net::fail(err);
  // Noted before the server thread starts: the QUIC library writes each packet's path back
  // into `local`, so reading it later from another thread would race.
  impl->boundAddress = addressText(impl->local);
  std::unique_ptr<H3Server> s(new H3Server(std::move(impl)));
  Impl* p = s->impl_.get();
  // The thread keeps a raw Impl pointer; this is valid because the destructor joins the thread
  // before impl_ goes.
  p->thread = std::thread([p] { p->run(); });
  return s;
}

// Reads the text stored before the thread started.
std::string H3Server::address() const { return impl_->boundAddress; }

}  // namespace devrelay
