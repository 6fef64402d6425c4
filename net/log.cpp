/*
 * Formats the local-time prefix and writes each log line to stderr.
 */
#include "net/log.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace net::log {

std::string timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &t);
#else
  localtime_r(&t, &tm);
#endif
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void line(std::string_view text) {
  std::string out = timestamp();
  out += ' ';
  out.append(text);
  if (out.empty() || out.back() != '\n') out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  // write may take only part of the text; the loop goes on from there and drops the rest on error
  // or a zero-byte write.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void fatalLine(std::string_view text) {
  line(text);
  // _Exit skips exit handlers and stdio flushing; the line already went out unbuffered.
  std::_Exit(1);
}

}  // namespace net::log
