#include "net/segment_queue.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::shared_ptr<char[]> blockWith(const std::string& text) {
  auto b = std::make_shared_for_overwrite<char[]>(text.size());
  std::memcpy(b.get(), text.data(), text.size());
  return b;
}

std::string drain(net::SegmentQueue& q, size_t step) {
  std::string out;
  std::string buf(step, '\0');
  while (!q.empty()) out.append(buf.data(), q.read(buf.data(), step));
  return out;
}

// Bytes keep their order whether they are shared, copied because of the pin limit, or
// copied because they lie in no block; a partly read segment keeps its rest.
TEST(SegmentQueue, KeepsOrderAcrossSharedAndCopiedBytes) {
  auto a = blockWith("AAAAaaaa");
  auto b = blockWith("BBBBbbbb");
  auto c = blockWith("CCCCcccc");
  net::SegmentQueue q(2);
  q.append(a, a.get(), 4);
  q.append(b, b.get(), 4);
  q.append(c, c.get(), 4);  // third block: over the limit, copied
  EXPECT_EQ(c.use_count(), 1);
  q.append(nullptr, "xyz", 3);
  q.append(a, a.get() + 4, 4);  // block a again, not adjacent to its run: over the limit
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_EQ(q.pinnedBlocks(), 2u);
  EXPECT_EQ(q.size(), 19u);
  for (size_t step : {1u, 3u, 64u}) {
    net::SegmentQueue r(2);
    r.append(a, a.get(), 4);
    r.append(b, b.get(), 4);
    r.append(c, c.get(), 4);
    r.append(nullptr, "xyz", 3);
    r.append(a, a.get() + 4, 4);
    EXPECT_EQ(drain(r, step), "AAAABBBBCCCCxyzaaaa") << "step " << step;
  }
  EXPECT_EQ(drain(q, 5), "AAAABBBBCCCCxyzaaaa");
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(b.use_count(), 1);
}

// A block stays pinned until the last of its adjacent segments has been read; then the
// queue may pin another block.
TEST(SegmentQueue, ReleasesABlockWithItsLastSegment) {
  auto a = blockWith("0123456789");
  auto b = blockWith("abcdefghij");
  net::SegmentQueue q(1);
  q.append(a, a.get(), 3);
  q.append(a, a.get() + 5, 5);  // same block, same run
  EXPECT_EQ(q.pinnedBlocks(), 1u);
  char buf[8];
  EXPECT_EQ(q.read(buf, 4), 4u);  // "0125": the first segment and part of the second
  EXPECT_EQ(std::string(buf, 4), "0125");
  EXPECT_EQ(q.pinnedBlocks(), 1u);
  q.append(b, b.get(), 2);  // limit reached: copied
  EXPECT_EQ(b.use_count(), 1);
  EXPECT_EQ(q.read(buf, 4), 4u);  // "6789" ends block a's run
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(q.pinnedBlocks(), 0u);
  q.append(b, b.get() + 2, 2);  // room again: shared
  EXPECT_EQ(b.use_count(), 2);
  EXPECT_EQ(drain(q, 16), "abcd");
}

// take() hands out views that outlive the queue's own copy of the segments; a segment cut
// by the limit keeps its rest in the queue.
TEST(SegmentQueue, TakeHandsOutViewsUpToTheLimit) {
  auto a = blockWith("hello world");
  net::SegmentQueue q(4);
  q.append(a, a.get(), 5);
  q.append(nullptr, "!!", 2);
  q.append(a, a.get() + 6, 5);
  std::vector<net::Segment> out;
  EXPECT_EQ(q.take(9, out), 9u);
  ASSERT_EQ(out.size(), 3u);
  std::string got;
  for (auto& s : out) got.append(s.p, s.len);
  EXPECT_EQ(got, "hello!!wo");
  EXPECT_EQ(q.size(), 3u);
  q.clear();
  EXPECT_EQ(a.use_count(), 3);  // still held by the views
  out.clear();
  EXPECT_EQ(a.use_count(), 1);
  EXPECT_EQ(q.pinnedBlocks(), 0u);
}

}  // namespace
