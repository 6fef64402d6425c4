/*
 * Supplies the message texts for the public stream errors and the shared deadline error, and wires
 * up a bidirectional stream. The constructor gives each half its own uniStreamSender whose
 * completion callback names its side. halfCompleted marks that side under completedMutex and tells
 * the connection once both sides are marked. newStream builds the stream on the heap and hands the
 * send half an aliasing owner, which frames in flight then refer to.
 */
#include "quic/stream.h"

namespace quic {

std::string StreamError::message() const {
  // Formats as in "stream 4 canceled with error code 7"; both values are cast to the fixed printf
  // integer types that the format expects.
  return net::sprintf("stream %lld canceled with error code %llu", static_cast<long long>(StreamID),
                      static_cast<unsigned long long>(ErrorCode));
}

const net::Error* deadlineError::cause() const {
  // A function-local static, built once on the first call, so every deadlineError returns a
  // pointer to the same lasting timed-out error.
  static const net::Error timedOut = net::Error::sys(std::make_error_code(std::errc::timed_out));
  return &timedOut;
}

const net::Error& errDeadline() {
  // One shared instance, so callers can recognise a deadline failure with err.same(errDeadline()).
  static const net::Error e = net::Error::make<deadlineError>();
  return e;
}

stream::stream(protocol::StreamID id, std::shared_ptr<streamSender> sender_,
               std::shared_ptr<flowcontrol::StreamFlowController> flowController, protocol::VersionNumber version_)
    : sender(sender_),
      version(version_),
      receiveHalf(id, std::make_shared<uniStreamSender>(sender_, [this] { halfCompleted(false); }), flowController,
                  version_),
      sendHalf(id, std::make_shared<uniStreamSender>(sender_, [this] { halfCompleted(true); }), flowController,
               version_) {}

void stream::halfCompleted(bool sendSide) {
  bool both;
  {
    std::lock_guard lk(completedMutex);
    bool& mine = sendSide ? sendStreamCompleted : receiveStreamCompleted;
    // A second report from the same half changes nothing, so the connection can never be told
    // twice.
    if (mine) return;  // each half reports once
    mine = true;
    both = sendStreamCompleted && receiveStreamCompleted;
  }
  // Called after the lock is released, so the connection's callback never runs under
  // completedMutex.
  if (both) sender->onStreamCompleted(StreamID());
}

std::shared_ptr<stream> newStream(protocol::StreamID id, std::shared_ptr<streamSender> sender,
                                  std::shared_ptr<flowcontrol::StreamFlowController> flowController,
                                  protocol::VersionNumber version) {
  auto s = std::make_shared<stream>(id, std::move(sender), std::move(flowController), version);
  // Frames in flight keep the whole stream alive, not just its send half.
  s->sendHalf.setSelf(std::shared_ptr<sendStream>(s, &s->sendHalf));
  return s;
}

}  // namespace quic
