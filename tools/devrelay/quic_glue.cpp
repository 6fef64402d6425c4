#include "tools/devrelay/quic_glue.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <chrono>

namespace quicglue {

ngtcp2_tstamp nowTs() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

void randomBytes(uint8_t* dst, size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, dst, n); }

void setCryptoCallbacks(ngtcp2_callbacks& cb, bool server) {
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
}

namespace {

constexpr unsigned kDraftTransportParamsExt = 0xffa5;

ngtcp2_conn* connOfSession(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  return ref ? ref->get_conn(ref) : nullptr;
}

int recvDraftParams(gnutls_session_t session, const unsigned char* data, size_t len) {
  ngtcp2_conn* qc = connOfSession(session);
  if (!qc || ngtcp2_conn_decode_remote_transport_params(qc, data, len) != 0)
    return GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
  return 0;
}

int sendDraftParams(gnutls_session_t session, gnutls_buffer_t buf) {
  if (!(gnutls_ext_get_current_msg(session) & GNUTLS_EXT_FLAG_EE)) return 0;
  ngtcp2_conn* qc = connOfSession(session);
  if (!qc) return GNUTLS_E_INTERNAL_ERROR;
  uint8_t params[512];
  ngtcp2_ssize n = ngtcp2_conn_encode_local_transport_params(qc, params, sizeof params);
  if (n < 0) return GNUTLS_E_INTERNAL_ERROR;
  if (int rv = gnutls_buffer_append_data(buf, params, static_cast<size_t>(n)); rv < 0) return rv;
  return static_cast<int>(n);
}

}  // namespace

int addDraftTransportParams(gnutls_session_t session) {
  return gnutls_session_ext_register(session, "quic_transport_parameters_draft", kDraftTransportParamsExt,
                                     GNUTLS_EXT_TLS, recvDraftParams, sendDraftParams, nullptr, nullptr, nullptr,
                                     GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
}

void putVarint(std::string& out, uint64_t v) {
  if (v < 0x40) {
    out.push_back(static_cast<char>(v));
  } else if (v < 0x4000) {
    out.push_back(static_cast<char>(0x40 | (v >> 8)));
    out.push_back(static_cast<char>(v));
  } else if (v < 0x40000000) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((i == 3 ? 0x80 : 0) | ((v >> (8 * i)) & 0xff)));
  } else {
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((i == 7 ? 0xc0 : 0) | ((v >> (8 * i)) & 0xff)));
  }
}

bool getVarint(const uint8_t* p, size_t len, size_t* pos, uint64_t* v) {
  if (*pos >= len) return false;
  size_t n = size_t{1} << (p[*pos] >> 6);
  if (len - *pos < n) return false;
  uint64_t x = p[*pos] & 0x3f;
  for (size_t i = 1; i < n; ++i) x = (x << 8) | p[*pos + i];
  *pos += n;
  *v = x;
  return true;
}

namespace {

constexpr uint64_t kControlStreamType = 0x00;
constexpr uint64_t kSettingsFrame = 0x04;
constexpr size_t kMaxPrefix = 64 << 10;

// Parses "stream type, frame type, length, payload" of a control stream prefix. Returns
// false while incomplete; on success *payloadAt and *payloadLen locate the first frame's body.
bool firstFrame(const std::string& b, uint64_t* streamType, uint64_t* frameType, size_t* payloadAt, size_t* payloadLen) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  size_t pos = 0;
  uint64_t len = 0;
  if (!getVarint(p, b.size(), &pos, streamType)) return false;
  if (*streamType != kControlStreamType) return true;
  if (!getVarint(p, b.size(), &pos, frameType) || !getVarint(p, b.size(), &pos, &len)) return false;
  if (b.size() - pos < len) return false;
  *payloadAt = pos;
  *payloadLen = static_cast<size_t>(len);
  return true;
}

}  // namespace

void SettingsTap::feed(int64_t sid, const uint8_t* data, size_t len) {
  Uni& u = streams_[sid];
  if (u.done) return;
  u.buf.append(reinterpret_cast<const char*>(data), len);
  uint64_t st = 0, ft = 0;
  size_t at = 0, n = 0;
  if (!firstFrame(u.buf, &st, &ft, &at, &n)) {
    if (u.buf.size() > kMaxPrefix) u.done = true;
    return;
  }
  u.done = true;
  if (st == kControlStreamType && ft == kSettingsFrame) {
    const auto* p = reinterpret_cast<const uint8_t*>(u.buf.data()) + at;
    size_t pos = 0;
    uint64_t id = 0, v = 0;
    while (getVarint(p, n, &pos, &id) && getVarint(p, n, &pos, &v)) settings_[id] = v;
    seen_ = true;
  }
  u.buf.clear();
  u.buf.shrink_to_fit();
}

std::optional<uint64_t> SettingsTap::value(uint64_t id) const {
  auto it = settings_.find(id);
  if (it == settings_.end()) return std::nullopt;
  return it->second;
}

int H3Output::bindStreams(ngtcp2_conn* qc, nghttp3_conn* h3) {
  int64_t ctrl = -1, enc = -1, dec = -1;
  if (int rv = ngtcp2_conn_open_uni_stream(qc, &ctrl, nullptr); rv != 0) return rv;
  if (int rv = ngtcp2_conn_open_uni_stream(qc, &enc, nullptr); rv != 0) return rv;
  if (int rv = ngtcp2_conn_open_uni_stream(qc, &dec, nullptr); rv != 0) return rv;
  if (int rv = nghttp3_conn_bind_control_stream(h3, ctrl); rv != 0) return rv;
  if (int rv = nghttp3_conn_bind_qpack_streams(h3, enc, dec); rv != 0) return rv;
  ctrlSid_ = ctrl;
  return 0;
}

// Takes nghttp3's control stream output; the first SETTINGS frame gets the datagram setting.
void H3Output::divert(const nghttp3_vec* v, size_t n) {
  std::string in;
  for (size_t i = 0; i < n; ++i) in.append(reinterpret_cast<const char*>(v[i].base), v[i].len);
  if (in.empty()) return;
  std::string out;
  if (settingsDone_) {
    out = std::move(in);
  } else {
    ctrlPending_ += in;
    uint64_t st = 0, ft = 0;
    size_t at = 0, len = 0;
    if (!firstFrame(ctrlPending_, &st, &ft, &at, &len)) return;
    settingsDone_ = true;
    if (st == kControlStreamType && ft == kSettingsFrame) {
      std::string payload = ctrlPending_.substr(at, len);
      putVarint(payload, kSettingsH3Datagram);
      putVarint(payload, 1);
      putVarint(out, st);
      putVarint(out, ft);
      putVarint(out, payload.size());
      out += payload;
      out += ctrlPending_.substr(at + len);
    } else {
      out = std::move(ctrlPending_);
    }
    ctrlPending_.clear();
  }
  ctrlQueued_ += out.size();
  ctrlOut_.push_back(std::move(out));
}

int H3Output::acked(nghttp3_conn* h3, int64_t sid, uint64_t datalen) {
  // The control stream's few bytes are ours and kept for the connection's life.
  if (sid == ctrlSid_) return 0;
  return nghttp3_conn_add_ack_offset(h3, sid, datalen);
}

void H3Output::unblocked(nghttp3_conn* h3, int64_t sid) {
  if (sid == ctrlSid_) {
    ctrlBlocked_ = false;
    return;
  }
  nghttp3_conn_unblock_stream(h3, sid);
}

int H3Output::write(ngtcp2_conn* qc, nghttp3_conn* h3, const ngtcp2_path& path, size_t maxPackets,
                    const std::function<void(const uint8_t*, size_t)>& send) {
  ngtcp2_tstamp ts = nowTs();
  size_t maxUdp = ngtcp2_conn_get_max_tx_udp_payload_size(qc);
  uint8_t buf[1500];
  maxUdp = std::min(maxUdp, sizeof buf);
  ngtcp2_path p = path;
  size_t packets = 0;
  while (packets < maxPackets) {
    int64_t sid = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize sn = 0;
    bool ctrl = false;
    if (h3 && !ctrlBlocked_ && ctrlSent_ < ctrlQueued_) {
      // Our copy of the control stream goes first.
      uint64_t off = ctrlSent_;
      size_t i = 0;
      while (off >= ctrlOut_[i].size()) off -= ctrlOut_[i++].size();
      vec[0].base = reinterpret_cast<uint8_t*>(ctrlOut_[i].data()) + off;
      vec[0].len = ctrlOut_[i].size() - off;
      sn = 1;
      sid = ctrlSid_;
      ctrl = true;
    } else if (h3 && ngtcp2_conn_get_max_data_left(qc) > 0) {
      sn = nghttp3_conn_writev_stream(h3, &sid, &fin, vec, 16);
      if (sn < 0) return static_cast<int>(sn);
      if (sid >= 0 && sid == ctrlSid_) {
        divert(vec, static_cast<size_t>(sn));
        uint64_t n = nghttp3_vec_len(vec, static_cast<size_t>(sn));
        if (int rv = nghttp3_conn_add_write_offset(h3, sid, n); rv != 0) return rv;
        if (int rv = nghttp3_conn_add_ack_offset(h3, sid, n); rv != 0) return rv;
        continue;
      }
    }
    ngtcp2_ssize written = -1;
    ngtcp2_pkt_info pi{};
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(qc, &p, &pi, buf, maxUdp, &written, flags, sid,
                                               reinterpret_cast<const ngtcp2_vec*>(vec),
                                               static_cast<size_t>(sn), ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        if (ctrl) ctrlBlocked_ = true;
        else nghttp3_conn_block_stream(h3, sid);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // The stream was reset or is gone: nothing more goes out on it.
        if (ctrl) ctrlBlocked_ = true;
        else nghttp3_conn_shutdown_stream_write(h3, sid);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        if (ctrl) {
          ctrlSent_ += static_cast<uint64_t>(written);
        } else if (int rv = nghttp3_conn_add_write_offset(h3, sid, static_cast<uint64_t>(written)); rv != 0) {
          return rv;
        }
        continue;
      }
      return static_cast<int>(n);
    }
    if (written >= 0 && sid >= 0) {
      if (ctrl) {
        ctrlSent_ += static_cast<uint64_t>(written);
      } else if (int rv = nghttp3_conn_add_write_offset(h3, sid, static_cast<uint64_t>(written)); rv != 0) {
        return rv;
      }
    }
    if (n == 0) break;
    send(buf, static_cast<size_t>(n));
    ++packets;
  }
  ngtcp2_conn_update_pkt_tx_time(qc, ts);
  return 0;
}

}  // namespace quicglue
