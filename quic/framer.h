// The framer: queued control frames and the round-robin list of streams with data to
// send, from which the packer fills each packet.
#pragma once

#include <deque>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "quic/frame_source.h"
#include "quic/internal/protocol/version.h"
#include "quic/streams_map.h"

namespace quic {

class framer : public frameSource {
 public:
  // The stream has data to send; it joins the end of the round robin unless listed already.
  virtual void AddActiveStream(protocol::StreamID id) = 0;
  // Drops what was queued for rejected 0-RTT; fails when a flow-control update was queued.
  virtual net::Error Handle0RTTRejection() = 0;
  // Any frame but STREAM.
  virtual void QueueControlFrame(wire::Frame f) = 0;
};

class framerI final : public framer {
 public:
  // streamGetter must outlive the framer.
  framerI(streamGetter* streamGetter, protocol::VersionNumber version)
      : streamGetter_(streamGetter), version(version) {}

  void AddActiveStream(protocol::StreamID id) override;
  // The most recently queued frames first; stops at the first frame that does not fit.
  protocol::ByteCount AppendControlFrames(std::vector<ackhandler::Frame>& frames, protocol::ByteCount maxLen) override;
  // At most one frame per stream per call, streams in turn; the last frame appended loses
  // its length field.
  protocol::ByteCount AppendStreamFrames(std::vector<ackhandler::Frame>& frames, protocol::ByteCount maxLen) override;
  net::Error Handle0RTTRejection() override;
  bool HasData() const override;
  void QueueControlFrame(wire::Frame f) override;

 private:
  // Lock order: mutex, then the stream map's locks (the lookup) and a stream's own lock
  // (popStreamFrame), then controlFrameMutex (a stream's STREAM_DATA_BLOCKED). Neither the
  // map nor a stream calls back in here while holding its lock.
  mutable std::mutex mutex;
  streamGetter* const streamGetter_;
  const protocol::VersionNumber version;
  std::unordered_set<protocol::StreamID> activeStreams;
  std::deque<protocol::StreamID> streamQueue;

  // Separate, so that queueing a control frame never waits for stream frame assembly.
  mutable std::mutex controlFrameMutex;
  std::vector<wire::Frame> controlFrames;
};

}  // namespace quic
