// A one-slot wake-up signal for a coroutine waiting on a stream's state: post() never
// blocks, and a post that finds nobody waiting is kept for the next wait.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <mutex>

#include "net/async.h"

namespace quic {

class wakeSignal {
 public:
  using Time = std::chrono::steady_clock::time_point;

  wakeSignal() = default;
  wakeSignal(const wakeSignal&) = delete;
  wakeSignal& operator=(const wakeSignal&) = delete;
  // A wait still pending is abandoned: its coroutine is destroyed, never resumed, even if
  // its deadline timer fires later.
  ~wakeSignal();

  // Call with the owner's mutex held.
  void post() {
    pending_ = true;
    net::wake(slot_);
  }

  // Drops a post nobody has waited for yet: the owner saw the state it announced. Call
  // with the owner's mutex held.
  void clear() { pending_ = false; }

  // Waits for a post (and consumes it) or until deadline passes (Time{}: no deadline).
  // mu is the owner's mutex: the caller must not hold it; it is taken to check the
  // signal. Wake-ups may be spurious; callers re-check their state.
  boost::asio::awaitable<void> wait(std::mutex& mu, Time deadline);

 private:
  struct waitState;
  bool pending_ = false;  // guarded by the owner's mutex
  net::Resumer slot_;
  std::shared_ptr<waitState> current_;  // the latest wait, guarded by the owner's mutex
};

}  // namespace quic
