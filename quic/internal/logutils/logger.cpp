/*
 * Provides leveled printf-style logging. Each level method checks the logger's level, formats the
 * text, and passes it to logMessage. defaultLogger adds its prefix and writes each message as one
 * line through net::log. The level comes from an environment variable read once, when the shared
 * default logger is first created. DurationString formats a nanosecond count with a unit that fits
 * its size.
 */
#include "quic/internal/logutils/logger.h"

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>

#include "net/log.h"

namespace quic::logutils {
namespace {

// Formats in two passes: first to measure, then to write. The first vsnprintf consumes ap, so the
// second pass uses a copy. The extra byte holds the terminator that std::string keeps. A length of
// zero or a negative length gives an empty string.
std::string vformat(const char* format, va_list ap) {
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  std::string out;
  if (n > 0) {
    out.resize(static_cast<size_t>(n));
    std::vsnprintf(out.data(), out.size() + 1, format, ap2);
  }
  va_end(ap2);
  return out;
}

}  // namespace

// The level check comes first, so a disabled level never formats its arguments.
#define LOGGER_LEVEL_FN(name, level)       \
  void Logger::name(const char* format, ...) { \
    if (!enabled(level)) return;           \
    va_list ap;                            \
    va_start(ap, format);                  \
    std::string text = vformat(format, ap); \
    va_end(ap);                            \
    logMessage(text);                      \
  }
LOGGER_LEVEL_FN(Debugf, LogLevelDebug)
LOGGER_LEVEL_FN(Infof, LogLevelInfo)
LOGGER_LEVEL_FN(Errorf, LogLevelError)
#undef LOGGER_LEVEL_FN

std::shared_ptr<Logger> defaultLogger::WithPrefix(std::string_view prefix) const {
  // Prefixes chain with a space, so "a" then "b" gives "a b". The level is copied once, so later
  // level changes on this logger do not reach the new one.
  std::string p = prefix_.empty() ? std::string(prefix) : prefix_ + " " + std::string(prefix);
  return std::make_shared<defaultLogger>(static_cast<LogLevel>(logLevel_.load(std::memory_order_relaxed)),
                                         std::move(p));
}

void defaultLogger::logMessage(std::string_view text) {
  if (prefix_.empty()) {
    net::log::line(text);
    return;
  }
  std::string s;
  s.reserve(prefix_.size() + 1 + text.size());
  s.append(prefix_).append(" ").append(text);
  net::log::line(s);
}

// Matching ignores ASCII case. An empty value means no logging, and any unknown word gives
// nullopt.
std::optional<LogLevel> ParseLogLevel(std::string_view value) {
  std::string v(value);
  for (char& c : v) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (v.empty()) return LogLevelNothing;
  if (v == "debug") return LogLevelDebug;
  if (v == "info") return LogLevelInfo;
  if (v == "error") return LogLevelError;
  return std::nullopt;
}

LogLevel ReadLoggingEnv() {
  const char* env = std::getenv("BRANTLE_LOG_LEVEL");
  // An unset variable and an empty value both mean LogLevelNothing; an invalid value prints a
  // warning and also logs nothing.
  auto level = ParseLogLevel(env ? env : "");
  if (level) return *level;
  std::fprintf(stderr,
               "invalid BRANTLE_LOG_LEVEL value; valid values are debug, info and error "
               "(see the Logging section of README.md)\n");
  return LogLevelNothing;
}

namespace {
// Fixed-point value with trailing zeros (and a trailing dot) removed.
std::string trimmed(int64_t v, int64_t unit) {
  // For example, trimmed(1005, 1000) gives "1" plus "5", which is padded to "005", so the result
  // is "1.005". trimmed(1500, 1000) trims "500" to "5" and gives "1.5".
  std::string s = std::to_string(v / unit);
  int64_t frac = v % unit;
  if (frac == 0) return s;
  std::string f = std::to_string(frac);
  const size_t digits = std::to_string(unit).size() - 1;
  f.insert(0, digits - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return s + "." + f;
}
}  // namespace

std::string DurationString(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  if (ns < 0) {
    sign = "-";
    // Negating INT64_MIN would overflow, so it is clamped to INT64_MAX.
    ns = ns == INT64_MIN ? INT64_MAX : -ns;
  }
  if (ns < 1000) return sign + std::to_string(ns) + "ns";
  if (ns < 1000000) return sign + trimmed(ns, 1000) + "\u00b5s";
  if (ns < 1000000000) return sign + trimmed(ns, 1000000) + "ms";
  // Durations of one second or more become hours, minutes and fractional seconds. For example,
  // 90.5 s gives "1m30.5s", and one hour gives "1h0m0s".
  const int64_t h = ns / 3600000000000LL;
  const int64_t m = (ns / 60000000000LL) % 60;
  const int64_t rest = ns % 60000000000LL;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  if (h || m) out += std::to_string(m) + "m";
  return out + trimmed(rest, 1000000000) + "s";
}

const std::shared_ptr<Logger>& DefaultLogger() {
  // The static local is created once, even with concurrent callers, so the environment is read
  // only on the first call.
  static const std::shared_ptr<Logger> l = std::make_shared<defaultLogger>(ReadLoggingEnv());
  return l;
}

}  // namespace quic::logutils
