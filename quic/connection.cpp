// Construction of a client connection, its public operations, the callbacks its
// components call, and the transport parameters.
#include "quic/connection.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/datagram_queue.h"
#include "quic/framer.h"
#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/streams_map.h"
#include "quic/window_update_queue.h"

namespace quic {

// A variable rather than a plain function, holding newClientConnectionImpl by default, so the
// constructor it calls can be swapped.
newClientConnectionFunc newClientConnection = newClientConnectionImpl;

// Takes whichever is larger. For example, a HandshakeIdleTimeout of 5s gives 10s unless
// DefaultHandshakeTimeout is longer.
std::chrono::nanoseconds handshakeTimeout(const Config& c) {
  return std::max(protocol::DefaultHandshakeTimeout, 2 * c.HandshakeIdleTimeout);
}

// Forwards the stream callbacks to the connection while it exists; streams may outlive it.
class connection::streamSenderAdapter final : public streamSender {
 public:
  // Holds only a weak reference, so streams do not keep the connection alive, and their callbacks
  // do nothing once it is gone.
  explicit streamSenderAdapter(std::weak_ptr<connection> c) : c_(std::move(c)) {}
  void onHasStreamData(protocol::StreamID id) override {
    if (auto c = c_.lock()) c->onHasStreamData(id);
  }
  void onStreamCompleted(protocol::StreamID id) override {
    if (auto c = c_.lock()) c->onStreamCompleted(id);
  }
  void queueControlFrame(wire::Frame f) override {
    if (auto c = c_.lock()) c->queueControlFrame(std::move(f));
  }

 private:
  std::weak_ptr<connection> c_;
};

// Hands complete handshake messages to the TLS driver; each may change the TLS state that
// ConnectionState reports.
class connection::cryptoHandlerAdapter final : public cryptoDataHandler {
 public:
  explicit cryptoHandlerAdapter(connection* c) : c_(c) {}
  bool HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel encLevel) override {
    // A snapshot is taken after every message, so ConnectionState reflects TLS progress even when
    // the message fails.
    const bool ok = c_->cryptoSetup->HandleMessage(data, encLevel);
    c_->snapshotConnectionState();
    return ok;
  }

 private:
  // A raw pointer: the connection owns this adapter through cryptoHandler, so it is destroyed
  // together with the connection.
  connection* c_;
};

std::shared_ptr<quicConn> newClientConnectionImpl(asio::any_io_executor ex, clientConnectionParams p) {
  // The connection is built first and set up in init afterwards, because init calls
  // shared_from_this, which needs the object already owned by a shared_ptr.
  auto c = std::make_shared<connection>(std::move(ex), std::move(p));
  c->init();
  return c;
}

// The four channels below and the send queue all use this strand. handshakeDestConnID and
// origDestConnID both start as the chosen destination ID, which checkTransportParameters later
// compares the server's parameters against.
connection::connection(asio::any_io_executor ex, clientConnectionParams p)
    : strand(asio::make_strand(ex)),
      logger(p.logger ? p.logger : logutils::DefaultLogger()),
      handshakeDestConnID(p.destConnID),
      origDestConnID(p.destConnID),
      srcConnID(p.srcConnID),
      srcConnIDLen(p.srcConnID.Len()),
      version(p.version),
      config(std::move(p.conf)),
      tlsConf(std::move(p.tlsConf)),
      enable0RTT(p.enable0RTT),
      initialPacketNumber(p.initialPacketNumber),
      conn(std::move(p.conn)),
      runner(std::move(p.runner)) {
  versionNegotiated = p.hasNegotiatedVersion;
  logID = p.destConnID.String();
  // wake nudges the run loop, and the other three signal run end, handshake completion and early
  // readiness. Waiters end their wait on a value or when the channel closes.
  auto mkChan = [this] { return std::make_unique<signalChannel>(strand, 1); };
  wake = mkChan();
  runDoneChan = mkChan();
  handshakeDoneChan = mkChan();
  earlyReadyChan = mkChan();
}

connection::~connection() {
  // Buffers still held are handed back: received packets through Release, undecryptable ones
  // through Unref.
  for (auto& p : receivedPackets) p.buffer->Release();
  for (auto& p : undecryptablePackets) p.buffer->Unref();
  for (auto& p : undecryptablePacketsToProcess) p.buffer->Unref();
}

void connection::init() {
  // Every callback below captures this weak reference, so the components hold no strong cycle back
  // to the connection and do nothing after it is destroyed.
  std::weak_ptr<connection> weak = shared_from_this();

  // Connection IDs.
  connIDManager_ = std::make_unique<connIDManager>(
      handshakeDestConnID,
      connIDManagerCallbacks{
          [weak](const protocol::StatelessResetToken& t) {
            // The router maps the token to this connection so that a stateless reset can be
            // recognised.
            if (auto c = weak.lock()) c->runner->AddResetToken(t, c);
          },
          [weak](const protocol::StatelessResetToken& t) {
            if (auto c = weak.lock()) c->runner->RemoveResetToken(t);
          },
          [weak](wire::Frame f) {
            if (auto c = weak.lock()) c->queueControlFrame(std::move(f));
          }});
  // A client has no original client destination ID to keep, so an empty one is passed, and
  // teardown only touches issued IDs.
  connIDGenerator_ = std::make_unique<connIDGenerator>(
      srcConnID, protocol::ConnectionID{},
      connIDGeneratorCallbacks{
          [weak](const protocol::ConnectionID& id) {
            if (auto c = weak.lock()) c->runner->Add(id, c);
          },
          [weak](const protocol::ConnectionID& id) {
            auto c = weak.lock();
            return c ? c->runner->GetStatelessResetToken(id) : protocol::StatelessResetToken{};
          },
          [weak](const protocol::ConnectionID& id) {
            if (auto c = weak.lock()) c->runner->Remove(id);
          },
          [weak](const protocol::ConnectionID& id) {
            if (auto c = weak.lock()) c->runner->Retire(id);
          },
          [weak](const protocol::ConnectionID& id, std::shared_ptr<packetHandler> h) {
            if (auto c = weak.lock()) c->runner->ReplaceWithClosed(id, std::move(h));
          },
          [weak](wire::Frame f) {
            if (auto c = weak.lock()) c->queueControlFrame(std::move(f));
          }},
      version);

  // Pre-setup.
  sendQueue_ = std::make_unique<sendQueue>(strand, conn);
  retransmissionQueue_ = std::make_unique<retransmissionQueue>(version);
  frameParser = std::make_unique<wire::FrameParser>(config.EnableDatagrams, version);
  frameParser->SetStreamDataInPlace(true);
  connFlowController = flowcontrol::NewConnectionFlowController(
      static_cast<protocol::ByteCount>(config.InitialConnectionReceiveWindow),
      static_cast<protocol::ByteCount>(config.MaxConnectionReceiveWindow),
      [weak](protocol::ByteCount size) {
        auto c = weak.lock();
        // With no application callback, or with the connection gone, the window may always grow;
        // otherwise the application decides from the new size.
        if (!c || !c->config.AllowConnectionWindowIncrease) return true;
        return c->config.AllowConnectionWindowIncrease(c.get(), static_cast<uint64_t>(size));
      },
      [weak] {
        if (auto c = weak.lock()) c->onHasConnectionWindowUpdate();
      },
      &rttStats, logger);
  streamSender_ = std::make_shared<streamSenderAdapter>(weak);
  // Negative configured limits mean no incoming streams, so -1 becomes 0.
  auto maxStreams = [](int64_t v) -> uint64_t { return v < 0 ? 0 : static_cast<uint64_t>(v); };
  // Streams get their flow controllers from newFlowController, or null once the connection is
  // gone.
  streamsMap = newStreamsMap(
      streamSender_,
      [weak](protocol::StreamID id) -> std::shared_ptr<flowcontrol::StreamFlowController> {
        auto c = weak.lock();
        return c ? c->newFlowController(id) : nullptr;
      },
      maxStreams(config.MaxIncomingStreams), maxStreams(config.MaxIncomingUniStreams), perspective, version);
  framer_ = std::make_unique<framerI>(streamsMap.get(), version);
  creationTime = lastPacketReceivedTime = std::chrono::steady_clock::now();
  // Window updates go to the framer directly. onHasStreamWindowUpdate and
  // onHasConnectionWindowUpdate are what schedule sending.
  windowUpdateQueue_ = std::make_unique<windowUpdateQueue>(streamsMap.get(), connFlowController,
                                                           [f = framer_.get()](wire::Frame fr) {
                                                             f->QueueControlFrame(std::move(fr));
                                                           });
  // Created only with datagrams enabled. Otherwise datagramQueue_ stays null, which ReceiveMessage
  // and SendMessage check and which the packer receives as it is.
  if (config.EnableDatagrams) {
    datagramQueue_ = std::make_unique<datagramQueue>([weak] {
      if (auto c = weak.lock()) c->scheduleSending();
    }, logger);
  }

  // Loss recovery.
  const UDPAddr remote = conn->RemoteAddr();
  congestionDatagramSize = getMaxPacketSize(&remote);
  auto handlers = ackhandler::NewAckHandler(initialPacketNumber, congestionDatagramSize, rttStats, perspective,
                                            logger, version, nullptr, config.CongestionControl);
  sentPacketHandler = std::move(handlers.Sent);
  receivedPacketHandler = std::move(handlers.Received);

  // TLS.
  initialStream = std::make_unique<cryptoStreamImpl>();
  handshakeStream = std::make_unique<cryptoStreamImpl>();
  oneRTTStream = std::make_unique<cryptoStreamImpl>();
  // Our own transport parameters, handed to the TLS setup. The stream limits are clamped the same
  // way as for the streams map.
  wire::TransportParameters params;
  params.InitialMaxStreamDataBidiLocal = static_cast<protocol::ByteCount>(config.InitialStreamReceiveWindow);
  params.InitialMaxStreamDataBidiRemote = static_cast<protocol::ByteCount>(config.InitialStreamReceiveWindow);
  params.InitialMaxStreamDataUni = static_cast<protocol::ByteCount>(config.InitialStreamReceiveWindow);
  params.InitialMaxData = static_cast<protocol::ByteCount>(config.InitialConnectionReceiveWindow);
  params.MaxIdleTimeout = config.MaxIdleTimeout;
  params.MaxBidiStreamNum = static_cast<protocol::StreamNum>(maxStreams(config.MaxIncomingStreams));
  params.MaxUniStreamNum = static_cast<protocol::StreamNum>(maxStreams(config.MaxIncomingUniStreams));
  params.MaxAckDelay = protocol::MaxAckDelayInclGranularity;
  params.AckDelayExponent = protocol::AckDelayExponent;
  params.DisableActiveMigration = true;
  // The limit advertised here is the same constant that connIDManager::Add enforces.
  params.ActiveConnectionIDLimit = protocol::MaxActiveConnectionIDs;
  params.InitialSourceConnectionID = srcConnID;
  if (config.EnableDatagrams) params.MaxDatagramFrameSize = protocol::MaxDatagramFrameSize;
  auto [cs, zeroRTT] = handshake::NewCryptoSetupClient(
      [s = initialStream.get()](std::span<const uint8_t> b) { s->Write(b); },
      [s = handshakeStream.get()](std::span<const uint8_t> b) { s->Write(b); }, handshakeDestConnID,
      addrString(conn->LocalAddr()), addrString(remote), params, this, tlsConf, enable0RTT, &rttStats, logger,
      version);
  cryptoSetup = std::move(cs);
  clientHelloWritten = std::move(zeroRTT);
  cryptoHandler = std::make_unique<cryptoHandlerAdapter>(this);
  // Taken once now so ConnectionState has a value before any handshake message arrives.
  snapshotConnectionState();
  cryptoStreamManager_ = std::make_unique<cryptoStreamManager>(cryptoHandler.get(), initialStream.get(),
                                                               handshakeStream.get(), oneRTTStream.get());
  openers = std::make_unique<cryptoSetupOpeners>(*cryptoSetup);
  sealers = std::make_unique<cryptoSetupSealers>(*cryptoSetup);
  pnManager = std::make_unique<sentPacketHandlerNumbers>(*sentPacketHandler);
  ackSource = std::make_unique<receivedPacketHandlerAcks>(*receivedPacketHandler);
  unpacker_ = std::make_unique<packetUnpacker>(openers.get(), version);
  // The packer asks the manager for the destination ID on each call, so building packets is what
  // triggers ID switches.
  packer = std::make_unique<packetPacker>(
      srcConnID, [m = connIDManager_.get()] { return m->Get(); }, initialStream.get(), handshakeStream.get(),
      pnManager.get(), retransmissionQueue_.get(), sealers.get(), framer_.get(), ackSource.get(),
      datagramQueue_.get(), perspective, version, getMaxPacketSize(&remote));

  // Tokens are stored per server name, falling back to the remote address when no name is set.
  tokenStoreKey = !tlsConf.ServerName.empty() ? tlsConf.ServerName : addrString(remote);
  if (config.TokenStore) {
    // A stored token, when present, is handed to the packer.
    if (auto token = config.TokenStore->Pop(tokenStoreKey)) packer->SetToken(std::move(*token));
  }
}

// ---- public operations ----

asio::awaitable<net::Result<std::shared_ptr<Stream>>> connection::AcceptStream() {
  // A failed accept passes its error through; otherwise the stream is returned through its Stream
  // interface.
  auto s = co_await streamsMap->AcceptStream();
  if (!s) co_return net::fail(s.error());
  co_return std::shared_ptr<Stream>(std::move(*s));
}

asio::awaitable<net::Result<std::shared_ptr<ReceiveStream>>> connection::AcceptUniStream() {
  auto s = co_await streamsMap->AcceptUniStream();
  if (!s) co_return net::fail(s.error());
  co_return std::shared_ptr<ReceiveStream>(std::move(*s));
}

net::Result<std::shared_ptr<Stream>> connection::OpenStream() {
  auto s = streamsMap->OpenStream();
  if (!s) return net::fail(s.error());
  // Counted only for bidirectional streams opened here; onStreamCompleted decrements the count.
  openLocalBidiStreams.fetch_add(1, std::memory_order_relaxed);
  return std::shared_ptr<Stream>(std::move(*s));
}

asio::awaitable<net::Result<std::shared_ptr<Stream>>> connection::OpenStreamSync() {
  auto s = co_await streamsMap->OpenStreamSync();
  if (!s) co_return net::fail(s.error());
  openLocalBidiStreams.fetch_add(1, std::memory_order_relaxed);
  co_return std::shared_ptr<Stream>(std::move(*s));
}

// Unidirectional streams are not counted in openLocalBidiStreams.
net::Result<std::shared_ptr<SendStream>> connection::OpenUniStream() {
  auto s = streamsMap->OpenUniStream();
  if (!s) return net::fail(s.error());
  return std::shared_ptr<SendStream>(std::move(*s));
}

asio::awaitable<net::Result<std::shared_ptr<SendStream>>> connection::OpenUniStreamSync() {
  auto s = co_await streamsMap->OpenUniStreamSync();
  if (!s) co_return net::fail(s.error());
  co_return std::shared_ptr<SendStream>(std::move(*s));
}

asio::awaitable<net::Error> connection::CloseWithError(qerr::ApplicationErrorCode code, std::string desc) {
  // Closes, then waits for the run loop to finish. The returned error is always empty.
  closeLocal(qerr::ToError(qerr::ApplicationError(false, code, std::move(desc))));
  co_await Context();
  co_return net::Error();
}

asio::awaitable<void> connection::closeAndWait() {
  closeLocal(net::Error());
  co_await Context();
}

asio::awaitable<void> connection::destroy(net::Error err) {
  destroyImpl(std::move(err));
  co_await Context();
}

namespace {
// Waits until ch is closed (or a value arrives).
asio::awaitable<void> waitClosed(signalChannel& ch) {
  // The error code is captured rather than thrown, so a closed channel simply ends the wait.
  boost::system::error_code ec;
  co_await ch.async_receive(asio::redirect_error(asio::use_awaitable, ec));
}
}  // namespace

asio::awaitable<void> connection::Context() {
  // self keeps the connection alive while the coroutine waits.
  auto self = shared_from_this();
  co_await waitClosed(*runDoneChan);
}

asio::awaitable<net::Error> connection::HandshakeComplete() {
  // Completed: no wait on the closed channel, whose completion would go through the executor.
  if (handshakeCompleteFlag.load()) co_return net::Error();
  auto self = shared_from_this();
  co_await waitClosed(*handshakeDoneChan);
  // Checked again since the wait can end without completion. The error then comes from finalError,
  // else from closeChan, else from a generic message.
  if (handshakeCompleteFlag.load()) co_return net::Error();
  std::lock_guard lk(mu);
  co_return finalError ? finalError : closeChan ? closeChan->err : net::Error::msg("connection closed");
}

void connection::SendFirstFlight() {
  // exchange makes only the first call schedule sending; later calls find false.
  if (firstFlightHeld.exchange(false)) scheduleSending();
}

asio::awaitable<net::Error> connection::earlyConnReady() {
  auto self = shared_from_this();
  co_await waitClosed(*earlyReadyChan);
  std::lock_guard lk(mu);
  // If the run loop has ended, its final error is returned instead of success.
  if (runEnded) co_return finalError;
  co_return net::Error();
}

quic::ConnectionState connection::ConnectionState() const {
  // Returns a copy of the snapshot, taken under mu.
  std::lock_guard lk(mu);
  return connState;
}

void connection::snapshotConnectionState() {
  quic::ConnectionState s;
  s.TLS = cryptoSetup->ConnectionState();
  // The snapshot is built outside the lock, and only the store needs mu. Datagrams count as
  // supported only after the handshake and only if the peer sent a frame size.
  s.SupportsDatagrams = handshakeComplete && peerParams.MaxDatagramFrameSize != protocol::InvalidByteCount;
  std::lock_guard lk(mu);
  connState = std::move(s);
}

asio::awaitable<net::Result<std::vector<uint8_t>>> connection::ReceiveMessage() {
  if (!datagramQueue_) co_return net::fail("datagram support disabled");
  auto r = co_await datagramQueue_->Receive();
  co_return r;
}

asio::awaitable<net::Error> connection::SendMessage(std::span<const uint8_t> b) {
  if (!datagramQueue_) co_return net::Error::msg("datagram support disabled");
  // Before the handshake completes the limit is 0, so only an empty message passes the check.
  protocol::ByteCount maxSize = handshakeCompleteFlag.load() ? peerParams.MaxDatagramFrameSize : 0;
  // The frame is sent with a length field: a type byte plus a one- or two-byte length.
  protocol::ByteCount maxDataLen = 0;
  // Example: a peer limit of 1200 leaves 1198, and since that needs a two-byte length it drops to
  // 1197. A limit of 65 leaves 63, which still fits in one byte.
  if (maxSize >= 2) {
    maxDataLen = maxSize - 2;
    if (maxDataLen > 63) maxDataLen--;
  }
  if (static_cast<protocol::ByteCount>(b.size()) > maxDataLen) co_return net::Error::msg("message too large");
  wire::DatagramFrame f;
  f.DataLenPresent = true;
  f.Data.assign(b.begin(), b.end());
  auto r = co_await datagramQueue_->AddAndWait(std::move(f));
  co_return r;
}

// ---- callbacks ----

void connection::scheduleSending() {
  // The flag is set before the wake so the loop sees it when it runs.
  sendingScheduled.store(true);
  wakeLoop();
}

void connection::wakeLoop() { wake->try_send(boost::system::error_code{}); }

void connection::queueControlFrame(wire::Frame f) {
  framer_->QueueControlFrame(std::move(f));
  scheduleSending();
}

void connection::onHasStreamData(protocol::StreamID id) {
  framer_->AddActiveStream(id);
  scheduleSending();
}

void connection::onStreamCompleted(protocol::StreamID id) {
  // Mirrors OpenStream: only bidirectional streams opened on this side were counted.
  if (protocol::TypeOf(id) == protocol::StreamTypeBidi && protocol::InitiatedBy(id) == perspective) {
    openLocalBidiStreams.fetch_sub(1, std::memory_order_relaxed);
  }
  // A failed delete closes the connection with that error.
  if (auto err = streamsMap->DeleteStream(id)) closeLocal(std::move(err));
}

// A PING makes the peer acknowledge, which shows whether it still answers.
void connection::CheckAlive() { queueControlFrame(wire::PingFrame{}); }

void connection::onHasStreamWindowUpdate(protocol::StreamID id) {
  windowUpdateQueue_->AddStream(id);
  scheduleSending();
}

void connection::onHasConnectionWindowUpdate() {
  windowUpdateQueue_->AddConnection();
  scheduleSending();
}

std::shared_ptr<flowcontrol::StreamFlowController> connection::newFlowController(protocol::StreamID id) {
  // The send window comes from the peer's parameters. Unidirectional streams use its uni limit,
  // bidirectional streams we opened use its BidiRemote limit, and bidirectional streams it opened
  // use its BidiLocal limit.
  protocol::ByteCount initialSendWindow = 0;
  if (protocol::TypeOf(id) == protocol::StreamTypeUni) {
    initialSendWindow = peerInitialMaxStreamDataUni.load();
  } else if (protocol::InitiatedBy(id) == perspective) {
    initialSendWindow = peerInitialMaxStreamDataBidiRemote.load();
  } else {
    initialSendWindow = peerInitialMaxStreamDataBidiLocal.load();
  }
  std::weak_ptr<connection> weak = shared_from_this();
  return flowcontrol::NewStreamFlowController(
      id, connFlowController, static_cast<protocol::ByteCount>(config.InitialStreamReceiveWindow),
      static_cast<protocol::ByteCount>(config.MaxStreamReceiveWindow), initialSendWindow,
      [weak](protocol::StreamID sid) {
        if (auto c = weak.lock()) c->onHasStreamWindowUpdate(sid);
      },
      &rttStats, logger);
}

// ---- transport parameters ----

net::Error connection::checkTransportParameters(const wire::TransportParameters& p) const {
  // The server must echo the IDs the client used. Any mismatch becomes a TRANSPORT_PARAMETER_ERROR
  // in OnReceivedParams.
  if (!(p.InitialSourceConnectionID == handshakeDestConnID)) {
    return net::Error::msg(net::sprintf("expected initial_source_connection_id to equal %s, is %s",
                                        handshakeDestConnID.String().c_str(),
                                        p.InitialSourceConnectionID.String().c_str()));
  }
  if (!(p.OriginalDestinationConnectionID == origDestConnID)) {
    return net::Error::msg(net::sprintf("expected original_destination_connection_id to equal %s, is %s",
                                        origDestConnID.String().c_str(),
                                        p.OriginalDestinationConnectionID.String().c_str()));
  }
  // retry_source_connection_id must appear exactly when a Retry happened, and must then match that
  // Retry's source ID.
  if (retrySrcConnID) {
    if (!p.RetrySourceConnectionID) return net::Error::msg("missing retry_source_connection_id");
    if (!(*p.RetrySourceConnectionID == *retrySrcConnID)) {
      return net::Error::msg(net::sprintf("expected retry_source_connection_id to equal %s, is %s",
                                          retrySrcConnID->String().c_str(),
                                          p.RetrySourceConnectionID->String().c_str()));
    }
  } else if (p.RetrySourceConnectionID) {
    return net::Error::msg("received retry_source_connection_id, although no Retry was performed");
  }
  return net::Error();
}

void connection::OnReceivedParams(const wire::TransportParameters& params) {
  if (auto err = checkTransportParameters(params)) {
    // The check's message becomes the reason of a TRANSPORT_PARAMETER_ERROR, and the parameters
    // are not stored.
    closeLocal(qerr::ToError(qerr::TransportError(false, 0, qerr::TransportParameterError, err.message())));
    return;
  }
  // A client applies them once the handshake is complete.
  setPeerParams(params);
}

void connection::setPeerParams(const wire::TransportParameters& params) {
  peerParams = params;
  // Copied into separate fields that newFlowController reads.
  peerInitialMaxStreamDataUni = params.InitialMaxStreamDataUni;
  peerInitialMaxStreamDataBidiLocal = params.InitialMaxStreamDataBidiLocal;
  peerInitialMaxStreamDataBidiRemote = params.InitialMaxStreamDataBidiRemote;
}

void connection::applyTransportParameters() {
  const auto& params = peerParams;
  // The smaller nonzero idle timeout wins. Example: ours at 30s and the peer's at 10s give 10s; a
  // peer value of 0 keeps 30s; our value of 0 takes the peer's value as it is.
  if (config.MaxIdleTimeout == std::chrono::nanoseconds{0} ||
      (params.MaxIdleTimeout != std::chrono::nanoseconds{0} && params.MaxIdleTimeout < config.MaxIdleTimeout)) {
    idleTimeout = params.MaxIdleTimeout;
  } else {
    idleTimeout = config.MaxIdleTimeout;
  }
  // Half the idle timeout, capped by MaxKeepAliveInterval and by KeepAlivePeriod. Example: 30s
  // idle and a 10s period give 10s if the cap is not lower, and a period of 0 gives 0.
  keepAliveInterval = std::min(std::min<std::chrono::nanoseconds>(idleTimeout / 2, protocol::MaxKeepAliveInterval),
                               config.KeepAlivePeriod);
  streamsMap->UpdateLimits(params);
  packer->HandleTransportParameters(params);
  frameParser->SetAckDelayExponent(params.AckDelayExponent);
  connFlowController->UpdateSendWindow(params.InitialMaxData);
  rttStats.SetMaxAckDelay(params.MaxAckDelay);
  // An error closes the connection, but the remaining parameters are still applied.
  if (auto err = connIDGenerator_->SetMaxActiveConnIDs(params.ActiveConnectionIDLimit)) closeLocal(err);
  // SetStatelessResetToken aborts unless sequence 0 is still active.
  if (params.StatelessResetToken) connIDManager_->SetStatelessResetToken(*params.StatelessResetToken);
  if (params.PreferredAddress) {
    // The preferred address's ID enters as spare sequence 1.
    if (auto err = connIDManager_->AddPreferredAddressConnID(params.PreferredAddress->ConnectionID,
                                                            params.PreferredAddress->StatelessResetToken)) {
      closeLocal(err);
    }
  }
}

// A subset of applyTransportParameters for remembered parameters: stream limits, send window and
// connection ID issuing. It leaves out idle timeout, packer, reset token and preferred address.
void connection::restoreTransportParameters(const wire::TransportParameters& params) {
  if (logger->Debug()) logger->Debugf("Restoring Transport Parameters: %s", params.String().c_str());
  setPeerParams(params);
  if (auto err = connIDGenerator_->SetMaxActiveConnIDs(params.ActiveConnectionIDLimit)) closeLocal(err);
  connFlowController->UpdateSendWindow(params.InitialMaxData);
  streamsMap->UpdateLimits(params);
}

void connection::DropKeys(protocol::EncryptionLevel level) {
  const Time now = std::chrono::steady_clock::now();
  // Both handlers forget the packets of that level first, whatever the level.
  sentPacketHandler->DropPackets(level, now);
  receivedPacketHandler->DropPackets(level);
  // Only dropping the 0-RTT keys means rejection; for other levels the method ends here.
  if (level != protocol::Encryption0RTT) return;
  // 0-RTT was rejected: what was sent in it is gone with the streams of that phase.
  zeroRTTRejected = true;
  streamsMap->ResetFor0RTT();
  if (auto err = connFlowController->Reset()) closeLocal(err);
  if (auto err = framer_->Handle0RTTRejection()) closeLocal(err);
}

}  // namespace quic
