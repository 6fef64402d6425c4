// A TLS client connection over a TCP socket. The engine reads ciphertext straight from the
// socket into its own record buffer (read-ahead, one receive fills many records), and the
// records it writes are gathered in one buffer that goes out in a single send. Reads and
// writes may run at the same time from tasks on one strand.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <optional>
#include <span>
#include <system_error>
#include <vector>

#include "net/error.h"

namespace net {

// What the reads of a socket BIO learned about its non-blocking socket.
struct SocketReadState {
  bool mayRecv = false;     // the socket may have bytes: receive before waiting
  bool peerClosed = false;  // a receive returned end of stream
  std::error_code error;    // a receive failed with this error
};

// The read function of a socket BIO: receives into out without waiting and sets the BIO's
// retry flag when the socket has nothing (or mayRecv says to wait for readiness first).
int socketBioRead(BIO* b, boost::asio::ip::tcp::socket& sock, SocketReadState& st, char* out, int len);

// One pass over the records the engine already holds: the bytes taken into buf, and when a
// read stopped the pass, its return value and SSL error (SSL_ERROR_WANT_READ: the engine
// needs the socket again).
struct RecordsRead {
  size_t total = 0;
  int ret = 1;
  int sslError = SSL_ERROR_NONE;
};
RecordsRead readRecords(SSL* ssl, std::span<char> buf);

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
  // Encrypts data and sends what the socket takes at once, without waiting; the rest stays
  // queued for the next write(). True when nothing is left queued. Not while a write() runs.
  Result<bool> writeNow(std::span<const char> data);
  // Records encrypted but not yet sent (write() with an empty span sends them).
  bool hasQueuedOutput() const { return !pendingOut_.empty(); }
  // Closes the socket: pending operations fail.
  void close();

  // When the current write started waiting without progress, or nullopt when no write is
  // blocked (for write time limits).
  std::optional<std::chrono::steady_clock::time_point> writeStalledSince() const {
    return writing_ ? std::optional(lastProgress_) : std::nullopt;
  }

 private:
  boost::asio::awaitable<Error> flush();
  boost::asio::awaitable<Error> waitReadable();
  Error sslError(int ret, const char* what);
  // Why the last socket receive made no progress: end of stream or a system error.
  Error receiveFailure() const;

  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* b, char* out, int len);
  static int bioWrite(BIO* b, const char* data, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);

  boost::asio::ip::tcp::socket sock_;
  SSL* ssl_ = nullptr;
  SocketReadState recv_;
  std::vector<char> pendingOut_;  // records written by the engine, not yet sent
  std::vector<char> sending_;     // records of the send in flight
  bool writing_ = false;
  std::chrono::steady_clock::time_point lastProgress_;
};

}  // namespace net
