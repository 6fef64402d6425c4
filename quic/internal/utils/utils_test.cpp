/*
 * Exercises the big-endian readers and writers, the order LinkedList keeps as handles are moved
 * and removed, and the range of Rand.Int31n.
 */
#include <gtest/gtest.h>

#include <vector>

#include "quic/internal/utils/byteorder.h"
#include "quic/internal/utils/linked_list.h"
#include "quic/internal/utils/rand.h"

namespace quic::utils {
namespace {

using PacketNumberPair = std::pair<protocol::PacketNumber, protocol::PacketNumber>;

TEST(BigEndian, ReadAndWrite) {
  std::vector<uint8_t> b;
  BigEndian::WriteUint16(b, 0x0102);
  BigEndian::WriteUint24(b, 0x030405);
  BigEndian::WriteUint32(b, 0x06070809);
  EXPECT_EQ(b, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));

  const std::vector<uint8_t> in = {1, 2, 3};
  quicvarint::Reader r(in);
  // 1*65536 + 2*256 + 3 = 66051, because the first byte is the most significant.
  EXPECT_EQ(*BigEndian::ReadUint24(r), 1u * 65536 + 2 * 256 + 3);

  const std::vector<uint8_t> two = {1, 2};
  quicvarint::Reader r2(two);
  // Three bytes are asked of two, and the reader's EOF error comes through unchanged.
  auto cut = BigEndian::ReadUint24(r2);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().is(net::ErrEOF()));
  quicvarint::Reader r3(b);
  EXPECT_EQ(*BigEndian::ReadUint16(r3), 0x0102);
  // Skips the 24-bit value 03 04 05 to reach the 32-bit one.
  r3.Skip(3);
  EXPECT_EQ(*BigEndian::ReadUint32(r3), 0x06070809u);
}

TEST(LinkedList, InsertMoveRemoveKeepOrder) {
  PacketIntervalList l;
  auto b = l.PushBack({5, 6});
  auto a = l.PushFront({1, 2});
  auto d = l.InsertAfter({10, 12}, b);
  l.InsertBefore({7, 8}, d);
  auto order = [&] {
    std::vector<PacketNumberPair> v;
    for (auto& x : l) v.push_back({x.Start, x.End});
    return v;
  };
  EXPECT_EQ(order(), (std::vector<PacketNumberPair>{{1, 2}, {5, 6}, {7, 8}, {10, 12}}));
  EXPECT_EQ(l.Len(), 4u);
  // Starting from 1,5,7,10, moving a to the back gives 5,7,10,1, then d before b gives 10,5,7,1.
  // The handles stay valid across moves.
  l.MoveToBack(a);
  l.MoveBefore(d, b);
  EXPECT_EQ(order(), (std::vector<PacketNumberPair>{{10, 12}, {5, 6}, {7, 8}, {1, 2}}));
  EXPECT_EQ(l.Front()->Start, 10);
  EXPECT_EQ(l.Back()->Start, 1);
  l.Remove(b);
  // Back() is a {1,2} here, so after removing b the list 10,7,1 becomes 7,1,10.
  l.MoveAfter(d, l.Back());
  EXPECT_EQ(order(), (std::vector<PacketNumberPair>{{7, 8}, {1, 2}, {10, 12}}));
  EXPECT_EQ(l.Len(), 3u);
}

TEST(Rand, Int31nStaysInRange) {
  Rand r;
  // Powers of two (1, 2, 64) take the masking path and the others the rejection loop. 0x7fffffff
  // is the largest allowed n.
  for (int32_t n : {1, 2, 3, 7, 64, 1000, 0x7fffffff}) {
    for (int i = 0; i < 200; ++i) {
      int32_t v = r.Int31n(n);
      ASSERT_GE(v, 0);
      ASSERT_LT(v, n);
    }
  }
  EXPECT_GE(r.Int31(), 0);
}

}  // namespace
}  // namespace quic::utils
