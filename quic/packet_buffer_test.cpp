#include "quic/packet_buffer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <memory>

#include "quic/sys_conn.h"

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

// A read still waiting when its executor is shut down (a program ending with the router's
// receive task pending) gives its buffer back to the pool when its task is destroyed.
TEST(PacketBuffer, ReadAbandonedMidWaitReturnsItsBuffer) {
  packetBuffer* next = getPacketBuffer();
  next->Release();  // the buffer the read will take
  {
    asio::io_context io;
    auto conn = std::make_shared<basicConn>(std::make_shared<packetConn>(
        asio::ip::udp::socket(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0))));
    asio::co_spawn(
        io, [conn]() -> asio::awaitable<void> { co_await conn->ReadPacket(); }, asio::detached);
    io.run_for(std::chrono::milliseconds(50));  // nothing arrives: the read waits
  }
  packetBuffer* again = getPacketBuffer();
  EXPECT_EQ(again, next) << "the abandoned read kept its buffer";
  again->Release();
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
