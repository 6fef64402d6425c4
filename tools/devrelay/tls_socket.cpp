#include "tools/devrelay/tls_socket.h"

#include <openssl/err.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>

namespace devrelay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kRawInSize = 256 << 10;
}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket sock, SSL_CTX* ctx)
    : sock_(std::move(sock)), ssl_(SSL_new(ctx)), rbio_(BIO_new(BIO_s_mem())), wbio_(BIO_new(outMethod())) {
  rawIn_.resize(kRawInSize);
  if (wbio_) BIO_set_data(wbio_, this);
  if (ssl_ && rbio_ && wbio_) {
    // An empty read BIO means "wait for more", not end of stream.
    BIO_set_mem_eof_return(rbio_, -1);
    SSL_set_bio(ssl_, rbio_, wbio_);  // the SSL object owns both from here
    SSL_set_accept_state(ssl_);
  }
}

TlsSocket::~TlsSocket() {
  if (ssl_) {
    SSL_free(ssl_);
  } else {
    BIO_free(rbio_);
    BIO_free(wbio_);
  }
}

bool TlsSocket::hasPendingOutput() const { return !pendingOut_.empty(); }

// The write BIO appends to pendingOut_ directly, so records reach the socket with one copy
// and a read that makes TLS output during a send cannot disturb the bytes being sent.
BIO_METHOD* TlsSocket::outMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls-out");
    BIO_meth_set_write(m, outWrite);
    BIO_meth_set_ctrl(m, outCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int TlsSocket::outWrite(BIO* b, const char* data, int len) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(b));
  if (!self || len < 0) return -1;
  auto* p = reinterpret_cast<const uint8_t*>(data);
  self->pendingOut_.insert(self->pendingOut_.end(), p, p + len);
  return len;
}

long TlsSocket::outCtrl(BIO* b, int cmd, long, void*) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
    case BIO_CTRL_PENDING:
      return self ? static_cast<long>(self->pendingOut_.size()) : 0;
    default:
      return 0;
  }
}

error_code TlsSocket::sslError(int ret) {
  int e = SSL_get_error(ssl_, ret);
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return asio::error::connection_aborted;
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

asio::awaitable<error_code> TlsSocket::handshake() {
  if (!ssl_ || !rbio_ || !wbio_) co_return asio::error::no_memory;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (hasPendingOutput()) {
      if (auto ec = co_await flush()) co_return ec;
    }
    if (r == 1) co_return error_code();
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) co_return sslError(r);
    if (auto ec = co_await fill()) co_return ec;
  }
}

asio::awaitable<std::pair<error_code, size_t>> TlsSocket::readSome(std::span<uint8_t> buf) {
  size_t total = 0;
  for (;;) {
    size_t got = 0;
    ERR_clear_error();
    int r = SSL_read_ex(ssl_, buf.data() + total, buf.size() - total, &got);
    if (r == 1) {
      total += got;
      // Take whatever else is already decryptable, so the caller handles one big block.
      if (total < buf.size() && (SSL_pending(ssl_) > 0 || BIO_ctrl_pending(rbio_) > 0)) continue;
      co_return std::pair{error_code(), total};
    }
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) {
      if (total > 0) co_return std::pair{error_code(), total};
      co_return std::pair{sslError(r), size_t{0}};
    }
    if (total > 0) co_return std::pair{error_code(), total};
    if (auto ec = co_await fill()) co_return std::pair{ec, size_t{0}};
  }
}

asio::awaitable<error_code> TlsSocket::write(std::span<const uint8_t> data) {
  if (!data.empty()) {
    size_t written = 0;
    ERR_clear_error();
    // Memory BIOs never push back, so the whole buffer becomes records at once.
    if (SSL_write_ex(ssl_, data.data(), data.size(), &written) != 1 || written != data.size()) {
      co_return sslError(0);
    }
  }
  co_return co_await flush();
}

bool TlsSocket::encrypt(std::span<const uint8_t> data) {
  if (data.empty()) return true;
  size_t written = 0;
  ERR_clear_error();
  return SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1 && written == data.size();
}

asio::awaitable<error_code> TlsSocket::flush() {
  while (!pendingOut_.empty()) {
    sending_.swap(pendingOut_);
    auto [ec, sent] = co_await asio::async_write(sock_, asio::buffer(sending_), useTuple);
    sending_.clear();
    if (ec) co_return ec;
  }
  co_return error_code();
}

asio::awaitable<error_code> TlsSocket::fill() {
  auto [ec, n] = co_await sock_.async_read_some(asio::buffer(rawIn_), useTuple);
  if (ec) co_return ec;
  if (BIO_write(rbio_, rawIn_.data(), static_cast<int>(n)) != static_cast<int>(n)) co_return asio::error::no_memory;
  co_return error_code();
}

}  // namespace devrelay
