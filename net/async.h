// Small coroutine primitives over Boost.Asio: parking a coroutine until another task
// changes shared state, and an awaitable mutex that may be held across co_await.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <functional>
#include <mutex>

namespace net {

namespace asio = boost::asio;

// A parked coroutine: calling it resumes the coroutine on its own executor. Never runs the
// coroutine inline, so it may be called with locks held.
using Resumer = std::move_only_function<void()>;

// Resumes the coroutine parked in slot, if any. Call with the owner's mutex held.
inline void wake(Resumer& slot) {
  if (slot) {
    Resumer r = std::move(slot);
    slot = nullptr;
    r();
  }
}

// Suspends the calling coroutine until ready() holds. ready() runs under mu; while it is
// false the coroutine parks itself in slot, and whoever changes the state calls wake(slot)
// under mu. Wake-ups may be spurious: callers re-check their state in a loop.
template <class Ready>
asio::awaitable<void> parkUntil(std::mutex& mu, Resumer& slot, Ready ready) {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        std::unique_lock lk(mu);
        if (ready()) {
          lk.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        slot = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
      },
      asio::use_awaitable);
}

// A first-come first-served mutex for coroutines. lock() suspends instead of blocking the
// thread, so the holder may co_await while holding it.
class AsyncMutex {
 public:
  asio::awaitable<void> lock() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          std::unique_lock lk(mu_);
          if (!locked_) {
            locked_ = true;
            lk.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          waiters_.emplace_back([h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
        },
        asio::use_awaitable);
  }

  bool try_lock() {
    std::lock_guard lk(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  // Hands the lock to the next waiter, if any.
  void unlock() {
    std::lock_guard lk(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    Resumer next = std::move(waiters_.front());
    waiters_.pop_front();
    next();  // stays locked: ownership passes to the waiter
  }

 private:
  std::mutex mu_;
  bool locked_ = false;
  std::deque<Resumer> waiters_;
};

// Unlocks an AsyncMutex at scope exit.
class AsyncLockGuard {
 public:
  explicit AsyncLockGuard(AsyncMutex& m) : m_(&m) {}
  AsyncLockGuard(const AsyncLockGuard&) = delete;
  AsyncLockGuard& operator=(const AsyncLockGuard&) = delete;
  ~AsyncLockGuard() {
    if (m_) m_->unlock();
  }

 private:
  AsyncMutex* m_;
};

}  // namespace net
