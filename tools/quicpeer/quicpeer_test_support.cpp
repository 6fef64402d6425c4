#include "tools/quicpeer/quicpeer_test_support.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>

#include "tools/devrelay/quic_glue.h"

namespace quicpeer::testing {
namespace {

constexpr size_t kMaxPacket = 1452;

using quicglue::nowTs;
using quicglue::randomBytes;

uint8_t echoByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

struct Client {
  const ClientOptions& opts;
  ClientReport& rep;
  int fd = -1;
  sockaddr_in local{}, remote{};
  ngtcp2_conn* qc = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  bool handshakeDone = false, started = false;
  int64_t sid = -1;
  std::vector<uint8_t> out;      // bytes to send on the stream
  size_t sent = 0;
  bool finSent = false, blocked = false;
  std::deque<std::string> datagramsOut;
  std::vector<std::string> datagramsSent;
  ngtcp2_tstamp nextDatagram = 0;
  bool ended = false;            // the connection is over (closed, reset, negotiated away)

  Client(const ClientOptions& o, ClientReport& r) : opts(o), rep(r) {}
  ~Client() {
    if (qc) ngtcp2_conn_del(qc);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }

  ngtcp2_path path() {
    ngtcp2_path p{};
    p.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local);
    p.local.addrlen = sizeof local;
    p.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote);
    p.remote.addrlen = sizeof remote;
    return p;
  }

  bool setup();
  void run();
  bool goalsMet() const;
  void write();
  void startWork();
  void onEnd(int rv);
};

Client* self(void* user) { return static_cast<Client*>(user); }

int cbRecvStreamData(ngtcp2_conn* qc, uint32_t flags, int64_t sid, uint64_t offset, const uint8_t* data,
                     size_t len, void* user, void*) {
  Client* c = self(user);
  ClientReport& r = c->rep;
  bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  if (c->opts.sinkBytes) {
    for (size_t i = 0; i < len; ++i)
      if (data[i] != static_cast<uint8_t>((offset + i) % 251)) r.sinkIntact = false;
    r.sinkReceived += len;
    r.sinkFin = r.sinkFin || fin;
  } else {
    for (size_t i = 0; i < len; ++i)
      if (offset + i >= c->out.size() || data[i] != c->out[offset + i]) r.echoIntact = false;
    r.echoReceived += len;
    r.echoFin = r.echoFin || fin;
  }
  ngtcp2_conn_extend_max_stream_offset(qc, sid, len);
  ngtcp2_conn_extend_max_offset(qc, len);
  return 0;
}

int cbHandshakeCompleted(ngtcp2_conn*, void* user) {
  self(user)->handshakeDone = true;
  return 0;
}

int cbRecvDatagram(ngtcp2_conn*, uint32_t, const uint8_t* data, size_t len, void* user) {
  Client* c = self(user);
  std::string got(reinterpret_cast<const char*>(data), len);
  if (std::find(c->datagramsSent.begin(), c->datagramsSent.end(), got) != c->datagramsSent.end())
    c->rep.datagramEchoed = true;
  return 0;
}

int cbRecvVersionNegotiation(ngtcp2_conn*, const ngtcp2_pkt_hd*, const uint32_t* sv, size_t n, void* user) {
  self(user)->rep.vnVersions.assign(sv, sv + n);
  return 0;
}

int cbRecvRetry(ngtcp2_conn* qc, const ngtcp2_pkt_hd* hd, void* user) {
  self(user)->rep.retry = true;
  return ngtcp2_crypto_recv_retry_cb(qc, hd, user);
}

int cbStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user) {
  self(user)->rep.statelessReset = true;
  return 0;
}

int cbExtendMaxStreamData(ngtcp2_conn*, int64_t, uint64_t, void* user, void*) {
  self(user)->blocked = false;
  return 0;
}

int cbNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
  randomBytes(cid->data, cidlen);
  cid->datalen = cidlen;
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  return 0;
}

void cbRand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { randomBytes(dest, len); }

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Client*>(ref->user_data)->qc; }

bool Client::setup() {
  fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  remote.sin_family = AF_INET;
  remote.sin_port = htons(opts.port);
  remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    rep.error = "socket";
    return false;
  }
  int big = 4 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  socklen_t len = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);

  ngtcp2_callbacks cb{};
  quicglue::setCryptoCallbacks(cb, false);
  cb.recv_retry = cbRecvRetry;
  cb.rand = cbRand;
  cb.get_new_connection_id = cbNewConnectionId;
  cb.recv_stream_data = cbRecvStreamData;
  cb.handshake_completed = cbHandshakeCompleted;
  cb.recv_datagram = cbRecvDatagram;
  cb.recv_version_negotiation = cbRecvVersionNegotiation;
  cb.recv_stateless_reset = cbStatelessReset;
  cb.extend_max_stream_data = cbExtendMaxStreamData;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  randomBytes(dcid.data, dcid.datalen);
  scid.datalen = 17;
  randomBytes(scid.data, scid.datalen);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = nowTs();
  settings.max_window = 24u << 20;
  settings.max_stream_window = 16u << 20;
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  ngtcp2_path p = path();
  if (ngtcp2_conn_client_new(&qc, &dcid, &scid, &p, opts.version, &cb, &settings, &params, nullptr, this) != 0) {
    rep.error = "ngtcp2_conn_client_new";
    return false;
  }

  ref.get_conn = getConn;
  ref.user_data = this;
  gnutls_certificate_allocate_credentials(&cred);
  if (!opts.caFile.empty() &&
      gnutls_certificate_set_x509_trust_file(cred, opts.caFile.c_str(), GNUTLS_X509_FMT_PEM) <= 0) {
    rep.error = "cannot load " + opts.caFile;
    return false;
  }
  gnutls_init(&tls, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  gnutls_priority_set_direct(tls, quicglue::kTls13Priority, nullptr);
  ngtcp2_crypto_gnutls_configure_client_session(tls);
  gnutls_session_set_ptr(tls, &ref);
  gnutls_credentials_set(tls, GNUTLS_CRD_CERTIFICATE, cred);
  gnutls_server_name_set(tls, GNUTLS_NAME_DNS, "localhost", 9);
  if (!opts.caFile.empty()) gnutls_session_set_verify_cert(tls, "localhost", 0);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(opts.alpn.data())),
                      static_cast<unsigned>(opts.alpn.size())};
  gnutls_alpn_set_protocols(tls, &alpn, 1, 0);
  ngtcp2_conn_set_tls_native_handle(qc, tls);

  out.resize(opts.echoBytes);
  for (size_t i = 0; i < out.size(); ++i) out[i] = echoByte(i);
  if (opts.sinkBytes) {
    std::string req = "GET " + std::to_string(*opts.sinkBytes) + "\n";
    out.assign(req.begin(), req.end());
  }
  return true;
}

bool Client::goalsMet() const {
  if (!started) return false;
  if (opts.echoBytes && !(rep.echoFin && rep.echoReceived == opts.echoBytes)) return false;
  if (opts.sinkBytes && !rep.sinkFin) return false;
  if (opts.datagram && !rep.datagramEchoed) return false;
  return true;
}

void Client::startWork() {
  started = true;
  rep.handshake = true;
  rep.version = ngtcp2_conn_get_negotiated_version(qc);
  if (const char* name = gnutls_cipher_get_name(gnutls_cipher_get(tls))) rep.cipher = name;
  if (opts.afterHandshake) opts.afterHandshake();
  if (!out.empty() && ngtcp2_conn_open_bidi_stream(qc, &sid, nullptr) != 0) rep.error = "cannot open a stream";
}

void Client::onEnd(int rv) {
  ended = true;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(qc, &ccerr);
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) rep.appCloseCode = ccerr.error_code;
  if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_RECV_VERSION_NEGOTIATION && rep.error.empty())
    rep.error = ngtcp2_strerror(rv);
}

void Client::write() {
  ngtcp2_tstamp ts = nowTs();
  if (handshakeDone && opts.datagram && !rep.datagramEchoed && ts >= nextDatagram) {
    // Datagrams may be lost: send a fresh one every 50 ms until one comes back.
    std::string d = "datagram " + std::to_string(datagramsSent.size());
    datagramsSent.push_back(d);
    datagramsOut.push_back(d);
    nextDatagram = ts + 50 * NGTCP2_MILLISECONDS;
  }
  uint8_t buf[kMaxPacket];
  ngtcp2_path p = path();
  // Only sent packets count against the burst: after WRITE_MORE the packet under
  // construction must be finished before the connection may read again.
  for (int packets = 0; packets < 64;) {
    ngtcp2_pkt_info pi{};
    ngtcp2_ssize n;
    if (!datagramsOut.empty()) {
      int accepted = 0;
      ngtcp2_vec v{reinterpret_cast<uint8_t*>(datagramsOut.front().data()), datagramsOut.front().size()};
      n = ngtcp2_conn_writev_datagram(qc, &p, &pi, buf, sizeof buf, &accepted, NGTCP2_WRITE_DATAGRAM_FLAG_MORE,
                                      0, &v, 1, ts);
      if (accepted || n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) datagramsOut.pop_front();
      if (n == NGTCP2_ERR_WRITE_MORE || n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        if (n != NGTCP2_ERR_WRITE_MORE && rep.error.empty()) rep.error = "datagram not accepted";
        continue;
      }
    } else {
      bool streamWork = sid >= 0 && !finSent && !blocked;
      ngtcp2_vec v{out.data() + sent, out.size() - sent};
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | NGTCP2_WRITE_STREAM_FLAG_FIN;
      ngtcp2_ssize written = -1;
      n = ngtcp2_conn_writev_stream(qc, &p, &pi, buf, sizeof buf, &written, flags, streamWork ? sid : -1,
                                    streamWork ? &v : nullptr, streamWork ? 1 : 0, ts);
      if (streamWork && written >= 0) {
        sent += static_cast<size_t>(written);
        if (sent == out.size()) finSent = true;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        blocked = true;
        continue;
      }
    }
    if (n < 0) {
      rep.error = std::string("write: ") + ngtcp2_strerror(static_cast<int>(n));
      ended = true;
      return;
    }
    if (n == 0) break;
    [[maybe_unused]] auto r = ::send(fd, buf, static_cast<size_t>(n), 0);
    ++packets;
  }
  ngtcp2_conn_update_pkt_tx_time(qc, ts);
}

void Client::run() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(opts.timeoutMs);
  std::vector<uint8_t> buf(65536);
  write();
  while (!ended) {
    if (handshakeDone && !started) {
      startWork();
      write();
    }
    if (started && goalsMet()) {
      // Done: say goodbye so the server does not wait for the idle timeout.
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
      uint8_t pkt[kMaxPacket];
      ngtcp2_path p = path();
      ngtcp2_pkt_info pi{};
      ngtcp2_ssize n = ngtcp2_conn_write_connection_close(qc, &p, &pi, pkt, sizeof pkt, &ccerr, nowTs());
      if (n > 0) [[maybe_unused]] auto r = ::send(fd, pkt, static_cast<size_t>(n), 0);
      return;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      if (rep.error.empty()) rep.error = "timeout";
      return;
    }
    ngtcp2_tstamp exp = ngtcp2_conn_get_expiry(qc), now = nowTs();
    uint64_t waitNs = exp > now ? exp - now : 0;
    if (opts.datagram && handshakeDone && !rep.datagramEchoed) waitNs = std::min<uint64_t>(waitNs, 10 * NGTCP2_MILLISECONDS);
    waitNs = std::min<uint64_t>(waitNs, 100 * NGTCP2_MILLISECONDS);
    timespec to{static_cast<time_t>(waitNs / NGTCP2_SECONDS), static_cast<long>(waitNs % NGTCP2_SECONDS)};
    pollfd pfd{fd, POLLIN, 0};
    ::ppoll(&pfd, 1, &to, nullptr);
    if (pfd.revents & POLLIN) {
      for (int i = 0; i < 256 && !ended; ++i) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) break;
        ngtcp2_path p = path();
        ngtcp2_pkt_info pi{};
        int rv = ngtcp2_conn_read_pkt(qc, &p, &pi, buf.data(), static_cast<size_t>(n), nowTs());
        if (rv != 0) onEnd(rv);
      }
      if (ended) return;
    }
    if (ngtcp2_conn_get_expiry(qc) <= nowTs()) {
      int rv = ngtcp2_conn_handle_expiry(qc, nowTs());
      if (rv != 0) {
        onEnd(rv);
        return;
      }
    }
    write();
  }
}

}  // namespace

ClientReport runClient(const ClientOptions& opts) {
  ClientReport rep;
  Client c(opts, rep);
  if (c.setup()) c.run();
  return rep;
}

}  // namespace quicpeer::testing
