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

  boost::asio::awaitable<Result<size_t>> write_some(std::span<const char> data) override {
    auto [ec, n] = co_await boost::asio::async_write(s_, boost::asio::buffer(data.data(), data.size()),
                                                     boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return fail(fromAsio(ec));
    co_return n;
  }

  // One send for all pieces (a gathering write) instead of one per piece.
  boost::asio::awaitable<Result<size_t>> write_gather(std::span<const std::span<const char>> pieces) override {
    std::vector<boost::asio::const_buffer> bufs;
    bufs.reserve(pieces.size());
    for (auto piece : pieces) bufs.emplace_back(piece.data(), piece.size());
    auto [ec, n] = co_await boost::asio::async_write(s_, bufs, boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return fail(fromAsio(ec));
    co_return n;
  }

  Error close() override {
    boost::system::error_code ec;
    s_.close(ec);
    return {};
  }

  boost::asio::ip::tcp::socket& socket() { return s_; }

 private:
  boost::asio::ip::tcp::socket s_;
};

}  // namespace net
