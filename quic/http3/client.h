// The HTTP/3 client of one server authority: one QUIC connection, dialled on the first
// request, with the control stream and its SETTINGS, the server's unidirectional streams
// watched, and every request on its own bidirectional stream. Responses are returned as
// soon as their header section is decoded; their bodies read the stream's DATA frames and
// can give up the stream itself (HTTPStreamer), which turns a CONNECT into a byte tunnel.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>

#include "net/async.h"
#include "net/error.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/http3/context.h"
#include "quic/http3/frames.h"
#include "quic/http3/header.h"
#include "quic/http3/io.h"
#include "quic/http3/qpack_decoder.h"
#include "quic/http3/request.h"
#include "quic/http3/request_writer.h"
#include "quic/internal/handshake/tls_config.h"
#include "quic/internal/logutils/logger.h"
#include "quic/stream_interface.h"

namespace quic::http3 {

// HTTP/3 error codes, sent as QUIC application error codes in stream resets and closes.
using errorCode = uint64_t;
inline constexpr errorCode errorNoError = 0x100;
inline constexpr errorCode errorGeneralProtocolError = 0x101;
inline constexpr errorCode errorInternalError = 0x102;
inline constexpr errorCode errorStreamCreationError = 0x103;
inline constexpr errorCode errorClosedCriticalStream = 0x104;
inline constexpr errorCode errorFrameUnexpected = 0x105;
inline constexpr errorCode errorFrameError = 0x106;
inline constexpr errorCode errorExcessiveLoad = 0x107;
inline constexpr errorCode errorIDError = 0x108;
inline constexpr errorCode errorSettingsError = 0x109;
inline constexpr errorCode errorMissingSettings = 0x10a;
inline constexpr errorCode errorRequestRejected = 0x10b;
inline constexpr errorCode errorRequestCanceled = 0x10c;
inline constexpr errorCode errorRequestIncomplete = 0x10d;
inline constexpr errorCode errorMessageError = 0x10e;
inline constexpr errorCode errorConnectError = 0x10f;
inline constexpr errorCode errorVersionFallback = 0x110;
inline constexpr errorCode errorDatagramError = 0x4a1268;

// The first varint of a unidirectional stream.
inline constexpr StreamType streamTypeControlStream = 0x00;
inline constexpr StreamType streamTypePushStream = 0x01;
inline constexpr StreamType streamTypeQPACKEncoderStream = 0x02;
inline constexpr StreamType streamTypeQPACKDecoderStream = 0x03;

inline constexpr int64_t defaultMaxResponseHeaderBytes = 10485760;
inline constexpr size_t bodyCopyBufferSize = 8192;

// "http3: no cached connection was available"
const net::Error& ErrNoCachedConn();
// "http3: round tripper closed": the request's client was closed before its dial ended.
const net::Error& ErrRoundTripperClosed();
// "http3: request withdrawn before it was sent": Request::MaySend said no.
const net::Error& ErrRequestWithdrawn();

// Version 1 only, no server-initiated bidirectional streams, keep-alive every 10 s.
Config defaultQuicConfig();

struct Response {
  std::string Status;  // "200 OK"
  int StatusCode = 0;
  std::string Proto = "HTTP/3.0";
  int ProtoMajor = 3;
  int ProtoMinor = 0;
  http3::Header Header;
  // -1 when unknown.
  int64_t ContentLength = 0;
  // The body was gzip-decoded on the way.
  bool Uncompressed = false;
  std::unique_ptr<ReadCloser> Body;
  handshake::ConnectionState TLS;
  // Whether the request went out as 0-RTT data (GET_0RTT on a resumed connection) and what
  // the server made of it. Rejected: the request was sent again once the handshake was
  // complete, and this is the answer to that.
  enum class EarlyDataOutcome : uint8_t { NotSent, Accepted, Rejected };
  EarlyDataOutcome EarlyData = EarlyDataOutcome::NotSent;
};

struct RoundTripOpt {
  // Fail with ErrNoCachedConn rather than dial.
  bool OnlyCachedConn = false;
  // Leave the write side of the request stream open once the request has been sent.
  bool DontCloseRequestStream = false;
  // Fail at once with the temporary "too many open streams" when the peer's stream limit
  // is reached, instead of waiting for a slot (a caller with other connections to try).
  bool DontWaitForStream = false;
};

// The request stream seen through HTTP/3 framing: reads return DATA payload, every write
// is one DATA frame, and the other operations are the QUIC stream's.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual boost::asio::awaitable<IOResult> Read(std::span<uint8_t> p) = 0;
  virtual boost::asio::awaitable<IOResult> Write(std::span<const uint8_t> p) = 0;
  // DATA payload lent in place, without a copy: waits for at least one payload byte, then
  // fills views with up to max payload bytes, possibly of several DATA frames (their
  // headers left out). Fails as Read would. The views stay valid until the next PeekData
  // or ConsumeData. A stream is read either with Read or with these two.
  virtual boost::asio::awaitable<net::Error> PeekData(std::vector<std::span<const uint8_t>>& views, size_t max) = 0;
  // Drops the first n payload bytes (at most what PeekData lent) and the frame headers
  // among them.
  virtual void ConsumeData(size_t n) = 0;
  // Finishes the write side.
  virtual net::Error Close() = 0;
  virtual void CancelRead(qerr::StreamErrorCode code) = 0;
  virtual void CancelWrite(qerr::StreamErrorCode code) = 0;
  virtual protocol::StreamID StreamID() const = 0;
  virtual void SetDeadline(quic::Time t) = 0;
  virtual void SetReadDeadline(quic::Time t) = 0;
  virtual void SetWriteDeadline(quic::Time t) = 0;
};

// Offered by every response body of this client that was not gzip-decoded: the caller
// takes over reading and writing the request stream.
class HTTPStreamer {
 public:
  virtual ~HTTPStreamer() = default;
  virtual std::shared_ptr<Stream> HTTPStream() = 0;
};

class stream final : public Stream {
 public:
  // onFrameError runs when a frame other than DATA or HEADERS arrives in the body.
  stream(std::shared_ptr<quic::Stream> str, std::function<void()> onFrameError)
      : str_(std::move(str)), onFrameError_(std::move(onFrameError)) {}

  // DATA payload; trailing HEADERS frames are skipped. A DATA frame of length 0 makes
  // one Read return nothing and no error.
  boost::asio::awaitable<IOResult> Read(std::span<uint8_t> p) override;
  // Trailing HEADERS frames are skipped, empty DATA frames pass unnoticed.
  boost::asio::awaitable<net::Error> PeekData(std::vector<std::span<const uint8_t>>& views, size_t max) override;
  void ConsumeData(size_t n) override;
  // A DATA frame header and then p, as two writes; an empty p sends an empty frame.
  boost::asio::awaitable<IOResult> Write(std::span<const uint8_t> p) override;
  net::Error Close() override { return str_->Close(); }
  void CancelRead(qerr::StreamErrorCode code) override { str_->CancelRead(code); }
  void CancelWrite(qerr::StreamErrorCode code) override { str_->CancelWrite(code); }
  protocol::StreamID StreamID() const override { return str_->StreamID(); }
  void SetDeadline(quic::Time t) override { str_->SetDeadline(t); }
  void SetReadDeadline(quic::Time t) override { str_->SetReadDeadline(t); }
  void SetWriteDeadline(quic::Time t) override { str_->SetWriteDeadline(t); }

 private:
  // A DATA frame header lying inside lent payload, where it ends the previous frame.
  struct innerHeader {
    size_t size = 0;      // bytes of the header
    uint64_t length = 0;  // payload of its frame
  };

  std::shared_ptr<quic::Stream> str_;
  std::function<void()> onFrameError_;
  uint64_t bytesRemainingInFrame_ = 0;
  // PeekData: the frame header being read where no payload is left, the payload of a
  // trailing HEADERS frame still to drop, and the headers inside the lent payload.
  frameParser frontParser_;
  uint64_t skipRemaining_ = 0;
  std::vector<innerHeader> inner_;
  size_t innerUsed_ = 0;
  std::vector<std::span<const uint8_t>> lent_;  // what the QUIC stream lent
};

// Watches a request: when its context ends before Done, both directions of the stream are
// cancelled with errorRequestCanceled. Done is the request's one-shot "reqDone" signal.
class requestWatcher {
 public:
  requestWatcher(std::shared_ptr<Context> ctx, std::shared_ptr<quic::Stream> str);
  void Done();

 private:
  std::shared_ptr<Context> ctx_;
  uint64_t handle_ = 0;
  std::once_flag once_;
};

// The body of a response: the DATA of the request stream.
class hijackableBody final : public ReadCloser, public HTTPStreamer {
 public:
  hijackableBody(std::shared_ptr<stream> str, std::shared_ptr<requestWatcher> reqDone)
      : str_(std::move(str)), reqDone_(std::move(reqDone)) {}

  // Any error (also the end of the body) ends the request.
  boost::asio::awaitable<IOResult> Read(std::span<uint8_t> p) override;
  // Ends the request and stops reading with errorRequestCanceled.
  net::Error Close() override;
  std::shared_ptr<Stream> HTTPStream() override { return str_; }
  protocol::StreamID StreamID() const { return str_->StreamID(); }

 private:
  std::shared_ptr<stream> str_;
  std::shared_ptr<requestWatcher> reqDone_;
};

// What went wrong with one request, and how the stream or the connection is to be told
// (0: not at all).
struct requestError {
  net::Error err;
  errorCode streamErr = 0;
  errorCode connErr = 0;
};

// Offered server-initiated bidirectional streams (their first frame type, or 0 and the
// read error): true when the callback took the stream over.
using StreamHijackerFunc = std::function<std::pair<bool, net::Error>(
    FrameType, std::shared_ptr<quic::Connection>, std::shared_ptr<quic::Stream>, net::Error)>;
// Offered unidirectional streams of unknown type (or type 0 and the read error).
using UniStreamHijackerFunc =
    std::function<bool(StreamType, std::shared_ptr<quic::Connection>, std::shared_ptr<quic::ReceiveStream>, net::Error)>;

// Dials a QUIC connection to addr (host:port); returns once requests may be sent (0-RTT)
// or the handshake completed. A null context never ends.
using DialFunc = std::function<boost::asio::awaitable<net::Result<std::shared_ptr<quic::EarlyConnection>>>(
    std::shared_ptr<Context> ctx, std::string addr, handshake::TLSConfig tls, Config conf)>;

struct roundTripperOpts {
  bool DisableCompression = false;
  bool EnableDatagram = false;
  int64_t MaxHeaderBytes = 0;
  std::map<uint64_t, uint64_t> AdditionalSettings;
  StreamHijackerFunc StreamHijacker;
  UniStreamHijackerFunc UniStreamHijacker;
};

// What one request needs of its connection's client.
struct requestEnv {
  requestWriter& writer;
  qpackDecoder& decoder;
  std::mutex& decoderMu;
  const roundTripperOpts& opts;
  std::function<void()> onFrameError;
  // The TLS state of the connection, read when the response arrives.
  std::function<handshake::ConnectionState()> tlsState;
  std::shared_ptr<logutils::Logger> logger;
  // Runs once the request's header section (and early bytes) are on the stream.
  std::function<void()> requestWritten;
};

// Sends the request on str and reads the response's header section. The request body, if
// any, is sent by a task of its own on the current executor.
boost::asio::awaitable<std::expected<Response, requestError>> doRequest(const requestEnv& env, const Request& req,
                                                                       std::shared_ptr<quic::Stream> str,
                                                                       RoundTripOpt opt,
                                                                       std::shared_ptr<requestWatcher> reqDone);

// Copies body to s in DATA frames of at most bodyCopyBufferSize bytes; closes the body on
// every way out. A body read error cancels the write side with errorRequestCanceled.
boost::asio::awaitable<net::Error> sendRequestBody(Stream& s, ReadCloser& body);

// A varint read byte by byte from r (a stream type).
boost::asio::awaitable<net::Result<uint64_t>> readVarint(Reader& r);

// Standard reason phrase of an HTTP status code; empty for unknown codes.
std::string_view statusText(int code);

// The interface of a cached client.
class roundTripCloser {
 public:
  virtual ~roundTripCloser() = default;
  virtual boost::asio::awaitable<net::Result<Response>> RoundTripOpt(Request req, http3::RoundTripOpt opt) = 0;
  virtual boost::asio::awaitable<net::Error> Close() = 0;
};

class client final : public roundTripCloser, public std::enable_shared_from_this<client> {
 public:
  // Checks and completes the QUIC configuration (one version only) and the TLS settings
  // (ALPN by version); dials nothing. Null tls or conf: defaults.
  static net::Result<std::shared_ptr<client>> newClient(std::string_view hostname, const handshake::TLSConfig* tls,
                                                        roundTripperOpts opts, const Config* conf, DialFunc dialer);

  boost::asio::awaitable<net::Result<Response>> RoundTripOpt(Request req, http3::RoundTripOpt opt) override;
  // Closes the connection with errorNoError, if there is one. A dial in flight is cancelled
  // and not waited for: should it still bring a connection, the dial closes it. Requests
  // that have not got a connection yet fail with ErrRoundTripperClosed.
  boost::asio::awaitable<net::Error> Close() override;

  const std::string& hostname() const { return hostname_; }
  const Config& config() const { return config_; }
  const handshake::TLSConfig& tlsConf() const { return tlsConf_; }
  // The connection, once dialled.
  std::shared_ptr<quic::EarlyConnection> connection() const;

  client(std::string hostname, handshake::TLSConfig tls, roundTripperOpts opts, Config conf, DialFunc dialer);

 private:
  boost::asio::awaitable<net::Error> dial(std::shared_ptr<Context> ctx);
  // Opens the stream and sends the request on it (as 0-RTT data when early).
  boost::asio::awaitable<net::Result<Response>> roundTripOnce(const Request& req, http3::RoundTripOpt opt,
                                                              std::shared_ptr<quic::EarlyConnection> conn);
  static boost::asio::awaitable<void> setupConn(std::shared_ptr<quic::EarlyConnection> conn, roundTripperOpts opts,
                                                std::shared_ptr<logutils::Logger> logger);
  // The control stream of a refused 0-RTT phase never reached the server: opened again
  // once the handshake is complete.
  static boost::asio::awaitable<void> reopenControlStreamIfRejected(std::shared_ptr<quic::EarlyConnection> conn,
                                                                    std::shared_ptr<quic::SendStream> str,
                                                                    roundTripperOpts opts,
                                                                    std::shared_ptr<logutils::Logger> logger);
  static boost::asio::awaitable<net::Result<std::shared_ptr<quic::SendStream>>> openControlStream(
      quic::EarlyConnection& conn, const roundTripperOpts& opts);
  static boost::asio::awaitable<void> handleUnidirectionalStreams(std::shared_ptr<quic::EarlyConnection> conn,
                                                                  roundTripperOpts opts,
                                                                  std::shared_ptr<logutils::Logger> logger);
  static boost::asio::awaitable<void> handleUniStream(std::shared_ptr<quic::EarlyConnection> conn,
                                                      std::shared_ptr<quic::ReceiveStream> str, roundTripperOpts opts,
                                                      std::shared_ptr<logutils::Logger> logger);
  static boost::asio::awaitable<void> handleBidirectionalStreams(std::shared_ptr<quic::EarlyConnection> conn,
                                                                 roundTripperOpts opts,
                                                                 std::shared_ptr<logutils::Logger> logger);

  handshake::TLSConfig tlsConf_;
  Config config_;
  roundTripperOpts opts_;
  DialFunc dialer_;
  std::string hostname_;
  std::shared_ptr<logutils::Logger> logger_;

  net::AsyncMutex dialMu_;  // the dial runs once; later requests wait for it
  mutable std::mutex mu_;   // guards the five below
  bool dialed_ = false;
  bool closed_ = false;
  net::Error handshakeErr_;
  std::shared_ptr<quic::EarlyConnection> conn_;
  std::shared_ptr<Context> dialCtx_;  // the dial in flight ends with it

  requestWriter requestWriter_;
  std::mutex decoderMu_;
  qpackDecoder decoder_;
};

}  // namespace quic::http3
