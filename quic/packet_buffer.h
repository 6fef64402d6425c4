// Reference-counted datagram buffers from a process-wide pool. Every received and every
// sent datagram lives in one; the coalesced packets of a datagram share it, and the buffer
// goes back to the pool when its last holder lets go.
#pragma once

#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

#include "quic/internal/protocol/params.h"

namespace quic {

struct packetBuffer {
  // Capacity is always MaxPacketBufferSize; writers append within it (a reallocation is
  // caught when the buffer is returned).
  std::vector<uint8_t> Data;
  std::atomic<int> refCount{0};

  // Drops one holder's reference without returning the buffer; aborts below zero.
  void Decrement();
  // Returns the buffer to the pool when no holder is left.
  void MaybeRelease();
  // Drops the last reference and returns the buffer to the pool; aborts when the count
  // goes negative (a second release) or other holders remain.
  void Release();
  // Drops one holder's reference and returns the buffer to the pool if it was the last;
  // safe when holders on different threads let go at the same time.
  void Unref();
  // Adds a holder (a packet split from a coalesced datagram, a stream keeping data that
  // lies in it).
  void Increment() { refCount.fetch_add(1, std::memory_order_relaxed); }
  int RefCount() const { return refCount.load(std::memory_order_relaxed); }
};

// A buffer from the pool with one holder and an empty Data of full capacity.
packetBuffer* getPacketBuffer();

// Holds the only reference to a buffer across a suspension point. A coroutine destroyed
// while it waits (its executor shut down) gives the buffer back to the pool here instead of
// losing it; take() hands the reference on.
class heldPacketBuffer {
 public:
  explicit heldPacketBuffer(packetBuffer* b) : b_(b) {}
  ~heldPacketBuffer() {
    if (b_) b_->Release();
  }
  heldPacketBuffer(const heldPacketBuffer&) = delete;
  heldPacketBuffer& operator=(const heldPacketBuffer&) = delete;

  packetBuffer* operator->() const { return b_; }
  packetBuffer* take() { return std::exchange(b_, nullptr); }

 private:
  packetBuffer* b_;
};

}  // namespace quic
