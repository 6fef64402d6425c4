#include "quic/sys_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#ifndef _WIN32
#include <sys/socket.h>
#endif

#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "net/socket_calls.h"
#include "quic/internal/logutils/logger.h"

namespace quic {
namespace {

namespace ip = asio::ip;
using namespace std::chrono_literals;

// A loopback socket as the router sees it, run on an io_context of its own thread; the
// parameter says whether it reads with receive offload (where the kernel has it) or plainly.
class sysConnTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    ip::udp::socket s(io_, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
    pc_ = std::make_shared<packetConn>(std::move(s));
    if (GetParam()) {
      auto logger = logutils::DefaultLogger();
      auto raw = wrapConn(pc_, *logger);
      ASSERT_TRUE(raw.has_value());
      raw_ = *raw;
    } else {
      raw_ = std::make_shared<basicConn>(pc_, false);
    }
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    work_.reset();
    io_.stop();
    thread_.join();
    raw_.reset();
  }

  // One ReadPacket on the io thread; the test thread waits for its result.
  std::future<net::Result<receivedPacket>> read() {
    return asio::co_spawn(io_, raw_->ReadPacket(), asio::use_future);
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::shared_ptr<packetConn> pc_;
  std::shared_ptr<rawConn> raw_;
  std::thread thread_;
};

// More datagrams than one batch read takes, from two senders, with sizes from empty to
// the largest buffer: each comes out once, in order, whole, with its sender's address.
TEST_P(sysConnTest, ReadsEveryQueuedDatagramInOrder) {
  asio::io_context sio;
  ip::udp::socket a(sio, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  ip::udp::socket b(sio, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const UDPAddr to = raw_->LocalAddr();
  struct sent {
    UDPAddr from;
    std::vector<uint8_t> data;
  };
  std::vector<sent> want;
  const size_t count = basicConn::readBatchSize * 2 + 5;
  for (size_t i = 0; i < count; ++i) {
    size_t size = (i * 97) % (protocol::MaxPacketBufferSize + 1);
    if (i == 3) size = 0;
    if (i == 4) size = protocol::MaxPacketBufferSize;
    std::vector<uint8_t> d(size);
    for (size_t j = 0; j < size; ++j) d[j] = static_cast<uint8_t>(i + j);
    ip::udp::socket& s = i % 3 == 0 ? b : a;
    s.send_to(asio::buffer(d), to);
    want.push_back({s.local_endpoint(), std::move(d)});
  }
  for (size_t i = 0; i < count; ++i) {
    auto f = read();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "datagram " << i;
    auto p = f.get();
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->remoteAddr, want[i].from) << "datagram " << i;
    EXPECT_EQ(std::vector<uint8_t>(p->data.begin(), p->data.end()), want[i].data) << "datagram " << i;
    EXPECT_NE(p->rcvTime, congestion::Time{});
    p->buffer->Release();
  }
}

// A read waiting for data ends with an error when the socket is closed.
TEST_P(sysConnTest, CloseWakesAWaitingRead) {
  asio::io_context sio;
  ip::udp::socket a(sio, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const uint8_t one[] = {1}, two[] = {2, 2};
  a.send_to(asio::buffer(one), raw_->LocalAddr());
  a.send_to(asio::buffer(two), raw_->LocalAddr());
  // Both may arrive in one batch or in two reads; either way each is delivered.
  for (int i = 0; i < 2; ++i) {
    auto p = read().get();
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->data.size(), static_cast<size_t>(i + 1));
    p->buffer->Release();
  }
  auto pending = read();
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(raw_->Close());
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(pending.get().has_value());
}

#ifndef _WIN32
// Datagrams a peer sent as one train (UDP_SEGMENT) come out one by one with their own
// bytes, the short last one included, and so does a plain datagram between two trains.
TEST_P(sysConnTest, SplitsADatagramTrainIntoItsDatagrams) {
  asio::io_context sio;
  ip::udp::socket a(sio, ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const UDPAddr to = raw_->LocalAddr();
  auto sendTrain = [&](size_t segment, size_t total, uint8_t first) -> bool {
    std::vector<uint8_t> d(total);
    for (size_t j = 0; j < total; ++j) d[j] = static_cast<uint8_t>(first + j / segment);
    return net::sendSegmented(a.native_handle(), to.data(), static_cast<unsigned>(to.size()), d,
                              static_cast<uint16_t>(segment)) == static_cast<long>(total);
  };
  if (!sendTrain(1200, 3500, 10)) GTEST_SKIP() << "the kernel cannot send datagram trains";
  const std::vector<uint8_t> plain(700, 99);
  a.send_to(asio::buffer(plain), to);
  ASSERT_TRUE(sendTrain(protocol::MaxPacketBufferSize, 2 * protocol::MaxPacketBufferSize, 20));

  struct want {
    size_t size;
    uint8_t fill;
  };
  const want wants[] = {{1200, 10}, {1200, 11}, {1100, 12}, {700, 99},
                        {protocol::MaxPacketBufferSize, 20}, {protocol::MaxPacketBufferSize, 21}};
  for (const want& w : wants) {
    auto f = read();
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    auto p = f.get();
    ASSERT_TRUE(p.has_value()) << p.error().message();
    EXPECT_EQ(p->remoteAddr, a.local_endpoint());
    EXPECT_EQ(std::vector<uint8_t>(p->data.begin(), p->data.end()), std::vector<uint8_t>(w.size, w.fill));
    p->buffer->Release();
  }
}
#endif

INSTANTIATE_TEST_SUITE_P(Reads, sysConnTest, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Offload" : "Plain"; });

}  // namespace
}  // namespace quic
