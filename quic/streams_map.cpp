/*
 * Implements the connection's stream map over four typed maps (bidirectional and unidirectional,
 * opened by us or by the peer) kept in one struct behind a mutex. Each operation copies the map
 * references it needs out under the lock, then calls the maps without holding it. Map errors name
 * stream numbers, which convertStreamError rewrites as stream IDs using the stream type and
 * initiator. ResetFor0RTT swaps in fresh maps and sets reset, so opens and accepts fail with
 * Err0RTTRejected until UseResetMaps clears it. Frame lookups, deletes, limits and CloseWithError
 * never check reset and act on whichever maps are current.
 */
#include "quic/streams_map.h"

#include "quic/internal/qerr/errors.h"
#include "quic/stream.h"

namespace quic {

namespace asio = boost::asio;
using protocol::StreamID;
using protocol::StreamNum;

// Errors -----------------------------------------------------------------------------

std::string streamError::message() const {
  // Each "%d" takes the next entry of nums; a '%' not followed by 'd', or a "%d" left over once
  // nums runs out, is copied as is. Example: "peer tried to open stream %d (current limit: %d)"
  // with nums {5, 3} gives "peer tried to open stream 5 (current limit: 3)".
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' && next < nums.size()) {
      out += std::to_string(nums[next++]);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

net::Error convertStreamError(const net::Error& err, protocol::StreamType t, protocol::Perspective pers) {
  // Any error whose detail is not a streamError is returned untouched.
  const auto* se = dynamic_cast<const streamError*>(err.detail());
  if (!se) return err;
  std::vector<StreamNum> ids;
  ids.reserve(se->nums.size());
  for (StreamNum n : se->nums) ids.push_back(protocol::ToStreamID(n, t, pers));
  // The result is a plain message error, so converting it a second time passes it through
  // unchanged.
  return net::Error::msg(streamError(se->format, std::move(ids)).message());
}

bool streamOpenErr::Temporary() const { return err.is(errTooManyOpenStreams()); }

// Built once on first use; every call returns the same object.
const net::Error& errTooManyOpenStreams() {
  static const net::Error e = net::Error::msg("too many open streams");
  return e;
}

const net::Error& Err0RTTRejected() {
  static const net::Error e = net::Error::msg("0-RTT rejected");
  return e;
}

const net::Error& errContextCanceled() {
  static const net::Error e = net::Error::msg("context canceled");
  return e;
}

namespace {

net::Error streamStateError(const net::Error& err) {
  // Keeps only the message text; the original error's detail is dropped.
  return net::Error::make<qerr::TransportError>(false, 0, qerr::StreamStateError, err.message());
}

template <class T>
net::Result<std::shared_ptr<T>> convertResult(net::Result<std::shared_ptr<T>> r, protocol::StreamType t,
                                              protocol::Perspective pers) {
  // Only failures are rewritten; a successful result, including nullptr for a finished stream,
  // passes through.
  if (!r) return net::fail(convertStreamError(r.error(), t, pers));
  return r;
}

}  // namespace

// streamsMap --------------------------------------------------------------------------

streamsMap::streamsMap(std::shared_ptr<streamSender> sender, newFlowControllerFunc newFlowController,
                       uint64_t maxIncomingBidiStreams, uint64_t maxIncomingUniStreams,
                       protocol::Perspective perspective, protocol::VersionNumber version)
    : perspective(perspective),
      version(version),
      maxIncomingBidiStreams(maxIncomingBidiStreams),
      maxIncomingUniStreams(maxIncomingUniStreams),
      sender(std::move(sender)),
      newFlowController(std::move(newFlowController)) {
  // Set in the body because initMaps reads sender, newFlowController, version and perspective,
  // which the initializer list has already set.
  m = initMaps();
}

std::unique_ptr<streamsMap> newStreamsMap(std::shared_ptr<streamSender> sender,
                                          streamsMap::newFlowControllerFunc newFlowController,
                                          uint64_t maxIncomingBidiStreams, uint64_t maxIncomingUniStreams,
                                          protocol::Perspective perspective, protocol::VersionNumber version) {
  return std::make_unique<streamsMap>(std::move(sender), std::move(newFlowController), maxIncomingBidiStreams,
                                      maxIncomingUniStreams, perspective, version);
}

streamsMap::maps streamsMap::initMaps() const {
  const auto peer = protocol::Opposite(perspective);
  // Captures the shared sender rather than this, so queued frames still reach it from maps
  // replaced by ResetFor0RTT.
  auto queue = [s = sender](wire::Frame f) { s->queueControlFrame(std::move(f)); };
  // The callbacks copy what they need: the maps may outlive a ResetFor0RTT of this object.
  auto bidi = [s = sender, fc = newFlowController, v = version](protocol::Perspective pers) {
    return [s, fc, v, pers](StreamNum num) -> std::shared_ptr<streamI> {
      const StreamID id = protocol::ToStreamID(num, protocol::StreamTypeBidi, pers);
      return newStream(id, s, fc(id), v);
    };
  };
  maps r;
  r.outgoingBidi = std::make_shared<outgoingBidiStreamsMap>(protocol::StreamTypeBidi, bidi(perspective), queue);
  r.outgoingUni = std::make_shared<outgoingUniStreamsMap>(
      protocol::StreamTypeUni,
      [s = sender, fc = newFlowController, v = version,
       pers = perspective](StreamNum num) -> std::shared_ptr<sendStreamI> {
        const StreamID id = protocol::ToStreamID(num, protocol::StreamTypeUni, pers);
        return newSendStream(id, s, fc(id), v);
      },
      queue);
  r.incomingBidi = std::make_shared<incomingBidiStreamsMap>(
      protocol::StreamTypeBidi, bidi(peer), static_cast<StreamNum>(maxIncomingBidiStreams), queue);
  r.incomingUni = std::make_shared<incomingUniStreamsMap>(
      protocol::StreamTypeUni,
      [s = sender, fc = newFlowController, v = version, peer](StreamNum num) -> std::shared_ptr<receiveStreamI> {
        const StreamID id = protocol::ToStreamID(num, protocol::StreamTypeUni, peer);
        return newReceiveStream(id, s, fc(id), v);
      },
      static_cast<StreamNum>(maxIncomingUniStreams), queue);
  return r;
}

// Returns copies of the four shared_ptrs, so callers keep using these maps after the lock is
// released even if ResetFor0RTT replaces them.
net::Result<streamsMap::maps> streamsMap::current() {
  std::lock_guard lk(mutex);
  if (reset) return net::fail(Err0RTTRejected());
  return m;
}

// Opening and accepting -----------------------------------------------------------------

net::Result<std::shared_ptr<streamI>> streamsMap::OpenStream() {
  auto cm = current();
  if (!cm) return net::fail(cm.error());
  return convertResult(cm->outgoingBidi->OpenStream(), protocol::StreamTypeBidi, perspective);
}

asio::awaitable<net::Result<std::shared_ptr<streamI>>> streamsMap::OpenStreamSync() {
  auto cm = current();
  if (!cm) co_return net::fail(cm.error());
  auto mp = cm->outgoingBidi;  // kept alive across the wait, even if replaced meanwhile
  co_return convertResult(co_await mp->OpenStreamSync(), protocol::StreamTypeBidi, perspective);
}

net::Result<std::shared_ptr<sendStreamI>> streamsMap::OpenUniStream() {
  auto cm = current();
  if (!cm) return net::fail(cm.error());
  return convertResult(cm->outgoingUni->OpenStream(), protocol::StreamTypeUni, perspective);
}

asio::awaitable<net::Result<std::shared_ptr<sendStreamI>>> streamsMap::OpenUniStreamSync() {
  auto cm = current();
  if (!cm) co_return net::fail(cm.error());
  auto mp = cm->outgoingUni;
  co_return convertResult(co_await mp->OpenStreamSync(), protocol::StreamTypeUni, perspective);
}

asio::awaitable<net::Result<std::shared_ptr<streamI>>> streamsMap::AcceptStream() {
  auto cm = current();
  if (!cm) co_return net::fail(cm.error());
  auto mp = cm->incomingBidi;
  // Accepted streams were opened by the peer, so their numbers are converted with the opposite
  // perspective.
  co_return convertResult(co_await mp->AcceptStream(), protocol::StreamTypeBidi, protocol::Opposite(perspective));
}

asio::awaitable<net::Result<std::shared_ptr<receiveStreamI>>> streamsMap::AcceptUniStream() {
  auto cm = current();
  if (!cm) co_return net::fail(cm.error());
  auto mp = cm->incomingUni;
  co_return convertResult(co_await mp->AcceptStream(), protocol::StreamTypeUni, protocol::Opposite(perspective));
}

// Frame-driven lookups -------------------------------------------------------------------

net::Result<std::shared_ptr<streamI>> streamsMap::getOrOpenBidi(StreamID id) {
  // A stream we initiated is only looked up, and GetStream fails for a number we never opened; a
  // peer-initiated stream is opened implicitly, together with every lower number. Any map error
  // becomes a STREAM_STATE_ERROR transport error.
  const StreamNum num = protocol::NumOf(id);
  const auto initiator = protocol::InitiatedBy(id);
  auto r = initiator == perspective ? mapOf(&maps::outgoingBidi)->GetStream(num)
                                    : mapOf(&maps::incomingBidi)->GetOrOpenStream(num);
  if (!r) return net::fail(streamStateError(convertStreamError(r.error(), protocol::StreamTypeBidi, initiator)));
  return r;
}

net::Result<std::shared_ptr<receiveStreamI>> streamsMap::GetOrOpenReceiveStream(StreamID id) {
  // Called for every STREAM frame: only the one map needed is copied out under the lock.
  const auto initiator = protocol::InitiatedBy(id);
  const StreamNum num = protocol::NumOf(id);
  // We can only send on a unidirectional stream we initiated, so a receive lookup for such an ID
  // is a protocol violation by the peer.
  if (protocol::TypeOf(id) == protocol::StreamTypeUni) {
    if (initiator == perspective) {
      return net::fail(streamStateError(net::Error::msg(net::sprintf("peer attempted to open receive stream %lld",
                                                                     static_cast<long long>(id)))));
    }
    auto r = mapOf(&maps::incomingUni)->GetOrOpenStream(num);
    if (!r) return net::fail(streamStateError(convertStreamError(r.error(), protocol::StreamTypeUni, initiator)));
    // A nullptr result means the stream has finished; it is returned as success so the caller can
    // ignore the frame.
    return std::move(*r);
  }
  auto r = getOrOpenBidi(id);
  if (!r) return net::fail(r.error());
  // Upcast of the bidirectional stream to its receive side.
  return std::shared_ptr<receiveStreamI>(std::move(*r));
}

net::Result<std::shared_ptr<sendStreamI>> streamsMap::GetOrOpenSendStream(StreamID id) {
  const auto initiator = protocol::InitiatedBy(id);
  if (protocol::TypeOf(id) == protocol::StreamTypeUni) {
    // A unidirectional stream the peer initiated has no send side here, so the peer cannot refer
    // to it as one.
    if (initiator != perspective) {
      return net::fail(streamStateError(
          net::Error::msg(net::sprintf("peer attempted to open send stream %lld", static_cast<long long>(id)))));
    }
    auto r = mapOf(&maps::outgoingUni)->GetStream(protocol::NumOf(id));
    if (!r) return net::fail(streamStateError(convertStreamError(r.error(), protocol::StreamTypeUni, initiator)));
    return std::move(*r);
  }
  auto r = getOrOpenBidi(id);
  if (!r) return net::fail(r.error());
  return std::shared_ptr<sendStreamI>(std::move(*r));
}

// The map is chosen by the ID's type and initiator. Its error is converted to IDs but, unlike the
// lookups, is not wrapped as a transport error.
net::Error streamsMap::DeleteStream(StreamID id) {
  maps mp;
  {
    std::lock_guard lk(mutex);
    mp = m;
  }
  const StreamNum num = protocol::NumOf(id);
  const auto initiator = protocol::InitiatedBy(id);
  const auto t = protocol::TypeOf(id);
  net::Error err;
  if (t == protocol::StreamTypeBidi) {
    err = initiator == perspective ? mp.outgoingBidi->DeleteStream(num) : mp.incomingBidi->DeleteStream(num);
  } else {
    err = initiator == perspective ? mp.outgoingUni->DeleteStream(num) : mp.incomingUni->DeleteStream(num);
  }
  if (err) return convertStreamError(err, t, initiator);
  return {};
}

// Limits and shutdown ---------------------------------------------------------------------

void streamsMap::HandleMaxStreamsFrame(const wire::MaxStreamsFrame& f) {
  maps mp;
  {
    std::lock_guard lk(mutex);
    mp = m;
  }
  // Only outgoing maps take the peer's limit; SetMaxStream ignores values not above the current
  // one.
  if (f.Type == protocol::StreamTypeUni) {
    mp.outgoingUni->SetMaxStream(f.MaxStreamNum);
  } else {
    mp.outgoingBidi->SetMaxStream(f.MaxStreamNum);
  }
}

void streamsMap::UpdateLimits(const wire::TransportParameters& p) {
  maps mp;
  {
    std::lock_guard lk(mutex);
    mp = m;
  }
  // The bidirectional window is InitialMaxStreamDataBidiRemote, the peer's limit for streams we
  // open; only the outgoing maps are updated.
  mp.outgoingBidi->UpdateSendWindow(p.InitialMaxStreamDataBidiRemote);
  mp.outgoingBidi->SetMaxStream(p.MaxBidiStreamNum);
  mp.outgoingUni->UpdateSendWindow(p.InitialMaxStreamDataUni);
  mp.outgoingUni->SetMaxStream(p.MaxUniStreamNum);
}

void streamsMap::CloseWithError(net::Error err) {
  maps mp;
  {
    std::lock_guard lk(mutex);
    mp = m;
  }
  // err is copied into the first three maps and moved only into the last.
  mp.outgoingBidi->CloseWithError(err);
  mp.outgoingUni->CloseWithError(err);
  mp.incomingBidi->CloseWithError(err);
  mp.incomingUni->CloseWithError(std::move(err));
}

void streamsMap::ResetFor0RTT() {
  // The old maps are shut after the swap, without the lock: shutting them calls into their
  // streams.
  maps old = initMaps();
  {
    std::lock_guard lk(mutex);
    // From here current() fails, so new opens and accepts see Err0RTTRejected instead of using the
    // fresh maps.
    reset = true;
    std::swap(old, m);
  }
  old.outgoingBidi->CloseWithError(Err0RTTRejected());
  old.outgoingUni->CloseWithError(Err0RTTRejected());
  old.incomingBidi->CloseWithError(Err0RTTRejected());
  old.incomingUni->CloseWithError(Err0RTTRejected());
}

void streamsMap::UseResetMaps() {
  std::lock_guard lk(mutex);
  // The fresh maps are already in m; clearing reset just lets opens and accepts reach them again.
  reset = false;
}

}  // namespace quic
