/*
 * Runs HTTP/3 requests, CONNECT by default, over one QUIC connection to a loopback UDP port,
 * opening one bidirectional stream per Tunnel and filling each Tunnel with the status, body, end
 * or reset that callbacks report. run() builds a Client; setup() creates the socket, the ngtcp2
 * connection and the GnuTLS session; Client::run then drives quicglue's loop. The nghttp3
 * connection is created in cbRecvTxKey once application keys exist, and start() submits every
 * request on the first round after the handshake completes. Credit is returned per stream as bytes
 * arrive, except while a tunnel sets holdCredit, when only the connection window moves. The loop
 * stops when every tunnel has ended, on failure, or on timeout.
 */
#include "tools/devrelay/h3_client_test_support.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string_view>

#include "tools/devrelay/quic_glue.h"

namespace devrelay::h3test {
namespace {


// Per-tunnel send and credit state; its address is the stream user data for both libraries, so the
// vector holding it must not reallocate after start().
struct Stream {
  Tunnel* t = nullptr;
  int64_t sid = -1;
  size_t handed = 0;  // upload bytes given to nghttp3
  uint64_t held = 0;  // response bytes whose credit is held back
};

// Lives only for one call to run(); opts, tunnels and rep are the caller's objects, read and
// filled in place.
struct Client {
  const Options& opts;
  std::vector<Tunnel>& tunnels;
  Report& rep;
  int fd = -1;
  sockaddr_in local{}, remote{};
  ngtcp2_conn* qc = nullptr;
  nghttp3_conn* h3 = nullptr;
  gnutls_session_t tls = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  // Lets ngtcp2's crypto layer find qc from the TLS session through getConn.
  ngtcp2_crypto_conn_ref ref{};
  quicglue::H3Output out;
  quicglue::SettingsTap tap;
  std::vector<Stream> streams;
  // handshakeDone comes from the handshake callback, started marks that start() ran, and ended is
  // set by fail() and tells the loop to stop.
  bool handshakeDone = false, started = false, ended = false;

  Client(const Options& o, std::vector<Tunnel>& t, Report& r) : opts(o), tunnels(t), rep(r) {
    // Sized once here, index-aligned with tunnels, before any pointer into it is handed to a
    // library.
    streams.resize(tunnels.size());
  }
  ~Client() {
    if (h3) nghttp3_conn_del(h3);
    if (qc) ngtcp2_conn_del(qc);
    if (tls) gnutls_deinit(tls);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }

  ngtcp2_path path() { return quicglue::makePath(&local, sizeof local, &remote, sizeof remote); }
  // Returns n bytes of both the stream's and the connection's receive window; for example 1000
  // body bytes received let the peer send 1000 more on that stream and on the connection.
  void credit(int64_t sid, uint64_t n) {
    ngtcp2_conn_extend_max_stream_offset(qc, sid, n);
    ngtcp2_conn_extend_max_offset(qc, n);
  }
  void fail(const std::string& what) {
    // Only the first error is kept, since later failures usually follow from it.
    if (rep.error.empty()) rep.error = what;
    ended = true;
  }

  bool setup();
  int setupH3();
  void start();
  void write();
  void run();
};

Client* self(void* user) { return static_cast<Client*>(user); }
Stream* streamOf(void* sud) { return static_cast<Stream*>(sud); }

// ---- nghttp3 ----

int h3RecvHeader(nghttp3_conn*, int64_t, int32_t token, nghttp3_rcbuf*, nghttp3_rcbuf* value, uint8_t, void*,
                 void* sud) {
  // Only :status is recorded, and only on streams carrying a Stream as user data; other headers
  // are ignored.
  if (token != NGHTTP3_QPACK_TOKEN__STATUS || !sud) return 0;
  nghttp3_vec v = nghttp3_rcbuf_get_buf(value);
  streamOf(sud)->t->status = std::stoi(std::string(reinterpret_cast<const char*>(v.base), v.len));
  return 0;
}

int h3RecvData(nghttp3_conn*, int64_t sid, const uint8_t* data, size_t len, void* user, void* sud) {
  // With holdCredit the connection window still opens so other tunnels keep flowing, while the
  // stream's share accumulates in held until run() releases it.
  if (sud && streamOf(sud)->t->holdCredit) {
    streamOf(sud)->held += len;
    ngtcp2_conn_extend_max_offset(self(user)->qc, len);  // only the stream's window stays closed
  } else {
    self(user)->credit(sid, len);
  }
  // Body bytes are kept whether or not their credit was held back.
  if (sud) streamOf(sud)->t->data.append(reinterpret_cast<const char*>(data), len);
  return 0;
}

int h3AckedStreamData(nghttp3_conn*, int64_t, uint64_t datalen, void*, void* sud) {
  if (sud) streamOf(sud)->t->uploadAcked += datalen;
  return 0;
}

// Bytes nghttp3 consumed after read_stream returned are credited here.
int h3DeferredConsume(nghttp3_conn*, int64_t sid, size_t n, void* user, void*) {
  self(user)->credit(sid, n);
  return 0;
}

// A FIN from the relay marks the tunnel ended.
int h3EndStream(nghttp3_conn*, int64_t, void*, void* sud) {
  if (sud) streamOf(sud)->t->fin = true;
  return 0;
}

// nghttp3 asks the QUIC layer to stop reading this stream with its code.
int h3StopSending(nghttp3_conn*, int64_t sid, uint64_t code, void* user, void*) {
  ngtcp2_conn_shutdown_stream_read(self(user)->qc, sid, code);
  return 0;
}

// nghttp3 asks the QUIC layer to reset the sending side with its code.
int h3ResetStream(nghttp3_conn*, int64_t sid, uint64_t code, void* user, void*) {
  ngtcp2_conn_shutdown_stream_write(self(user)->qc, sid, code);
  return 0;
}

nghttp3_ssize h3ReadData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void*,
                         void* sud) {
  // The whole rest of upload goes out in one vector pointing into Tunnel::upload without copying,
  // so that string must stay unchanged while nghttp3 may still send from it.
  Stream* s = streamOf(sud);
  const std::string& up = s->t->upload;
  size_t cnt = 0;
  if (s->handed < up.size() && veccnt > 0) {
    vec[0].base = reinterpret_cast<uint8_t*>(const_cast<char*>(up.data())) + s->handed;
    vec[0].len = up.size() - s->handed;
    // After the first call handed equals the size, so later calls hand out nothing; a 10-byte
    // upload gives one 10-byte vector, then only the EOF decision remains.
    s->handed = up.size();
    cnt = 1;
  }
  // EOF is set even with no bytes, so an empty upload with endAfterUpload ends the stream right
  // after the headers.
  if (s->t->endAfterUpload) {
    *pflags |= NGHTTP3_DATA_FLAG_EOF;
  } else if (cnt == 0) {
    return NGHTTP3_ERR_WOULDBLOCK;  // nothing more to send; the stream stays open
  }
  return static_cast<nghttp3_ssize>(cnt);
}

// ---- ngtcp2 ----

int cbRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t, const uint8_t* data, size_t len,
                     void* user, void*) {
  Client* c = self(user);
  // Unidirectional streams from the relay also go through the settings tap, so its SETTINGS values
  // can be read when the run ends.
  if (!ngtcp2_is_bidi_stream(sid)) c->tap.feed(sid, data, len);
  nghttp3_ssize n = nghttp3_conn_read_stream(c->h3, sid, data, len, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  if (n < 0) {
    c->fail(std::string("nghttp3_conn_read_stream: ") + nghttp3_strerror(static_cast<int>(n)));
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  // n counts framing and header bytes nghttp3 consumed; DATA payload is credited separately in
  // h3RecvData.
  c->credit(sid, static_cast<uint64_t>(n));
  return 0;
}

int cbAckedStreamDataOffset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t len, void* user, void*) {
  Client* c = self(user);
  // A nonzero result from H3Output's bookkeeping fails the connection.
  return c->out.acked(c->h3, sid, len) == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

int cbStreamClose(ngtcp2_conn*, uint32_t flags, int64_t sid, uint64_t code, void* user, void*) {
  Client* c = self(user);
  // A close without an application code is passed to nghttp3 as H3_NO_ERROR.
  if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
  if (c->h3) nghttp3_conn_close_stream(c->h3, sid, code);
  return 0;
}

int cbStreamReset(ngtcp2_conn*, int64_t sid, uint64_t, uint64_t code, void* user, void* sud) {
  Client* c = self(user);
  // The reset code is kept only when no FIN came first, so a tunnel that ended normally is not
  // reported as reset.
  if (sud && !streamOf(sud)->t->fin) streamOf(sud)->t->resetCode = code;
  if (c->h3) nghttp3_conn_shutdown_stream_read(c->h3, sid);
  return 0;
}

int cbExtendMaxStreamData(ngtcp2_conn*, int64_t sid, uint64_t, void* user, void*) {
  Client* c = self(user);
  // New stream credit may unblock a stream that H3Output was holding back.
  if (c->h3) c->out.unblocked(c->h3, sid);
  return 0;
}

int cbHandshakeCompleted(ngtcp2_conn*, void* user) {
  self(user)->handshakeDone = true;
  return 0;
}

int cbRecvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
  // Only the application-level key creates the HTTP/3 layer; setupH3 returns at once if it already
  // exists.
  if (level != NGTCP2_CRYPTO_LEVEL_APPLICATION) return 0;
  return self(user)->setupH3() == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
}

ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Client*>(ref->user_data)->qc; }

int Client::setupH3() {
  if (h3) return 0;
  nghttp3_callbacks cb{};
  cb.acked_stream_data = h3AckedStreamData;
  cb.recv_header = h3RecvHeader;
  cb.recv_data = h3RecvData;
  cb.deferred_consume = h3DeferredConsume;
  cb.end_stream = h3EndStream;
  cb.stop_sending = h3StopSending;
  cb.reset_stream = h3ResetStream;
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  // The Client is nghttp3's user data, which is what self() casts back.
  if (int rv = nghttp3_conn_client_new(&h3, &cb, &settings, nghttp3_mem_default(), this); rv != 0) return rv;
  return out.bindStreams(qc, h3);
}

bool Client::setup() {
  // On failure only the error text is set and run() skips the loop.
  fd = quicglue::connectUdpLoopback(opts.port, &local, &remote);
  if (fd < 0) {
    rep.error = "socket";
    return false;
  }

  ngtcp2_callbacks cb = quicglue::baseCallbacks(false);
  cb.recv_stream_data = cbRecvStreamData;
  cb.acked_stream_data_offset = cbAckedStreamDataOffset;
  cb.stream_close = cbStreamClose;
  cb.stream_reset = cbStreamReset;
  cb.extend_max_stream_data = cbExtendMaxStreamData;
  cb.handshake_completed = cbHandshakeCompleted;
  cb.recv_tx_key = cbRecvTxKey;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The client accepts 1 MiB per stream it opens and 4 MiB in all, allows the relay no
  // bidirectional streams of its own, and three unidirectional ones.
  params.initial_max_stream_data_bidi_local = 1 << 20;
  params.initial_max_stream_data_uni = 256 << 10;
  params.initial_max_data = 4 << 20;
  params.initial_max_streams_bidi = 0;
  params.initial_max_streams_uni = 3;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  // A nonzero datagram frame size is offered; the relay's own value is read back into the Report
  // in start().
  params.max_datagram_frame_size = 65535;
  if (quicglue::newClientConn(&qc, path(), NGTCP2_PROTO_VER_V1, cb, params, this) != 0) {
    rep.error = "ngtcp2_conn_client_new";
    return false;
  }
  ref.get_conn = getConn;
  ref.user_data = this;
  // setupClientSession returns an error text, empty on success, which also decides the result.
  rep.error = quicglue::setupClientSession(&tls, &cred, opts.caFile, "h3", &ref, qc);
  return rep.error.empty();
}

void Client::start() {
  started = true;
  rep.handshake = true;
  gnutls_datum_t sel{};
  // The ALPN is recorded only when one was negotiated.
  if (gnutls_alpn_get_selected_protocol(tls, &sel) == 0)
    rep.alpn.assign(reinterpret_cast<const char*>(sel.data), sel.size);
  if (const auto* tp = ngtcp2_conn_get_remote_transport_params(qc)) rep.maxDatagramFrameSize = tp->max_datagram_frame_size;
  // One reader serves every stream; the stream is told apart by its user data.
  static const nghttp3_data_reader dr{h3ReadData};
  for (size_t i = 0; i < tunnels.size(); ++i) {
    Tunnel& t = tunnels[i];
    int64_t sid = -1;
    // fail() returns void, so this stops opening further tunnels; requests already submitted stay.
    if (ngtcp2_conn_open_bidi_stream(qc, &sid, &streams[i]) != 0) return fail("cannot open a stream");
    streams[i].t = &t;
    streams[i].sid = sid;
    // The name-value pairs borrow pointers: names are literals and values live in the Tunnel, both
    // outliving the submit call.
    auto nv = [](std::string_view n, std::string_view v) {
      return nghttp3_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP3_NV_FLAG_NONE};
    };
    // CONNECT carries only method and authority; any other method also gets :scheme https and
    // :path /.
    std::vector<nghttp3_nv> nva{nv(":method", t.method), nv(":authority", t.authority)};
    if (t.method != "CONNECT") {
      nva.push_back(nv(":scheme", "https"));
      nva.push_back(nv(":path", "/"));
    }
    if (t.auth) nva.push_back(nv("proxy-authorization", *t.auth));
    if (int rv = nghttp3_conn_submit_request(h3, sid, nva.data(), nva.size(), &dr, &streams[i]); rv != 0)
      return fail(std::string("submit_request: ") + nghttp3_strerror(rv));
  }
}

void Client::write() {
  // Up to 64 packets per call; the send result is discarded.
  int rv = out.write(qc, h3, path(), 64, [&](const uint8_t* d, size_t n) {
    [[maybe_unused]] auto r = ::send(fd, d, n, 0);
  });
  if (rv != 0) fail(std::string("write: ") + ngtcp2_strerror(rv));
}

void Client::run() {
  quicglue::ClientLoop loop;
  loop.round = [this] {
    // On the first round after the handshake the requests are submitted and flushed at once rather
    // than on the next write.
    if (handshakeDone && !started) {
      start();
      write();
    }
    // tick may change holdCredit, so the release below sees its latest value.
    if (started && opts.tick) opts.tick(tunnels);
    for (auto& s : streams) {
      // Once holdCredit clears, the held bytes return as stream credit in one step; the connection
      // credit went back when they arrived.
      if (s.t && !s.t->holdCredit && s.held > 0) {
        ngtcp2_conn_extend_max_stream_offset(qc, s.sid, s.held);
        s.held = 0;
      }
    }
    // all starts false before start(), so the loop cannot finish before the requests exist.
    bool all = started;
    for (size_t i = 0; i < tunnels.size() && started; ++i) {
      Tunnel& t = tunnels[i];
      // Fires once per tunnel: resetSent makes ended() true, so the next round skips it; the
      // cancel is written out right away.
      if (t.resetAfterResponse && t.status == 200 && !t.ended()) {
        ngtcp2_conn_shutdown_stream(qc, streams[i].sid, NGHTTP3_H3_REQUEST_CANCELLED);
        t.resetSent = true;
        write();
      }
      all = all && t.ended();
    }
    // The relay's SETTINGS_H3_DATAGRAM is captured only when every tunnel has ended.
    if (all) rep.h3Datagram = tap.value(quicglue::kSettingsH3Datagram);
    return all;
  };
  loop.write = [this] { write(); };
  loop.fail = [this](const char* where, int rv) {
    // Read errors get a "read: " prefix; other errors carry only the library's text.
    fail(std::string(where) == "read" ? std::string("read: ") + ngtcp2_strerror(rv) : ngtcp2_strerror(rv));
  };
  loop.ended = [this] { return ended; };
  loop.closeCode = NGHTTP3_H3_NO_ERROR;
  // A timeout records "timeout" unless an earlier error was kept.
  if (quicglue::runClientLoop(fd, qc, path(), std::chrono::milliseconds(opts.timeoutMs), loop) ==
      quicglue::LoopEnd::TimedOut)
    fail("timeout");
}

}  // namespace

// The error stays empty only when setup succeeded and every tunnel ended before the loop stopped.
Report run(const Options& opts, std::vector<Tunnel>& tunnels) {
  Report rep;
  Client c(opts, tunnels, rep);
  if (c.setup()) c.run();
  return rep;
}

}  // namespace devrelay::h3test
