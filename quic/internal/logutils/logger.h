// The leveled logger of the QUIC and HTTP/3 code. The process-wide DefaultLogger takes
// its level from BRANTLE_LOG_LEVEL once; components derive prefixed loggers from it.
// Lines go to the process logger ("YYYY/MM/DD HH:MM:SS " + text, on stderr).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/error.h"

namespace quic::logutils {

enum LogLevel : uint8_t {
  LogLevelNothing = 0,
  LogLevelError = 1,
  LogLevelInfo = 2,
  LogLevelDebug = 3,
};

class Logger {
 public:
  virtual ~Logger() = default;

  // Whether debug lines are written; test it before building expensive arguments.
  virtual bool Debug() const = 0;
  void Debugf(const char* format, ...) MARVANE_PRINTF(2, 3);
  void Errorf(const char* format, ...) MARVANE_PRINTF(2, 3);
  void Infof(const char* format, ...) MARVANE_PRINTF(2, 3);
  virtual void SetLogLevel(LogLevel level) = 0;
  // A new logger with the same level and a longer prefix.
  virtual std::shared_ptr<Logger> WithPrefix(std::string_view prefix) const = 0;

 protected:
  virtual bool enabled(LogLevel level) const = 0;
  // Writes one formatted line (prefix not yet applied).
  virtual void logMessage(std::string_view text) = 0;
};

class defaultLogger final : public Logger {
 public:
  explicit defaultLogger(LogLevel level = LogLevelNothing, std::string prefix = {})
      : prefix_(std::move(prefix)), logLevel_(level) {}

  bool Debug() const override { return enabled(LogLevelDebug); }
  void SetLogLevel(LogLevel level) override { logLevel_.store(level, std::memory_order_relaxed); }
  std::shared_ptr<Logger> WithPrefix(std::string_view prefix) const override;
  const std::string& Prefix() const { return prefix_; }

 protected:
  bool enabled(LogLevel level) const override { return logLevel_.load(std::memory_order_relaxed) >= level; }
  void logMessage(std::string_view text) override;

 private:
  std::string prefix_;
  std::atomic<uint8_t> logLevel_;
};

// The level named by a BRANTLE_LOG_LEVEL value (case-insensitive); empty means nothing;
// nullopt for an unknown word.
std::optional<LogLevel> ParseLogLevel(std::string_view value);
// Reads BRANTLE_LOG_LEVEL; an unknown word prints a warning to stderr and gives nothing.
LogLevel ReadLoggingEnv();

// A duration in the short human-readable form of log lines: "0s", "25ms", "1.5s",
// "1m30s", "800µs", "12ns".
std::string DurationString(std::chrono::nanoseconds d);

// The process-wide logger, empty prefix, level from the environment on first use.
const std::shared_ptr<Logger>& DefaultLogger();

}  // namespace quic::logutils
