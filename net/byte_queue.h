// A FIFO of bytes kept in fixed-size blocks: appends and reads never move stored bytes, and
// an empty queue holds no memory beyond one spare block. Blocks come from a bounded
// process-wide pool, so a queue that fills and drains over and over does not keep asking
// the allocator (and the kernel) for memory.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace net {

class BlockPool {
 public:
  static constexpr size_t kBlock = 16 * 1024;
  static constexpr size_t kMaxCached = 1024;  // 16 MiB

  static std::unique_ptr<char[]> get() {
    BlockPool& p = instance();
    {
      std::lock_guard lk(p.mu_);
      if (!p.free_.empty()) {
        auto b = std::move(p.free_.back());
        p.free_.pop_back();
        return b;
      }
    }
    return std::unique_ptr<char[]>(new char[kBlock]);
  }
  static void put(std::unique_ptr<char[]> b) {
    BlockPool& p = instance();
    std::lock_guard lk(p.mu_);
    if (p.free_.size() < kMaxCached) p.free_.push_back(std::move(b));
  }

 private:
  static BlockPool& instance() {
    static BlockPool* p = new BlockPool();  // never destroyed: queues may outlive statics
    return *p;
  }
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

class ByteQueue {
 public:
  static constexpr size_t kBlock = BlockPool::kBlock;

  ByteQueue() = default;
  ByteQueue(const ByteQueue&) = delete;
  ByteQueue& operator=(const ByteQueue&) = delete;
  ~ByteQueue() { clear(); }

  void append(const void* data, size_t len) {
    auto* p = static_cast<const char*>(data);
    while (len > 0) {
      if (blocks_.empty() || blocks_.back().end == kBlock) blocks_.push_back(newBlock());
      Block& b = blocks_.back();
      size_t n = std::min(len, kBlock - b.end);
      std::memcpy(b.data.get() + b.end, p, n);
      b.end += n;
      p += n;
      len -= n;
      size_ += n;
    }
  }

  size_t read(void* dst, size_t len) {
    auto* out = static_cast<char*>(dst);
    size_t done = 0;
    while (done < len && !blocks_.empty()) {
      Block& b = blocks_.front();
      size_t n = std::min(len - done, b.end - b.begin);
      std::memcpy(out + done, b.data.get() + b.begin, n);
      b.begin += n;
      done += n;
      if (b.begin == b.end) {
        if (spare_) BlockPool::put(std::move(spare_));
        spare_ = std::move(b.data);
        blocks_.pop_front();
      }
    }
    size_ -= done;
    return done;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void clear() {
    for (auto& b : blocks_) BlockPool::put(std::move(b.data));
    blocks_.clear();
    if (spare_) BlockPool::put(std::move(spare_));
    size_ = 0;
  }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t begin = 0, end = 0;
  };

  Block newBlock() {
    Block b;
    b.data = spare_ ? std::move(spare_) : BlockPool::get();
    return b;
  }

  std::deque<Block> blocks_;
  std::unique_ptr<char[]> spare_;
  size_t size_ = 0;
};

}  // namespace net
