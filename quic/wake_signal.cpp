#include "quic/wake_signal.h"

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>

namespace quic {

namespace asio = boost::asio;

// One wait: resumed once, by a post or by its deadline timer, whichever comes first.
struct wakeSignal::waitState {
  std::mutex m;
  net::Resumer resume;
  std::optional<asio::steady_timer> timer;

  bool fire() {
    std::lock_guard lk(m);
    if (!resume) return false;
    net::Resumer r = std::move(resume);
    resume = nullptr;
    // Dropped at once: a finished wait may outlive the event loop the timer belongs to.
    timer.reset();
    r();
    return true;
  }
};

wakeSignal::~wakeSignal() {
  net::Resumer abandoned;
  if (current_) {
    std::lock_guard lk(current_->m);
    if (current_->resume) {
      abandoned = std::move(current_->resume);
      current_->resume = nullptr;
      current_->timer.reset();
    }
  }
  slot_ = nullptr;
  // abandoned goes out of scope here, destroying the waiting coroutine without the lock.
}

asio::awaitable<void> wakeSignal::wait(std::mutex& mu, Time deadline) {
  {
    // A post that is already there needs no trip through the executor.
    std::lock_guard lk(mu);
    if (pending_) {
      pending_ = false;
      co_return;
    }
  }
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [&](auto handler) {
        auto ex = asio::get_associated_executor(handler);
        std::unique_lock lk(mu);
        if (pending_) {
          pending_ = false;
          lk.unlock();
          asio::post(ex, std::move(handler));
          return;
        }
        auto st = std::make_shared<waitState>();
        st->resume = [h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); };
        if (deadline != Time{}) {
          st->timer.emplace(ex, deadline);
          // The timer holds the wait state, not the owner: the owner may be gone by then.
          st->timer->async_wait([st](const boost::system::error_code&) { st->fire(); });
        }
        current_ = st;
        // A stale slot (its wait ended by the timer) must not swallow a later post.
        slot_ = [this, st] {
          if (st->fire()) pending_ = false;
        };
      },
      asio::use_awaitable);
}

}  // namespace quic
