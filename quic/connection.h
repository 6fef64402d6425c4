// One QUIC client connection: it owns every per-connection component and runs one event
// loop (a coroutine on the connection's strand) that receives packets, fires the timer,
// sends under congestion control and pacing, completes the handshake and closes.
//
// Threads: the public operations may be called from any task. They go to thread-safe
// components (stream map, framer, datagram queue) or post to the run loop through the
// close slot and the wake-up signal. Everything else belongs to the run loop.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "quic/config.h"
#include "quic/conn_id_generator.h"
#include "quic/conn_id_manager.h"
#include "quic/crypto_stream.h"
#include "quic/internal/ackhandler/interfaces.h"
#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/flowcontrol/interface.h"
#include "quic/internal/handshake/crypto_setup.h"
#include "quic/internal/logutils/logger.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/mtu_discoverer.h"
#include "quic/packet_handler_map.h"
#include "quic/packet_packer.h"
#include "quic/packet_unpacker.h"
#include "quic/retransmission_queue.h"
#include "quic/send_queue.h"
#include "quic/stream_interface.h"
#include "quic/sys_conn.h"

namespace quic {

class streamManager;
class framer;
class windowUpdateQueue;
class datagramQueue;

// The TLS state of the connection and whether the peer accepts DATAGRAM frames.
struct ConnectionState {
  handshake::ConnectionState TLS;
  bool SupportsDatagrams = false;
};

// The connection as the HTTP/3 layer uses it once the handshake is complete.
class Connection {
 public:
  virtual ~Connection() = default;
  // The next stream the peer opened; fails with the close error once the connection ended.
  virtual asio::awaitable<net::Result<std::shared_ptr<Stream>>> AcceptStream() = 0;
  virtual asio::awaitable<net::Result<std::shared_ptr<ReceiveStream>>> AcceptUniStream() = 0;
  // Closes with an application error and returns once the run loop has ended.
  virtual asio::awaitable<net::Error> CloseWithError(qerr::ApplicationErrorCode code, std::string desc) = 0;
  virtual quic::ConnectionState ConnectionState() const = 0;
  // Completes when the connection has ended (the loop returned).
  virtual asio::awaitable<void> Context() = 0;
  virtual UDPAddr LocalAddr() const = 0;
  // Opens without waiting; fails with "too many open streams" at the peer's limit.
  virtual net::Result<std::shared_ptr<Stream>> OpenStream() = 0;
  // Waits until the peer's limit allows another stream.
  virtual asio::awaitable<net::Result<std::shared_ptr<Stream>>> OpenStreamSync() = 0;
  virtual net::Result<std::shared_ptr<SendStream>> OpenUniStream() = 0;
  virtual asio::awaitable<net::Result<std::shared_ptr<SendStream>>> OpenUniStreamSync() = 0;
  // The next received DATAGRAM payload.
  virtual asio::awaitable<net::Result<std::vector<uint8_t>>> ReceiveMessage() = 0;
  virtual UDPAddr RemoteAddr() const = 0;
  // Sends one DATAGRAM frame; returns once it is packed (or the connection closed).
  virtual asio::awaitable<net::Error> SendMessage(std::span<const uint8_t> b) = 0;
};

// The connection before its handshake completed: usable for 0-RTT.
class EarlyConnection : public Connection {
 public:
  // Completes when the handshake is complete (empty error) or the connection ended first
  // (its close error).
  virtual asio::awaitable<net::Error> HandshakeComplete() = 0;
  virtual std::shared_ptr<Connection> NextConnection() = 0;
  // On resumption with 0-RTT the first datagram waits a little (firstFlightHold) so that
  // early data written right after the dial leaves in it, beside the ClientHello. Whoever
  // has written that data calls this to send at once. Otherwise it does nothing.
  virtual void SendFirstFlight() {}
};

// The longest wait for early data before the first datagram leaves anyway.
inline constexpr std::chrono::milliseconds firstFlightHold{50};

// "closing connection in order to recreate it": Version Negotiation picked another
// version; the dialer builds a new connection with these values.
class errCloseForRecreating final : public net::ErrorDetail {
 public:
  errCloseForRecreating(protocol::PacketNumber pn, protocol::VersionNumber v) : nextPacketNumber(pn), nextVersion(v) {}
  std::string message() const override { return "closing connection in order to recreate it"; }
  protocol::PacketNumber nextPacketNumber;
  protocol::VersionNumber nextVersion;
};

// A close request.
struct closeError {
  net::Error err;
  bool remote = false;     // the peer closed
  bool immediate = false;  // no CONNECTION_CLOSE is sent
};

// What the dialer and the router use besides the public operations.
class quicConn : public EarlyConnection, public packetHandler {
 public:
  // Completes once 0-RTT may be used or the connection ended (then with its error).
  virtual asio::awaitable<net::Error> earlyConnReady() = 0;
  // Runs the connection until it ends; returns the final close error.
  virtual asio::awaitable<net::Error> run() = 0;
  // Closes without error and waits until the loop has ended.
  virtual asio::awaitable<void> closeAndWait() = 0;
  virtual protocol::VersionNumber GetVersion() const = 0;
  // The strand the run loop belongs on.
  virtual asio::any_io_executor get_executor() = 0;
  // Sends a PING at once: when nothing comes back, the dead-path timeout (if configured)
  // ends the connection.
  virtual void CheckAlive() {}
  // Bidirectional streams we opened that have not completed yet.
  virtual int64_t OpenStreamCount() const { return 0; }
};

struct clientConnectionParams {
  std::shared_ptr<sendConn> conn;
  std::shared_ptr<connRunner> runner;
  protocol::ConnectionID destConnID;
  protocol::ConnectionID srcConnID;
  Config conf;  // populated
  handshake::TLSConfig tlsConf;
  protocol::PacketNumber initialPacketNumber = 0;
  bool enable0RTT = false;
  bool hasNegotiatedVersion = false;
  uint64_t tracingID = 0;
  std::shared_ptr<logutils::Logger> logger;
  protocol::VersionNumber version = protocol::Version1;
};

// Replaceable for tests. The connection runs on a strand of `ex`.
using newClientConnectionFunc =
    std::function<std::shared_ptr<quicConn>(asio::any_io_executor ex, clientConnectionParams p)>;
extern newClientConnectionFunc newClientConnection;
std::shared_ptr<quicConn> newClientConnectionImpl(asio::any_io_executor ex, clientConnectionParams p);

class connection final : public quicConn,
                         public handshake::handshakeRunner,
                         public std::enable_shared_from_this<connection> {
 public:
  connection(asio::any_io_executor ex, clientConnectionParams p);
  ~connection() override;
  // Second construction stage: components that need shared_from_this.
  void init();

  // ---- public operations (connection.cpp) ----
  asio::awaitable<net::Result<std::shared_ptr<Stream>>> AcceptStream() override;
  asio::awaitable<net::Result<std::shared_ptr<ReceiveStream>>> AcceptUniStream() override;
  asio::awaitable<net::Error> CloseWithError(qerr::ApplicationErrorCode code, std::string desc) override;
  quic::ConnectionState ConnectionState() const override;
  asio::awaitable<void> Context() override;
  UDPAddr LocalAddr() const override { return conn->LocalAddr(); }
  net::Result<std::shared_ptr<Stream>> OpenStream() override;
  asio::awaitable<net::Result<std::shared_ptr<Stream>>> OpenStreamSync() override;
  net::Result<std::shared_ptr<SendStream>> OpenUniStream() override;
  asio::awaitable<net::Result<std::shared_ptr<SendStream>>> OpenUniStreamSync() override;
  asio::awaitable<net::Result<std::vector<uint8_t>>> ReceiveMessage() override;
  UDPAddr RemoteAddr() const override { return conn->RemoteAddr(); }
  asio::awaitable<net::Error> SendMessage(std::span<const uint8_t> b) override;
  asio::awaitable<net::Error> HandshakeComplete() override;
  std::shared_ptr<Connection> NextConnection() override { return shared_from_this(); }
  void SendFirstFlight() override;

  // ---- quicConn / packetHandler ----
  asio::awaitable<net::Error> earlyConnReady() override;
  asio::awaitable<net::Error> run() override;  // connection_run.cpp
  asio::awaitable<void> closeAndWait() override;
  protocol::VersionNumber GetVersion() const override { return version; }
  asio::any_io_executor get_executor() override { return strand; }
  asio::awaitable<void> destroy(net::Error err) override;
  protocol::Perspective getPerspective() const override { return perspective; }
  void handlePacket(receivedPacket p) override;  // connection_receive.cpp
  void handlePackets(std::span<receivedPacket> ps) override;
  // Before anything was heard from the peer, a refusal ends the connection at once (a
  // dial to a port where nothing listens fails without waiting for the handshake
  // timeout); afterwards it is ignored.
  void handleConnectionRefused(const net::Error& err) override;  // connection_receive.cpp
  // Closes without error and does not wait.
  void shutdown() override { closeLocal(net::Error()); }
  void CheckAlive() override;
  int64_t OpenStreamCount() const override { return openLocalBidiStreams.load(std::memory_order_relaxed); }

  // ---- close requests (connection_close.cpp); the first one wins ----
  void closeLocal(net::Error err);
  void destroyImpl(net::Error err);
  void closeRemote(net::Error err);

  // ---- handshakeRunner (called inline by the TLS driver on the run loop) ----
  void DropKeys(protocol::EncryptionLevel level) override;
  void OnError(net::Error err) override { closeLocal(std::move(err)); }
  void OnHandshakeComplete() override { handshakeCompletePending = true; }
  void OnReceivedParams(const wire::TransportParameters& params) override;

  // ---- callbacks of the components (any thread) ----
  void scheduleSending();
  void queueControlFrame(wire::Frame f);
  void onHasStreamData(protocol::StreamID id);
  void onStreamCompleted(protocol::StreamID id);
  void onHasStreamWindowUpdate(protocol::StreamID id);
  void onHasConnectionWindowUpdate();
  std::shared_ptr<flowcontrol::StreamFlowController> newFlowController(protocol::StreamID id);

  // For tests.
  const congestion::RTTStats& RTTStats() const { return rttStats; }
  bool IsHandshakeConfirmed() const { return handshakeConfirmed.load(); }

 private:
  class streamSenderAdapter;
  class cryptoHandlerAdapter;

  // ---- run loop (connection_run.cpp) ----
  void wakeLoop();
  void maybeResetTimer();
  void armTimer(Time at);
  Time nextKeepAliveTime() const;
  // When the path counts as dead unless a packet arrives first; zero when not watched.
  Time deadPathDeadline() const;
  Time idleTimeoutStartTime() const;
  net::Error sendPackets(Time now);
  void sendAckWithinBatch();
  net::Result<bool> sendPacket(Time now);
  net::Error sendProbePacket(protocol::EncryptionLevel level, Time now);
  void sendPackedPacket(packedPacket p, Time now);
  void sendPackedCoalescedPacket(coalescedPacket p, Time now);
  void registerPackedPacket(packetContents& c, Time now);
  void handleHandshakeComplete(Time now);
  // Takes the snapshot that ConnectionState returns (run loop).
  void snapshotConnectionState();
  void handleHandshakeConfirmed(Time now);
  void narrowUnansweredInitials();
  void applyTransportParameters();
  void restoreTransportParameters(const wire::TransportParameters& params);
  void setPeerParams(const wire::TransportParameters& params);
  std::optional<closeError> takeCloseRequest();
  std::optional<receivedPacket> takeReceivedPacket();
  size_t numReceivedPackets();

  // ---- reception (connection_receive.cpp) ----
  bool handlePacketImpl(receivedPacket p);
  bool handleSinglePacket(receivedPacket p, const wire::Header& hdr);
  void tryQueueingUndecryptablePacket(receivedPacket p, const wire::Header& hdr);
  bool handleRetryPacket(const wire::Header& hdr, std::span<const uint8_t> data);
  void handleVersionNegotiationPacket(const receivedPacket& p);
  void onConnectionRefused(const net::Error& err);
  // buf holds the packet; STREAM data is left in it (the streams take references).
  net::Error handleUnpackedPacket(unpackedPacket& packet, packetBuffer* buf, uint8_t ecn, Time rcvTime,
                                  protocol::ByteCount size);
  net::Error handleFrame(wire::Frame& f, protocol::EncryptionLevel level, const protocol::ConnectionID& destConnID,
                         packetBuffer* buf);
  net::Error handleAckFrame(const wire::AckFrame& f, protocol::EncryptionLevel level);
  net::Error handleDatagramFrame(wire::DatagramFrame& f);

  // ---- closing (connection_close.cpp) ----
  void postClose(closeError ce);
  asio::awaitable<net::Error> handleCloseError(closeError ce);
  // The CONNECTION_CLOSE datagram as written, empty when none could be built.
  asio::awaitable<std::vector<uint8_t>> sendConnectionClose(const net::Error& err);

  net::Error checkTransportParameters(const wire::TransportParameters& p) const;

  asio::strand<asio::any_io_executor> strand;
  std::shared_ptr<logutils::Logger> logger;
  std::string logID;

  // Identity and configuration.
  protocol::ConnectionID handshakeDestConnID;
  protocol::ConnectionID origDestConnID;
  std::optional<protocol::ConnectionID> retrySrcConnID;
  protocol::ConnectionID srcConnID;
  int srcConnIDLen = 0;
  protocol::Perspective perspective = protocol::PerspectiveClient;
  protocol::VersionNumber version;
  Config config;
  handshake::TLSConfig tlsConf;
  bool enable0RTT = false;
  protocol::PacketNumber initialPacketNumber = 0;

  std::shared_ptr<sendConn> conn;
  std::shared_ptr<connRunner> runner;
  std::unique_ptr<sendQueue> sendQueue_;

  // Components.
  congestion::RTTStats rttStats;
  std::shared_ptr<flowcontrol::ConnectionFlowController> connFlowController;
  std::shared_ptr<streamSenderAdapter> streamSender_;
  std::unique_ptr<streamManager> streamsMap;
  std::unique_ptr<framer> framer_;
  std::unique_ptr<windowUpdateQueue> windowUpdateQueue_;
  std::unique_ptr<datagramQueue> datagramQueue_;
  std::unique_ptr<retransmissionQueue> retransmissionQueue_;
  std::unique_ptr<connIDManager> connIDManager_;
  std::unique_ptr<connIDGenerator> connIDGenerator_;
  std::shared_ptr<ackhandler::SentPacketHandler> sentPacketHandler;
  std::unique_ptr<ackhandler::ReceivedPacketHandler> receivedPacketHandler;
  std::unique_ptr<cryptoStreamImpl> initialStream, handshakeStream, oneRTTStream;
  std::unique_ptr<handshake::CryptoSetup> cryptoSetup;
  handshake::zeroRTTParametersFuture clientHelloWritten;
  std::unique_ptr<cryptoHandlerAdapter> cryptoHandler;
  std::unique_ptr<cryptoStreamManager> cryptoStreamManager_;
  std::unique_ptr<cryptoSetupOpeners> openers;
  std::unique_ptr<cryptoSetupSealers> sealers;
  std::unique_ptr<sentPacketHandlerNumbers> pnManager;
  std::unique_ptr<receivedPacketHandlerAcks> ackSource;
  std::unique_ptr<datagramSource> datagramSource_;
  std::unique_ptr<packetUnpacker> unpacker_;
  std::unique_ptr<wire::FrameParser> frameParser;
  std::unique_ptr<packetPacker> packer;
  std::unique_ptr<mtuDiscoverer> mtuDiscoverer_;
  std::string tokenStoreKey;

  // Cross-thread state (guarded by mu).
  mutable std::mutex mu;
  // What ConnectionState returns: the TLS engine belongs to the run loop, which takes this
  // snapshot whenever the engine's state may have changed.
  quic::ConnectionState connState;
  std::deque<receivedPacket> receivedPackets;
  // The run loop's batch, taken from receivedPackets in one go.
  std::vector<receivedPacket> receiveBatch;
  // Set with closeChan, so the run loop can check between packets without the lock.
  std::atomic<bool> closePosted{false};
  bool closeRequested = false;  // closeOnce
  std::optional<closeError> closeChan;
  bool runEnded = false;
  net::Error finalError;
  std::atomic<bool> sendingScheduled{false};
  std::atomic<bool> sendQueueAvailable{false};
  // One-slot wake-up of the run loop; every event source posts to it.
  std::unique_ptr<signalChannel> wake;
  // Closed when the run loop ended, when the handshake completed, when 0-RTT is ready.
  std::unique_ptr<signalChannel> runDoneChan, handshakeDoneChan, earlyReadyChan;
  std::atomic<bool> handshakeCompleteFlag{false};
  std::atomic<bool> handshakeConfirmed{false};
  // The first datagram waits for early data until SendFirstFlight or firstFlightDeadline.
  std::atomic<bool> firstFlightHeld{false};
  // Bidirectional streams we opened and that have not completed (keep-alive, CheckAlive).
  std::atomic<int64_t> openLocalBidiStreams{0};

  // Run-loop state.
  std::unique_ptr<asio::steady_timer> timer;
  Time timerDeadline{};  // when the loop wants to wake
  Time timerArmedAt{};   // when the pending wait ends (no later than timerDeadline)
  bool timerArmed = false;
  bool timerFired = false;
  uint64_t timerGeneration = 0;
  bool handshakeCompletePending = false;
  bool handshakeComplete = false;
  bool sentFirstPacket = false;
  bool receivedRetry = false;
  bool versionNegotiated = false;
  bool receivedFirstPacket = false;
  bool sendQueueBlocked = false;
  bool zeroRTTRejected = false;
  Time firstFlightDeadline{};
  // Initials went unanswered and are now sent in datagrams of MinInitialPacketSize: the
  // path may carry no more. Path MTU discovery starts from that size.
  bool narrowedToMinimum = false;
  // The datagram size the congestion controller was last given; it may only grow.
  protocol::ByteCount congestionDatagramSize = 0;
  std::chrono::nanoseconds idleTimeout{0};
  std::chrono::nanoseconds keepAliveInterval{0};
  Time creationTime{};
  Time lastPacketReceivedTime{};
  Time firstAckElicitingPacketAfterIdleSentTime{};
  Time pacingDeadline{};
  bool keepAlivePingSent = false;
  wire::TransportParameters peerParams;
  // The peer's initial stream windows, for newFlowController: streams are opened on the
  // application's threads while the run loop may be taking in the peer's parameters.
  std::atomic<protocol::ByteCount> peerInitialMaxStreamDataUni{0};
  std::atomic<protocol::ByteCount> peerInitialMaxStreamDataBidiLocal{0};
  std::atomic<protocol::ByteCount> peerInitialMaxStreamDataBidiRemote{0};
  std::deque<receivedPacket> undecryptablePackets;
  std::deque<receivedPacket> undecryptablePacketsToProcess;
};

// How long a handshake may take in total.
std::chrono::nanoseconds handshakeTimeout(const Config& c);

}  // namespace quic
