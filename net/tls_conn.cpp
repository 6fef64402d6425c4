#include "net/tls_conn.h"

#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/tcp_stream.h"
#include "net/tls.h"

namespace net {

namespace asio = boost::asio;

namespace {
constexpr size_t kNetBlock = 256 * 1024;
constexpr int kWriteChunk = 64 * 1024;
}  // namespace

TlsConn::TlsConn(asio::ip::tcp::socket sock) : sock_(std::move(sock)), netIn_(kNetBlock), netOut_(kNetBlock) {
  ssl_ = SSL_new(clientContext().native_handle());
  rbio_ = BIO_new(BIO_s_mem());
  wbio_ = BIO_new(BIO_s_mem());
  // An empty input buffer means "wait for more", not end of stream.
  BIO_set_mem_eof_return(rbio_, -1);
  BIO_set_mem_eof_return(wbio_, -1);
  SSL_set_bio(ssl_, rbio_, wbio_);
  SSL_set_connect_state(ssl_);
}

TlsConn::~TlsConn() {
  SSL_free(ssl_);  // frees both BIOs
}

void TlsConn::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Error TlsConn::sslError(int ret, const char* what) {
  int e = SSL_get_error(ssl_, ret);
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (e == SSL_ERROR_ZERO_RETURN) return ErrEOF();
  char buf[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
  return Error::msg(std::string("tls: ") + what + ": " + buf);
}

asio::awaitable<Error> TlsConn::flush() {
  while (BIO_pending(wbio_) > 0) {
    int n = BIO_read(wbio_, netOut_.data(), static_cast<int>(netOut_.size()));
    if (n <= 0) break;
    size_t off = 0;
    writing_ = true;
    lastProgress_ = std::chrono::steady_clock::now();
    while (off < static_cast<size_t>(n)) {
      auto [ec, w] = co_await sock_.async_write_some(asio::buffer(netOut_.data() + off, static_cast<size_t>(n) - off),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) {
        writing_ = false;
        co_return fromAsio(ec);
      }
      off += w;
      lastProgress_ = std::chrono::steady_clock::now();
    }
    writing_ = false;
  }
  co_return Error{};
}

asio::awaitable<Error> TlsConn::handshake() {
  for (;;) {
    int r = SSL_do_handshake(ssl_);
    if (Error e = co_await flush()) co_return e;
    if (r == 1) co_return Error{};
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ) {
      std::string why = verifyFailure(ssl_);
      Error err = sslError(r, "handshake failed");
      co_return why.empty() ? err : Error::msg(why);
    }
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(netIn_), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fromAsio(ec);
    BIO_write(rbio_, netIn_.data(), static_cast<int>(n));
  }
}

asio::awaitable<Result<size_t>> TlsConn::read_some(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    // Drain every record already received before going back to the socket.
    size_t total = 0;
    while (total < buf.size()) {
      int r = SSL_read(ssl_, buf.data() + total, static_cast<int>(std::min<size_t>(buf.size() - total, INT32_MAX)));
      if (r > 0) {
        total += static_cast<size_t>(r);
        continue;
      }
      int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_WANT_READ) break;
      if (total > 0) co_return total;
      co_return fail(sslError(r, "read"));
    }
    if (total > 0) co_return total;
    auto [ec, n] = co_await sock_.async_read_some(asio::buffer(netIn_), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(fromAsio(ec));
    BIO_write(rbio_, netIn_.data(), static_cast<int>(n));
  }
}

asio::awaitable<Error> TlsConn::write(std::span<const char> data) {
  size_t off = 0;
  while (off < data.size()) {
    int chunk = static_cast<int>(std::min<size_t>(data.size() - off, kWriteChunk));
    int r = SSL_write(ssl_, data.data() + off, chunk);
    if (r <= 0) co_return sslError(r, "write");
    off += static_cast<size_t>(r);
    if (BIO_pending(wbio_) >= static_cast<int>(kNetBlock)) {
      if (Error e = co_await flush()) co_return e;
    }
  }
  co_return co_await flush();
}

}  // namespace net
