// A wake-up signal for one coroutine waiting in a stream map (an opener blocked on the
// peer's stream limit, or an accepter waiting for the peer to open a stream). post() and
// close() never block and may be called with any lock held; the wait ends early when the
// waiting operation is cancelled through Asio's per-operation cancellation (for example
// the loser of `op || timer.async_wait(...)`).
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>

#include "net/async.h"

namespace quic {

class mapWaitSignal {
 public:
  // Wakes the waiter; a post that finds nobody waiting is kept for the next wait.
  void post() {
    std::lock_guard lk(st->m);
    st->posted = true;
    net::wake(st->resume);
  }
  // Wakes the waiter now and every later wait at once.
  void close() {
    std::lock_guard lk(st->m);
    st->closed = true;
    net::wake(st->resume);
  }

  // Returns true when woken by post() or close(), false when the operation was cancelled
  // (a cancellation is sticky: later waits return false at once). Consumes a post.
  boost::asio::awaitable<bool> wait() {
    namespace asio = boost::asio;
    // The frame keeps the state alive; the initiation takes it by reference only (g++ 12
    // mishandles the reference count of a shared_ptr captured by value there).
    std::shared_ptr<state> s = st;
    state& sr = *s;
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [&sr](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lk(sr.m);
          if (sr.posted || sr.closed || sr.cancelled) {
            lk.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          sr.resume = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
          // The slot handler holds the shared state, so a late cancellation after this
          // wait ended touches nothing that may be gone.
          if (slot.is_connected()) {
            slot.assign([k = sr.shared_from_this()](asio::cancellation_type) {
              std::lock_guard lk(k->m);
              k->cancelled = true;
              net::wake(k->resume);
            });
          }
        },
        asio::use_awaitable);
    std::lock_guard lk(s->m);
    const bool woken = s->posted || s->closed;
    s->posted = false;
    co_return woken;
  }

 private:
  struct state : std::enable_shared_from_this<state> {
    std::mutex m;
    bool posted = false;
    bool closed = false;
    bool cancelled = false;
    net::Resumer resume;
  };
  std::shared_ptr<state> st = std::make_shared<state>();
};

// True when the calling coroutine's cancellation state says it was cancelled (its
// context is done).
inline boost::asio::awaitable<bool> contextDone() {
  auto cs = co_await boost::asio::this_coro::cancellation_state;
  co_return cs.cancelled() != boost::asio::cancellation_type::none;
}

}  // namespace quic
