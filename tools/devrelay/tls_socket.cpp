#include "tools/devrelay/tls_socket.h"

#include <openssl/err.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl/error.hpp>

#include "net/socket_calls.h"

namespace devrelay {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr auto useTuple = asio::as_tuple(asio::use_awaitable);
// The engine's record buffer: with read-ahead one receive takes up to this much ciphertext.
constexpr size_t kReadBuffer = 256 << 10;
}  // namespace

TlsSocket::TlsSocket(asio::ip::tcp::socket sock, SSL_CTX* ctx) : sock_(std::move(sock)), ssl_(SSL_new(ctx)) {
  error_code ec;
  sock_.non_blocking(true, ec);  // the BIO receives without blocking
  if (!ssl_) return;
  BIO* bio = BIO_new(bioMethod());
  if (!bio) {
    SSL_free(ssl_);
    ssl_ = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one BIO for both directions; the SSL object owns it
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadBuffer);
  SSL_set_accept_state(ssl_);
}

TlsSocket::~TlsSocket() {
  if (ssl_) SSL_free(ssl_);  // frees the BIO
}

bool TlsSocket::hasPendingOutput() const { return !pendingOut_.empty(); }

// The socket BIO: reads receive from the socket straight into the engine's buffer; writes
// append to pendingOut_, which flush() sends, so a read that makes TLS output during a send
// cannot disturb the bytes being sent.
BIO_METHOD* TlsSocket::bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "devrelay-socket");
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int TlsSocket::bioRead(BIO* b, char* out, int len) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(b));
  if (!self) {
    BIO_clear_retry_flags(b);
    return 0;
  }
  return net::socketBioRead(b, self->sock_, self->recv_, out, len);
}

int TlsSocket::bioWrite(BIO* b, const char* data, int len) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!self || len < 0) return -1;
  auto* p = reinterpret_cast<const uint8_t*>(data);
  self->pendingOut_.insert(self->pendingOut_.end(), p, p + len);
  return len;
}

long TlsSocket::bioCtrl(BIO* b, int cmd, long, void*) {
  auto* self = static_cast<TlsSocket*>(BIO_get_data(b));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return self ? static_cast<long>(self->pendingOut_.size()) : 0;
    case BIO_CTRL_EOF:
      return self && self->recv_.peerClosed ? 1 : 0;
    default:
      return 0;
  }
}

error_code TlsSocket::sslError(int ret) {
  int e = SSL_get_error(ssl_, ret);
  if (e == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
  // The socket ended or failed under the engine: that is the error, not the engine's
  // complaint about a truncated stream.
  if (recv_.peerClosed || recv_.error) {
    ERR_clear_error();
    return recv_.error ? error_code(recv_.error.value(), boost::system::system_category()) : error_code(asio::error::eof);
  }
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return asio::error::connection_aborted;
  return error_code(static_cast<int>(code), asio::error::get_ssl_category());
}

// A peeking receive completes at once when data arrived before the wait was queued.
asio::awaitable<error_code> TlsSocket::waitReadable() {
  uint8_t probe;
  auto [ec, n] = co_await sock_.async_receive(asio::buffer(&probe, 1), asio::socket_base::message_peek, useTuple);
  recv_.mayRecv = true;
  if (ec && ec != asio::error::eof) co_return ec;
  co_return error_code();  // end of stream shows up in the next receive
}

asio::awaitable<error_code> TlsSocket::handshake() {
  if (!ssl_) co_return asio::error::no_memory;
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (hasPendingOutput()) {
      if (auto ec = co_await flush()) co_return ec;
    }
    if (r == 1) co_return error_code();
    if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) co_return sslError(r);
    if (auto ec = co_await waitReadable()) co_return ec;
  }
}

asio::awaitable<std::pair<error_code, size_t>> TlsSocket::readSome(std::span<uint8_t> buf) {
  for (;;) {
    // Take every record already received before going back to the socket, so the caller
    // handles one big block.
    const net::RecordsRead rr =
        net::readRecords(ssl_, std::span(reinterpret_cast<char*>(buf.data()), buf.size()));
    if (rr.total > 0) co_return std::pair{error_code(), rr.total};
    if (rr.sslError != SSL_ERROR_WANT_READ && rr.sslError != SSL_ERROR_NONE) {
      co_return std::pair{sslError(rr.ret), size_t{0}};
    }
    if (auto ec = co_await waitReadable()) co_return std::pair{ec, size_t{0}};
  }
}

asio::awaitable<error_code> TlsSocket::write(std::span<const uint8_t> data) {
  if (!encrypt(data)) co_return sslError(0);
  co_return co_await flush();
}

bool TlsSocket::encrypt(std::span<const uint8_t> data) {
  if (data.empty()) return true;
  size_t written = 0;
  ERR_clear_error();
  // The BIO never pushes back, so the whole buffer becomes records at once.
  return SSL_write_ex(ssl_, data.data(), data.size(), &written) == 1 && written == data.size();
}

bool TlsSocket::sendNow() {
  size_t sent = 0;
  while (sent < pendingOut_.size()) {
    error_code ec;
    size_t n = sock_.send(asio::buffer(pendingOut_.data() + sent, pendingOut_.size() - sent), 0, ec);
    if (ec) break;  // would block, or an error the next write() reports
    sent += n;
  }
  pendingOut_.erase(pendingOut_.begin(), pendingOut_.begin() + static_cast<std::ptrdiff_t>(sent));
  return pendingOut_.empty();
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

}  // namespace devrelay
