// The TLS driver against a real GnuTLS server session in QUIC mode, messages passed in
// memory: full handshakes, keys checked against the server's secrets, HelloRetryRequest,
// the transport parameters extension, ALPN, certificate policies, alerts, resumption with
// 0-RTT accepted and rejected, key dropping and closing.
#include "quic/internal/handshake/crypto_setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "net/tls.h"
#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/handshake/tls_test_peer.h"
#include "quic/internal/qerr/errors.h"

namespace quic::handshake {
namespace {

using protocol::Encryption0RTT;
using protocol::Encryption1RTT;
using protocol::EncryptionHandshake;
using protocol::EncryptionInitial;
using protocol::EncryptionLevel;

// The system roots of this process are the test CA.
const bool kTrustTestCA = [] {
  // Runs during static initialization, before any test creates a TLS session, so the test CA is
  // the process's system root when CertCheck::SystemRoots is used.
  setenv("SSL_CERT_FILE", testpeer::certs().caFile.c_str(), 1);
  // Clears the directory variable so that the file set above is the only root location named in
  // the environment.
  unsetenv("SSL_CERT_DIR");
  // Runs after main returns, so the CA file stays on disk for every test in the process.
  std::atexit([] { std::remove(testpeer::certs().caFile.c_str()); });
  return true;
}();

// Keeps every message at every level so tests can assert exact log lines. WithPrefix returns this
// same object, so lines from derived loggers land in the same vector with no prefix added.
// shared_from_this requires shared ownership, which client provides through make_shared.
class captureLogger final : public logutils::Logger, public std::enable_shared_from_this<captureLogger> {
 public:
  // Reporting debug as on makes code guarded by a debug check still produce its lines.
  bool Debug() const override { return true; }
  void SetLogLevel(logutils::LogLevel) override {}
  std::shared_ptr<Logger> WithPrefix(std::string_view) const override {
    return std::const_pointer_cast<captureLogger>(shared_from_this());
  }
  // Matches a whole line exactly, not a substring, so callers must spell the full text.
  bool has(const std::string& line) const {
    std::lock_guard lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Returns a copy taken under the lock, so callers can scan it while another thread keeps
  // logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 protected:
  bool enabled(logutils::LogLevel) const override { return true; }
  void logMessage(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }

 private:
  // Mutable so the const readers has() and lines() can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Each callback also appends a short tag to events, so a test can check the order of callbacks,
// such as parameters before completion.
struct recordingRunner final : handshakeRunner {
  void DropKeys(EncryptionLevel l) override {
    dropped.push_back(l);
    events.push_back("drop " + protocol::String(l));
  }
  void OnError(net::Error err) override {
    errors.push_back(err);
    events.push_back("error");
  }
  void OnHandshakeComplete() override {
    complete = true;
    events.push_back("complete");
  }
  void OnReceivedParams(const wire::TransportParameters& p) override {
    params = p;
    events.push_back("params");
  }
  // The single error reported, as a transport error.
  const qerr::TransportError* transportError() const {
    // Returns null for zero errors and for two or more, so asserting non-null also proves exactly
    // one error was reported.
    return errors.size() == 1 ? errors[0].as<qerr::TransportError>() : nullptr;
  }

  std::vector<std::string> events;
  std::vector<EncryptionLevel> dropped;
  std::vector<net::Error> errors;
  std::optional<wire::TransportParameters> params;
  bool complete = false;
};

// Ticket cache keys combine this server name with the remote port, giving "localhost:443" for the
// default remote address.
TLSConfig defaultConf() {
  TLSConfig c;
  c.ServerName = "localhost";
  c.ALPN = {"h3"};
  return c;
}

// The 30 s idle timeout and limit of 4 are arbitrary but valid. FullHandshake checks that the
// server decodes InitialSourceConnectionID back out of what the client sent.
wire::TransportParameters clientParams() {
  wire::TransportParameters tp;
  tp.InitialMaxData = 1 << 20;
  tp.MaxIdleTimeout = std::chrono::seconds(30);
  tp.ActiveConnectionIDLimit = 4;
  tp.InitialSourceConnectionID = protocol::ConnectionID({7, 7, 7, 7});
  return tp;
}

// The writer lambdas capture this, so a client must never be copied or moved after construction;
// tests build it in place.
struct client {
  explicit client(TLSConfig conf = defaultConf(), protocol::VersionNumber v = protocol::Version1,
                  bool enable0RTT = false, const char* remote = "127.0.0.1:443")
      : version(v) {
    // The two writers append to initialOut and handshakeOut, which pump later drains toward the
    // server.
    auto [c, f] = NewCryptoSetupClient(
        [this](std::span<const uint8_t> b) { initialOut.insert(initialOut.end(), b.begin(), b.end()); },
        [this](std::span<const uint8_t> b) { handshakeOut.insert(handshakeOut.end(), b.begin(), b.end()); },
        protocol::ConnectionID({1, 2, 3, 4, 5, 6, 7, 8}), "127.0.0.1:50000", remote, clientParams(),
        &runner, std::move(conf), enable0RTT, &rtt, logger, v);
    cs = std::move(c);
    zeroRTT = std::move(f);
  }

  protocol::VersionNumber version;
  std::vector<uint8_t> initialOut, handshakeOut;
  recordingRunner runner;
  congestion::RTTStats rtt;
  std::shared_ptr<captureLogger> logger = std::make_shared<captureLogger>();
  // Declared after runner, rtt and logger, so it is destroyed before them and they outlive it as
  // NewCryptoSetupClient requires.
  std::unique_ptr<CryptoSetup> cs;
  zeroRTTParametersFuture zeroRTT;
  // One entry per message passed through handle(): its first byte, HandleMessage's result, and the
  // error count right after.
  struct handled {
    uint8_t type;
    bool result;        // of HandleMessage
    size_t errorsAfter;  // errors reported so far
  };
  std::vector<handled> results;

  // m[0] is read as the message type, so m must not be empty.
  void handle(const std::vector<uint8_t>& m, EncryptionLevel l) {
    bool r = cs->HandleMessage(m, l);
    results.push_back({m[0], r, runner.errors.size()});
  }
  // nth counts only messages of the given type, because nth-- runs only after the type matches.
  // Example: resultFor(2, 1) skips the first type-2 message, a HelloRetryRequest, and returns the
  // result for the real ServerHello.
  bool resultFor(uint8_t type, size_t nth = 0) const {
    for (auto& h : results) {
      if (h.type == type && nth-- == 0) return h.result;
    }
    ADD_FAILURE() << "no message of type " << int(type);
    return false;
  }
  // The type of the message whose handling reported the first error.
  int failedAt() const {
    for (auto& h : results) {
      if (h.errorsAfter > 0) return h.type;
    }
    return -1;
  }
};

// Passes messages both ways until neither side has anything new. The server's 1-RTT
// messages reach the client once it has 1-RTT keys, as packets would.
void pump(client& c, testpeer::server& s) {
  // Twenty rounds bound the loop in case the two sides keep producing output; a normal handshake
  // settles in a few rounds.
  for (int round = 0; round < 20; ++round) {
    bool progress = false;
    if (!c.initialOut.empty()) {
      s.feed(EncryptionInitial, c.initialOut);
      c.initialOut.clear();
      progress = true;
    }
    if (!c.handshakeOut.empty()) {
      s.feed(EncryptionHandshake, c.handshakeOut);
      c.handshakeOut.clear();
      progress = true;
    }
    for (EncryptionLevel l : {EncryptionInitial, EncryptionHandshake}) {
      for (auto& m : s.take(l)) {
        c.handle(m, l);
        progress = true;
      }
    }
    // The Result is truthy only once 1-RTT keys are installed; until then the server's 1-RTT
    // messages wait in the peer.
    if (c.cs->Get1RTTOpener()) {
      for (auto& m : s.take(Encryption1RTT)) {
        c.handle(m, Encryption1RTT);
        progress = true;
      }
    }
    // A round that moved nothing in either direction means both sides wait for input that will not
    // come.
    if (!progress) return;
  }
}

// Any cipher other than ChaCha20 or AES-256-GCM maps to AES-128-GCM.
const cipherSuite& suiteOf(const testpeer::server& s) {
  uint16_t id = s.cipher() == GNUTLS_CIPHER_CHACHA20_POLY1305 ? TLS_CHACHA20_POLY1305_SHA256
                : s.cipher() == GNUTLS_CIPHER_AES_256_GCM    ? TLS_AES_256_GCM_SHA384
                                                             : TLS_AES_128_GCM_SHA256;
  return *getCipherSuite(id);
}

const std::vector<uint8_t> kPayload = {'p', 'a', 'y', 'l', 'o', 'a', 'd'};
// Sealer and opener must use the same associated data and packet number, or the AEAD tag check
// fails.
const std::vector<uint8_t> kAD = {0xc0, 0x00, 0x00, 0x00, 0x01};

// What the client seals, a server holding `secret` (its read secret) opens.
void expectServerOpens(LongHeaderSealer& sealer, const cipherSuite& suite, const std::vector<uint8_t>& secret,
                       protocol::VersionNumber v) {
  // An empty secret means the server never reached that level, so no key could be built.
  ASSERT_FALSE(secret.empty());
  // Built from the server's read secret with the same suite and version, this opener holds the key
  // the client should be sealing with.
  longHeaderOpener opener(createAEAD(suite, secret, v), newHeaderProtector(suite, secret, true, v));
  // Room for the payload plus the sealer's tag overhead.
  std::vector<uint8_t> buf(kPayload.size() + sealer.Overhead());
  // The nonce comes from the packet number, so Seal and Open both use 3.
  auto sealed = sealer.Seal(buf, kPayload, 3, kAD);
  std::vector<uint8_t> out(kPayload.size());
  auto opened = opener.Open(out, sealed, 3, kAD);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), kPayload);
}

// What a server holding `secret` (its write secret) seals, the client opens.
void expectClientOpens(LongHeaderOpener& opener, const cipherSuite& suite, const std::vector<uint8_t>& secret,
                       protocol::VersionNumber v) {
  ASSERT_FALSE(secret.empty());
  // The mirror case: a sealer from the server's write secret produces what the client's opener
  // must accept.
  longHeaderSealer sealer(createAEAD(suite, secret, v), newHeaderProtector(suite, secret, true, v));
  std::vector<uint8_t> buf(kPayload.size() + sealer.Overhead());
  auto sealed = sealer.Seal(buf, kPayload, 5, kAD);
  std::vector<uint8_t> out(kPayload.size());
  auto opened = opener.Open(out, sealed, 5, kAD);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), kPayload);
}

TEST(CryptoSetup, FullHandshakeInstallsTheServersKeys) {
  struct Case {
    const char* name;
    const char* serverCiphers;
    uint16_t suite;
  } cases[] = {
      {"AES-128-GCM", "+AES-128-GCM", TLS_AES_128_GCM_SHA256},
      {"ChaCha20 only", "+CHACHA20-POLY1305", TLS_CHACHA20_POLY1305_SHA256},
      {"AES-256-GCM", "+AES-256-GCM", TLS_AES_256_GCM_SHA384},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testpeer::serverOptions so;
    // Allows only TLS 1.3 and one cipher on the server, so the negotiated suite must equal
    // tc.suite. The percent option turns off TLS 1.3 middlebox compatibility mode.
    so.priority = std::string("NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:") + tc.serverCiphers +
                  ":%DISABLE_TLS13_COMPAT_MODE";
    testpeer::server s(so);
    client c;

    // Before RunHandshake the keys are not yet available, which is a different error from keys
    // already dropped.
    EXPECT_TRUE(c.cs->GetHandshakeSealer().error().is(ErrKeysNotYetAvailable()));
    EXPECT_TRUE(c.cs->GetHandshakeOpener().error().is(ErrKeysNotYetAvailable()));
    EXPECT_TRUE(c.cs->Get1RTTSealer().error().is(ErrKeysNotYetAvailable()));
    c.cs->RunHandshake();
    ASSERT_FALSE(c.initialOut.empty());
    EXPECT_EQ(c.initialOut[0], 1);  // ClientHello
    // The future is valid and settled because the ClientHello has been written; with 0-RTT
    // disabled it holds no parameters.
    ASSERT_TRUE(c.zeroRTT.valid());
    EXPECT_FALSE(c.zeroRTT.get().has_value());
    EXPECT_TRUE(c.logger->has("Not doing 0-RTT."));

    pump(c, s);
    // The streamed message is only evaluated when the assertion fails, that is, when errors is
    // non-empty.
    ASSERT_TRUE(c.runner.errors.empty()) << c.runner.errors[0].message();
    ASSERT_TRUE(s.complete) << gnutls_strerror(s.error);
    ASSERT_TRUE(c.runner.complete);
    // Parameters are reported before completion; nothing was dropped yet.
    EXPECT_EQ(c.runner.events, (std::vector<std::string>{"params", "complete"}));
    ASSERT_TRUE(c.runner.params);
    EXPECT_EQ(c.runner.params->InitialMaxData, 1 << 20);
    EXPECT_TRUE(c.resultFor(2));   // ServerHello: the Initial level is done
    EXPECT_FALSE(c.resultFor(8));  // EncryptedExtensions
    EXPECT_TRUE(c.resultFor(20));  // Finished
    // The server got our parameters, encoded for a client.
    wire::TransportParameters got;
    // Unmarshal returns an error value, falsy on success; the bytes are decoded as parameters sent
    // by a client.
    EXPECT_FALSE(got.Unmarshal(s.clientParams, protocol::PerspectiveClient));
    EXPECT_EQ(got.InitialSourceConnectionID, clientParams().InitialSourceConnectionID);

    auto st = c.cs->ConnectionState();
    EXPECT_EQ(st.Suite, tc.suite);
    EXPECT_EQ(st.ALPN, "h3");
    EXPECT_FALSE(st.Resumed);
    ASSERT_EQ(st.PeerChain.size(), 1u);
    EXPECT_EQ(st.PeerChain[0], testpeer::certs().leafDER);
    const std::string name = cipherSuiteName(tc.suite);
    // A full handshake without 0-RTT installs exactly these four directions; each log line names
    // the negotiated suite.
    for (const char* what : {"Handshake Read", "Handshake Write", "1-RTT Read", "1-RTT Write"}) {
      EXPECT_TRUE(c.logger->has(std::string("Installed ") + what + " keys (using " + name + ")")) << what;
    }

    // Keys match the server's secrets in both directions.
    const cipherSuite& suite = suiteOf(s);
    ASSERT_EQ(suite.ID, tc.suite);
    auto hsOpener = c.cs->GetHandshakeOpener();
    ASSERT_TRUE(hsOpener);
    expectClientOpens(**hsOpener, suite, s.writeSecret[EncryptionHandshake], c.version);
    auto hsSealer = c.cs->GetHandshakeSealer();
    ASSERT_TRUE(hsSealer);
    expectServerOpens(**hsSealer, suite, s.readSecret[EncryptionHandshake], c.version);
    // The first Handshake seal dropped the Initial keys.
    EXPECT_EQ(c.runner.dropped, std::vector<EncryptionLevel>{EncryptionInitial});
    EXPECT_TRUE(c.logger->has("Dropping Initial keys."));
    EXPECT_TRUE(c.cs->GetInitialSealer().error().is(ErrKeysDropped()));
    EXPECT_TRUE(c.cs->GetInitialOpener().error().is(ErrKeysDropped()));

    auto sealer1 = c.cs->Get1RTTSealer();
    ASSERT_TRUE(sealer1);
    // A second updatableAEAD fed the server's secrets plays the server's 1-RTT side, using the
    // client's RTT stats and logger.
    updatableAEAD serverAEAD(c.rtt, c.logger, c.version);
    serverAEAD.SetReadKey(suite, s.readSecret[Encryption1RTT]);
    serverAEAD.SetWriteKey(suite, s.writeSecret[Encryption1RTT]);
    // Sixteen bytes is the tag length of each of the three suites.
    std::vector<uint8_t> buf(kPayload.size() + 16), out(kPayload.size());
    auto sealed = (*sealer1)->Seal(buf, kPayload, 0, kAD);
    // Packet number 0 and key phase zero, because this is the first 1-RTT packet before any key
    // update.
    auto opened = serverAEAD.Open(out, sealed, std::chrono::steady_clock::now(), 0, protocol::KeyPhaseZero, kAD);
    ASSERT_TRUE(opened.has_value());
    EXPECT_EQ(std::vector<uint8_t>(opened->begin(), opened->end()), kPayload);

    // Confirmation drops the Handshake keys once.
    c.cs->SetHandshakeConfirmed();
    c.cs->SetHandshakeConfirmed();
    EXPECT_EQ(c.runner.dropped, (std::vector<EncryptionLevel>{EncryptionInitial, EncryptionHandshake}));
    EXPECT_TRUE(c.logger->has("Dropping Handshake keys."));
    EXPECT_TRUE(c.cs->GetHandshakeSealer().error().is(ErrKeysDropped()));
    EXPECT_TRUE(c.cs->GetHandshakeOpener().error().is(ErrKeysDropped()));
    // Confirmation drops only Handshake keys; the 1-RTT opener stays.
    EXPECT_TRUE(c.cs->Get1RTTOpener().has_value());
    auto lines = c.logger->lines();
    // A received message is logged with its name, its size and its encryption level.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l.starts_with("Received ServerHello message (") && l.ends_with(" bytes, encryption level: Initial)");
    }));
  }
}


TEST(CryptoSetup, HelloRetryRequest) {
  testpeer::serverOptions so;
  // Limiting the server to the P-384 group makes it answer with a HelloRetryRequest, as the
  // typesSent check confirms.
  so.priority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE";
  testpeer::server s(so);
  client c;
  c.cs->RunHandshake();
  pump(c, s);
  ASSERT_TRUE(c.runner.errors.empty()) << c.runner.errors[0].message();
  ASSERT_TRUE(c.runner.complete);
  // typesSent records, in order, the handshake message types the server wrote.
  EXPECT_EQ(s.typesSent.front(), GNUTLS_HANDSHAKE_HELLO_RETRY_REQUEST);
  // The HelloRetryRequest leaves the Initial level open; the real ServerHello ends it.
  EXPECT_FALSE(c.resultFor(2, 0));
  EXPECT_TRUE(c.resultFor(2, 1));
  EXPECT_EQ(c.runner.events, (std::vector<std::string>{"params", "complete"}));
}

TEST(CryptoSetup, TransportParametersCodePointFollowsVersion) {
  struct Case {
    protocol::VersionNumber version;
    unsigned extension;
  } cases[] = {
      {protocol::Version1, 57},
      {protocol::Version2, 57},
      {protocol::VersionDraft29, 0xffa5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(protocol::String(tc.version));
    testpeer::server s({});
    client c(defaultConf(), tc.version);
    c.cs->RunHandshake();
    pump(c, s);
    // Set equality requires this code point and no other among those the server recorded.
    EXPECT_EQ(s.extensionsSeen, std::set<unsigned>{tc.extension});
    EXPECT_TRUE(c.runner.complete);
    EXPECT_TRUE(c.runner.params.has_value());
  }
}

TEST(CryptoSetup, BadTransportParametersFailTheHandshake) {
  struct Case {
    const char* name;
    bool send;
    std::vector<uint8_t> params;
    uint64_t code;
    // A null message checks only the error code, since decoder text can vary.
    const char* message;  // nullptr: any decoder text
  } cases[] = {
      {"missing", false, {}, 0x16d, "missing quic_transport_parameters extension"},
      {"undecodable", true, {0x01, 0x05, 0x01}, qerr::TransportParameterError, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testpeer::serverOptions so;
    so.sendParams = tc.send;
    so.params = tc.params;
    testpeer::server s(so);
    client c;
    c.cs->RunHandshake();
    pump(c, s);
    auto* te = c.runner.transportError();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->ErrorCode, tc.code);
    // Exact text is checked only where the case gives one.
    if (tc.message) {
      EXPECT_EQ(te->ErrorMessage, tc.message);
    }
    EXPECT_FALSE(te->ErrorMessage.empty());
    EXPECT_FALSE(c.runner.complete);
    EXPECT_FALSE(c.runner.params.has_value());
    // The transport parameters arrive in EncryptedExtensions, so the failure is reported while
    // handling that message and the client never writes its Finished.
    EXPECT_EQ(c.failedAt(), 8);  // EncryptedExtensions
    // Nothing of ours went out at the Handshake level: no client Finished.
    EXPECT_TRUE(c.handshakeOut.empty());
    EXPECT_FALSE(s.complete);
  }
}

TEST(CryptoSetup, MessagesAtTheWrongLevelNeverReachTheEngine) {
  const std::vector<uint8_t> finished = {20, 0, 0, 32, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                         0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    EncryptionLevel level;
    const char* message;
  } cases[] = {
      {"Finished at Initial", finished, EncryptionInitial,
       "expected handshake message Finished to have encryption level Handshake, has Initial"},
      {"KeyUpdate at 1-RTT", {24, 0, 0, 1, 0}, Encryption1RTT, "unexpected handshake message: 24"},
      {"NewSessionTicket at Handshake", {4, 0, 0, 0}, EncryptionHandshake,
       "expected handshake message NewSessionTicket to have encryption level 1-RTT, has Handshake"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testpeer::server s({});
    client c;
    c.cs->RunHandshake();
    // The engine waits for the ServerHello; a message it saw would fail it with its own text.
    EXPECT_FALSE(c.cs->HandleMessage(tc.msg, tc.level));
    auto* te = c.runner.transportError();
    ASSERT_NE(te, nullptr);
    // The same error code is expected for all three cases, whichever level was wrong.
    EXPECT_EQ(te->ErrorCode, 0x10a);
    // Each text names the level check, not an engine failure, which shows the level was rejected
    // before the engine saw the message.
    EXPECT_EQ(te->ErrorMessage, tc.message);
    // A failed message leaves nothing written at the Handshake level.
    EXPECT_TRUE(c.handshakeOut.empty());
  }
}

TEST(CryptoSetup, ServerWithoutApplicationProtocol) {
  testpeer::serverOptions so;
  // The server offers no application protocol, so the client's "h3" finds no match.
  so.alpn = {};
  testpeer::server s(so);
  client c;
  c.cs->RunHandshake();
  pump(c, s);
  auto* te = c.runner.transportError();
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->ErrorCode, 0x178);
  // The selected protocol is learned from EncryptedExtensions, so that message is where the error
  // appears.
  EXPECT_EQ(c.failedAt(), 8);  // EncryptedExtensions
  EXPECT_FALSE(c.runner.complete);
  EXPECT_TRUE(c.handshakeOut.empty());
}

TEST(CryptoSetup, CertificatePolicies) {
  const auto& certs = testpeer::certs();
  auto pinned = net::parsePemCertificate(certs.leafPEM);
  ASSERT_TRUE(pinned);
  // Written only by the accepting callback case, then checked after the loop.
  std::vector<std::string> seenChain;
  struct Case {
    const char* name;
    bool selfSigned;
    std::string serverName;
    CertCheck check;
    ChainVerifier cb;
    bool ok;
    const char* errorContains;
  } cases[] = {
      {"system roots, trusted", false, "localhost", CertCheck::SystemRoots, {}, true, nullptr},
      {"system roots, other name", false, "other.example", CertCheck::SystemRoots, {}, false,
       "failed to verify certificate"},
      {"system roots, untrusted", true, "localhost", CertCheck::SystemRoots, {}, false, "failed to verify certificate"},
      {"none, untrusted", true, "other.example", CertCheck::None, {}, true, nullptr},
      {"callback accepts", false, "localhost", CertCheck::Callback,
       [&](const std::vector<std::string>& chain) {
         seenChain = chain;
         return net::Error{};
       },
       true, nullptr},
      {"callback rejects", false, "localhost", CertCheck::Callback,
       [](const std::vector<std::string>&) { return net::Error::msg("no certs matched any pinned cert"); }, false,
       "no certs matched any pinned cert"},
      {"callback pins the leaf", true, "other.example", CertCheck::Callback,
       [&](const std::vector<std::string>& chain) {
         // The self-signed server presents a certificate other than the pinned leaf, so this
         // callback refuses it.
         return net::chainMatchesPinned(chain, pinned->get()) ? net::Error{} : net::Error::msg("not pinned");
       },
       false, "not pinned"},
      {"callback without function", false, "localhost", CertCheck::Callback, {}, false, "callback"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    testpeer::serverOptions so;
    so.selfSigned = tc.selfSigned;
    testpeer::server s(so);
    TLSConfig conf = defaultConf();
    conf.ServerName = tc.serverName;
    conf.Verification = tc.check;
    conf.VerifyChain = tc.cb;
    client c(conf);
    c.cs->RunHandshake();
    pump(c, s);
    if (tc.ok) {
      EXPECT_TRUE(c.runner.complete);
      EXPECT_TRUE(c.runner.errors.empty()) << c.runner.errors[0].message();
      continue;
    }
    EXPECT_FALSE(c.runner.complete);
    auto* te = c.runner.transportError();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->ErrorCode, 0x12a);  // bad_certificate
    EXPECT_NE(te->ErrorMessage.find(tc.errorContains), std::string::npos) << te->ErrorMessage;
    EXPECT_TRUE(c.handshakeOut.empty());  // no Finished for a rejected server
  }
  // Exactly one chain reached the accepting callback, holding the leaf in DER form and nothing
  // else.
  ASSERT_EQ(seenChain.size(), 1u);
  EXPECT_EQ(seenChain[0], certs.leafDER);
}

TEST(CryptoSetup, PinnedLeafIsAcceptedWhateverItsName) {
  auto pinned = net::parsePemCertificate(testpeer::certs().selfSignedPEM);
  ASSERT_TRUE(pinned);
  testpeer::serverOptions so;
  so.selfSigned = true;
  testpeer::server s(so);
  TLSConfig conf = defaultConf();
  conf.ServerName = "relay.example";
  conf.Verification = CertCheck::Callback;
  // In Callback mode acceptance rests on this function alone, so a server name the certificate
  // need not carry still completes.
  conf.VerifyChain = [&](const std::vector<std::string>& chain) {
    return net::chainMatchesPinned(chain, pinned->get()) ? net::Error{} : net::Error::msg("not pinned");
  };
  client c(conf);
  c.cs->RunHandshake();
  pump(c, s);
  EXPECT_TRUE(c.runner.complete);
}


// A full handshake with a ticket-issuing server; its tickets land in `cache`, stored with a
// smoothed RTT of 50 ms.
void firstConnection(const std::shared_ptr<TicketCache>& cache, testpeer::ticketIssuer& issuer,
                     const char* serverPriority = nullptr) {
  // earlyData makes the issued tickets allow early data, which later resumption tests rely on.
  testpeer::serverOptions so;
  so.tickets = &issuer;
  so.earlyData = true;
  if (serverPriority) so.priority = serverPriority;
  testpeer::server s(so);
  TLSConfig conf = defaultConf();
  conf.Sessions = cache;
  client c(conf, protocol::Version1, true);
  // The RTT is set before the handshake so the ticket stored at the end carries a smoothed RTT of
  // 50 ms.
  c.rtt.UpdateRTT(std::chrono::milliseconds(50), {}, std::chrono::steady_clock::now());
  c.cs->RunHandshake();
  pump(c, s);
  ASSERT_TRUE(c.runner.complete);
  ASSERT_TRUE(c.runner.errors.empty()) << c.runner.errors[0].message();
  // NewSessionTicket returns false: more 1-RTT handshake data may still follow.
  EXPECT_FALSE(c.resultFor(4));  // NewSessionTicket
  EXPECT_FALSE(c.cs->ConnectionState().Resumed);
}

TEST(CryptoSetup, ResumptionWithZeroRTT) {
  struct Case {
    const char* name;
    bool serverAntiReplay;  // a GnuTLS server refuses early data without it
    uint8_t revision;       // of the stored client session state
    bool offered;
    bool accepted;
    const char* serverPriority = nullptr;
  } cases[] = {
      {"accepted", true, 3, true, true},
      {"rejected", false, 3, true, false},
      {"stored revision 2", true, 2, false, false},
      // The first connection needed a HelloRetryRequest; early data would not survive one.
      {"server with only P-384", true, 3, true, true,
       "NORMAL:-VERS-ALL:+VERS-TLS1.3:-GROUP-ALL:+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh cache per case keeps tickets from leaking between cases.
    auto cache = NewLRUTicketCache(8);
    testpeer::ticketIssuer issuer;
    firstConnection(cache, issuer, tc.serverPriority);
    if (tc.revision != 3) {
      // Get takes the ticket out of the cache, so it must be Put back after editing.
      auto st = cache->Get("localhost:443");
      ASSERT_TRUE(st);
      // The first byte of AppData holds the stored revision, equal to clientSessionStateRevision.
      ASSERT_EQ(st->AppData[0], 3);
      st->AppData[0] = tc.revision;
      cache->Put("localhost:443", *st);
    }

    testpeer::serverOptions so;
    so.tickets = &issuer;
    so.earlyData = true;
    so.antiReplay = tc.serverAntiReplay;
    if (tc.serverPriority) so.priority = tc.serverPriority;
    testpeer::server s(so);
    TLSConfig conf = defaultConf();
    conf.Sessions = cache;
    client c(conf, protocol::Version1, true);
    c.cs->RunHandshake();

    ASSERT_TRUE(c.zeroRTT.valid());
    // get() does not block, because the future is settled once RunHandshake has written the
    // ClientHello.
    auto zeroRTTParams = c.zeroRTT.get();
    auto sealer0 = c.cs->Get0RTTSealer();
    // A client only sends 0-RTT, so its 0-RTT opener is never available.
    EXPECT_TRUE(c.cs->Get0RTTOpener().error().is(ErrKeysNotYetAvailable()));
    if (tc.offered) {
      EXPECT_TRUE(c.logger->has("Doing 0-RTT."));
      ASSERT_TRUE(zeroRTTParams.has_value());
      EXPECT_EQ(zeroRTTParams->InitialMaxData, 1 << 20);  // the first server's
      // The smoothed RTT saved with the ticket is restored into the client's RTT stats before any
      // packet is exchanged.
      EXPECT_EQ(c.rtt.SmoothedRTT(), std::chrono::milliseconds(50));
      ASSERT_TRUE(sealer0);
      // The suite is whatever the first connection negotiated, so any of the three is accepted.
      EXPECT_TRUE(c.logger->has("Installed 0-RTT Write keys (using TLS_AES_128_GCM_SHA256)") ||
                  c.logger->has("Installed 0-RTT Write keys (using TLS_AES_256_GCM_SHA384)") ||
                  c.logger->has("Installed 0-RTT Write keys (using TLS_CHACHA20_POLY1305_SHA256)"));
    } else {
      EXPECT_TRUE(c.logger->has("Not doing 0-RTT."));
      EXPECT_TRUE(c.logger->has(
          "Restoring of transport parameters from session ticket failed: mismatching version. Got 2, expected 3"));
      EXPECT_FALSE(zeroRTTParams.has_value());
      // With restoration failed, no RTT is restored and the stats stay at zero.
      EXPECT_EQ(c.rtt.SmoothedRTT(), std::chrono::nanoseconds(0));
      EXPECT_FALSE(sealer0.has_value());
    }

    pump(c, s);
    ASSERT_TRUE(c.runner.errors.empty()) << c.runner.errors[0].message();
    ASSERT_TRUE(c.runner.complete);
    ASSERT_TRUE(s.complete);
    // Even in the revision 2 case the ticket still resumes the session; only the 0-RTT state was
    // refused.
    EXPECT_TRUE(s.resumed());
    // In every case, the P-384 one included, the server's first message is a ServerHello, so
    // resumption needed no HelloRetryRequest.
    EXPECT_EQ(s.typesSent.front(), GNUTLS_HANDSHAKE_SERVER_HELLO);
    auto st = c.cs->ConnectionState();
    EXPECT_TRUE(st.Resumed);
    EXPECT_EQ(st.Used0RTT, tc.accepted);
    EXPECT_EQ(s.earlyDataAccepted(), tc.accepted);
    EXPECT_TRUE(c.resultFor(2));  // the ServerHello ends the Initial level also when resuming
    // 0-RTT keys are gone either way; only a rejection tells the connection.
    EXPECT_TRUE(c.cs->Get0RTTSealer().error().is(ErrKeysDropped()));
    // DropKeys for 0-RTT reaches the runner only on rejection, as the existing comment above
    // states.
    bool droppedZeroRTT = std::count(c.runner.dropped.begin(), c.runner.dropped.end(), Encryption0RTT) > 0;
    EXPECT_EQ(droppedZeroRTT, tc.offered && !tc.accepted);
    if (tc.offered && tc.accepted) {
      EXPECT_TRUE(c.logger->has("Dropping 0-RTT keys."));
      EXPECT_FALSE(c.logger->has("0-RTT was rejected. Dropping 0-RTT keys."));
      // The server opens what the client sealed under the 0-RTT key.
      expectServerOpens(**sealer0, suiteOf(s), s.readSecret[Encryption0RTT], c.version);
    }
    if (tc.offered && !tc.accepted) {
      EXPECT_TRUE(c.logger->has("0-RTT was rejected. Dropping 0-RTT keys."));
    }
    // Completion is the last callback in all cases, after any key drops.
    EXPECT_EQ(c.runner.events.back(), "complete");
  }
}

TEST(CryptoSetup, TicketEarlyDataLimitMustBeTheQUICValue) {
  // A QUIC server announces 0xffffffff; any other limit is a protocol violation and the
  // ticket is not kept.
  for (uint32_t limit : {0xffffffffu, 16384u}) {
    SCOPED_TRACE(limit);
    auto cache = NewLRUTicketCache(8);
    testpeer::ticketIssuer issuer;
    testpeer::serverOptions so;
    so.tickets = &issuer;
    so.earlyData = true;
    so.maxEarlyData = limit;
    testpeer::server s(so);
    TLSConfig conf = defaultConf();
    conf.Sessions = cache;
    client c(conf, protocol::Version1, true);
    c.cs->RunHandshake();
    pump(c, s);
    // The ticket arrives after completion, so the handshake itself still succeeds before the bad
    // limit is reported.
    ASSERT_TRUE(c.runner.complete);
    if (limit == 0xffffffffu) {
      EXPECT_TRUE(c.runner.errors.empty());
      auto st = cache->Get("localhost:443");
      ASSERT_TRUE(st);
      EXPECT_EQ(st->MaxEarlyData, limit);
      continue;
    }
    EXPECT_EQ(c.failedAt(), 4);  // NewSessionTicket
    auto* te = c.runner.transportError();
    ASSERT_NE(te, nullptr);
    EXPECT_EQ(te->ErrorCode, qerr::ProtocolViolation);
    EXPECT_EQ(te->ErrorMessage, "invalid max_early_data_size in NewSessionTicket: " + std::to_string(limit));
    // A ticket with a wrong limit is never stored.
    EXPECT_FALSE(cache->Get("localhost:443"));
  }
}

// Tickets are kept per server name and port: another port is another server, which
// would refuse the ticket and with it the early data.
TEST(CryptoSetup, TicketIsOfferedOnlyToItsPort) {
  auto cache = NewLRUTicketCache(8);
  testpeer::ticketIssuer issuer;
  firstConnection(cache, issuer);
  testpeer::serverOptions so;
  so.tickets = &issuer;
  so.earlyData = true;
  testpeer::server s(so);
  TLSConfig conf = defaultConf();
  conf.Sessions = cache;
  client c(conf, protocol::Version1, true, "127.0.0.1:8443");
  c.cs->RunHandshake();
  // No ticket is stored under "localhost:8443", so nothing is offered.
  EXPECT_FALSE(c.zeroRTT.get().has_value());
  EXPECT_TRUE(c.logger->has("Not doing 0-RTT."));
  pump(c, s);
  ASSERT_TRUE(c.runner.complete);
  EXPECT_FALSE(s.resumed());
  // Get removes the ticket it returns, so this line and the next each consume their entry.
  EXPECT_TRUE(cache->Get("localhost:443")) << "the ticket of port 443 is still there";
  EXPECT_TRUE(cache->Get("localhost:8443")) << "the new server's ticket is kept under its port";
}

TEST(CryptoSetup, ResumptionWithoutZeroRTTEnabled) {
  auto cache = NewLRUTicketCache(8);
  testpeer::ticketIssuer issuer;
  firstConnection(cache, issuer);
  testpeer::serverOptions so;
  so.tickets = &issuer;
  so.earlyData = true;
  testpeer::server s(so);
  TLSConfig conf = defaultConf();
  conf.Sessions = cache;
  // 0-RTT disabled: the ticket is still used to resume, but no early data is sent.
  client c(conf, protocol::Version1, false);
  c.cs->RunHandshake();
  EXPECT_FALSE(c.zeroRTT.get().has_value());
  EXPECT_TRUE(c.logger->has("Not doing 0-RTT."));
  pump(c, s);
  ASSERT_TRUE(c.runner.complete);
  EXPECT_TRUE(s.resumed());
  EXPECT_FALSE(s.earlyDataAccepted());
}

TEST(CryptoSetup, UnusableTicketFallsBackToAFullHandshake) {
  auto cache = NewLRUTicketCache(8);
  testpeer::ticketIssuer issuer;
  firstConnection(cache, issuer);
  auto st = cache->Get("localhost:443");
  ASSERT_TRUE(st);
  // A ticket cut to four bytes cannot be restored, so the client offers no resumption and falls
  // back to a full handshake without error.
  st->Ticket.resize(4);
  cache->Put("localhost:443", *st);
  testpeer::serverOptions so;
  so.tickets = &issuer;
  so.earlyData = true;
  testpeer::server s(so);
  TLSConfig conf = defaultConf();
  conf.Sessions = cache;
  client c(conf, protocol::Version1, true);
  c.cs->RunHandshake();
  EXPECT_FALSE(c.zeroRTT.get().has_value());
  EXPECT_TRUE(c.logger->has("Not doing 0-RTT."));
  EXPECT_FALSE(c.cs->Get0RTTSealer().has_value());
  pump(c, s);
  ASSERT_TRUE(c.runner.errors.empty()) << c.runner.errors[0].message();
  EXPECT_TRUE(c.runner.complete);
  EXPECT_FALSE(s.resumed());
}

TEST(CryptoSetup, MalformedTicketAfterTheHandshakeIsACryptoError) {
  testpeer::server s({});
  client c;
  c.cs->RunHandshake();
  pump(c, s);
  ASSERT_TRUE(c.runner.complete);
  // A NewSessionTicket whose body is cut short: the engine fails and names an alert.
  EXPECT_FALSE(c.cs->HandleMessage(std::vector<uint8_t>{4, 0, 0, 2, 0, 0}, Encryption1RTT));
  auto* te = c.runner.transportError();
  ASSERT_NE(te, nullptr);
  EXPECT_TRUE(qerr::IsCryptoError(te->ErrorCode)) << te->Error();
  EXPECT_FALSE(te->ErrorMessage.empty());
}

TEST(CryptoSetup, CloseWhileTheEngineWaits) {
  testpeer::server s({});
  client c;
  c.cs->RunHandshake();
  // The server's replies are produced but not yet handed to the client when Close runs.
  s.feed(EncryptionInitial, c.initialOut);
  EXPECT_FALSE(c.cs->Close());
  // After Close each message is refused without any callback, and the keys stay not-yet-available.
  for (auto& m : s.take(EncryptionInitial)) EXPECT_FALSE(c.cs->HandleMessage(m, EncryptionInitial));
  for (auto& m : s.take(EncryptionHandshake)) EXPECT_FALSE(c.cs->HandleMessage(m, EncryptionHandshake));
  EXPECT_TRUE(c.runner.events.empty());
  EXPECT_TRUE(c.cs->GetHandshakeOpener().error().is(ErrKeysNotYetAvailable()));
  // A second Close also returns no error.
  EXPECT_FALSE(c.cs->Close());
}

TEST(CryptoSetup, ChangeConnectionIDReplacesInitialKeys) {
  client c;
  const protocol::ConnectionID newID({0xa, 0xb, 0xc, 0xd});
  // Called before RunHandshake; the new Initial keys derive from newID instead of the
  // constructor's ID.
  c.cs->ChangeConnectionID(newID);
  auto sealer = c.cs->GetInitialSealer();
  auto opener = c.cs->GetInitialOpener();
  ASSERT_TRUE(sealer && opener);
  // Keys derived for the server's side from the same ID must open what the client seals, and the
  // reverse.
  auto server = NewInitialAEAD(newID, protocol::PerspectiveServer, protocol::Version1);
  std::vector<uint8_t> buf(kPayload.size() + 16), out(kPayload.size());
  auto sealed = (*sealer)->Seal(buf, kPayload, 1, kAD);
  EXPECT_TRUE(server.opener->Open(out, sealed, 1, kAD).has_value());
  std::vector<uint8_t> buf2(kPayload.size() + 16);
  auto fromServer = server.sealer->Seal(buf2, kPayload, 1, kAD);
  EXPECT_TRUE((*opener)->Open(out, fromServer, 1, kAD).has_value());
}

// The reader polls the getters from another thread throughout the handshake and confirmation,
// which a thread sanitizer run can check for races.
TEST(CryptoSetup, GettersRaceWithTheHandshake) {
  testpeer::server s({});
  client c;
  std::atomic<bool> done = false;
  std::thread reader([&] {
    while (!done) {
      (void)c.cs->GetInitialSealer();
      (void)c.cs->GetHandshakeOpener();
      (void)c.cs->GetHandshakeSealer();
      (void)c.cs->Get0RTTSealer();
      (void)c.cs->Get1RTTSealer();
      (void)c.cs->Get1RTTOpener();
    }
  });
  c.cs->RunHandshake();
  pump(c, s);
  // Confirmation drops the Handshake keys while the reader is still polling them.
  c.cs->SetHandshakeConfirmed();
  done = true;
  reader.join();
  EXPECT_TRUE(c.runner.complete);
}

TEST(TicketCache, TicketsAreSingleUseAndKeysEvicted) {
  // Capacity is two keys, each key holding several tickets.
  auto cache = NewLRUTicketCache(2);
  // Two Puts under "a" keep both tickets; Get returns the newest and removes it.
  cache->Put("a", {{1}, {}, 0});
  cache->Put("a", {{2}, {}, 0});
  cache->Put("b", {{3}, {}, 0});
  EXPECT_EQ(cache->Get("a")->Ticket, std::vector<uint8_t>{2});  // newest first
  // Getting "a" made it recently used, so adding "c" evicts "b".
  cache->Put("c", {{4}, {}, 0});                                 // evicts "b", used least recently
  EXPECT_FALSE(cache->Get("b"));
  // The older ticket of "a" comes out next; after that "a" is empty.
  EXPECT_EQ(cache->Get("a")->Ticket, std::vector<uint8_t>{1});
  EXPECT_FALSE(cache->Get("a"));
  EXPECT_EQ(cache->Get("c")->Ticket, std::vector<uint8_t>{4});
}

}  // namespace
}  // namespace quic::handshake
