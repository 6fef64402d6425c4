// A TLS client connection over a TCP socket, with the TLS engine fed through memory buffers:
// the socket is read and written in large blocks (many TLS records per system call) instead
// of one record at a time. Reads and writes may run at the same time from tasks on one strand.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "net/error.h"

namespace net {

class TlsConn {
 public:
  // Takes a connected socket; the TLS session uses the shared client context.
  explicit TlsConn(boost::asio::ip::tcp::socket sock);
  ~TlsConn();
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  SSL* native_handle() { return ssl_; }
  boost::asio::ip::tcp::socket& socket() { return sock_; }

  // Runs the client handshake. A rejected certificate fails with the reason the verifier
  // recorded (see verifyFailure in net/tls.h).
  boost::asio::awaitable<Error> handshake();
  // Reads decrypted bytes (at least one); ErrEOF() once the peer has closed.
  boost::asio::awaitable<Result<size_t>> read_some(std::span<char> buf);
  // Encrypts and sends all of data (an empty span sends whatever the engine has queued).
  boost::asio::awaitable<Error> write(std::span<const char> data);
  // Closes the socket: pending operations fail.
  void close();

  // When the current write started waiting without progress, or nullopt when no write is
  // blocked (for write time limits).
  std::optional<std::chrono::steady_clock::time_point> writeStalledSince() const {
    return writing_ ? std::optional(lastProgress_) : std::nullopt;
  }

 private:
  boost::asio::awaitable<Error> flush();
  Error sslError(int ret, const char* what);

  boost::asio::ip::tcp::socket sock_;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // ciphertext from the network, read by the engine
  BIO* wbio_ = nullptr;  // ciphertext from the engine, to the network
  std::vector<char> netIn_;
  std::vector<char> netOut_;
  bool writing_ = false;
  std::chrono::steady_clock::time_point lastProgress_;
};

}  // namespace net
