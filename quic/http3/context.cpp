/*
 * Implements Context: the first Cancel stores its error and runs the registered functions, and
 * AfterFunc either registers f under a fresh nonzero id or, once the context has ended, runs it at
 * once and returns 0.
 */
#include "quic/http3/context.h"

#include <utility>
#include <vector>

namespace quic::http3 {

const net::Error& ErrContextCanceled() {
  static const net::Error e = net::Error::msg("context canceled");
  return e;
}

void Context::Cancel(net::Error err) {
  std::map<uint64_t, std::function<void()>> funcs;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    err_ = err ? std::move(err) : ErrContextCanceled();
    // Run only after the lock is released, so a function may call back into this Context.
    funcs.swap(funcs_);
  }
  for (auto& [id, f] : funcs) f();
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return static_cast<bool>(err_);
}

net::Error Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

uint64_t Context::AfterFunc(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      const uint64_t id = next_++;
      funcs_.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

bool Context::Stop(uint64_t handle) {
  std::lock_guard lock(mu_);
  return funcs_.erase(handle) > 0;
}

}  // namespace quic::http3
