// Error model shared by every module: an Error is either empty (success) or carries a
// message, an optional wrapped cause and, for typed kinds, a detail object that callers
// can find anywhere in the wrapping chain.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace net {

class Error;

// Base of every error payload. Typed kinds (for example a QUIC transport error) derive
// from it and are found again with Error::as<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string message() const = 0;
  virtual const Error* cause() const { return nullptr; }
};

class Error {
 public:
  Error() = default;

  // A plain error with a fixed text.
  static Error msg(std::string text);
  // "prefix" + cause text, keeping the cause retrievable (the %w of printed formats).
  static Error wrap(std::string text, Error cause);
  // An operating-system or library error code.
  static Error sys(std::error_code ec);
  // A typed detail.
  template <class D, class... Args>
  static Error make(Args&&... args) {
    Error e;
    e.d_ = std::make_shared<const D>(std::forward<Args>(args)...);
    return e;
  }

  // True when this holds an error.
  explicit operator bool() const noexcept { return d_ != nullptr; }
  bool ok() const noexcept { return d_ == nullptr; }

  std::string message() const { return d_ ? d_->message() : std::string(); }
  // The directly wrapped error, empty when none.
  Error cause() const;

  // The first detail of type T in this error or its causes.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e && e->d_; e = e->d_->cause()) {
      if (auto* t = dynamic_cast<const T*>(e->d_.get())) return t;
    }
    return nullptr;
  }
  // True when this error or one of its causes is the very same error object as target
  // (sentinel errors are compared by identity).
  bool is(const Error& target) const;
  // True when this error or a cause carries the given system error code.
  bool is(std::error_code ec) const;

  bool same(const Error& o) const noexcept { return d_ == o.d_; }
  const ErrorDetail* detail() const noexcept { return d_.get(); }

 private:
  std::shared_ptr<const ErrorDetail> d_;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> fail(std::string text) { return std::unexpected<Error>(Error::msg(std::move(text))); }

// Detail of Error::sys, so callers can ask for the code.
class SystemError final : public ErrorDetail {
 public:
  explicit SystemError(std::error_code ec) : ec_(ec) {}
  std::string message() const override { return ec_.message(); }
  std::error_code code() const noexcept { return ec_; }

 private:
  std::error_code ec_;
};

// printf-style formatting into a std::string.
// Format checks for printf-style functions; mingw's C99 stdio (which the Windows build
// selects) takes the GNU directives such as %zu.
#if defined(__MINGW32__)
#define MARVANE_PRINTF(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define MARVANE_PRINTF(f, a) __attribute__((format(printf, f, a)))
#endif
std::string sprintf(const char* fmt, ...) MARVANE_PRINTF(1, 2);

// Errors of byte streams that every stream implementation returns.
const Error& ErrEOF();     // end of stream: "EOF"
const Error& ErrClosed();  // operation on a closed stream: "io: read/write on closed pipe"

[[noreturn]] void bugAbort(const char* msg, const char* file, int line);

}  // namespace net

// Abort on a state only a programming error can reach, with a fixed message.
#define BUG_ABORT(msg) ::net::bugAbort((msg), __FILE__, __LINE__)
