// A TLS server connection over a TCP socket that moves ciphertext through memory BIOs in
// large blocks: one send per batch of records and one receive of up to 256 KiB at a time,
// instead of one system call per record.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <memory>
#include <span>
#include <utility>
#include <vector>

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

 private:
  boost::asio::awaitable<boost::system::error_code> flush();
  boost::asio::awaitable<boost::system::error_code> fill();
  boost::system::error_code sslError(int ret);

  boost::asio::ip::tcp::socket sock_;
  SSL* ssl_;
  BIO* rbio_;  // ciphertext received, for OpenSSL to read
  BIO* wbio_;  // appends the ciphertext OpenSSL writes to pendingOut_
  std::vector<uint8_t> rawIn_;
  std::vector<uint8_t> pendingOut_;  // ciphertext not yet handed to the socket
  std::vector<uint8_t> sending_;     // ciphertext of the send in flight

  static BIO_METHOD* outMethod();
  static int outWrite(BIO* b, const char* data, int len);
  static long outCtrl(BIO* b, int cmd, long num, void* ptr);
};

}  // namespace devrelay
