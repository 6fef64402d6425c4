// The TLS engine on GnuTLS in QUIC mode. GnuTLS runs no transport of its own here: handshake
// messages go in with gnutls_handshake_write and come out of the read function, secrets come
// out of the secret function, and the alerts it wants to send come out of the alert function.
//
// Where GnuTLS behaves differently from what the driver needs, this file makes up for it:
// - It never checks that the server sent the transport parameters extension, and a
//   mandatory ALPN list is not enforced when the server selects nothing: both are checked
//   once EncryptedExtensions was processed, and again before the server's Finished.
// - It has no 0-RTT rejection callback: rejection is read from the session flags before the
//   server's Finished is processed (before the 1-RTT keys exist); a HelloRetryRequest also
//   counts as rejection, and the early secret GnuTLS hands out again after it is ignored.
// - It cannot store data of ours in its session blob, and it does not tell whether a ticket
//   allows early data: the NewSessionTicket's early_data extension is read here and handed
//   on with the blob. A QUIC server must announce 0xffffffff there; any other value fails
//   the connection with PROTOCOL_VIOLATION.
// - It offers early data again after a HelloRetryRequest: a resumed connection puts the
//   group of the earlier connection first so that the server has no cause for one.
// - Its write level lags while early data is in flight, so the crypto stream is chosen by
//   message type: the ClientHello goes to Initial, the rest of the handshake to Handshake.
#include <gnutls/gnutls.h>

#include <cstring>
#include <iterator>
#include <optional>
#include <string>

#include "net/hostport.h"
#include "quic/internal/handshake/tls_engine.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {

namespace {

// TLS 1.3 only, the three suites QUIC packet protection supports (or those of them the
// caller chose), no middlebox compatibility mode (no ChangeCipherSpec, empty
// legacy_session_id). The key exchange groups follow, in preference order.
constexpr const char* kPriorityVersions = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:";
constexpr const char* kAllCiphers = "+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305";
constexpr const char* kPriorityTail = ":%DISABLE_TLS13_COMPAT_MODE:-GROUP-ALL";

std::string cipherPriority(const std::vector<uint16_t>& suites) {
  std::string p;
  for (uint16_t s : suites) {
    const char* name = s == TLS_AES_128_GCM_SHA256         ? "AES-128-GCM"
                       : s == TLS_AES_256_GCM_SHA384       ? "AES-256-GCM"
                       : s == TLS_CHACHA20_POLY1305_SHA256 ? "CHACHA20-POLY1305"
                                                           : nullptr;
    if (!name) continue;
    if (!p.empty()) p += ":";
    p += std::string("+") + name;
  }
  return p.empty() ? kAllCiphers : p;
}

struct group {
  gnutls_group_t id;
  const char* name;
};
// Key shares go out for the first two.
constexpr group kGroups[] = {
    {GNUTLS_GROUP_X25519, "X25519"},
    {GNUTLS_GROUP_SECP256R1, "SECP256R1"},
    {GNUTLS_GROUP_SECP384R1, "SECP384R1"},
};

// Our ticket form: one byte naming the group of the connection that got the ticket
// (1-based index into kGroups, 0 for none), then GnuTLS's session blob.
std::string priorityPreferring(uint8_t groupTag, const std::vector<uint16_t>& suites) {
  std::string p = kPriorityVersions + cipherPriority(suites) + kPriorityTail;
  if (groupTag >= 1 && groupTag <= std::size(kGroups)) p += std::string(":+GROUP-") + kGroups[groupTag - 1].name;
  for (size_t i = 0; i < std::size(kGroups); ++i) {
    if (i + 1 != groupTag) p += std::string(":+GROUP-") + kGroups[i].name;
  }
  return p;
}

uint8_t groupTag(gnutls_group_t g) {
  for (size_t i = 0; i < std::size(kGroups); ++i) {
    if (kGroups[i].id == g) return static_cast<uint8_t>(i + 1);
  }
  return 0;
}

constexpr uint16_t kEarlyDataExtension = 42;

uint16_t suiteID(gnutls_cipher_algorithm_t c) {
  switch (c) {
    case GNUTLS_CIPHER_AES_128_GCM: return TLS_AES_128_GCM_SHA256;
    case GNUTLS_CIPHER_AES_256_GCM: return TLS_AES_256_GCM_SHA384;
    case GNUTLS_CIPHER_CHACHA20_POLY1305: return TLS_CHACHA20_POLY1305_SHA256;
    default: return 0;
  }
}

gnutls_record_encryption_level_t toGnuTLS(protocol::EncryptionLevel l) {
  switch (l) {
    case protocol::EncryptionInitial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case protocol::EncryptionHandshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    case protocol::Encryption0RTT: return GNUTLS_ENCRYPTION_LEVEL_EARLY;
    default: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
}

protocol::EncryptionLevel fromGnuTLS(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return protocol::EncryptionInitial;
    case GNUTLS_ENCRYPTION_LEVEL_EARLY: return protocol::Encryption0RTT;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return protocol::EncryptionHandshake;
    case GNUTLS_ENCRYPTION_LEVEL_APPLICATION: return protocol::Encryption1RTT;
  }
  return protocol::EncryptionUnspecified;
}

uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// max_early_data_size of a NewSessionTicket body (RFC 8446, 4.6.1); nothing when absent or
// when the body is malformed (GnuTLS rejects malformed tickets itself).
std::optional<uint32_t> ticketMaxEarlyData(std::span<const uint8_t> b) {
  size_t off = 8;  // lifetime, age_add
  if (b.size() < off + 1) return std::nullopt;
  off += 1 + b[off];  // nonce
  if (b.size() < off + 2) return std::nullopt;
  off += 2 + be16(&b[off]);  // ticket
  if (b.size() < off + 2) return std::nullopt;
  size_t end = off + 2 + be16(&b[off]);
  off += 2;
  if (end > b.size()) return std::nullopt;
  while (off + 4 <= end) {
    uint16_t type = be16(&b[off]);
    uint16_t len = be16(&b[off + 2]);
    off += 4;
    if (off + len > end) return std::nullopt;
    if (type == kEarlyDataExtension && len == 4) return be32(&b[off]);
    off += len;
  }
  return std::nullopt;
}

class gnutlsClientEngine final : public tlsEngine {
 public:
  gnutlsClientEngine(tlsEngineConfig conf, tlsEngineHooks* hooks) : conf_(std::move(conf)), hooks_(hooks) {}
  ~gnutlsClientEngine() override {
    if (session_) gnutls_deinit(session_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
  }

  net::Error Start(const std::vector<uint8_t>* resume, bool offerEarlyData) override;
  net::Error HandleMessage(protocol::EncryptionLevel level, std::span<const uint8_t> msg) override;
  bool HandshakeComplete() const override { return complete_; }
  bool ReceivedHelloRetryRequest() const override { return sawHRR_; }
  ConnectionState State() const override;

 private:
  static gnutlsClientEngine* self(gnutls_session_t s) {
    return static_cast<gnutlsClientEngine*>(gnutls_session_get_ptr(s));
  }
  static int onRead(gnutls_session_t s, gnutls_record_encryption_level_t level,
                    gnutls_handshake_description_t htype, const void* data, size_t size);
  static int onSecret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* readSecret,
                      const void* writeSecret, size_t size);
  static int onAlert(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_alert_level_t alertLevel,
                     gnutls_alert_description_t desc);
  static int onHook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming, const gnutls_datum_t* msg);
  static int onExtRecv(gnutls_session_t s, const unsigned char* data, size_t len);
  static int onExtSend(gnutls_session_t s, gnutls_buffer_t buf);
  static int onVerify(gnutls_session_t s);

  int beforeServerFinished();
  // The transport parameters extension and a selected application protocol must be there.
  int checkEncryptedExtensions();
  void reject0RTT();
  // Turns a fatal GnuTLS result into the error returned from now on.
  net::Error fail(int ret);
  net::Error setup(const std::vector<uint8_t>* resume, bool offerEarlyData);

  tlsEngineConfig conf_;
  tlsEngineHooks* hooks_;
  gnutls_session_t session_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;

  net::Error failed_;
  net::Error hookErr_;    // raised by one of our callbacks, returned unchanged
  net::Error verifyErr_;  // why the certificate check rejected the server
  bool complete_ = false;
  bool sawHRR_ = false;
  bool offeredEarlyData_ = false;
  bool rejectedEarlyData_ = false;
  bool paramsReceived_ = false;
  uint32_t ticketMaxEarlyData_ = 0;
};

net::Error gnutlsClientEngine::setup(const std::vector<uint8_t>* resume, bool offerEarlyData) {
  unsigned flags = GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA;
  // Early data is enabled only for a session that may use it: with the flag set GnuTLS
  // offers early data with any ticket, also one whose server did not allow it.
  offeredEarlyData_ = resume && offerEarlyData;
  if (offeredEarlyData_) flags |= GNUTLS_ENABLE_EARLY_DATA;
  // The library initialises itself from a constructor that a static build may leave out;
  // an explicit call is counted and harmless otherwise.
  static const int globalInit = gnutls_global_init();
  if (globalInit < 0) return net::Error::msg(gnutls_strerror(globalInit));
  int ret = gnutls_init(&session_, flags);
  if (ret < 0) {
    session_ = nullptr;
    return net::Error::msg(gnutls_strerror(ret));
  }
  gnutls_session_set_ptr(session_, this);
  const char* errPos = nullptr;
  // A resumed connection leads with the group its server chose before: GnuTLS repeats the
  // early data offer in a ClientHello that answers a HelloRetryRequest, which fails the
  // handshake, so resumption must not provoke one.
  const std::string priority = priorityPreferring(resume && !resume->empty() ? (*resume)[0] : 0, conf_.CipherSuites);
  if ((ret = gnutls_priority_set_direct(session_, priority.c_str(), &errPos)) < 0) {
    return net::Error::msg(gnutls_strerror(ret));
  }
  gnutls_handshake_set_read_function(session_, onRead);
  gnutls_handshake_set_secret_function(session_, onSecret);
  gnutls_alert_set_read_function(session_, onAlert);
  gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_BOTH, onHook);
  // The connection owns the handshake deadline; no second one inside the engine.
  gnutls_handshake_set_timeout(session_, 0);
  ret = gnutls_session_ext_register(session_, "quic_transport_parameters", conf_.ExtensionType, GNUTLS_EXT_TLS,
                                    onExtRecv, onExtSend, nullptr, nullptr, nullptr,
                                    GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE);
  if (ret < 0) return net::Error::msg(gnutls_strerror(ret));
  if ((ret = gnutls_certificate_allocate_credentials(&cred_)) < 0) {
    cred_ = nullptr;
    return net::Error::msg(gnutls_strerror(ret));
  }
  if ((ret = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_)) < 0) return net::Error::msg(gnutls_strerror(ret));
  if (!conf_.ServerName.empty() && !net::isIPLiteral(conf_.ServerName)) {
    ret = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, conf_.ServerName.data(), conf_.ServerName.size());
    if (ret < 0) return net::Error::msg(gnutls_strerror(ret));
  }
  if (!conf_.ALPN.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (auto& p : conf_.ALPN) {
      protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    }
    ret = gnutls_alpn_set_protocols(session_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY);
    if (ret < 0) return net::Error::msg(gnutls_strerror(ret));
  }
  // Every policy, the system roots included, is judged by our verifier on the DER chain.
  if (conf_.Verify) gnutls_session_set_verify_function(session_, onVerify);
  // A ticket GnuTLS cannot take back costs the resumption, not the connection: without a
  // session it offers neither a PSK nor early data.
  if (resume && resume->size() > 1) {
    if (gnutls_session_set_data(session_, resume->data() + 1, resume->size() - 1) < 0) offeredEarlyData_ = false;
  } else {
    offeredEarlyData_ = false;
  }
  return {};
}

net::Error gnutlsClientEngine::Start(const std::vector<uint8_t>* resume, bool offerEarlyData) {
  if (net::Error err = setup(resume, offerEarlyData)) {
    failed_ = err;
    return err;
  }
  int ret = gnutls_handshake(session_);
  if (ret == GNUTLS_E_AGAIN) return {};
  if (ret == 0) BUG_ABORT("handshake complete after the ClientHello");
  return fail(ret);
}

net::Error gnutlsClientEngine::HandleMessage(protocol::EncryptionLevel level, std::span<const uint8_t> msg) {
  if (failed_) return failed_;
  if (!session_) BUG_ABORT("handshake message before the handshake started");
  sawHRR_ = false;
  int ret = gnutls_handshake_write(session_, toGnuTLS(level), msg.data(), msg.size());
  if (complete_) {
    // After the handshake the write processes post-handshake messages at once; a partial
    // message asks for more.
    if (ret < 0 && ret != GNUTLS_E_AGAIN) return fail(ret);
    return {};
  }
  if (ret < 0) return fail(ret);
  // One gnutls_handshake per write, so that any split of the input makes progress.
  ret = gnutls_handshake(session_);
  if (ret == GNUTLS_E_AGAIN || ret == GNUTLS_E_INTERRUPTED) {
    // GnuTLS reads the extensions after its EncryptedExtensions hooks, so the message is
    // judged once the engine returned.
    if (!msg.empty() && msg[0] == GNUTLS_HANDSHAKE_ENCRYPTED_EXTENSIONS) {
      if (int err = checkEncryptedExtensions()) return fail(err);
    }
    return {};
  }
  if (ret == 0) {
    complete_ = true;
    return {};
  }
  return fail(ret);
}

net::Error gnutlsClientEngine::fail(int ret) {
  if (hookErr_) {
    failed_ = hookErr_;
    return failed_;
  }
  gnutls_alert_send_appropriate(session_, ret);  // reports the alert through onAlert
  bool certErr = ret == GNUTLS_E_CERTIFICATE_ERROR || ret == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
  if (certErr && verifyErr_) {
    failed_ = net::Error::msg(verifyErr_.message());
  } else {
    failed_ = net::Error::msg(gnutls_strerror(ret));
  }
  return failed_;
}

ConnectionState gnutlsClientEngine::State() const {
  ConnectionState st;
  st.Complete = complete_;
  st.ServerName = conf_.ServerName;
  if (!session_) return st;
  st.Resumed = gnutls_session_is_resumed(session_) != 0;
  st.Used0RTT = offeredEarlyData_ && !rejectedEarlyData_ && (gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA);
  st.Suite = suiteID(gnutls_cipher_get(session_));
  gnutls_datum_t proto{};
  if (gnutls_alpn_get_selected_protocol(session_, &proto) == 0) {
    st.ALPN.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  for (unsigned i = 0; certs && i < n; ++i) {
    st.PeerChain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  }
  return st;
}

int gnutlsClientEngine::onRead(gnutls_session_t s, gnutls_record_encryption_level_t level,
                               gnutls_handshake_description_t htype, const void* data, size_t size) {
  auto* e = self(s);
  protocol::EncryptionLevel l = protocol::EncryptionHandshake;
  if (htype == GNUTLS_HANDSHAKE_CLIENT_HELLO) {
    l = protocol::EncryptionInitial;
  } else if (e->complete_) {
    l = fromGnuTLS(level);
  }
  e->hooks_->WriteRecord(l, {static_cast<const uint8_t*>(data), size});
  return 0;
}

int gnutlsClientEngine::onSecret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* readSecret,
                                 const void* writeSecret, size_t size) {
  auto* e = self(s);
  gnutls_cipher_algorithm_t c =
      level == GNUTLS_ENCRYPTION_LEVEL_EARLY ? gnutls_early_cipher_get(s) : gnutls_cipher_get(s);
  const cipherSuite* suite = getCipherSuite(suiteID(c));
  if (!suite || size != hashSize(suite->Hash)) {
    e->hookErr_ = qerr::ToError(qerr::TransportError(false, 0, qerr::InternalError, "tls: unsupported cipher suite"));
    return GNUTLS_E_INTERNAL_ERROR;
  }
  protocol::EncryptionLevel l = fromGnuTLS(level);
  // After a HelloRetryRequest GnuTLS hands out a second early secret; early data is
  // rejected by then and must not get keys again.
  if (level == GNUTLS_ENCRYPTION_LEVEL_EARLY && e->rejectedEarlyData_) return 0;
  if (readSecret) e->hooks_->SetReadKey(l, *suite, {static_cast<const uint8_t*>(readSecret), size});
  if (writeSecret) e->hooks_->SetWriteKey(l, *suite, {static_cast<const uint8_t*>(writeSecret), size});
  return 0;
}

int gnutlsClientEngine::onAlert(gnutls_session_t s, gnutls_record_encryption_level_t, gnutls_alert_level_t,
                                gnutls_alert_description_t desc) {
  self(s)->hooks_->SendAlert(static_cast<uint8_t>(desc));
  return 0;
}

int gnutlsClientEngine::onHook(gnutls_session_t s, unsigned htype, unsigned when, unsigned incoming,
                               const gnutls_datum_t* msg) {
  auto* e = self(s);
  if (!incoming) return 0;
  switch (htype) {
    case GNUTLS_HANDSHAKE_HELLO_RETRY_REQUEST:
      if (when == GNUTLS_HOOK_POST) {
        e->sawHRR_ = true;
        // Early data cannot follow a HelloRetryRequest (RFC 8446, 4.2.10): its keys go.
        e->reject0RTT();
      }
      return 0;
    case GNUTLS_HANDSHAKE_FINISHED:
      if (when == GNUTLS_HOOK_PRE && !e->complete_) return e->beforeServerFinished();
      return 0;
    case GNUTLS_HANDSHAKE_NEW_SESSION_TICKET:
      if (when == GNUTLS_HOOK_PRE) {
        // The body is consumed by the time of the POST hook.
        auto maxEarly = ticketMaxEarlyData({msg->data, msg->size});
        if (maxEarly && *maxEarly != 0xffffffff) {
          e->hookErr_ = qerr::ToError(qerr::TransportError(
              false, 0, qerr::ProtocolViolation,
              net::sprintf("invalid max_early_data_size in NewSessionTicket: %u", *maxEarly)));
          return GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
        }
        e->ticketMaxEarlyData_ = maxEarly.value_or(0);
      } else {
        gnutls_datum_t blob{};
        if (gnutls_session_get_data2(s, &blob) == 0) {
          std::vector<uint8_t> ticket;
          ticket.reserve(blob.size + 1);
          ticket.push_back(groupTag(gnutls_group_get(s)));
          ticket.insert(ticket.end(), blob.data, blob.data + blob.size);
          gnutls_free(blob.data);
          e->hooks_->StoreSession(std::move(ticket), e->ticketMaxEarlyData_);
        }
      }
      return 0;
    default:
      return 0;
  }
}

int gnutlsClientEngine::beforeServerFinished() {
  if (int err = checkEncryptedExtensions()) return err;
  if (offeredEarlyData_ && !(gnutls_session_get_flags(session_) & GNUTLS_SFLAGS_EARLY_DATA)) reject0RTT();
  return 0;
}

int gnutlsClientEngine::checkEncryptedExtensions() {
  if (!paramsReceived_) {
    hookErr_ = qerr::ToError(qerr::NewCryptoError(109, "missing quic_transport_parameters extension"));
    return GNUTLS_E_MISSING_EXTENSION;
  }
  gnutls_datum_t proto{};
  if (!conf_.ALPN.empty() && gnutls_alpn_get_selected_protocol(session_, &proto) != 0) {
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
  return 0;
}

void gnutlsClientEngine::reject0RTT() {
  if (!offeredEarlyData_ || rejectedEarlyData_) return;
  rejectedEarlyData_ = true;
  hooks_->Rejected0RTT();
}

int gnutlsClientEngine::onExtRecv(gnutls_session_t s, const unsigned char* data, size_t len) {
  auto* e = self(s);
  if (!(gnutls_ext_get_current_msg(s) & GNUTLS_EXT_FLAG_EE)) return 0;
  e->paramsReceived_ = true;
  if (net::Error err = e->hooks_->ReceivedTransportParameters({data, len})) {
    e->hookErr_ = err;
    return GNUTLS_E_RECEIVED_ILLEGAL_PARAMETER;
  }
  return 0;
}

int gnutlsClientEngine::onExtSend(gnutls_session_t s, gnutls_buffer_t buf) {
  auto* e = self(s);
  if (!(gnutls_ext_get_current_msg(s) & GNUTLS_EXT_FLAG_CLIENT_HELLO)) return 0;
  int ret = gnutls_buffer_append_data(buf, e->conf_.ExtensionData.data(), e->conf_.ExtensionData.size());
  if (ret < 0) return ret;
  return static_cast<int>(e->conf_.ExtensionData.size());
}

int gnutlsClientEngine::onVerify(gnutls_session_t s) {
  auto* e = self(s);
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(s, &n);
  std::vector<std::string> chain;
  for (unsigned i = 0; certs && i < n; ++i) chain.emplace_back(reinterpret_cast<const char*>(certs[i].data), certs[i].size);
  if (chain.empty()) {
    e->verifyErr_ = net::Error::msg("tls: server sent no certificate");
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (net::Error err = e->conf_.Verify(chain)) {
    e->verifyErr_ = err;
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  return 0;
}

}  // namespace

std::unique_ptr<tlsEngine> newGnuTLSClientEngine(tlsEngineConfig conf, tlsEngineHooks* hooks) {
  return std::make_unique<gnutlsClientEngine>(std::move(conf), hooks);
}

}  // namespace quic::handshake
