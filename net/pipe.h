// A synchronous in-memory pipe: a write completes only once readers have taken every byte
// of it. Closing either end wakes both sides.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "net/async.h"
#include "net/byte_stream.h"

namespace net {

class Pipe {
 public:
  struct Ends;
  // Makes a pipe and returns its two ends.
  static Ends make();

  // Reader side ----------------------------------------------------------------------
  asio::awaitable<Result<size_t>> read(std::span<char> buf);
  // Takes what a pending writer offers, without waiting: the count taken (0 when nothing is
  // on offer yet), or the error the reader would get (ErrEOF once the writer closed).
  Result<size_t> tryRead(std::span<char> buf);
  // Bytes a pending writer offers right now.
  size_t available();
  // Called (under the pipe's lock, so it must only post work) whenever a writer starts
  // offering bytes or the writer side closes. For readers that are not coroutines. owner
  // names who installed it, so a late clear by a former reader cannot remove a newer one.
  void setOnReadable(std::function<void()> fn, const void* owner = nullptr);
  void clearOnReadable(const void* owner);
  // Closes the read side: pending and later writes fail with err (ErrClosed() when empty).
  void closeRead(Error err = {});

  // Writer side ----------------------------------------------------------------------
  asio::awaitable<Result<size_t>> write(std::span<const char> data);
  // Closes the write side: readers get err after the pending bytes (ErrEOF() when empty).
  void closeWrite(Error err = {});

 private:
  std::optional<Result<size_t>> takeLocked(std::span<char> buf);

  std::mutex mu_;
  const char* wdata_ = nullptr;  // bytes of the pending write not yet taken
  size_t wlen_ = 0;
  bool writing_ = false;  // a write is in progress (writes are serialised)
  Resumer reader_;
  Resumer writer_;
  std::deque<Resumer> writeQueue_;
  std::function<void()> onReadable_;
  const void* onReadableOwner_ = nullptr;
  Error readErr_;   // set when the write side closed: what readers get
  Error writeErr_;  // set when the read side closed: what writers get
};

// The two ends as byte streams.
class PipeReader final : public ByteStream {
 public:
  explicit PipeReader(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  asio::awaitable<Result<size_t>> read_some(std::span<char> buf) override { return p_->read(buf); }
  asio::awaitable<Result<size_t>> write_some(std::span<const char>) override;
  Error close() override {
    p_->closeRead();
    return {};
  }
  Pipe& pipe() { return *p_; }

 private:
  std::shared_ptr<Pipe> p_;
};

class PipeWriter final : public ByteStream {
 public:
  explicit PipeWriter(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
  asio::awaitable<Result<size_t>> read_some(std::span<char>) override;
  asio::awaitable<Result<size_t>> write_some(std::span<const char> data) override { return p_->write(data); }
  Error close() override {
    p_->closeWrite();
    return {};
  }
  Pipe& pipe() { return *p_; }

 private:
  std::shared_ptr<Pipe> p_;
};

struct Pipe::Ends {
  std::shared_ptr<PipeReader> reader;
  std::shared_ptr<PipeWriter> writer;
};

}  // namespace net
