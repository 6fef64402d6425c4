// Blocking loopback socket helpers for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace testsupport {

// Owns one blocking TCP socket; copying is deleted so only one object ever closes the descriptor.
class Conn {
 public:
  explicit Conn(int port, const char* host = "127.0.0.1") {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &a.sin_addr);
    // A failed socket() or connect() leaves fd_ at -1, which ok() then reports as false.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  bool send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE;
      // partial sends resume from off.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads until the peer closes or nothing arrives for idle.
  std::string readAll(std::chrono::milliseconds idle = std::chrono::seconds(5)) {
    std::string out;
    char buf[65536];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The timeout restarts on every pass, so idle limits the gap between chunks, not the total
      // time; a timeout or poll error returns what has arrived.
      if (poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // True only for an orderly close (recv returned 0), not a recv error.
        closedByPeer_ = n == 0;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  // Reads until out contains text (or the peer closes / idle passes).
  std::string readUntil(const std::string& text, std::chrono::milliseconds idle = std::chrono::seconds(5)) {
    std::string out;
    char buf[65536];
    // The whole buffer is searched each pass, so text split across two chunks is still found;
    // bytes after it in the same chunk are returned too.
    while (out.find(text) == std::string::npos) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(idle.count())) <= 0) break;
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closedByPeer_ = n == 0;
        break;
      }
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
  bool closedByPeer() const { return closedByPeer_; }

 private:
  int fd_ = -1;
  bool closedByPeer_ = false;
};

}  // namespace testsupport
