// The process logger: every line goes to stderr as "YYYY/MM/DD HH:MM:SS " followed by the
// operands joined with single blanks. A fatal line ends the process with exit code 1.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace net::log {

// Writes one already-joined line (prefix and newline are added). Thread-safe: a line is
// written with a single write call.
void line(std::string_view text);
[[noreturn]] void fatalLine(std::string_view text);

// Local date and time prefix of a line, without the trailing blank.
std::string timestamp();

namespace detail {
template <class... Args>
std::string join(const Args&... args) {
  std::ostringstream os;
  bool first = true;
  ((os << (first ? "" : " ") << args, first = false), ...);
  return os.str();
}
}  // namespace detail

// Println-style: operands joined by blanks.
template <class... Args>
void println(const Args&... args) {
  line(detail::join(args...));
}

template <class... Args>
[[noreturn]] void fatal(const Args&... args) {
  fatalLine(detail::join(args...));
}

}  // namespace net::log
