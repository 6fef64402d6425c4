#include "quic/frame_sorter.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace quic {
namespace {

// Byte at stream offset i, so that any read can be checked against its offset.
uint8_t patternByte(ByteCount i) { return static_cast<uint8_t>(i * 7 + i / 251); }

// Each push gets a buffer of its own; releasing it overwrites it, so an entry that still
// points into a released buffer reads wrong bytes.
struct bufferPool {
  std::map<int, std::unique_ptr<std::vector<uint8_t>>> bufs;
  std::map<int, int> releases;
  int next = 0;

  std::pair<std::span<const uint8_t>, std::function<void()>> make(ByteCount off, ByteCount len) {
    int id = next++;
    auto b = std::make_unique<std::vector<uint8_t>>();
    for (ByteCount i = 0; i < len; i++) b->push_back(patternByte(off + i));
    std::span<const uint8_t> s(*b);
    bufs[id] = std::move(b);
    releases[id] = 0;
    return {s, [this, id] {
              releases[id]++;
              std::fill(bufs[id]->begin(), bufs[id]->end(), 0xEE);
            }};
  }
  int released() const {
    int n = 0;
    for (auto& [id, c] : releases) n += c;
    return n;
  }
};

// Pops everything in order, checks the bytes and releases each popped buffer.
std::vector<std::pair<ByteCount, ByteCount>> drain(frameSorter& s) {
  std::vector<std::pair<ByteCount, ByteCount>> out;
  while (auto p = s.Pop()) {
    for (size_t i = 0; i < p->Data().size(); i++) {
      EXPECT_EQ(p->Data()[i], patternByte(p->Offset + static_cast<ByteCount>(i))) << "offset " << p->Offset + i;
    }
    out.emplace_back(p->Offset, static_cast<ByteCount>(p->Data().size()));
    if (p->Entry.DoneCb) p->Entry.DoneCb();
  }
  return out;
}

using Range = std::pair<ByteCount, ByteCount>;  // offset, length

TEST(FrameSorter, PushesAndReads) {
  struct tc {
    std::string name;
    std::vector<Range> pushes;
    int releasedBeforeRead;  // buffers released by the pushes themselves
    std::vector<Range> reads;
  };
  const std::vector<tc> cases = {
      {"in order", {{0, 10}, {10, 10}}, 0, {{0, 10}, {10, 10}}},
      {"data past a gap waits for the gap", {{10, 10}, {0, 10}}, 0, {{0, 10}, {10, 10}}},
      {"exact duplicate", {{0, 10}, {0, 10}}, 1, {{0, 10}}},
      {"contained in earlier data", {{0, 10}, {2, 5}}, 1, {{0, 10}}},
      {"contained in a later entry", {{10, 10}, {12, 3}, {0, 10}}, 1, {{0, 10}, {10, 10}}},
      {"empty push", {{0, 0}, {0, 4}}, 1, {{0, 4}}},
      {"overlap at the back is cut and copied", {{0, 10}, {5, 10}}, 1, {{0, 10}, {10, 5}}},
      {"overlap at the front is cut to the gap", {{5, 10}, {0, 10}}, 1, {{0, 5}, {5, 10}}},
      {"long cut piece is kept without copy", {{0, 10}, {5, 300}}, 0, {{0, 10}, {10, 295}}},
      {"longer range replaces an entry", {{0, 10}, {10, 5}, {10, 20}}, 1, {{0, 10}, {10, 20}}},
      {"range covering two entries exactly replaces both",
       {{10, 5}, {15, 5}, {10, 10}, {0, 10}},
       2,
       {{0, 10}, {10, 10}}},
      {"data inside received data is a duplicate", {{0, 10}, {10, 5}, {15, 5}, {10, 10}}, 1, {{0, 10}, {10, 5}, {15, 5}}},
      // The replaced entry and the cut (copied) piece release their buffers.
      {"replacement stops at a longer entry", {{10, 5}, {15, 20}, {10, 10}, {0, 10}}, 2, {{0, 10}, {10, 5}, {15, 20}}},
      {"range over several holes merges them", {{5, 1}, {8, 1}, {12, 3}, {0, 20}}, 3, {{0, 20}}},
      {"range splits a gap in two", {{10, 5}, {0, 3}, {3, 7}}, 0, {{0, 3}, {3, 7}, {10, 5}}},
      {"range starting inside data and reaching into the next gap",
       {{0, 10}, {20, 10}, {5, 20}},
       1,
       {{0, 10}, {10, 10}, {20, 10}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bufferPool pool;
    frameSorter s;
    for (auto [off, len] : c.pushes) {
      auto [data, done] = pool.make(off, len);
      ASSERT_FALSE(s.Push(data, off, done));
    }
    EXPECT_EQ(pool.released(), c.releasedBeforeRead);
    EXPECT_EQ(drain(s), c.reads);
    EXPECT_FALSE(s.HasMoreData());
    for (auto& [id, n] : pool.releases) EXPECT_EQ(n, 1) << "buffer " << id;
  }
}

TEST(FrameSorter, DataEndingAtTheReadPositionIsDuplicate) {
  bufferPool pool;
  frameSorter s;
  auto [d1, cb1] = pool.make(0, 10);
  ASSERT_FALSE(s.Push(d1, 0, cb1));
  drain(s);
  auto [d2, cb2] = pool.make(5, 5);
  ASSERT_FALSE(s.Push(d2, 5, cb2));
  EXPECT_EQ(pool.releases[1], 1);
  EXPECT_FALSE(s.HasMoreData());
  EXPECT_FALSE(s.Pop());
}

TEST(FrameSorter, TooManyGaps) {
  bufferPool pool;
  frameSorter s;
  // Every other byte leaves a hole behind it.
  for (int i = 0; i < protocol::MaxStreamFrameSorterGaps - 1; i++) {
    auto [d, cb] = pool.make(2 * i + 1, 1);
    ASSERT_FALSE(s.Push(d, 2 * i + 1, cb)) << i;
  }
  EXPECT_EQ(s.NumGaps(), static_cast<size_t>(protocol::MaxStreamFrameSorterGaps));
  ByteCount off = 2 * (protocol::MaxStreamFrameSorterGaps - 1) + 1;
  auto [d, cb] = pool.make(off, 1);
  net::Error err = s.Push(d, off, cb);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "too many gaps in received data");
}

// Ranges still queued when the sorter goes away are released, each exactly once; popped
// ones belong to the reader.
TEST(FrameSorter, DestructionReleasesQueuedRanges) {
  bufferPool pool;
  {
    frameSorter s;
    for (auto [off, len] : {Range{0, 10}, Range{20, 10}, Range{40, 5}}) {
      auto [d, cb] = pool.make(off, len);
      ASSERT_FALSE(s.Push(d, off, cb));
    }
    auto popped = s.Pop();
    ASSERT_TRUE(popped);
    EXPECT_EQ(pool.released(), 0);
  }
  EXPECT_EQ(pool.releases[0], 0);
  EXPECT_EQ(pool.releases[1], 1);
  EXPECT_EQ(pool.releases[2], 1);
}

// Random overlapping pushes of one byte stream, read as they become readable: the reader
// sees every byte exactly once in order, and every buffer is released exactly once.
TEST(FrameSorter, RandomOverlapsReassemble) {
  constexpr ByteCount total = 20000;
  for (uint32_t seed = 1; seed <= 20; seed++) {
    SCOPED_TRACE(seed);
    std::mt19937 rng(seed);
    bufferPool pool;
    frameSorter s;
    ByteCount readUpTo = 0;
    auto readAll = [&] {
      for (auto [off, len] : drain(s)) {
        ASSERT_EQ(off, readUpTo);
        readUpTo += len;
      }
    };
    for (int i = 0; i < 600 && readUpTo < total; i++) {
      ByteCount off = std::uniform_int_distribution<ByteCount>(0, total - 1)(rng);
      ByteCount len = std::uniform_int_distribution<ByteCount>(0, 400)(rng);
      len = std::min(len, total - off);
      auto [d, cb] = pool.make(off, len);
      ASSERT_FALSE(s.Push(d, off, cb));
      if (i % 3 == 0) readAll();
    }
    auto [d, cb] = pool.make(0, total);
    ASSERT_FALSE(s.Push(d, 0, cb));
    readAll();
    EXPECT_EQ(readUpTo, total);
    EXPECT_FALSE(s.HasMoreData());
    EXPECT_EQ(s.NumGaps(), 1u);
    for (auto& [id, n] : pool.releases) ASSERT_EQ(n, 1) << "buffer " << id;
  }
}

}  // namespace
}  // namespace quic
