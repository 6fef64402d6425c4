/*
 * Hands bytes from a writing coroutine straight to a reader: write publishes its span as
 * wdata_/wlen_ and waits until readers copy it all out. Writes go one at a time under mu_, with
 * the others queued in writeQueue_. The writeErr_ that closeRead sets stops both sides at once;
 * the readErr_ that closeWrite sets reaches readers only after the pending bytes.
 */
#include "net/pipe.h"

#include <cstring>

namespace net {

Pipe::Ends Pipe::make() {
  auto p = std::make_shared<Pipe>();
  return {std::make_shared<PipeReader>(p), std::make_shared<PipeWriter>(p)};
}

// Takes bytes of the pending write, or says what a reader gets now; nullopt: wait.
std::optional<Result<size_t>> Pipe::takeLocked(std::span<char> buf) {
  // writeErr_ wins over pending bytes. A 10-byte buf against wlen_ 25 takes 10 and leaves 15; the
  // writer wakes only when wlen_ reaches 0.
  if (writeErr_) return fail(writeErr_);
  if (wlen_ > 0) {
    size_t n = std::min(buf.size(), wlen_);
    std::memcpy(buf.data(), wdata_, n);
    wdata_ += n;
    wlen_ -= n;
    if (wlen_ == 0) wake(writer_);
    return n;
  }
  if (readErr_) return fail(readErr_);
  return std::nullopt;
}

asio::awaitable<Result<size_t>> Pipe::read(std::span<char> buf) {
  // An empty buffer returns 0 at once instead of waiting.
  if (buf.empty()) co_return 0;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (auto r = takeLocked(buf)) co_return std::move(*r);
    }
    co_await parkUntil(mu_, reader_, [this] { return wlen_ > 0 || readErr_ || writeErr_; });
  }
}

Result<size_t> Pipe::tryRead(std::span<char> buf) {
  std::lock_guard lk(mu_);
  if (auto r = takeLocked(buf)) return std::move(*r);
  // 0 means nothing is pending now; the end comes as the readErr_ failure.
  return 0;
}

size_t Pipe::available() {
  std::lock_guard lk(mu_);
  return wlen_;
}

void Pipe::setOnReadable(std::function<void()> fn, const void* owner) {
  std::lock_guard lk(mu_);
  onReadable_ = std::move(fn);
  onReadableOwner_ = owner;
  // Fires at once, with mu_ held, if bytes or the end already wait, so a late registration misses
  // nothing.
  if (onReadable_ && (wlen_ > 0 || readErr_)) onReadable_();
}

void Pipe::clearOnReadable(const void* owner) {
  std::lock_guard lk(mu_);
  // A later registration by another owner stays in place.
  if (onReadableOwner_ != owner) return;
  onReadable_ = nullptr;
  onReadableOwner_ = nullptr;
}

void Pipe::closeRead(Error err) {
  std::lock_guard lk(mu_);
  if (!writeErr_) writeErr_ = err ? err : ErrClosed();
  wake(reader_);
  wake(writer_);
  for (auto& w : writeQueue_) wake(w);
}

void Pipe::closeWrite(Error err) {
  std::lock_guard lk(mu_);
  if (!readErr_) readErr_ = err ? err : ErrEOF();
  wake(reader_);
  wake(writer_);
  if (onReadable_) onReadable_();
}

asio::awaitable<Result<size_t>> Pipe::write(std::span<const char> data) {
  // Writes are serialised: one pending offer at a time.
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (writeErr_) co_return fail(writeErr_);
      if (readErr_) co_return fail(ErrClosed());
      if (!writing_) {
        writing_ = true;
        break;
      }
    }
    // Another write holds the pipe: queue a resumer, or post at once if that write finished or the
    // pipe closed meanwhile; then try to claim again.
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          std::unique_lock lk(mu_);
          if (!writing_ || writeErr_ || readErr_) {
            lk.unlock();
            asio::post(ex, std::move(handler));
            return;
          }
          writeQueue_.emplace_back([h = std::move(handler), ex]() mutable { asio::post(ex, std::move(h)); });
        },
        asio::use_awaitable);
  }

  size_t total = data.size();
  {
    std::lock_guard lk(mu_);
    wdata_ = data.data();
    wlen_ = data.size();
    // Empty data wakes no one; with wlen_ already 0 the write completes as 0 bytes.
    if (wlen_ > 0) {
      wake(reader_);
      if (onReadable_) onReadable_();
    }
  }
  for (;;) {
    co_await parkUntil(mu_, writer_, [this] { return wlen_ == 0 || writeErr_ || readErr_; });
    std::lock_guard lk(mu_);
    if (wlen_ == 0 || writeErr_ || readErr_) {
      size_t done = total - wlen_;
      bool complete = wlen_ == 0;
      wdata_ = nullptr;
      wlen_ = 0;
      writing_ = false;
      // Hand the pipe to the next queued writer, which re-checks writing_ before claiming it.
      if (!writeQueue_.empty()) {
        Resumer next = std::move(writeQueue_.front());
        writeQueue_.pop_front();
        next();
      }
      // A write cut short reports the error, not how much the reader already took.
      if (complete) co_return done;
      co_return fail(writeErr_ ? writeErr_ : ErrClosed());
    }
  }
}

asio::awaitable<Result<size_t>> PipeReader::write_some(std::span<const char>) {
  co_return fail("write on the read end of a pipe");
}

asio::awaitable<Result<size_t>> PipeWriter::read_some(std::span<char>) {
  co_return fail("read on the write end of a pipe");
}

}  // namespace net
