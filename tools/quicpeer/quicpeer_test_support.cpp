/*
 * Runs one scripted QUIC client session over ngtcp2 and GnuTLS against a loopback port, then fills
 * a ClientReport with what it saw. runClient builds a Client, whose setup opens the socket,
 * connection and TLS session and prepares the outgoing stream bytes. run hands control to the
 * shared client loop, which calls back into round, write, fail and ended. ngtcp2 callbacks reach
 * the Client through the user pointer and update the report and flow state as packets arrive. Work
 * begins only after the handshake: startWork opens the stream, and write sends datagrams and
 * stream data until goalsMet or the connection ends.
 */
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

using quicglue::nowTs;

// The echo payload byte depends only on its offset, so received data can be checked against out at
// the same offset.
uint8_t echoByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// Holds references to the caller's options and report, so it must not outlive runClient's locals;
// it owns the socket, connection and TLS objects and frees them in the destructor.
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
  // Holds the echo payload, or in sink mode the "GET n\n" request instead.
  std::vector<uint8_t> out;      // bytes to send on the stream
  size_t sent = 0;
  // blocked is set when ngtcp2 reports stream flow control exhausted and cleared by the
  // extend_max_stream_data callback.
  bool finSent = false, blocked = false;
  // datagramsOut queues datagrams not yet handed to ngtcp2; datagramsSent keeps every one ever
  // sent, so an echo of any of them counts.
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

  ngtcp2_path path() { return quicglue::makePath(&local, sizeof local, &remote, sizeof remote); }

  bool setup();
  void run();
  bool goalsMet() const;
  void write();
  void startWork();
  void onEnd(int rv);
};

// ngtcp2 hands back the user pointer given at connection creation, which setup sets to this
// Client.
Client* self(void* user) { return static_cast<Client*>(user); }

int cbRecvStreamData(ngtcp2_conn* qc, uint32_t flags, int64_t sid, uint64_t offset, const uint8_t* data,
                     size_t len, void* user, void*) {
  Client* c = self(user);
  ClientReport& r = c->rep;
  bool fin = flags & NGTCP2_STREAM_DATA_FLAG_FIN;
  // The sink byte at stream offset k must be k % 251; offset 300, for example, must hold 49.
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
  // Every received byte is credited back at once to the stream and connection windows, so the peer
  // is never held back by flow control however much it sends.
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
  // Only a datagram equal to one this client sent counts as an echo.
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
  // Marked before delegating to ngtcp2's crypto helper, so the report shows the Retry even if
  // processing it then fails.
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

// Lets the GnuTLS glue find the ngtcp2 connection from the ref stored with the session.
ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Client*>(ref->user_data)->qc; }

bool Client::setup() {
  fd = quicglue::connectUdpLoopback(opts.port, &local, &remote);
  if (fd < 0) {
    rep.error = "socket";
    return false;
  }

  ngtcp2_callbacks cb = quicglue::baseCallbacks(false);
  cb.recv_retry = cbRecvRetry;
  cb.recv_stream_data = cbRecvStreamData;
  cb.handshake_completed = cbHandshakeCompleted;
  cb.recv_datagram = cbRecvDatagram;
  cb.recv_version_negotiation = cbRecvVersionNegotiation;
  cb.recv_stateless_reset = cbStatelessReset;
  cb.extend_max_stream_data = cbExtendMaxStreamData;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // 256 KiB per stream and 1 MiB per connection to start; the receive handler extends both as data
  // arrives.
  params.initial_max_stream_data_bidi_local = 256 * 1024;
  params.initial_max_stream_data_bidi_remote = 256 * 1024;
  params.initial_max_data = 1024 * 1024;
  // The server may open no streams toward this client; only the client's own bidirectional stream
  // is used.
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  params.max_datagram_frame_size = 65535;
  if (quicglue::newClientConn(&qc, path(), opts.version, cb, params, this) != 0) {
    rep.error = "ngtcp2_conn_client_new";
    return false;
  }

  ref.get_conn = getConn;
  ref.user_data = this;
  rep.error = quicglue::setupClientSession(&tls, &cred, opts.caFile, opts.alpn, &ref, qc);
  if (!rep.error.empty()) return false;

  // Filled first, then replaced in sink mode, so sinkBytes wins when both are set.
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
  // Echo needs exactly echoBytes back with FIN; sink needs only its FIN, with the byte count left
  // for the caller to check.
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
  // With nothing to send, no stream is opened.
  if (!out.empty() && ngtcp2_conn_open_bidi_stream(qc, &sid, nullptr) != 0) rep.error = "cannot open a stream";
}

void Client::onEnd(int rv) {
  ended = true;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_conn_get_connection_close_error(qc, &ccerr);
  // Only application-level close codes are reported; a transport close leaves appCloseCode empty.
  if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) rep.appCloseCode = ccerr.error_code;
  // Draining (a peer close or a stateless reset) and version negotiation are expected endings, so
  // they leave error empty.
  if (rv != NGTCP2_ERR_DRAINING && rv != NGTCP2_ERR_RECV_VERSION_NEGOTIATION && rep.error.empty())
    rep.error = ngtcp2_strerror(rv);
}

void Client::write() {
  ngtcp2_tstamp ts = nowTs();
  // Sending starts after the handshake and stops once any echo returns; nextDatagram starts at 0,
  // so the first one goes at once.
  if (handshakeDone && opts.datagram && !rep.datagramEchoed && ts >= nextDatagram) {
    // Datagrams may be lost: send a fresh one every 50 ms until one comes back.
    std::string d = "datagram " + std::to_string(datagramsSent.size());
    datagramsSent.push_back(d);
    datagramsOut.push_back(d);
    nextDatagram = ts + 50 * NGTCP2_MILLISECONDS;
  }
  auto make = [&](ngtcp2_path* p, ngtcp2_pkt_info* pi, uint8_t* buf, size_t maxUdp, ngtcp2_tstamp now) -> ngtcp2_ssize {
    if (!datagramsOut.empty()) {
      int accepted = 0;
      ngtcp2_vec v{reinterpret_cast<uint8_t*>(datagramsOut.front().data()), datagramsOut.front().size()};
      ngtcp2_ssize n = ngtcp2_conn_writev_datagram(qc, p, pi, buf, maxUdp, &accepted,
                                                   NGTCP2_WRITE_DATAGRAM_FLAG_MORE, 0, &v, 1, now);
      // An accepted datagram is gone from the queue; on a state or argument error it is removed as
      // well, so the same error does not repeat on every call.
      if (accepted || n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) datagramsOut.pop_front();
      if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        if (rep.error.empty()) rep.error = "datagram not accepted";
        // WRITE_MORE asks drain to call again, letting stream data still go out in this round.
        return NGTCP2_ERR_WRITE_MORE;
      }
      return n;
    }
    // Without stream work, writev_stream is still called with stream -1 so ngtcp2 can send
    // acknowledgements, retransmissions and handshake packets.
    bool streamWork = sid >= 0 && !finSent && !blocked;
    ngtcp2_vec v{out.data() + sent, out.size() - sent};
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize written = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(qc, p, pi, buf, maxUdp, &written, flags, streamWork ? sid : -1,
                                               streamWork ? &v : nullptr, streamWork ? 1 : 0, now);
    if (streamWork && written >= 0) {
      sent += static_cast<size_t>(written);
      // finSent marks the last byte as written; from then on only stream -1 is used.
      if (sent == out.size()) finSent = true;
    }
    // While blocked no more stream data is offered until the peer raises the limit; other frames
    // still go out on the next call.
    if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
      blocked = true;
      return NGTCP2_ERR_WRITE_MORE;
    }
    return n;
  };
  // Each built packet goes out on the connected socket; a failed send is left for QUIC loss
  // recovery to repair.
  int rv = quicglue::drain(qc, path(), 64, make, [&](const uint8_t* d, size_t n) {
    [[maybe_unused]] auto r = ::send(fd, d, n, 0);
  });
  if (rv != 0) {
    rep.error = std::string("write: ") + ngtcp2_strerror(rv);
    ended = true;
  }
}

void Client::run() {
  quicglue::ClientLoop loop;
  loop.round = [this] {
    // The first round after the handshake opens the stream and writes at once instead of waiting
    // for the next wakeup.
    if (handshakeDone && !started) {
      startWork();
      write();
    }
    return started && goalsMet();
  };
  loop.write = [this] { write(); };
  loop.fail = [this](const char*, int rv) { onEnd(rv); };
  loop.ended = [this] { return ended; };
  loop.maxWait = [this]() -> uint64_t {
    // While waiting for a datagram echo the loop wakes every 10 ms, so write can resend on its 50
    // ms schedule without delay.
    return opts.datagram && handshakeDone && !rep.datagramEchoed ? 10 * NGTCP2_MILLISECONDS
                                                                  : 100 * NGTCP2_MILLISECONDS;
  };
  // A timeout becomes the error only when nothing more specific was recorded first.
  if (quicglue::runClientLoop(fd, qc, path(), std::chrono::milliseconds(opts.timeoutMs), loop) ==
          quicglue::LoopEnd::TimedOut &&
      rep.error.empty())
    rep.error = "timeout";
}

}  // namespace

ClientReport runClient(const ClientOptions& opts) {
  ClientReport rep;
  Client c(opts, rep);
  // A failed setup has already put its reason in rep.error, and run is skipped.
  if (c.setup()) c.run();
  return rep;
}

}  // namespace quicpeer::testing
