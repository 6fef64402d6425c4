// In-memory ends of the HTTP/3 byte-stream seams, and a way to run one coroutine to the end.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "quic/http3/io.h"

namespace quic::http3::testing {

template <class T>
T runSync(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  return std::move(*out);
}

inline std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// Hands out its bytes at most `chunk` at a time; the last bytes come together with EOF,
// as a stream that learns of its end with the final data does. After the bytes, a
// configured error (default EOF).
class memReader final : public ReadCloser {
 public:
  explicit memReader(std::vector<uint8_t> data, size_t chunk = SIZE_MAX) : data_(std::move(data)), chunk_(chunk) {}

  boost::asio::awaitable<IOResult> Read(std::span<uint8_t> p) override {
    const size_t n = std::min({p.size(), chunk_, data_.size() - pos_});
    if (n) std::memcpy(p.data(), data_.data() + pos_, n);
    pos_ += n;
    IOResult r{n, {}};
    if (pos_ == data_.size()) r.err = endErr;
    co_return r;
  }
  net::Error Close() override {
    closed = true;
    return {};
  }

  size_t Unread() const { return data_.size() - pos_; }

  net::Error endErr = net::ErrEOF();
  bool closed = false;

 private:
  std::vector<uint8_t> data_;
  size_t chunk_;
  size_t pos_ = 0;
};

class memWriter final : public Writer {
 public:
  boost::asio::awaitable<IOResult> Write(std::span<const uint8_t> p) override {
    writes.emplace_back(p.begin(), p.end());
    co_return IOResult{p.size(), failWith};
  }
  std::vector<std::vector<uint8_t>> writes;
  net::Error failWith;
};

}  // namespace quic::http3::testing
