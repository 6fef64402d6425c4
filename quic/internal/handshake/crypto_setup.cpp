/*
 * Drives the client side of the TLS 1.3 handshake for a QUIC connection. cryptoSetup owns a TLS
 * engine and serves as its hooks: it turns the engine's records into Initial or Handshake
 * crypto-stream writes and its traffic secrets into sealers and openers per encryption level. The
 * connection calls RunHandshake to emit the ClientHello, then HandleMessage for each received
 * message. Hook events raised during an engine call (peer transport parameters, 0-RTT rejection)
 * are queued and handed to the runner only after the engine returns. Key objects and levels are
 * read and replaced under mutex_. Session tickets are stored with the smoothed RTT and the
 * server's parameters so a later connection can offer 0-RTT.
 */
#include "quic/internal/handshake/crypto_setup.h"

#include <atomic>
#include <mutex>

#include "quic/internal/handshake/initial_aead.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/reader.h"
#include "quic/quicvarint/varint.h"

namespace quic::handshake {

namespace {

// TLS handshake message codes, taken from each message's first byte. They are used to check the
// level a message arrived at and to name it in logs.
enum messageType : uint8_t {
  typeClientHello = 1,
  typeServerHello = 2,
  typeNewSessionTicket = 4,
  typeEncryptedExtensions = 8,
  typeCertificate = 11,
  typeCertificateRequest = 13,
  typeCertificateVerify = 15,
  typeFinished = 20,
};

// The transport parameters extension: 0xffa5 for draft-29 only; version 1 and the version 2
// draft both use RFC 9001's code point.
uint16_t extensionTypeFor(protocol::VersionNumber v) { return v == protocol::VersionDraft29 ? 0xffa5 : 0x39; }

// Client only: every key and parameter call uses PerspectiveClient, and a 0-RTT read key aborts.
class cryptoSetup final : public CryptoSetup, private tlsEngineHooks {
 public:
  cryptoSetup(cryptoStreamWriter initialStream, cryptoStreamWriter handshakeStream,
              const protocol::ConnectionID& connID, std::string localAddr, std::string remoteAddr,
              const wire::TransportParameters& tp, handshakeRunner* runner, TLSConfig tlsConf, bool enable0RTT,
              congestion::RTTStats* rttStats, std::shared_ptr<logutils::Logger> logger,
              protocol::VersionNumber version);

  // Shared future resolved in RunHandshake: with the 0-RTT transport parameters, or with nullopt
  // when 0-RTT is not attempted or no ClientHello was written.
  zeroRTTParametersFuture zeroRTTParameters() const { return zeroRTTParametersFuture_; }

  // CryptoSetup
  void ChangeConnectionID(const protocol::ConnectionID& connID) override;
  net::Error Close() override;
  handshake::ConnectionState ConnectionState() const override { return conn_->State(); }
  net::Result<std::shared_ptr<LongHeaderOpener>> Get0RTTOpener() override;
  net::Result<std::shared_ptr<LongHeaderSealer>> Get0RTTSealer() override;
  net::Result<std::shared_ptr<ShortHeaderOpener>> Get1RTTOpener() override;
  net::Result<std::shared_ptr<ShortHeaderSealer>> Get1RTTSealer() override;
  net::Result<std::shared_ptr<LongHeaderOpener>> GetHandshakeOpener() override;
  net::Result<std::shared_ptr<LongHeaderSealer>> GetHandshakeSealer() override;
  net::Result<std::shared_ptr<LongHeaderOpener>> GetInitialOpener() override;
  net::Result<std::shared_ptr<LongHeaderSealer>> GetInitialSealer() override;
  // A client never issues tickets, so this always fails.
  net::Result<std::vector<uint8_t>> GetSessionTicket() override {
    return net::fail("GetSessionTicket is a server operation");
  }
  bool HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel encLevel) override;
  void RunHandshake() override;
  void SetHandshakeConfirmed() override;
  // Forwarded unchanged to the 1-RTT AEAD.
  net::Error SetLargest1RTTAcked(protocol::PacketNumber pn) override { return aead_->SetLargestAcked(pn); }

 private:
  // tlsEngineHooks, called inside engine calls on the run loop.
  void WriteRecord(protocol::EncryptionLevel level, std::span<const uint8_t> msg) override;
  void SetReadKey(protocol::EncryptionLevel level, const cipherSuite& suite,
                  std::span<const uint8_t> trafficSecret) override;
  void SetWriteKey(protocol::EncryptionLevel level, const cipherSuite& suite,
                   std::span<const uint8_t> trafficSecret) override;
  void SendAlert(uint8_t alert) override;
  net::Error ReceivedTransportParameters(std::span<const uint8_t> data) override;
  void Rejected0RTT() override;
  void StoreSession(std::vector<uint8_t> ticket, uint32_t maxEarlyData) override;

  net::Error checkEncryptionLevel(uint8_t msgType, protocol::EncryptionLevel encLevel) const;
  // Runner calls that events inside an engine call asked for, made once the engine
  // returned so that the connection never re-enters the engine.
  void flushEngineEvents();
  void handleEngineError(const net::Error& err);
  void onError(uint8_t alert, const std::string& message);
  void dropInitialKeys();
  std::vector<uint8_t> marshalDataForSessionState() const;
  bool handleDataFromSessionState(std::span<const uint8_t> data);
  // A ticket belongs to one server: the name it was reached by (or its address) and its
  // port. Another port is another server, whose rejection of the ticket would cost the
  // early data.
  std::string sessionKey() const {
    if (tlsConf_.ServerName.empty()) return remoteAddr_;
    // The port is the text after the last colon, so a bracketed IPv6 remote still yields just the
    // port. With no colon, npos + 1 wraps to 0 and the whole string is used.
    const std::string port = remoteAddr_.substr(remoteAddr_.rfind(':') + 1);
    const std::string& host = tlsConf_.ServerName;
    // Example: ServerName "h" with remote port 443 gives "h:443". A name containing ':' such as
    // "a:b" is bracketed as "[a:b]:443".
    return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
  }

  TLSConfig tlsConf_;
  std::unique_ptr<tlsEngine> conn_;
  std::string localAddr_;
  std::string remoteAddr_;
  protocol::VersionNumber version_;

  wire::TransportParameters ourParams_;
  wire::TransportParameters peerParams_;
  handshakeRunner* runner_;
  uint8_t alert_ = 0;  // the alert the engine sent, 0 when none
  // Once set, RunHandshake and HandleMessage return early, SendAlert is ignored and engine errors
  // are no longer reported.
  std::atomic<bool> closed_ = false;
  bool failed_ = false;  // an error was reported; nothing more goes to the engine
  bool completed_ = false;
  bool enable0RTT_;

  // Server parameters restored from a session ticket. 0-RTT is published only when these and a
  // 0-RTT sealer both exist.
  std::optional<wire::TransportParameters> zeroRTTParameters_;
  // Set by WriteRecord on any Initial record. RunHandshake treats its absence after Start as
  // failure and returns early once it is set.
  bool clientHelloWritten_ = false;
  // Resolved at most once, because every path through RunHandshake that reaches set_value also
  // sets clientHelloWritten_ or failed_.
  std::promise<std::optional<wire::TransportParameters>> zeroRTTParametersPromise_;
  zeroRTTParametersFuture zeroRTTParametersFuture_;

  // Set by hooks during an engine call and cleared by flushEngineEvents once the engine has
  // returned.
  bool paramsPending_ = false;
  bool drop0RTTPending_ = false;

  congestion::RTTStats* rttStats_;
  std::shared_ptr<logutils::Logger> logger_;

  // Guards the key objects, encryption levels, 1-RTT flags and completion time. The runner is
  // called outside it in dropInitialKeys and SetHandshakeConfirmed.
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point handshakeCompleteTime_{};
  protocol::EncryptionLevel readEncLevel_ = protocol::EncryptionInitial;
  protocol::EncryptionLevel writeEncLevel_ = protocol::EncryptionInitial;
  std::shared_ptr<LongHeaderOpener> zeroRTTOpener_;  // a client never has one
  std::shared_ptr<LongHeaderSealer> zeroRTTSealer_;
  cryptoStreamWriter initialStream_;
  std::shared_ptr<LongHeaderOpener> initialOpener_;
  std::shared_ptr<LongHeaderSealer> initialSealer_;
  cryptoStreamWriter handshakeStream_;
  std::shared_ptr<LongHeaderOpener> handshakeOpener_;
  std::shared_ptr<LongHeaderSealer> handshakeSealer_;
  // One updatable AEAD backs both 1-RTT getters. The has1RTT flags record which direction has been
  // keyed.
  std::shared_ptr<updatableAEAD> aead_;
  bool has1RTTSealer_ = false;
  bool has1RTTOpener_ = false;
};

cryptoSetup::cryptoSetup(cryptoStreamWriter initialStream, cryptoStreamWriter handshakeStream,
                         const protocol::ConnectionID& connID, std::string localAddr, std::string remoteAddr,
                         const wire::TransportParameters& tp, handshakeRunner* runner, TLSConfig tlsConf,
                         bool enable0RTT, congestion::RTTStats* rttStats, std::shared_ptr<logutils::Logger> logger,
                         protocol::VersionNumber version)
    : tlsConf_(std::move(tlsConf)),
      localAddr_(std::move(localAddr)),
      remoteAddr_(std::move(remoteAddr)),
      version_(version),
      ourParams_(tp),
      runner_(runner),
      enable0RTT_(enable0RTT),
      zeroRTTParametersFuture_(zeroRTTParametersPromise_.get_future().share()),
      rttStats_(rttStats),
      logger_(std::move(logger)),
      initialStream_(std::move(initialStream)),
      handshakeStream_(std::move(handshakeStream)) {
  // Initial keys depend only on the connection ID, so they exist before any TLS message.
  // ChangeConnectionID replaces them.
  auto initial = NewInitialAEAD(connID, protocol::PerspectiveClient, version);
  initialSealer_ = std::move(initial.sealer);
  initialOpener_ = std::move(initial.opener);
  aead_ = std::make_shared<updatableAEAD>(*rttStats_, logger_, version);

  tlsEngineConfig ec;
  ec.ServerName = tlsConf_.ServerName;
  ec.ALPN = tlsConf_.ALPN;
  ec.CipherSuites = tlsConf_.CipherSuites;
  ec.Verify = chainVerifierFor(tlsConf_);
  ec.ExtensionType = extensionTypeFor(version);
  // Our parameters travel in the ClientHello extension whose code point depends on the version.
  ec.ExtensionData = ourParams_.Marshal(protocol::PerspectiveClient);
  // this is passed as the hooks, so the engine calls back into WriteRecord and the Set*Key methods
  // during Start and HandleMessage.
  conn_ = newGnuTLSClientEngine(std::move(ec), this);
}

void cryptoSetup::RunHandshake() {
  // Repeat calls do nothing: a success sets clientHelloWritten_ and a failure sets failed_.
  if (closed_ || clientHelloWritten_ || failed_) return;
  std::optional<CachedSession> session;
  if (tlsConf_.Sessions) session = tlsConf_.Sessions->Get(sessionKey());
  // Restoring also seeds the initial RTT. A ticket whose app data fails to parse is still offered
  // for resumption, only without early data.
  bool restored = session && handleDataFromSessionState(session->AppData);
  // Early data only with state to check it against and a ticket that allows it.
  bool offerEarlyData = enable0RTT_ && restored && session->MaxEarlyData > 0;
  // The ticket pointer refers to the local optional, which outlives the Start call.
  net::Error err = conn_->Start(session ? &session->Ticket : nullptr, offerEarlyData);
  flushEngineEvents();
  // No Initial record means no ClientHello. The future still receives nullopt so waiters are
  // released, and the failure is reported with alert 0 as an internal error.
  if (!clientHelloWritten_) {
    zeroRTTParametersPromise_.set_value(std::nullopt);
    failed_ = true;
    onError(0, err ? err.message() : "no ClientHello written");
    return;
  }
  // The engine announces the 0-RTT key only after handing out the ClientHello, so the
  // decision is published once the engine returned, before anything is sent.
  std::optional<wire::TransportParameters> zeroRTT;
  {
    std::lock_guard lock(mutex_);
    // 0-RTT needs both a 0-RTT write key from the engine and restored parameters.
    if (zeroRTTSealer_ && zeroRTTParameters_) zeroRTT = zeroRTTParameters_;
  }
  logger_->Debugf(zeroRTT ? "Doing 0-RTT." : "Not doing 0-RTT.");
  zeroRTTParametersPromise_.set_value(std::move(zeroRTT));
  // An engine error that still produced a ClientHello is reported only after the future has been
  // resolved.
  if (err) handleEngineError(err);
}

// Example: a Certificate arriving at Initial fails. Any unknown type fails regardless of level,
// including the 0 used for empty data.
net::Error cryptoSetup::checkEncryptionLevel(uint8_t msgType, protocol::EncryptionLevel encLevel) const {
  protocol::EncryptionLevel expected;
  switch (msgType) {
    case typeClientHello:
    case typeServerHello:
      expected = protocol::EncryptionInitial;
      break;
    case typeEncryptedExtensions:
    case typeCertificate:
    case typeCertificateRequest:
    case typeCertificateVerify:
    case typeFinished:
      expected = protocol::EncryptionHandshake;
      break;
    case typeNewSessionTicket:
      expected = protocol::Encryption1RTT;
      break;
    default:
      return net::Error::msg(net::sprintf("unexpected handshake message: %d", msgType));
  }
  if (encLevel != expected) {
    return net::Error::msg(net::sprintf("expected handshake message %s to have encryption level %s, has %s",
                                        messageTypeString(msgType).c_str(), protocol::String(expected).c_str(),
                                        protocol::String(encLevel).c_str()));
  }
  return {};
}

bool cryptoSetup::HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel encLevel) {
  // Empty data maps to type 0, which checkEncryptionLevel rejects.
  const uint8_t msgType = data.empty() ? 0 : data[0];
  if (logger_->Debug()) {
    logger_->Debugf("Received %s message (%d bytes, encryption level: %s)", messageTypeString(msgType).c_str(),
                    static_cast<int>(data.size()), protocol::String(encLevel).c_str());
  }
  if (closed_ || failed_) return false;
  if (net::Error err = checkEncryptionLevel(msgType, encLevel)) {
    failed_ = true;
    // Alert 10 is the TLS unexpected_message alert, so the result is a crypto error.
    onError(10, err.message());
    return false;
  }
  net::Error err = conn_->HandleMessage(encLevel, data);
  // Queued events are flushed before error handling, so parameters received in this call reach the
  // runner even if the engine then fails.
  flushEngineEvents();
  if (err) {
    handleEngineError(err);
    return false;
  }
  if (encLevel == protocol::Encryption1RTT) return false;  // a post-handshake message
  // completed_ makes OnHandshakeComplete fire once, although every later message also sees
  // HandshakeComplete true.
  if (conn_->HandshakeComplete() && !completed_) {
    completed_ = true;
    {
      std::lock_guard lock(mutex_);
      handshakeCompleteTime_ = std::chrono::steady_clock::now();
    }
    runner_->OnHandshakeComplete();
  }
  switch (msgType) {
    case typeClientHello:
    case typeServerHello: {
      // The Initial crypto stream is finished once the ServerHello brought Handshake keys;
      // after a HelloRetryRequest another ServerHello follows. (A client offering 0-RTT
      // gets its Handshake write key only after the server's Finished, so the read key
      // alone tells.)
      std::lock_guard lock(mutex_);
      return handshakeOpener_ != nullptr && !conn_->ReceivedHelloRetryRequest();
    }
    case typeFinished:
      // A received Finished ends the peer's Handshake flight.
      return true;
    default:
      return false;
  }
}

void cryptoSetup::flushEngineEvents() {
  // Each queued event is delivered once and its flag cleared.
  if (drop0RTTPending_) {
    drop0RTTPending_ = false;
    runner_->DropKeys(protocol::Encryption0RTT);
  }
  if (paramsPending_) {
    paramsPending_ = false;
    runner_->OnReceivedParams(peerParams_);
  }
}

void cryptoSetup::handleEngineError(const net::Error& err) {
  // Only the first error is reported. When closed, the failure is recorded but nothing is
  // reported.
  if (failed_) return;
  failed_ = true;
  if (closed_) return;
  // Errors raised by our own hooks already carry their QUIC error.
  if (err.as<qerr::TransportError>()) {
    runner_->OnError(err);
    return;
  }
  // Otherwise the alert the engine sent, if any, selects a crypto error over an internal error.
  onError(alert_, err.message());
}

void cryptoSetup::onError(uint8_t alert, const std::string& message) {
  // Alert 0 means none was sent, so the error is INTERNAL_ERROR carrying the message.
  if (alert == 0) {
    runner_->OnError(qerr::ToError(qerr::TransportError(false, 0, qerr::InternalError, message)));
    return;
  }
  runner_->OnError(qerr::ToError(qerr::NewCryptoError(alert, message)));
}

void cryptoSetup::WriteRecord(protocol::EncryptionLevel level, std::span<const uint8_t> msg) {
  // Both crypto-stream writers run while mutex_ is held.
  std::lock_guard lock(mutex_);
  switch (level) {
    case protocol::EncryptionInitial:
      initialStream_(msg);
      // Any Initial-level write counts, including a second ClientHello after a HelloRetryRequest.
      clientHelloWritten_ = true;
      return;
    case protocol::EncryptionHandshake:
      handshakeStream_(msg);
      return;
    default: {
      // A static string keeps the text's storage alive beyond this scope.
      static std::string text;
      text = "unexpected write encryption level: " + protocol::String(level);
      BUG_ABORT(text.c_str());
    }
  }
}

void cryptoSetup::SendAlert(uint8_t alert) {
  if (closed_) return;
  // Only recorded here. handleEngineError uses it when the engine call fails.
  alert_ = alert;
}

void cryptoSetup::SetReadKey(protocol::EncryptionLevel level, const cipherSuite& suite,
                             std::span<const uint8_t> trafficSecret) {
  std::lock_guard lock(mutex_);
  switch (level) {
    case protocol::EncryptionHandshake:
      readEncLevel_ = protocol::EncryptionHandshake;
      handshakeOpener_ = newHandshakeOpener(createAEAD(suite, trafficSecret, version_),
                                            newHeaderProtector(suite, trafficSecret, true, version_),
                                            [this] { dropInitialKeys(); }, protocol::PerspectiveClient);
      logger_->Debugf("Installed Handshake Read keys (using %s)", cipherSuiteName(suite.ID).c_str());
      return;
    case protocol::Encryption0RTT:
      // A client writes 0-RTT data but never reads it.
      BUG_ABORT("Received 0-RTT read key for the client");
    case protocol::Encryption1RTT:
      readEncLevel_ = protocol::Encryption1RTT;
      // Keys go into the existing updatable AEAD, so pointers already handed out by Get1RTTOpener
      // see them.
      aead_->SetReadKey(suite, trafficSecret);
      has1RTTOpener_ = true;
      logger_->Debugf("Installed 1-RTT Read keys (using %s)", cipherSuiteName(suite.ID).c_str());
      return;
    default:
      BUG_ABORT("unexpected read encryption level");
  }
}

void cryptoSetup::SetWriteKey(protocol::EncryptionLevel level, const cipherSuite& suite,
                              std::span<const uint8_t> trafficSecret) {
  std::lock_guard lock(mutex_);
  switch (level) {
    case protocol::EncryptionHandshake:
      writeEncLevel_ = protocol::EncryptionHandshake;
      // This is the only sealer built with the Initial-key drop, which runs on its first Seal as a
      // client.
      handshakeSealer_ = newHandshakeSealer(createAEAD(suite, trafficSecret, version_),
                                            newHeaderProtector(suite, trafficSecret, true, version_),
                                            [this] { dropInitialKeys(); }, protocol::PerspectiveClient);
      logger_->Debugf("Installed Handshake Write keys (using %s)", cipherSuiteName(suite.ID).c_str());
      return;
    case protocol::Encryption0RTT:
      // 0-RTT uses a plain long-header sealer, with no key drop.
      zeroRTTSealer_ = std::make_shared<longHeaderSealer>(createAEAD(suite, trafficSecret, version_),
                                                          newHeaderProtector(suite, trafficSecret, true, version_));
      logger_->Debugf("Installed 0-RTT Write keys (using %s)", cipherSuiteName(suite.ID).c_str());
      return;
    case protocol::Encryption1RTT:
      writeEncLevel_ = protocol::Encryption1RTT;
      aead_->SetWriteKey(suite, trafficSecret);
      has1RTTSealer_ = true;
      logger_->Debugf("Installed 1-RTT Write keys (using %s)", cipherSuiteName(suite.ID).c_str());
      // Once 1-RTT can be written, 0-RTT keys are discarded here without a runner call, unlike in
      // Rejected0RTT.
      if (zeroRTTSealer_) {
        zeroRTTSealer_.reset();
        logger_->Debugf("Dropping 0-RTT keys.");
      }
      return;
    default:
      BUG_ABORT("unexpected write encryption level");
  }
}

net::Error cryptoSetup::ReceivedTransportParameters(std::span<const uint8_t> data) {
  wire::TransportParameters tp;
  // The data is parsed as sent by the server. Parse errors that are not already transport errors
  // become TRANSPORT_PARAMETER_ERROR.
  if (net::Error err = tp.Unmarshal(data, protocol::PerspectiveServer)) {
    if (err.as<qerr::TransportError>()) return err;
    return qerr::ToError(qerr::TransportError(false, 0, qerr::TransportParameterError, err.message()));
  }
  peerParams_ = std::move(tp);
  // Delivery to the runner waits for flushEngineEvents.
  paramsPending_ = true;
  return {};
}

void cryptoSetup::Rejected0RTT() {
  logger_->Debugf("0-RTT was rejected. Dropping 0-RTT keys.");
  std::lock_guard lock(mutex_);
  // The runner is told only when a sealer existed, so repeated rejections drop 0-RTT keys once.
  if (zeroRTTSealer_) {
    zeroRTTSealer_.reset();
    drop0RTTPending_ = true;
  }
}

void cryptoSetup::StoreSession(std::vector<uint8_t> ticket, uint32_t maxEarlyData) {
  // Without a session cache, tickets are ignored.
  if (!tlsConf_.Sessions) return;
  tlsConf_.Sessions->Put(sessionKey(), CachedSession{std::move(ticket), marshalDataForSessionState(), maxEarlyData});
}

// Layout: a varint revision, a varint smoothed RTT in microseconds, then the server's parameters.
// handleDataFromSessionState reads them in the same order; for example, 25 ms is stored as 25000.
std::vector<uint8_t> cryptoSetup::marshalDataForSessionState() const {
  std::vector<uint8_t> b;
  quicvarint::Append(b, clientSessionStateRevision);
  auto rtt = std::chrono::duration_cast<std::chrono::microseconds>(rttStats_->SmoothedRTT());
  quicvarint::Append(b, static_cast<uint64_t>(rtt.count()));
  peerParams_.MarshalForSessionTicket(b);
  return b;
}

// Any mismatch or parse error returns false and leaves zeroRTTParameters_ unset. The RTT is
// applied as soon as it parses, even if the parameters then fail.
bool cryptoSetup::handleDataFromSessionState(std::span<const uint8_t> data) {
  auto failed = [this](const std::string& why) {
    logger_->Debugf("Restoring of transport parameters from session ticket failed: %s", why.c_str());
    return false;
  };
  quicvarint::Reader r(data);
  auto ver = quicvarint::Read(r);
  if (!ver) return failed(ver.error().message());
  if (*ver != clientSessionStateRevision) {
    return failed(net::sprintf("mismatching version. Got %llu, expected %llu", static_cast<unsigned long long>(*ver),
                               static_cast<unsigned long long>(clientSessionStateRevision)));
  }
  auto rtt = quicvarint::Read(r);
  if (!rtt) return failed(rtt.error().message());
  rttStats_->SetInitialRTT(std::chrono::microseconds(*rtt));
  wire::TransportParameters tp;
  if (net::Error err = tp.UnmarshalFromSessionTicket(r)) return failed(err.message());
  zeroRTTParameters_ = std::move(tp);
  return true;
}

// Called by the Handshake sealer on its first Seal. The runner is told outside the lock.
void cryptoSetup::dropInitialKeys() {
  {
    std::lock_guard lock(mutex_);
    initialOpener_.reset();
    initialSealer_.reset();
  }
  runner_->DropKeys(protocol::EncryptionInitial);
  logger_->Debugf("Dropping Initial keys.");
}

void cryptoSetup::SetHandshakeConfirmed() {
  // The AEAD is told on every call, but Handshake keys are dropped and reported to the runner only
  // once.
  aead_->SetHandshakeConfirmed();
  bool dropped = false;
  {
    std::lock_guard lock(mutex_);
    if (handshakeOpener_) {
      handshakeOpener_.reset();
      handshakeSealer_.reset();
      dropped = true;
    }
  }
  if (dropped) {
    runner_->DropKeys(protocol::EncryptionHandshake);
    logger_->Debugf("Dropping Handshake keys.");
  }
}

void cryptoSetup::ChangeConnectionID(const protocol::ConnectionID& connID) {
  // New keys are derived outside the lock; only the swap is locked.
  auto initial = NewInitialAEAD(connID, protocol::PerspectiveClient, version_);
  std::lock_guard lock(mutex_);
  initialSealer_ = std::move(initial.sealer);
  initialOpener_ = std::move(initial.opener);
}

net::Error cryptoSetup::Close() {
  // The engine is driven only from within calls on the run loop, so nothing waits in it:
  // closing stops every later message from reaching it.
  closed_ = true;
  return {};
}

net::Result<std::shared_ptr<LongHeaderSealer>> cryptoSetup::GetInitialSealer() {
  std::lock_guard lock(mutex_);
  if (!initialSealer_) return net::fail(ErrKeysDropped());
  return initialSealer_;
}

net::Result<std::shared_ptr<LongHeaderSealer>> cryptoSetup::Get0RTTSealer() {
  std::lock_guard lock(mutex_);
  if (!zeroRTTSealer_) return net::fail(ErrKeysDropped());
  return zeroRTTSealer_;
}

net::Result<std::shared_ptr<LongHeaderSealer>> cryptoSetup::GetHandshakeSealer() {
  std::lock_guard lock(mutex_);
  // Without a Handshake sealer, live Initial keys mean it has not arrived yet, and dropped Initial
  // keys mean it is gone.
  if (!handshakeSealer_) return net::fail(initialSealer_ ? ErrKeysNotYetAvailable() : ErrKeysDropped());
  return handshakeSealer_;
}

net::Result<std::shared_ptr<ShortHeaderSealer>> cryptoSetup::Get1RTTSealer() {
  std::lock_guard lock(mutex_);
  if (!has1RTTSealer_) return net::fail(ErrKeysNotYetAvailable());
  // Both 1-RTT getters return the same updatable AEAD once that direction is keyed.
  return std::shared_ptr<ShortHeaderSealer>(aead_);
}

net::Result<std::shared_ptr<LongHeaderOpener>> cryptoSetup::GetInitialOpener() {
  std::lock_guard lock(mutex_);
  if (!initialOpener_) return net::fail(ErrKeysDropped());
  return initialOpener_;
}

net::Result<std::shared_ptr<LongHeaderOpener>> cryptoSetup::Get0RTTOpener() {
  std::lock_guard lock(mutex_);
  // A client never gets a 0-RTT opener. This fails as not yet available while Initial keys exist,
  // and as dropped afterwards.
  if (!zeroRTTOpener_) return net::fail(initialOpener_ ? ErrKeysNotYetAvailable() : ErrKeysDropped());
  return zeroRTTOpener_;
}

net::Result<std::shared_ptr<LongHeaderOpener>> cryptoSetup::GetHandshakeOpener() {
  std::lock_guard lock(mutex_);
  if (!handshakeOpener_) return net::fail(initialOpener_ ? ErrKeysNotYetAvailable() : ErrKeysDropped());
  return handshakeOpener_;
}

net::Result<std::shared_ptr<ShortHeaderOpener>> cryptoSetup::Get1RTTOpener() {
  std::lock_guard lock(mutex_);
  if (!has1RTTOpener_) return net::fail(ErrKeysNotYetAvailable());
  return std::shared_ptr<ShortHeaderOpener>(aead_);
}

}  // namespace

// Unknown codes are printed with their number so logs still identify them.
std::string messageTypeString(uint8_t t) {
  switch (t) {
    case typeClientHello: return "ClientHello";
    case typeServerHello: return "ServerHello";
    case typeNewSessionTicket: return "NewSessionTicket";
    case typeEncryptedExtensions: return "EncryptedExtensions";
    case typeCertificate: return "Certificate";
    case typeCertificateRequest: return "CertificateRequest";
    case typeCertificateVerify: return "CertificateVerify";
    case typeFinished: return "Finished";
    default: return net::sprintf("unknown message type: %d", t);
  }
}

std::pair<std::unique_ptr<CryptoSetup>, zeroRTTParametersFuture> NewCryptoSetupClient(
    cryptoStreamWriter initialStream, cryptoStreamWriter handshakeStream, const protocol::ConnectionID& connID,
    std::string localAddr, std::string remoteAddr, const wire::TransportParameters& tp, handshakeRunner* runner,
    TLSConfig tlsConf, bool enable0RTT, congestion::RTTStats* rttStats, std::shared_ptr<logutils::Logger> logger,
    protocol::VersionNumber version) {
  auto cs = std::make_unique<cryptoSetup>(std::move(initialStream), std::move(handshakeStream), connID,
                                          std::move(localAddr), std::move(remoteAddr), tp, runner, std::move(tlsConf),
                                          enable0RTT, rttStats, std::move(logger), version);
  // The shared future is copied out before the setup pointer is moved into the result.
  auto fut = cs->zeroRTTParameters();
  return {std::move(cs), std::move(fut)};
}

}  // namespace quic::handshake
