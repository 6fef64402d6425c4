/*
 * Provides an in-process GnuTLS TLS 1.3 server that tests drive as the QUIC peer, plus the
 * certificates it serves. On first use, certs() generates a CA, a localhost leaf signed by that
 * CA, and a separate self-signed localhost certificate, and writes the CA PEM to a temporary file.
 * A server is fed the client's crypto-stream bytes through feed, which splits them into handshake
 * messages for GnuTLS. GnuTLS callbacks then collect the server's outgoing messages per encryption
 * level (drained by take), the traffic secrets, and the client's transport parameters. A
 * ticketIssuer's ticket key and anti-replay state can be shared by several servers so that a later
 * one can resume a session.
 */
#include "quic/internal/handshake/tls_test_peer.h"

#include <gnutls/x509.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "net/error.h"
#include "quic/internal/wire/transport_parameters.h"

namespace quic::handshake::testpeer {

namespace {

// Any negative GnuTLS return is treated as fatal for the test process: it prints the step name and
// GnuTLS's text, then aborts.
void check(int ret, const char* what) {
  if (ret < 0) {
    std::fprintf(stderr, "%s: %s\n", what, gnutls_strerror(ret));
    std::abort();
  }
}

// export2 allocates the output with GnuTLS's allocator. The bytes are copied into a std::string
// and the GnuTLS buffer is freed with gnutls_free.
std::string exportCert(gnutls_x509_crt_t crt, gnutls_x509_crt_fmt_t fmt) {
  gnutls_datum_t d{};
  check(gnutls_x509_crt_export2(crt, fmt, &d), "export certificate");
  std::string s(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

std::string exportKey(gnutls_x509_privkey_t key) {
  gnutls_datum_t d{};
  check(gnutls_x509_privkey_export2(key, GNUTLS_X509_FMT_PEM, &d), "export key");
  std::string s(reinterpret_cast<char*>(d.data), d.size);
  gnutls_free(d.data);
  return s;
}

gnutls_x509_privkey_t newKey() {
  gnutls_x509_privkey_t key;
  check(gnutls_x509_privkey_init(&key), "key init");
  // ECDSA keys on the P-256 curve; GNUTLS_CURVE_TO_BITS encodes the curve choice in the bits
  // argument.
  check(gnutls_x509_privkey_generate(key, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0),
        "key generate");
  return key;
}

gnutls_x509_crt_t newCert(gnutls_x509_privkey_t key, const char* dn, unsigned char serial, bool ca) {
  gnutls_x509_crt_t crt;
  check(gnutls_x509_crt_init(&crt), "crt init");
  check(gnutls_x509_crt_set_version(crt, 3), "version");
  check(gnutls_x509_crt_set_serial(crt, &serial, 1), "serial");
  time_t now = time(nullptr);
  // Backdating activation by an hour (3600 s) means a slightly skewed clock still sees the
  // certificate as valid. Expiry is 30 days out (2,592,000 s).
  check(gnutls_x509_crt_set_activation_time(crt, now - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt, now + 30 * 86400), "expiration");
  check(gnutls_x509_crt_set_dn(crt, dn, nullptr), "dn");
  check(gnutls_x509_crt_set_key(crt, key), "key");
  // The CA flag decides whether the certificate may sign others. Only the CA gets the certificate-
  // and CRL-signing key usages below.
  check(gnutls_x509_crt_set_basic_constraints(crt, ca ? 1 : 0, -1), "basic constraints");
  if (ca) {
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN), "key usage");
  } else {
    check(gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE), "key usage");
    check(gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0), "purpose");
    // The length 9 is the length of "localhost", the only DNS name in leaf certificates, including
    // the self-signed one.
    check(gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, "localhost", 9, GNUTLS_FSAN_SET), "san");
  }
  unsigned char keyID[64];
  size_t keyIDSize = sizeof(keyID);
  // The subject key ID is derived from the certificate's own public key, so makeCerts can copy the
  // CA's value into the leaf's authority key ID.
  check(gnutls_x509_crt_get_key_id(crt, 0, keyID, &keyIDSize), "key id");
  check(gnutls_x509_crt_set_subject_key_id(crt, keyID, keyIDSize), "subject key id");
  return crt;
}

testCerts makeCerts() {
  testCerts c;
  gnutls_x509_privkey_t caKey = newKey();
  gnutls_x509_crt_t ca = newCert(caKey, "CN=Handshake Test CA", 1, true);
  // The CA signs itself, which makes it the root that caPEM and caFile hold.
  check(gnutls_x509_crt_sign2(ca, ca, caKey, GNUTLS_DIG_SHA256, 0), "sign ca");

  gnutls_x509_privkey_t leafKey = newKey();
  gnutls_x509_crt_t leaf = newCert(leafKey, "CN=localhost", 2, false);
  unsigned char caKeyID[64];
  size_t caKeyIDSize = sizeof(caKeyID);
  check(gnutls_x509_crt_get_key_id(ca, 0, caKeyID, &caKeyIDSize), "ca key id");
  // Linking the leaf's authority key ID to the CA's key ID helps a verifier find the issuer when
  // building the chain.
  check(gnutls_x509_crt_set_authority_key_id(leaf, caKeyID, caKeyIDSize), "authority key id");
  check(gnutls_x509_crt_sign2(leaf, ca, caKey, GNUTLS_DIG_SHA256, 0), "sign leaf");

  gnutls_x509_privkey_t ssKey = newKey();
  // Same CN and DNS name as the leaf, but signed by its own key. A check against the CA therefore
  // rejects it, while the host name still matches.
  gnutls_x509_crt_t ss = newCert(ssKey, "CN=localhost", 3, false);
  check(gnutls_x509_crt_sign2(ss, ss, ssKey, GNUTLS_DIG_SHA256, 0), "sign self-signed");

  c.caPEM = exportCert(ca, GNUTLS_X509_FMT_PEM);
  c.leafDER = exportCert(leaf, GNUTLS_X509_FMT_DER);
  c.leafPEM = exportCert(leaf, GNUTLS_X509_FMT_PEM);
  c.leafKeyPEM = exportKey(leafKey);
  c.selfSignedPEM = exportCert(ss, GNUTLS_X509_FMT_PEM);
  c.selfSignedKeyPEM = exportKey(ssKey);

  // mkstemp replaces the trailing XXXXXX in path with a unique name and creates the file. Any
  // failure to create or fully write it aborts.
  char path[] = "/tmp/handshake-test-ca-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) std::abort();
  if (write(fd, c.caPEM.data(), c.caPEM.size()) != static_cast<ssize_t>(c.caPEM.size())) std::abort();
  close(fd);
  c.caFile = path;

  // All handles are released only after every export, because the returned strings hold their own
  // copies of the encoded data.
  gnutls_x509_crt_deinit(ca);
  gnutls_x509_crt_deinit(leaf);
  gnutls_x509_crt_deinit(ss);
  gnutls_x509_privkey_deinit(caKey);
  gnutls_x509_privkey_deinit(leafKey);
  gnutls_x509_privkey_deinit(ssKey);
  return c;
}

protocol::EncryptionLevel fromGnuTLS(gnutls_record_encryption_level_t l) {
  switch (l) {
    case GNUTLS_ENCRYPTION_LEVEL_INITIAL: return protocol::EncryptionInitial;
    case GNUTLS_ENCRYPTION_LEVEL_EARLY: return protocol::Encryption0RTT;
    case GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE: return protocol::EncryptionHandshake;
    // Any level other than Initial, Early and Handshake is treated as application data, which maps
    // to the 1-RTT level.
    default: return protocol::Encryption1RTT;
  }
}

gnutls_record_encryption_level_t toGnuTLS(protocol::EncryptionLevel l) {
  switch (l) {
    case protocol::EncryptionInitial: return GNUTLS_ENCRYPTION_LEVEL_INITIAL;
    case protocol::Encryption0RTT: return GNUTLS_ENCRYPTION_LEVEL_EARLY;
    case protocol::EncryptionHandshake: return GNUTLS_ENCRYPTION_LEVEL_HANDSHAKE;
    default: return GNUTLS_ENCRYPTION_LEVEL_APPLICATION;
  }
}

// Recovers the server that the constructor stored as the session's pointer; every GnuTLS callback
// below goes through it.
server* self(gnutls_session_t s) { return static_cast<server*>(gnutls_session_get_ptr(s)); }

std::vector<uint8_t> defaultServerParams() {
  wire::TransportParameters tp;
  // Flow-control limits of 1 MiB (1<<20 = 1,048,576) for the connection and 64 KiB (1<<16) for
  // locally initiated bidirectional streams.
  tp.InitialMaxData = 1 << 20;
  tp.InitialMaxStreamDataBidiLocal = 1 << 16;
  tp.MaxIdleTimeout = std::chrono::seconds(30);
  tp.MaxBidiStreamNum = 100;
  tp.ActiveConnectionIDLimit = 4;
  tp.OriginalDestinationConnectionID = protocol::ConnectionID({1, 2, 3, 4, 5, 6, 7, 8});
  tp.InitialSourceConnectionID = protocol::ConnectionID({9, 9, 9, 9});
  // Marshalled from the server's perspective, the side that carries
  // OriginalDestinationConnectionID.
  return tp.Marshal(protocol::PerspectiveServer);
}

}  // namespace

const testCerts& certs() {
  // Initialised on first call, and C++ makes that one-time initialisation thread-safe, so the
  // keys, certificates and CA file are generated once per process.
  static const testCerts c = makeCerts();
  return c;
}

ticketIssuer::ticketIssuer() {
  check(gnutls_session_ticket_key_generate(&key), "ticket key");
  check(gnutls_anti_replay_init(&antiReplay), "anti-replay");
  gnutls_anti_replay_set_ptr(antiReplay, this);
  // A captureless lambda converts to the plain function pointer GnuTLS needs. Its state arrives
  // through the pointer set just above.
  gnutls_anti_replay_set_add_function(
      antiReplay, [](void* ptr, time_t, const gnutls_datum_t* k, const gnutls_datum_t*) -> int {
        auto* self = static_cast<ticketIssuer*>(ptr);
        // Each key GnuTLS reports is remembered. A second report of the same key returns
        // GNUTLS_E_DB_ENTRY_EXISTS, which GnuTLS treats as a replay.
        bool fresh = self->seen.emplace(reinterpret_cast<const char*>(k->data), k->size).second;
        return fresh ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
      });
}

ticketIssuer::~ticketIssuer() {
  // The ticket key was allocated by gnutls_session_ticket_key_generate and is freed with GnuTLS's
  // own allocator.
  gnutls_free(key.data);
  gnutls_anti_replay_deinit(antiReplay);
}

server::server(serverOptions opts) : opts_(std::move(opts)) {
  // Tests that ask for parameters without giving any get defaultServerParams.
  if (opts_.sendParams && opts_.params.empty()) opts_.params = defaultServerParams();
  unsigned flags = GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA;
  if (opts_.earlyData) flags |= GNUTLS_ENABLE_EARLY_DATA;
  check(gnutls_init(&s_, flags), "server init");
  // The pointer is set before any callback is registered or can run, because every callback finds
  // the server through self().
  gnutls_session_set_ptr(s_, this);
  check(gnutls_priority_set_direct(s_, opts_.priority.c_str(), nullptr), "server priority");
  check(gnutls_certificate_allocate_credentials(&cred_), "server credentials");
  const auto& c = certs();
  // selfSigned picks both the certificate and its matching private key, so the pair always belongs
  // together.
  const std::string& certPEM = opts_.selfSigned ? c.selfSignedPEM : c.leafPEM;
  const std::string& keyPEM = opts_.selfSigned ? c.selfSignedKeyPEM : c.leafKeyPEM;
  gnutls_datum_t cd{reinterpret_cast<unsigned char*>(const_cast<char*>(certPEM.data())),
                    static_cast<unsigned>(certPEM.size())};
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPEM.data())),
                    static_cast<unsigned>(keyPEM.size())};
  check(gnutls_certificate_set_x509_key_mem(cred_, &cd, &kd, GNUTLS_X509_FMT_PEM), "server key");
  check(gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, cred_), "server set credentials");
  gnutls_handshake_set_read_function(s_, onRead);
  gnutls_handshake_set_secret_function(s_, onSecret);
  gnutls_alert_set_read_function(s_, onAlert);
  // The transport parameters extension is read from the ClientHello and may be sent in
  // EncryptedExtensions.
  const unsigned extFlags = GNUTLS_EXT_FLAG_TLS | GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_EE;
  // The extension is registered under two code points, 0x39 and 0xffa5. Each template instance
  // records its own code point, so onExtSend can answer with the one the client used.
  check(gnutls_session_ext_register(s_, "tp", 0x39, GNUTLS_EXT_TLS, onExtRecv<0x39>, onExtSend<0x39>, nullptr, nullptr,
                                    nullptr, extFlags),
        "ext 57");
  check(gnutls_session_ext_register(s_, "tp-draft", 0xffa5, GNUTLS_EXT_TLS, onExtRecv<0xffa5>, onExtSend<0xffa5>,
                                    nullptr, nullptr, nullptr, extFlags),
        "ext 0xffa5");
  if (!opts_.alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (auto& p : opts_.alpn) protos.push_back({reinterpret_cast<unsigned char*>(p.data()), static_cast<unsigned>(p.size())});
    // GNUTLS_ALPN_MANDATORY fails the handshake when the client offers none of these protocols.
    check(gnutls_alpn_set_protocols(s_, protos.data(), static_cast<unsigned>(protos.size()), GNUTLS_ALPN_MANDATORY),
          "server alpn");
  }
  if (opts_.tickets) {
    // The issuer's key is shared rather than per server, so a ticket from one server resumes on
    // another built with the same ticketIssuer.
    check(gnutls_session_ticket_enable_server(s_, &opts_.tickets->key), "tickets");
    if (opts_.earlyData) {
      check(gnutls_record_set_max_early_data_size(s_, opts_.maxEarlyData), "max early data");
      // Anti-replay is attached only when early data is enabled and the options ask for it;
      // otherwise the same early data could be accepted twice.
      if (opts_.antiReplay) gnutls_anti_replay_enable(s_, opts_.tickets->antiReplay);
    }
  }
}

server::~server() {
  // The session is released first, while the credentials it was given still exist.
  gnutls_deinit(s_);
  gnutls_certificate_free_credentials(cred_);
}

void server::feed(protocol::EncryptionLevel level, std::span<const uint8_t> bytes) {
  // splitMessages aborts on a trailing partial message, so bytes must be passed in whole handshake
  // messages.
  for (auto& msg : splitMessages(bytes)) {
    // error is sticky: once set, every later message and every later feed call is ignored.
    if (error) return;
    int ret = gnutls_handshake_write(s_, toGnuTLS(level), msg.data(), msg.size());
    // GNUTLS_E_AGAIN means GnuTLS wants more input and is not counted as a failure.
    if (ret < 0 && ret != GNUTLS_E_AGAIN) {
      error = ret;
      return;
    }
    // After completion, further messages are still written to GnuTLS but no handshake step is run.
    if (complete) continue;
    ret = gnutls_handshake(s_);
    if (ret == 0) {
      complete = true;
    } else if (ret != GNUTLS_E_AGAIN) {
      error = ret;
    }
  }
}

std::vector<std::vector<uint8_t>> server::take(protocol::EncryptionLevel level) {
  // The moved-from vector is valid but its contents are unspecified. The clear makes the level's
  // queue empty, so a second take returns nothing.
  auto msgs = std::move(out_[level]);
  out_[level].clear();
  return msgs;
}

bool server::resumed() const { return gnutls_session_is_resumed(s_) != 0; }
bool server::earlyDataAccepted() const { return gnutls_session_get_flags(s_) & GNUTLS_SFLAGS_EARLY_DATA; }
gnutls_cipher_algorithm_t server::cipher() const { return gnutls_cipher_get(s_); }

int server::onRead(gnutls_session_t s, gnutls_record_encryption_level_t level, gnutls_handshake_description_t htype,
                   const void* data, size_t size) {
  auto* sv = self(s);
  auto* p = static_cast<const uint8_t*>(data);
  // typesSent records the type of each outgoing handshake message in send order, across all
  // levels.
  sv->typesSent.push_back(htype);
  sv->out_[fromGnuTLS(level)].emplace_back(p, p + size);
  return 0;
}

int server::onSecret(gnutls_session_t s, gnutls_record_encryption_level_t level, const void* rd, const void* wr,
                     size_t size) {
  auto* sv = self(s);
  // GnuTLS may install only one direction at a level, so a null secret leaves that direction's
  // stored secret unchanged.
  if (rd) sv->readSecret[fromGnuTLS(level)].assign(static_cast<const uint8_t*>(rd), static_cast<const uint8_t*>(rd) + size);
  if (wr) sv->writeSecret[fromGnuTLS(level)].assign(static_cast<const uint8_t*>(wr), static_cast<const uint8_t*>(wr) + size);
  return 0;
}

template <unsigned Type>
int server::onExtRecv(gnutls_session_t s, const unsigned char* data, size_t len) {
  auto* sv = self(s);
  sv->extensionsSeen.insert(Type);
  // If both code points arrive, the bytes of whichever is parsed last are kept in clientParams.
  sv->clientParams.assign(data, data + len);
  return 0;
}

template <unsigned Type>
int server::onExtSend(gnutls_session_t s, gnutls_buffer_t buf) {
  auto* sv = self(s);
  // Answer only in EncryptedExtensions and only with the code point the client used.
  if (!(gnutls_ext_get_current_msg(s) & GNUTLS_EXT_FLAG_EE) || !sv->opts_.sendParams) return 0;
  // A code point the client never sent is not answered, even though both are registered.
  if (!sv->extensionsSeen.count(Type)) return 0;
  int ret = gnutls_buffer_append_data(buf, sv->opts_.params.data(), sv->opts_.params.size());
  // On success the number of bytes appended is returned; returning 0 above adds nothing to the
  // message.
  return ret < 0 ? ret : static_cast<int>(sv->opts_.params.size());
}

std::vector<std::vector<uint8_t>> splitMessages(std::span<const uint8_t> bytes) {
  std::vector<std::vector<uint8_t>> msgs;
  size_t off = 0;
  while (off + 4 <= bytes.size()) {
    // Each message has a 4-byte header whose last three bytes are a big-endian length. For
    // example, header bytes 08 00 01 02 give length 0x000102 = 258, a 262-byte message.
    size_t len = (size_t{bytes[off + 1]} << 16) | (size_t{bytes[off + 2]} << 8) | bytes[off + 3];
    if (off + 4 + len > bytes.size()) break;
    msgs.emplace_back(bytes.begin() + off, bytes.begin() + off + 4 + len);
    off += 4 + len;
  }
  // A leftover short header or truncated body stops the loop before the end of the input, and that
  // aborts. Empty input returns no messages.
  if (off != bytes.size()) BUG_ABORT("test peer: partial handshake message in a crypto stream");
  return msgs;
}

}  // namespace quic::handshake::testpeer
