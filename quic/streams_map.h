// Every open stream of a connection, in four maps: the bidirectional and unidirectional
// streams we open (numbered by us, limited by the peer's MAX_STREAMS) and those the peer
// opens (opened implicitly by its frames, limited by us, accepted by the application).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <mutex>

#include "quic/internal/flowcontrol/interface.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frames.h"
#include "quic/internal/wire/transport_parameters.h"
#include "quic/stream_interface.h"
#include "quic/streams_map_errors.h"
#include "quic/streams_map_incoming.h"
#include "quic/streams_map_outgoing.h"

namespace quic {

// How the framer and the window-update queue find a stream by ID. A nullptr result means
// the stream is finished (not an error); an error is a STREAM_STATE_ERROR transport error.
class streamGetter {
 public:
  virtual ~streamGetter() = default;
  virtual net::Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(protocol::StreamID id) = 0;
  virtual net::Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(protocol::StreamID id) = 0;
};

// The stream map as the connection uses it. The open and accept operations may be
// called from any task; they fail with the connection's close error, errContextCanceled
// when cancelled, Err0RTTRejected after a 0-RTT rejection, or the temporary
// "too many open streams" (the non-blocking opens).
class streamManager : public streamGetter {
 public:
  virtual boost::asio::awaitable<net::Result<std::shared_ptr<streamI>>> AcceptStream() = 0;
  virtual boost::asio::awaitable<net::Result<std::shared_ptr<receiveStreamI>>> AcceptUniStream() = 0;
  virtual void CloseWithError(net::Error err) = 0;
  // A stream completed; fails for an unknown stream or a repeated deletion.
  virtual net::Error DeleteStream(protocol::StreamID id) = 0;
  virtual void HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) = 0;
  virtual net::Result<std::shared_ptr<streamI>> OpenStream() = 0;
  virtual boost::asio::awaitable<net::Result<std::shared_ptr<streamI>>> OpenStreamSync() = 0;
  virtual net::Result<std::shared_ptr<sendStreamI>> OpenUniStream() = 0;
  virtual boost::asio::awaitable<net::Result<std::shared_ptr<sendStreamI>>> OpenUniStreamSync() = 0;
  virtual void ResetFor0RTT() = 0;
  virtual void UpdateLimits(const wire::TransportParameters& p) = 0;
  virtual void UseResetMaps() = 0;
};

class streamsMap final : public streamManager {
 public:
  using newFlowControllerFunc = std::function<std::shared_ptr<flowcontrol::StreamFlowController>(protocol::StreamID)>;

  // maxIncomingBidiStreams / maxIncomingUniStreams: how many streams of each type the peer
  // may have open at once (at most MaxStreamCount).
  streamsMap(std::shared_ptr<streamSender> sender, newFlowControllerFunc newFlowController,
             uint64_t maxIncomingBidiStreams, uint64_t maxIncomingUniStreams, protocol::Perspective perspective,
             protocol::VersionNumber version);

  boost::asio::awaitable<net::Result<std::shared_ptr<streamI>>> AcceptStream() override;
  boost::asio::awaitable<net::Result<std::shared_ptr<receiveStreamI>>> AcceptUniStream() override;
  void CloseWithError(net::Error err) override;
  net::Error DeleteStream(protocol::StreamID id) override;
  net::Result<std::shared_ptr<receiveStreamI>> GetOrOpenReceiveStream(protocol::StreamID id) override;
  net::Result<std::shared_ptr<sendStreamI>> GetOrOpenSendStream(protocol::StreamID id) override;
  void HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) override;
  net::Result<std::shared_ptr<streamI>> OpenStream() override;
  boost::asio::awaitable<net::Result<std::shared_ptr<streamI>>> OpenStreamSync() override;
  net::Result<std::shared_ptr<sendStreamI>> OpenUniStream() override;
  boost::asio::awaitable<net::Result<std::shared_ptr<sendStreamI>>> OpenUniStreamSync() override;
  void ResetFor0RTT() override;
  void UpdateLimits(const wire::TransportParameters& p) override;
  void UseResetMaps() override;

 private:
  using outgoingBidiStreamsMap = outgoingStreamsMap<streamI>;
  using outgoingUniStreamsMap = outgoingStreamsMap<sendStreamI>;
  using incomingBidiStreamsMap = incomingStreamsMap<streamI>;
  using incomingUniStreamsMap = incomingStreamsMap<receiveStreamI>;

  struct maps {
    std::shared_ptr<outgoingBidiStreamsMap> outgoingBidi;
    std::shared_ptr<outgoingUniStreamsMap> outgoingUni;
    std::shared_ptr<incomingBidiStreamsMap> incomingBidi;
    std::shared_ptr<incomingUniStreamsMap> incomingUni;
  };
  maps initMaps() const;
  // The current maps, or Err0RTTRejected.
  net::Result<maps> current();
  net::Result<std::shared_ptr<streamI>> getOrOpenBidi(protocol::StreamID id);
  // One of the current maps, copied out under the lock (it may be replaced meanwhile).
  template <class M>
  std::shared_ptr<M> mapOf(std::shared_ptr<M> maps::*which) {
    std::lock_guard lk(mutex);
    return m.*which;
  }

  const protocol::Perspective perspective;
  const protocol::VersionNumber version;
  const uint64_t maxIncomingBidiStreams;
  const uint64_t maxIncomingUniStreams;
  const std::shared_ptr<streamSender> sender;
  const newFlowControllerFunc newFlowController;

  // Guards reset and the map references, never held while in a map. The framer's lock
  // comes before any lock of the stream map: none of them is held while the map calls
  // into a stream or the streamSender (new streams are only constructed under a map's
  // lock).
  std::mutex mutex;
  maps m;
  bool reset = false;
};

std::unique_ptr<streamsMap> newStreamsMap(std::shared_ptr<streamSender> sender,
                                          streamsMap::newFlowControllerFunc newFlowController,
                                          uint64_t maxIncomingBidiStreams, uint64_t maxIncomingUniStreams,
                                          protocol::Perspective perspective, protocol::VersionNumber version);

}  // namespace quic
