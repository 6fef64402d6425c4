// A TCP connection as a byte stream. Operations and close must come from one strand (the
// connection's tasks all run there), as Asio requires for one socket.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <vector>

#include "net/byte_stream.h"

namespace net {

// Maps an Asio error to our error model; end of stream becomes ErrEOF().
inline Error fromAsio(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::eof) return ErrEOF();
  return Error::sys(std::error_code(ec));
}

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(boost::asio::ip::tcp::socket s) : s_(std::move(s)) {}

  boost::asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override {
    auto [ec, n] = co_await s_.async_read_some(boost::asio::buffer(buf.data(), buf.size()),
                                               boost::asio::as_tuple(boost::asio::use_awaitable));
    if (n > 0) co_return n;
    co_return fail(ec ? fromAsio(ec) : ErrEOF());
  }

  // Writes all of data, directly as far as the socket takes it (see write_gather).
  boost::asio::awaitable<Result<size_t>> write_some(std::span<const char> data) override {
    const std::span<const char> one[] = {data};
    co_return co_await write_gather(one);
  }

  // One send for all pieces (a gathering write) instead of one per piece. What the socket
  // takes at once is written directly: an asynchronous write that completes at once still
  // hands its completion to the scheduler, which may wake another thread to resume the
  // writer. Only the rest, if any, waits for the socket through the reactor.
  boost::asio::awaitable<Result<size_t>> write_gather(std::span<const std::span<const char>> pieces) override {
    bufs_.clear();
    size_t total = 0;
    for (auto piece : pieces) {
      if (piece.empty()) continue;
      bufs_.emplace_back(piece.data(), piece.size());
      total += piece.size();
    }
    boost::system::error_code ec;
    if (!s_.non_blocking()) s_.non_blocking(true, ec);
    size_t done = 0;
    while (!ec && done < total) {
      const size_t n = s_.write_some(bufs_, ec);
      done += n;
      consume(n);
    }
    if (ec && ec != boost::asio::error::would_block && ec != boost::asio::error::try_again) {
      co_return fail(fromAsio(ec));
    }
    if (done < total) {
      auto [wec, n] = co_await boost::asio::async_write(s_, bufs_, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) co_return fail(fromAsio(wec));
    }
    co_return total;
  }

  Error close() override {
    boost::system::error_code ec;
    s_.close(ec);
    return {};
  }

  boost::asio::ip::tcp::socket& socket() { return s_; }

 private:
  // Drops the first n bytes from bufs_.
  void consume(size_t n) {
    size_t k = 0;
    while (n > 0 && k < bufs_.size()) {
      if (n < bufs_[k].size()) {
        bufs_[k] += n;
        break;
      }
      n -= bufs_[k].size();
      k++;
    }
    bufs_.erase(bufs_.begin(), bufs_.begin() + static_cast<std::ptrdiff_t>(k));
  }

  boost::asio::ip::tcp::socket s_;
  std::vector<boost::asio::const_buffer> bufs_;  // write_gather's, kept for its capacity
};

}  // namespace net
