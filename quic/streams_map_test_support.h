// Test helpers for the stream map, the framer and the queues: a connection stand-in that
// wires streams to a stream map and a framer the way the connection does, and a runner
// for awaitable operations.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "quic/framer.h"
#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/flowcontrol/connection_flow_controller.h"
#include "quic/internal/flowcontrol/stream_flow_controller.h"
#include "quic/streams_map.h"

namespace quic::testsupport {

// The connection as streams see it: data goes to the framer, control frames are recorded
// (and passed to the framer when one is attached), completed streams leave the map.
// onCallOut, when set, runs first in every callback, on the calling thread.
struct connStub final : streamSender {
  std::mutex m;
  std::vector<wire::Frame> frames;
  std::vector<protocol::StreamID> completed;
  streamManager* map = nullptr;
  framer* fr = nullptr;
  std::function<void()> onCallOut;

  void onHasStreamData(protocol::StreamID id) override {
    if (onCallOut) onCallOut();
    if (fr) fr->AddActiveStream(id);
  }
  void onStreamCompleted(protocol::StreamID id) override {
    if (onCallOut) onCallOut();
    {
      std::lock_guard lk(m);
      completed.push_back(id);
    }
    if (map) (void)map->DeleteStream(id);
  }
  void queueControlFrame(wire::Frame f) override {
    if (onCallOut) onCallOut();
    {
      std::lock_guard lk(m);
      frames.push_back(f);
    }
    if (fr) fr->QueueControlFrame(std::move(f));
  }
  std::vector<wire::Frame> take() {
    std::lock_guard lk(m);
    return std::exchange(frames, {});
  }
};

// Flow controllers with large windows in both directions (unless a test lowers the
// send window of the streams it opens next).
struct flowControllers {
  congestion::RTTStats rtt;
  protocol::ByteCount initialSendWindow = 1 << 20;
  std::shared_ptr<flowcontrol::ConnectionFlowController> conn =
      flowcontrol::NewConnectionFlowController(1 << 20, 1 << 24, nullptr, nullptr, &rtt, nullptr);
  flowControllers() { conn->UpdateSendWindow(protocol::ByteCount{1} << 40); }
  streamsMap::newFlowControllerFunc factory() {
    return [this](protocol::StreamID id) -> std::shared_ptr<flowcontrol::StreamFlowController> {
      return flowcontrol::NewStreamFlowController(id, conn, 1 << 20, 1 << 24, initialSendWindow, nullptr, &rtt,
                                                  nullptr);
    };
  }
};

// An awaitable operation started as a task on a single-threaded context; the test polls
// the context between steps and may cancel the operation. signals keeps each task's
// cancellation signal; it must outlive the context.
template <class T>
struct pending {
  std::shared_ptr<std::optional<T>> result = std::make_shared<std::optional<T>>();
  std::shared_ptr<boost::asio::cancellation_signal> cancel = std::make_shared<boost::asio::cancellation_signal>();
  bool done() const { return result->has_value(); }
  T& get() { return **result; }
};

using signalKeeper = std::vector<std::shared_ptr<boost::asio::cancellation_signal>>;

template <class T, class Op>
pending<T> start(boost::asio::io_context& ctx, signalKeeper& signals, Op op) {
  pending<T> p;
  signals.push_back(p.cancel);
  boost::asio::co_spawn(
      ctx, [op = std::move(op), r = p.result]() mutable -> boost::asio::awaitable<void> { *r = co_await op(); },
      boost::asio::bind_cancellation_slot(p.cancel->slot(), boost::asio::detached));
  return p;
}

inline void poll(boost::asio::io_context& ctx) {
  ctx.restart();
  ctx.poll();
}

}  // namespace quic::testsupport
