#include "quic/packet_buffer.h"

#include <gtest/gtest.h>

namespace quic {
namespace {

TEST(PacketBuffer, ComesEmptyWithFullCapacityAndIsReused) {
  packetBuffer* a = getPacketBuffer();
  EXPECT_EQ(a->RefCount(), 1);
  EXPECT_TRUE(a->Data.empty());
  EXPECT_EQ(a->Data.capacity(), static_cast<size_t>(protocol::MaxPacketBufferSize));
  a->Data.assign(100, 0xab);
  a->Release();

  // The pool hands the same buffer out again, cleared.
  packetBuffer* b = getPacketBuffer();
  EXPECT_EQ(b, a);
  EXPECT_TRUE(b->Data.empty());
  EXPECT_EQ(b->RefCount(), 1);
  b->Release();
}

TEST(PacketBuffer, SharedBufferReturnsWithItsLastHolder) {
  packetBuffer* a = getPacketBuffer();
  a->Increment();  // a second packet of the same datagram
  a->Decrement();
  a->MaybeRelease();  // one holder left: stays out of the pool
  packetBuffer* other = getPacketBuffer();
  EXPECT_NE(other, a);
  a->Decrement();
  a->MaybeRelease();
  EXPECT_EQ(getPacketBuffer(), a);
  a->Release();
  other->Release();
}

using PacketBufferDeathTest = ::testing::Test;

TEST_F(PacketBufferDeathTest, MisuseAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        packetBuffer* b = getPacketBuffer();
        b->Release();
        b->Release();
      },
      "negative packetBuffer refCount");
  EXPECT_DEATH(
      {
        packetBuffer* b = getPacketBuffer();
        b->Decrement();
        b->Decrement();
      },
      "negative packetBuffer refCount");
  EXPECT_DEATH(
      {
        packetBuffer* b = getPacketBuffer();
        b->Increment();
        b->Release();
      },
      "packetBuffer refCount not zero");
  EXPECT_DEATH(
      {
        packetBuffer* b = getPacketBuffer();
        b->Data.resize(protocol::MaxPacketBufferSize + 1);  // grew beyond the datagram size
        b->Release();
      },
      "putPacketBuffer called with packet of wrong size!");
}

}  // namespace
}  // namespace quic
