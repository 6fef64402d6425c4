#include "quic/closed_conn.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <mutex>
#include <vector>

namespace quic {
namespace {

// Records what the handler writes.
class recordingConn final : public sendConn {
 public:
  net::Error Close() override { return {}; }
  UDPAddr LocalAddr() const override { return {}; }
  UDPAddr RemoteAddr() const override { return {}; }
  asio::awaitable<net::Error> Write(std::span<const uint8_t> b) override {
    std::lock_guard lk(mu);
    writes.emplace_back(b.begin(), b.end());
    co_return net::Error();
  }
  std::mutex mu;
  std::vector<std::vector<uint8_t>> writes;
};

receivedPacket packet() {
  receivedPacket p;
  p.buffer = getPacketBuffer();
  p.buffer->Data.resize(30);
  p.data = std::span<uint8_t>(p.buffer->Data.data(), 30);
  return p;
}

// The CONNECTION_CLOSE goes out again for the 1st, 2nd, 4th and 8th late packet, always
// the same bytes; after shutdown nothing more is taken.
TEST(ClosedLocalConnTest, RetransmitsAtPowersOfTwo) {
  asio::io_context io;
  auto conn = std::make_shared<recordingConn>();
  const std::vector<uint8_t> close = {0xc0, 1, 2, 3};
  auto h = newClosedLocalConn(io.get_executor(), conn, close, protocol::PerspectiveClient,
                              logutils::DefaultLogger());
  for (int i = 0; i < 9; i++) {
    h->handlePacket(packet());
    io.poll();  // one at a time, as if they arrived apart
  }
  EXPECT_EQ(h->Counter(), 9u);
  ASSERT_EQ(conn->writes.size(), 4u);
  for (const auto& w : conn->writes) EXPECT_EQ(w, close);

  h->shutdown();
  io.poll();
  h->handlePacket(packet());  // dropped and released
  io.poll();
  EXPECT_EQ(h->Counter(), 9u);
  EXPECT_EQ(conn->writes.size(), 4u);
}

// Packets beyond the queue's 64 are dropped while the handler's task does not run.
TEST(ClosedLocalConnTest, QueueHoldsAtMost64) {
  asio::io_context io;
  auto conn = std::make_shared<recordingConn>();
  auto h = newClosedLocalConn(io.get_executor(), conn, {1}, protocol::PerspectiveClient, logutils::DefaultLogger());
  for (int i = 0; i < 100; i++) h->handlePacket(packet());
  io.poll();
  EXPECT_EQ(h->Counter(), 64u);
  h->shutdown();
  io.poll();
}

}  // namespace
}  // namespace quic
