// QUIC streams seen through the byte-stream seams of io.h, so that the frame reader and
// the request writer can work on them.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <span>

#include "quic/http3/io.h"
#include "quic/stream_interface.h"

namespace quic::http3 {

class quicReader final : public Reader {
 public:
  explicit quicReader(quic::ReceiveStream& s) : s_(s) {}
  boost::asio::awaitable<IOResult> Read(std::span<uint8_t> p) override {
    quic::IOResult r = co_await s_.Read(p);
    co_return IOResult{r.n, std::move(r.err)};
  }

 private:
  quic::ReceiveStream& s_;
};

class quicWriter final : public Writer {
 public:
  explicit quicWriter(quic::SendStream& s) : s_(s) {}
  boost::asio::awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    quic::IOResult r = co_await s_.Write(p);
    co_return IOResult{r.n, std::move(r.err)};
  }

 private:
  quic::SendStream& s_;
};

// Fills p completely; a stream that ends first fails with net::ErrEOF().
boost::asio::awaitable<net::Error> readFull(Reader& r, std::span<uint8_t> p);

}  // namespace quic::http3
