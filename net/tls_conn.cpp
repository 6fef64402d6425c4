#include "net/tls_conn.h"

#include <openssl/err.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/socket_calls.h"
#include "net/tcp_stream.h"
#include "net/tls.h"

namespace net {

namespace asio = boost::asio;

namespace {
// The engine's record buffer: with read-ahead one receive takes up to this much ciphertext.
constexpr size_t kReadBuffer = 256 * 1024;
// Gathered records are sent once they reach this size, so a large write streams out while
// it is being encrypted instead of growing one buffer.
constexpr size_t kSendBlock = 256 * 1024;
constexpr size_t kWriteChunk = 64 * 1024;
}  // namespace

// The socket BIO: reads receive from the socket straight into the engine's buffer; writes
// append to pendingOut_, which flush() sends.
BIO_METHOD* TlsConn::bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tls-conn-socket");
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

int socketBioRead(BIO* b, boost::asio::ip::tcp::socket& sock, SocketReadState& st, char* out, int len) {
  BIO_clear_retry_flags(b);
  if (len <= 0) return 0;
  if (!st.mayRecv) {
    BIO_set_retry_read(b);
    return -1;
  }
  auto n = receiveNow(sock, std::span(out, static_cast<size_t>(len)));
  if (!n) {
    if (isWouldBlock(n.error())) {
      st.mayRecv = false;
      BIO_set_retry_read(b);
    } else {
      st.error = n.error();
    }
    return -1;
  }
  if (*n == 0) {
    st.peerClosed = true;
    return 0;
  }
  // A short read most likely emptied the socket: wait for readiness before the next
  // receive instead of spending a system call on a would-block answer.
  if (*n < static_cast<size_t>(len)) st.mayRecv = false;
  return static_cast<int>(*n);
}

RecordsRead readRecords(SSL* ssl, std::span<char> buf) {
  RecordsRead rr;
  while (rr.total < buf.size()) {
    size_t got = 0;
    ERR_clear_error();
    rr.ret = SSL_read_ex(ssl, buf.data() + rr.total, buf.size() - rr.total, &got);
    if (rr.ret != 1) {
      rr.sslError = SSL_get_error(ssl, rr.ret);
      break;
    }
    rr.total += got;
    if (!SSL_has_pending(ssl)) break;
  }
  return rr;
}

int TlsConn::bioRead(BIO* b, char* out, int len) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(b));
  if (!self) {
    BIO_clear_retry_flags(b);
    return 0;
  }
  return socketBioRead(b, self->sock_, self->recv_, out, len);
}

int TlsConn::bioWrite(BIO* b, const char* data, int len) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(b));
  BIO_clear_retry_flags(b);
  if (!self || len < 0) return -1;
  self->pendingOut_.insert(self->pendingOut_.end(), data, data + len);
  return len;
}

long TlsConn::bioCtrl(BIO* b, int cmd, long, void*) {
  auto* self = static_cast<TlsConn*>(BIO_get_data(b));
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

TlsConn::TlsConn(asio::ip::tcp::socket sock) : sock_(std::move(sock)) {
  boost::system::error_code ec;
  sock_.non_blocking(true, ec);  // the BIO receives without blocking
  ssl_ = SSL_new(clientContext().native_handle());
  BIO* bio = BIO_new(bioMethod());
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);  // one BIO for both directions; the SSL object owns it
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadBuffer);
  SSL_set_connect_state(ssl_);
}

TlsConn::~TlsConn() {
  SSL_free(ssl_);  // frees the BIO
}

void TlsConn::close() {
  boost::system::error_code ec;
  sock_.close(ec);
}

Error TlsConn::receiveFailure() const {
  if (recv_.error) return Error::sys(recv_.error);
  return ErrEOF();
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

// Waits until the socket has bytes (or an error) without taking any: a peeking receive
// completes at once when data arrived before the wait was queued.
asio::awaitable<Error> TlsConn::waitReadable() {
  char probe;
  auto [ec, n] = co_await sock_.async_receive(asio::buffer(&probe, 1), asio::socket_base::message_peek,
                                              asio::as_tuple(asio::use_awaitable));
  recv_.mayRecv = true;
  if (ec && ec != asio::error::eof) co_return fromAsio(ec);
  co_return Error{};  // end of stream shows up in the next receive
}

asio::awaitable<Error> TlsConn::flush() {
  while (!pendingOut_.empty()) {
    sending_.swap(pendingOut_);
    size_t off = 0;
    writing_ = true;
    lastProgress_ = std::chrono::steady_clock::now();
    while (off < sending_.size()) {
      auto [ec, w] = co_await sock_.async_write_some(asio::buffer(sending_.data() + off, sending_.size() - off),
                                                      asio::as_tuple(asio::use_awaitable));
      if (ec) {
        writing_ = false;
        sending_.clear();
        co_return fromAsio(ec);
      }
      off += w;
      lastProgress_ = std::chrono::steady_clock::now();
    }
    writing_ = false;
    sending_.clear();
  }
  co_return Error{};
}

asio::awaitable<Error> TlsConn::handshake() {
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    if (Error e = co_await flush()) co_return e;
    if (r == 1) co_return Error{};
    int e = SSL_get_error(ssl_, r);
    if (e != SSL_ERROR_WANT_READ) {
      std::string why = verifyFailure(ssl_);
      if (!why.empty()) co_return Error::msg(why);
      if (recv_.peerClosed || recv_.error) {
        ERR_clear_error();
        co_return receiveFailure();
      }
      co_return sslError(r, "handshake failed");
    }
    if (Error err = co_await waitReadable()) co_return err;
  }
}

asio::awaitable<Result<size_t>> TlsConn::read_some(std::span<char> buf) {
  if (buf.empty()) co_return 0;
  for (;;) {
    // Take every record already received before going back to the socket.
    const RecordsRead rr = readRecords(ssl_, buf);
    if (rr.total > 0) co_return rr.total;
    if (rr.sslError != SSL_ERROR_WANT_READ && rr.sslError != SSL_ERROR_NONE) {
      if (rr.sslError != SSL_ERROR_ZERO_RETURN && (recv_.peerClosed || recv_.error)) {
        ERR_clear_error();
        co_return fail(receiveFailure());
      }
      co_return fail(sslError(rr.ret, "read"));
    }
    // Records the engine wrote while reading (a key update answer) go out with the next
    // write; they are small and never needed for progress of this read.
    if (Error e = co_await waitReadable()) co_return fail(e);
  }
}

Result<bool> TlsConn::writeNow(std::span<const char> data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t written = 0;
    ERR_clear_error();
    int r = SSL_write_ex(ssl_, data.data() + off, std::min(data.size() - off, kWriteChunk), &written);
    if (r != 1) return fail(sslError(r, "write"));
    off += written;
  }
  if (writing_) return false;  // the running write sends them after its own
  size_t sent = 0;
  while (sent < pendingOut_.size()) {
    boost::system::error_code ec;
    size_t n = sock_.send(asio::buffer(pendingOut_.data() + sent, pendingOut_.size() - sent), 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) break;
    if (ec) return fail(fromAsio(ec));
    sent += n;
  }
  pendingOut_.erase(pendingOut_.begin(), pendingOut_.begin() + static_cast<std::ptrdiff_t>(sent));
  return pendingOut_.empty();
}

asio::awaitable<Error> TlsConn::write(std::span<const char> data) {
  size_t off = 0;
  while (off < data.size()) {
    size_t chunk = std::min(data.size() - off, kWriteChunk);
    size_t written = 0;
    ERR_clear_error();
    int r = SSL_write_ex(ssl_, data.data() + off, chunk, &written);
    if (r != 1) co_return sslError(r, "write");
    off += written;
    if (pendingOut_.size() >= kSendBlock) {
      if (Error e = co_await flush()) co_return e;
    }
  }
  co_return co_await flush();
}

}  // namespace net
