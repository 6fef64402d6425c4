// A TLS server connection over a TCP socket. The engine reads ciphertext straight from the
// socket into its own record buffer (read-ahead: one receive of up to 256 KiB fills many
// records), and the records it writes are gathered and sent in large blocks, so each
// direction costs one system call per batch of records rather than one per record.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "net/tls_conn.h"

namespace devrelay {

class TlsSocket {
 public:
  TlsSocket(boost::asio::ip::tcp::socket sock, SSL_CTX* ctx);
  ~TlsSocket();
  TlsSocket(const TlsSocket&) = delete;
  TlsSocket& operator=(const TlsSocket&) = delete;

  boost::asio::ip::tcp::socket& socket() { return sock_; }
  SSL* native() { return ssl_; }

  boost::asio::awaitable<boost::system::error_code> handshake();
  // Decrypted bytes into buf (at least one byte unless an error is returned).
  boost::asio::awaitable<std::pair<boost::system::error_code, size_t>> readSome(std::span<uint8_t> buf);
  // Encrypts data (may be empty) and sends it together with any TLS output still pending.
  // Only one write at a time; a read may run alongside.
  boost::asio::awaitable<boost::system::error_code> write(std::span<const uint8_t> data);
  // TLS output produced outside write() (for example by a read or encrypt()) is waiting.
  bool hasPendingOutput() const;
  size_t pendingOutput() const { return pendingOut_.size(); }
  // Encrypts data into records queued for the next write() without sending anything, so a
  // caller can turn bytes into records where they lie instead of gathering them first.
  bool encrypt(std::span<const uint8_t> data);
  // Sends queued records that the socket takes at once, without waiting; true when none is
  // left. Only while no write() runs.
  bool sendNow();

 private:
  boost::asio::awaitable<boost::system::error_code> flush();
  // Waits until the socket has bytes (or an error) without taking any.
  boost::asio::awaitable<boost::system::error_code> waitReadable();
  boost::system::error_code sslError(int ret);

  boost::asio::ip::tcp::socket sock_;
  SSL* ssl_;
  net::SocketReadState recv_;
  std::vector<uint8_t> pendingOut_;  // ciphertext not yet handed to the socket
  std::vector<uint8_t> sending_;     // ciphertext of the send in flight

  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* b, char* out, int len);
  static int bioWrite(BIO* b, const char* data, int len);
  static long bioCtrl(BIO* b, int cmd, long num, void* ptr);
};

}  // namespace devrelay
