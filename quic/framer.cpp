/*
 * Collects the frames each packet carries: control frames kept under their own lock, and a
 * round-robin queue of stream IDs whose streams each give at most one STREAM frame per pass. The
 * packer calls AppendControlFrames and AppendStreamFrames with a byte budget, and each returns the
 * exact number of bytes it appended. Handle0RTTRejection takes both locks to empty the stream
 * queue and filter the control frames.
 */
#include "quic/framer.h"

#include "quic/internal/protocol/params.h"
#include "quic/quicvarint/varint.h"

namespace quic {

using protocol::ByteCount;

void framerI::QueueControlFrame(wire::Frame f) {
  std::lock_guard lk(controlFrameMutex);
  controlFrames.push_back(std::move(f));
}

void framerI::AddActiveStream(protocol::StreamID id) {
  std::lock_guard lk(mutex);
  // activeStreams blocks duplicates: a stream that is already queued keeps its place and gets no
  // second turn.
  if (activeStreams.insert(id).second) streamQueue.push_back(id);
}

bool framerI::HasData() const {
  {
    std::lock_guard lk(mutex);
    if (!streamQueue.empty()) return true;
  }
  std::lock_guard lk(controlFrameMutex);
  return !controlFrames.empty();
}

ByteCount framerI::AppendControlFrames(std::vector<ackhandler::Frame>& frames, ByteCount maxLen) {
  std::lock_guard lk(controlFrameMutex);
  ByteCount length = 0;
  while (!controlFrames.empty()) {
    const ByteCount l = wire::Length(controlFrames.back(), version);
    // A frame that does not fit ends the pass, even when an older, smaller one would fit. E.g.
    // with 6, 1 and 3 bytes queued newest first and maxLen 9, the 6 and the 1 go and the 3-byte
    // frame waits.
    if (length + l > maxLen) break;
    frames.push_back(ackhandler::Frame{std::move(controlFrames.back()), {}, {}});
    controlFrames.pop_back();
    length += l;
  }
  return length;
}

ByteCount framerI::AppendStreamFrames(std::vector<ackhandler::Frame>& frames, ByteCount maxLen) {
  ByteCount length = 0;
  size_t lastAppended = SIZE_MAX;
  {
    std::lock_guard lk(mutex);
    // The count is taken once, so a stream pushed back during this pass is not visited twice in
    // the same call.
    const size_t numActiveStreams = streamQueue.size();
    for (size_t i = 0; i < numActiveStreams; ++i) {
      // Stops once even the smallest STREAM frame would no longer fit.
      if (length + protocol::MinStreamFrameSize > maxLen) break;
      const protocol::StreamID id = streamQueue.front();
      streamQueue.pop_front();
      auto str = streamGetter_->GetOrOpenSendStream(id);
      // The stream may have completed (or been reset) after it announced data.
      if (!str || !*str) {
        activeStreams.erase(id);
        continue;
      }
      // Offered remaining plus the size of a varint holding remaining. E.g. remaining 1000 takes a
      // 2-byte varint, so the stream is offered 1002 bytes.
      const ByteCount remaining = maxLen - length;
      // The last frame of a packet loses its length field: allow for its bytes.
      auto [frame, hasMore] =
          (*str)->popStreamFrame(remaining + static_cast<ByteCount>(quicvarint::Len(static_cast<uint64_t>(remaining))));
      if (hasMore) {
        streamQueue.push_back(id);
      } else {
        activeStreams.erase(id);
      }
      // A stream may report more data without giving a frame this time; it was already queued
      // again above.
      if (!frame) continue;
      length += frame->Length(version);
      frames.push_back(std::move(*frame));
      lastAppended = frames.size() - 1;
    }
  }
  // The last appended STREAM frame drops its length field, and the size change is added to length
  // so the total stays exact.
  if (lastAppended != SIZE_MAX) {
    if (auto* sf = std::get_if<wire::StreamFrame>(&frames[lastAppended].frame)) {
      const ByteCount before = sf->Length(version);
      sf->DataLenPresent = false;
      length += sf->Length(version) - before;
    }
  }
  return length;
}

net::Error framerI::Handle0RTTRejection() {
  std::scoped_lock lk(mutex, controlFrameMutex);
  streamQueue.clear();
  activeStreams.clear();
  // Compacts in place: kept is the next slot to write, and frames before i that survive have
  // already been moved down.
  size_t kept = 0;
  for (size_t i = 0; i < controlFrames.size(); ++i) {
    auto& f = controlFrames[i];
    if (std::holds_alternative<wire::MaxDataFrame>(f) || std::holds_alternative<wire::MaxStreamDataFrame>(f) ||
        std::holds_alternative<wire::MaxStreamsFrame>(f)) {
      // Frames before this one were filtered; keep the rest as they are.
      std::move(controlFrames.begin() + static_cast<std::ptrdiff_t>(i), controlFrames.end(),
                controlFrames.begin() + static_cast<std::ptrdiff_t>(kept));
      // The new size is the kept frames plus the unexamined tail from i onward.
      controlFrames.resize(kept + (controlFrames.size() - i));
      return net::Error::msg("didn't expect MAX_DATA / MAX_STREAM_DATA / MAX_STREAMS frame to be sent in 0-RTT");
    }
    if (std::holds_alternative<wire::DataBlockedFrame>(f) || std::holds_alternative<wire::StreamDataBlockedFrame>(f) ||
        std::holds_alternative<wire::StreamsBlockedFrame>(f)) {
      // Blocked frames are dropped: they are neither kept nor counted.
      continue;
    }
    if (kept != i) controlFrames[kept] = std::move(f);
    ++kept;
  }
  controlFrames.resize(kept);
  return {};
}

}  // namespace quic
