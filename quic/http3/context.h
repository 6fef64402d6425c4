// The lifetime of a request: a caller may cancel it, and whoever works for the request
// registers what to undo when that happens. A null context never ends.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "net/error.h"

namespace quic::http3 {

// "context canceled"
const net::Error& ErrContextCanceled();

class Context {
 public:
  static std::shared_ptr<Context> WithCancel() { return std::make_shared<Context>(); }

  // Ends the context with ErrContextCanceled (or err) and runs the registered functions.
  // Only the first call does anything.
  void Cancel(net::Error err = ErrContextCanceled());
  bool Done() const;
  // Why the context ended; empty while it runs.
  net::Error Err() const;

  // Runs f once when the context ends (at once, on this thread, when it already has).
  // Returns a handle for Stop.
  uint64_t AfterFunc(std::function<void()> f);
  // Unregisters f; false when it already ran or was stopped.
  bool Stop(uint64_t handle);

 private:
  mutable std::mutex mu_;
  net::Error err_;
  uint64_t next_ = 1;
  std::map<uint64_t, std::function<void()>> funcs_;
};

}  // namespace quic::http3
