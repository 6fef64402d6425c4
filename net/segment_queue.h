// A FIFO of received bytes kept as views into shared input blocks. Bytes that arrive in a
// block the queue may pin are not copied: the segment shares the block and points into it.
// A queue pins at most a fixed number of blocks at a time (a slow reader must not hold many
// input blocks for a few bytes each); beyond that, bytes are copied into pooled blocks of
// the queue's own.
#pragma once

#include <cstring>
#include <deque>
#include <memory>
#include <vector>

#include "net/byte_queue.h"

namespace net {

struct Segment {
  std::shared_ptr<char[]> owner;  // keeps the bytes alive
  char* p = nullptr;
  size_t len = 0;
  bool pinned = false;  // a view into an input block (else a copy in a pooled block)
};

class SegmentQueue {
 public:
  explicit SegmentQueue(size_t maxPinnedBlocks) : maxPinned_(maxPinnedBlocks) {}
  SegmentQueue(const SegmentQueue&) = delete;
  SegmentQueue& operator=(const SegmentQueue&) = delete;

  // Appends data, which lies inside block when block is set: shared when the pin limit
  // allows, copied otherwise.
  void append(const std::shared_ptr<char[]>& block, const char* data, size_t len) {
    if (len == 0) return;
    size_ += len;
    if (block) {
      bool sameRun = !segs_.empty() && segs_.back().pinned && segs_.back().owner == block;
      if (sameRun || pinnedRuns_ < maxPinned_) {
        if (!sameRun) pinnedRuns_++;
        segs_.push_back({block, const_cast<char*>(data), len, true});
        return;
      }
    }
    copyIn(data, len);
  }

  // Copies up to len bytes out.
  size_t read(char* dst, size_t len) {
    size_t done = 0;
    while (done < len && !segs_.empty()) {
      Segment& s = segs_.front();
      size_t n = std::min(len - done, s.len);
      std::memcpy(dst + done, s.p, n);
      done += n;
      consumeFront(n);
    }
    size_ -= done;
    return done;
  }

  // Moves segments holding up to max bytes (at least one byte when not empty) to out; the
  // views stay valid while out holds them.
  size_t take(size_t max, std::vector<Segment>& out) {
    size_t done = 0;
    while (done < max && !segs_.empty()) {
      Segment& s = segs_.front();
      size_t n = std::min(max - done, s.len);
      out.push_back({s.owner, s.p, n, s.pinned});
      done += n;
      consumeFront(n);
    }
    size_ -= done;
    return done;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t pinnedBlocks() const { return pinnedRuns_; }

  void clear() {
    segs_.clear();
    pinnedRuns_ = 0;
    size_ = 0;
  }

 private:
  static constexpr size_t kBlock = BlockPool::kBlock;

  // Drops n bytes from the front segment. A pinned run ends when its last segment goes:
  // the segments a queue takes from one block are adjacent.
  void consumeFront(size_t n) {
    Segment& s = segs_.front();
    s.p += n;
    s.len -= n;
    if (s.len > 0) return;
    bool endsRun = s.pinned && (segs_.size() == 1 || !segs_[1].pinned || segs_[1].owner != s.owner);
    if (endsRun) pinnedRuns_--;
    segs_.pop_front();
  }

  void copyIn(const char* data, size_t len) {
    while (len > 0) {
      if (segs_.empty() || segs_.back().pinned || room(segs_.back()) == 0) {
        char* b = BlockPool::get().release();
        segs_.push_back({std::shared_ptr<char[]>(b, [](char* q) { BlockPool::put(std::unique_ptr<char[]>(q)); }), b, 0,
                         false});
      }
      Segment& s = segs_.back();
      size_t n = std::min(len, room(s));
      std::memcpy(s.p + s.len, data, n);
      s.len += n;
      data += n;
      len -= n;
    }
  }

  static size_t room(const Segment& s) { return kBlock - static_cast<size_t>(s.p + s.len - s.owner.get()); }

  std::deque<Segment> segs_;
  size_t maxPinned_;
  size_t pinnedRuns_ = 0;  // runs of adjacent segments sharing one input block
  size_t size_ = 0;
};

}  // namespace net
