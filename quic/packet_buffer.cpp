#include "quic/packet_buffer.h"

#include <algorithm>
#include <mutex>

#include "net/error.h"

namespace quic {

namespace {

class bufferPool;
bufferPool& pool();

// The free list grows to the peak number in use, up to maxFree, and then serves every
// request without allocating. Received stream data stays in its datagram's buffer until
// the application reads it, so a slow reader can hold a receive window's worth of them
// for a while; beyond maxFree idle buffers go back to the heap.
//
// Every thread keeps a few free buffers of its own in front of the shared list, so that
// most gets and puts take no lock: the thread that receives datagrams and the one that
// releases them trade buffers with the shared list in batches.
class bufferPool {
 public:
  packetBuffer* get() {
    auto& local = cache().bufs;
    if (local.empty()) {
      std::lock_guard lk(mu_);
      const size_t n = std::min(batch, free_.size());
      local.insert(local.end(), free_.end() - static_cast<std::ptrdiff_t>(n), free_.end());
      free_.resize(free_.size() - n);
    }
    if (!local.empty()) {
      packetBuffer* b = local.back();
      local.pop_back();
      return b;
    }
    auto* b = new packetBuffer;
    b->Data.reserve(protocol::MaxPacketBufferSize);
    return b;
  }

  void put(packetBuffer* b) {
    if (b->Data.capacity() != static_cast<size_t>(protocol::MaxPacketBufferSize)) {
      BUG_ABORT("putPacketBuffer called with packet of wrong size!");
    }
    auto& local = cache().bufs;
    local.push_back(b);
    if (local.size() >= 2 * batch) giveBack(local, batch);
  }

 private:
  static constexpr size_t maxFree = 4096;  // about 6 MB idle
  static constexpr size_t batch = 32;      // buffers moved per trade with the shared list

  struct localCache {
    std::vector<packetBuffer*> bufs;
    localCache() { bufs.reserve(2 * batch); }
    ~localCache() { pool().giveBack(bufs, bufs.size()); }  // the thread ends
  };
  static localCache& cache() {
    static thread_local localCache c;
    return c;
  }

  // Moves the last n of local to the shared list; what exceeds maxFree goes to the heap.
  void giveBack(std::vector<packetBuffer*>& local, size_t n) {
    const auto first = local.end() - static_cast<std::ptrdiff_t>(n);
    auto keepEnd = first;
    {
      std::lock_guard lk(mu_);
      const size_t room = maxFree > free_.size() ? maxFree - free_.size() : 0;
      keepEnd = first + static_cast<std::ptrdiff_t>(std::min(room, n));
      free_.insert(free_.end(), first, keepEnd);
    }
    for (auto it = keepEnd; it != local.end(); ++it) delete *it;
    local.erase(first, local.end());
  }

  std::mutex mu_;
  std::vector<packetBuffer*> free_;
};

bufferPool& pool() {
  static auto* p = new bufferPool;  // outlives every task that may still release buffers
  return *p;
}

}  // namespace

packetBuffer* getPacketBuffer() {
  packetBuffer* b = pool().get();
  b->refCount.store(1, std::memory_order_relaxed);
  b->Data.clear();
  return b;
}

void packetBuffer::Decrement() {
  if (refCount.fetch_sub(1, std::memory_order_acq_rel) <= 0) BUG_ABORT("negative packetBuffer refCount");
}

void packetBuffer::Unref() {
  const int left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 0) BUG_ABORT("negative packetBuffer refCount");
  if (left == 0) pool().put(this);
}

void packetBuffer::MaybeRelease() {
  if (refCount.load(std::memory_order_acquire) == 0) pool().put(this);
}

void packetBuffer::Release() {
  int left = refCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left < 0) BUG_ABORT("negative packetBuffer refCount");
  if (left != 0) BUG_ABORT("packetBuffer refCount not zero");
  pool().put(this);
}

}  // namespace quic
