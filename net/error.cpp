/*
 * Defines Error's factories and its chain queries. msg and wrap build private ErrorDetail kinds: a
 * wrapped error's message is its prefix followed by the cause's message, and cause() exposes the
 * inner Error so is() and as() can walk down the chain. Sentinels such as ErrEOF are
 * function-local statics, so is() finds them by their shared detail pointer.
 */
#include "net/error.h"

#include <cstdarg>

namespace net {
namespace {

class TextError final : public ErrorDetail {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorDetail {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_ + cause_.message(); }
  const Error* cause() const override { return &cause_; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error Error::msg(std::string text) { return make<TextError>(std::move(text)); }

Error Error::wrap(std::string text, Error cause) {
  return make<WrappedError>(std::move(text), std::move(cause));
}

Error Error::sys(std::error_code ec) { return make<SystemError>(ec); }

Error Error::cause() const {
  if (!d_) return {};
  const Error* c = d_->cause();
  return c ? *c : Error();
}

bool Error::is(const Error& target) const {
  // An empty target matches only an empty error.
  if (!target.d_) return !d_;
  for (const Error* e = this; e && e->d_; e = e->d_->cause()) {
    if (e->d_ == target.d_) return true;
  }
  return false;
}

bool Error::is(std::error_code ec) const {
  const SystemError* s = as<SystemError>();
  return s && s->code() == ec;
}

std::string sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // The first pass only measures and consumes ap; ap2 formats the text, and size() + 1 lets
  // vsnprintf write its terminating zero into the slot std::string keeps past the end.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, fmt, ap2);
  }
  va_end(ap2);
  return out;
}

const Error& ErrEOF() {
  static const Error e = Error::msg("EOF");
  return e;
}

const Error& ErrClosed() {
  static const Error e = Error::msg("io: read/write on closed pipe");
  return e;
}

void bugAbort(const char* msg, const char* file, int line) {
  std::fprintf(stderr, "%s (%s:%d)\n", msg, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace net
