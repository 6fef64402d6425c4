/*
 * Connects a send stream and a receive stream for one stream ID inside one process, each with its
 * own stream and connection flow controllers, and moves frames between them from a coroutine.
 * Endpoint callbacks and signal() set a pending flag under the mutex and wake the parked run loop.
 * Each round of run() delivers queued reset and stop-sending frames, applies the receiver's window
 * updates to the sender, pops stream frames and hands them to deliver(). deliver() may shuffle,
 * drop or duplicate frames before acknowledging them. The loop ends on stop(), on a recorded
 * connection error, or once both sides report completion.
 */
#include "quic/stream_test_support.h"

#include <algorithm>

#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/internal/protocol/version.h"

namespace quic::testsupport {

namespace asio = boost::asio;

// One connection as its stream sees it.
class streamLink::endpoint final : public streamSender {
 public:
  // sendSide selects which completion counters this endpoint bumps and which side's queue receives
  // its control frames.
  endpoint(streamLink* l, bool sendSide) : link(l), sendSide(sendSide) {}
  void onHasStreamData(protocol::StreamID) override { link->signal(); }
  void onStreamCompleted(protocol::StreamID) override {
    std::lock_guard lk(link->mu);
    if (sendSide) {
      link->sendCompleted = true;
      link->sendCompletions++;
    } else {
      link->receiveCompleted = true;
      link->receiveCompletions++;
    }
    link->pending = true;
    net::wake(link->slot);
  }
  void queueControlFrame(wire::Frame f) override {
    std::lock_guard lk(link->mu);
    // Every control frame is kept in controlFrames and also routed to the opposite side's queue.
    link->controlFrames.push_back(f);
    (sendSide ? link->toReceiver : link->toSender).push_back(std::move(f));
    link->pending = true;
    net::wake(link->slot);
  }

 private:
  streamLink* link;
  bool sendSide;
};

// Folds each byte into h by xor then multiply, so passing an earlier result as h continues the
// hash over concatenated buffers.
uint64_t checksum(std::span<const uint8_t> b, uint64_t h) {
  for (uint8_t c : b) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

streamLink::streamLink(linkOptions o) : opts(o), rng(o.seed) {
  // Gives the RTT stats one 10 ms sample; all four flow controllers read this same object.
  rtt.UpdateRTT(std::chrono::milliseconds(10), {}, {});
  sendEnd = std::make_shared<endpoint>(this, true);
  recvEnd = std::make_shared<endpoint>(this, false);
  sendConn = flowcontrol::NewConnectionFlowController(o.connWindow, o.maxConnWindow, nullptr, nullptr, &rtt, nullptr);
  // The sending connection may start with connWindow bytes, matching the receiving connection's
  // initial window.
  sendConn->UpdateSendWindow(o.connWindow);
  // The receiving connection's callback calls signal(), so a pending window update wakes run().
  recvConn = flowcontrol::NewConnectionFlowController(o.connWindow, o.maxConnWindow, nullptr, [this] { signal(); },
                                                      &rtt, nullptr);
  auto sendFC = flowcontrol::NewStreamFlowController(kStreamID, sendConn, o.streamWindow, o.maxStreamWindow,
                                                     o.streamWindow, nullptr, &rtt, nullptr);
  auto recvFC = flowcontrol::NewStreamFlowController(kStreamID, recvConn, o.streamWindow, o.maxStreamWindow, 0,
                                                     [this](protocol::StreamID) { signal(); }, &rtt, nullptr);
  sender = newSendStream(kStreamID, sendEnd, std::move(sendFC), protocol::Version1);
  receiver = newReceiveStream(kStreamID, recvEnd, std::move(recvFC), protocol::Version1);
}

streamLink::~streamLink() = default;

void streamLink::signal() {
  std::lock_guard lk(mu);
  pending = true;
  net::wake(slot);
}

void streamLink::stop() {
  std::lock_guard lk(mu);
  stopped = true;
  net::wake(slot);
}

asio::awaitable<void> streamLink::run() {
  for (;;) {
    co_await net::parkUntil(mu, slot, [this] { return pending || stopped; });
    std::vector<wire::Frame> forReceiver, forSender;
    {
      std::lock_guard lk(mu);
      if (stopped || connError || (sendCompleted && receiveCompleted)) co_return;
      // pending is cleared before the work, so any signal raised during this round forces another
      // round.
      pending = false;
      forReceiver.swap(toReceiver);
      forSender.swap(toSender);
    }
    for (auto& f : forReceiver) {
      if (auto* r = std::get_if<wire::ResetStreamFrame>(&f)) {
        if (net::Error err = receiver->handleResetStreamFrame(*r)) {
          std::lock_guard lk(mu);
          connError = err;
        }
      }
    }
    for (auto& f : forSender) {
      if (auto* s = std::get_if<wire::StopSendingFrame>(&f)) sender->handleStopSendingFrame(*s);
    }

    const Time now = std::chrono::steady_clock::now();
    // Window updates are applied directly to the sender instead of travelling as frames.
    if (ByteCount limit = receiver->getWindowUpdate(now)) sender->updateSendWindow(limit);
    if (ByteCount limit = recvConn->GetWindowUpdate(now)) {
      sendConn->UpdateSendWindow(limit);
      signal();  // the connection's blocked streams may send again
    }

    flight.clear();
    // At most 64 frames per round; the signal() after the loop schedules the next round for any
    // remainder.
    for (int i = 0; i < 64; ++i) {
      auto [f, more] = sender->popStreamFrame(opts.maxFrameSize);
      if (!f) break;
      // An oversized frame records a connection error and ends the loop.
      if (f->Length(protocol::Version1) > opts.maxFrameSize) {
        std::lock_guard lk(mu);
        connError = net::Error::msg("frame larger than the packer's budget");
        co_return;
      }
      framesPopped++;
      bytesPopped += static_cast<uint64_t>(std::get<wire::StreamFrame>(f->frame).DataLen());
      flight.push_back(std::move(*f));
    }
    if (!flight.empty()) {
      signal();  // there may be more
      deliver(flight);
      flight.clear();
    }
  }
}

void streamLink::deliver(std::vector<ackhandler::Frame>& flight) {
  // Shuffles within consecutive groups: with 10 frames and reorderBatch 4, ranges [0,4), [4,8) and
  // [8,10) are each shuffled.
  if (opts.reorderBatch > 1) {
    for (size_t i = 0; i < flight.size(); i += opts.reorderBatch) {
      auto end = flight.begin() + static_cast<ptrdiff_t>(std::min(flight.size(), i + opts.reorderBatch));
      std::shuffle(flight.begin() + static_cast<ptrdiff_t>(i), end, rng);
    }
  }
  std::uniform_real_distribution<double> coin(0, 1);
  for (auto& af : flight) {
    // With both rates zero, r is 1, so neither branch below fires and no random number is drawn.
    const double r = (opts.lossRate > 0 || opts.spuriousLossRate > 0) ? coin(rng) : 1;
    if (r < opts.lossRate) {
      framesLost++;
      af.OnLost(af.frame);
      continue;
    }
    // With lossRate 0.1 and spuriousLossRate 0.05, r = 0.12 delivers the frame yet reports it
    // lost, so the receiver later sees the same data again.
    const bool spurious = r < opts.lossRate + opts.spuriousLossRate;
    auto& sf = std::get<wire::StreamFrame>(af.frame);
    // A frame that will be sent again is delivered as a copy; otherwise its buffer moves
    // to the receiver, as a packet's payload would.
    net::Error err = spurious ? receiver->handleStreamFrame(sf) : receiver->handleStreamFrame(std::move(sf));
    // On error, frames still in flight are neither acknowledged nor reported lost.
    if (err) {
      std::lock_guard lk(mu);
      connError = err;
      return;
    }
    if (spurious) {
      framesLost++;
      af.OnLost(af.frame);
    } else {
      af.OnAcked(af.frame);
    }
  }
}

}  // namespace quic::testsupport
