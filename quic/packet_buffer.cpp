#include "quic/packet_buffer.h"

#include <mutex>

#include "net/error.h"

namespace quic {

namespace {

// The free list grows to the peak number in use, up to maxFree, and then serves every
// request without allocating. Received stream data stays in its datagram's buffer until
// the application reads it, so a slow reader can hold a receive window's worth of them
// for a while; beyond maxFree idle buffers go back to the heap.
class bufferPool {
 public:
  packetBuffer* get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        packetBuffer* b = free_.back();
        free_.pop_back();
        return b;
      }
    }
    auto* b = new packetBuffer;
    b->Data.reserve(protocol::MaxPacketBufferSize);
    return b;
  }

  void put(packetBuffer* b) {
    if (b->Data.capacity() != static_cast<size_t>(protocol::MaxPacketBufferSize)) {
      BUG_ABORT("putPacketBuffer called with packet of wrong size!");
    }
    {
      std::lock_guard lk(mu_);
      if (free_.size() < maxFree) {
        free_.push_back(b);
        return;
      }
    }
    delete b;
  }

 private:
  static constexpr size_t maxFree = 4096;  // about 6 MB idle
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
