#include "quic/framer.h"

#include <gtest/gtest.h>

#include <map>

#include "quic/streams_map_test_support.h"
#include "quic/window_update_queue.h"

namespace quic {
namespace {

namespace asio = boost::asio;
using protocol::ByteCount;
using protocol::StreamID;
using testsupport::poll;
using testsupport::start;
constexpr auto v1 = protocol::Version1;

// A client connection's stream map and framer, wired as the connection wires them; the
// peer allows plenty of streams.
struct framerFixture {
  testsupport::flowControllers fc;
  std::shared_ptr<testsupport::connStub> conn = std::make_shared<testsupport::connStub>();
  std::unique_ptr<streamsMap> m;
  std::unique_ptr<framerI> fr;
  testsupport::signalKeeper signals;  // outlives ctx
  asio::io_context ctx;
  std::vector<testsupport::pending<IOResult>> writes;

  framerFixture() {
    m = newStreamsMap(conn, fc.factory(), 100, 100, protocol::PerspectiveClient, v1);
    fr = std::make_unique<framerI>(m.get(), v1);
    conn->map = m.get();
    conn->fr = fr.get();
    m->HandleMaxStreamsFrame({protocol::StreamTypeUni, 100});
    m->HandleMaxStreamsFrame({protocol::StreamTypeBidi, 100});
  }
  ~framerFixture() {
    m->CloseWithError(net::Error::msg("test over"));
    poll(ctx);
  }

  // A new unidirectional stream with n bytes written and, if fin, closed.
  std::shared_ptr<sendStreamI> streamWith(size_t n, bool fin = true) {
    auto s = *m->OpenUniStream();
    auto data = std::make_shared<std::vector<uint8_t>>(n, uint8_t{0x5a});
    writes.push_back(start<IOResult>(ctx, signals, [s, data] { return s->Write(*data); }));
    poll(ctx);
    if (fin) {
      EXPECT_FALSE(s->Close());
    }
    return s;
  }
};

struct packed {
  std::vector<ackhandler::Frame> frames;
  ByteCount length = 0;
};

packed appendStream(framerI& fr, ByteCount maxLen) {
  packed p;
  p.length = fr.AppendStreamFrames(p.frames, maxLen);
  ByteCount sum = 0;
  for (auto& f : p.frames) sum += f.Length(v1);
  EXPECT_EQ(sum, p.length);  // the reported length is exact, length fields included
  EXPECT_LE(p.length, maxLen);
  return p;
}

StreamID idOf(const ackhandler::Frame& f) { return std::get<wire::StreamFrame>(f.frame).StreamID; }

TEST(Framer, ControlFramesAreTakenNewestFirstUntilOneDoesNotFit) {
  const wire::Frame first = wire::MaxDataFrame{1000};                  // 3 bytes
  const wire::Frame second = wire::PingFrame{};                        // 1 byte
  const wire::Frame third = wire::MaxStreamDataFrame{4, 1 << 20};       // 6 bytes
  ASSERT_EQ(wire::Length(first, v1) + wire::Length(second, v1) + wire::Length(third, v1), 10);
  struct tc {
    ByteCount maxLen;
    std::vector<size_t> want;  // indices into {first, second, third}
  };
  for (tc c : {tc{100, {2, 1, 0}}, tc{10, {2, 1, 0}}, tc{9, {2, 1}}, tc{7, {2, 1}}, tc{6, {2}}, tc{5, {}}}) {
    SCOPED_TRACE(c.maxLen);
    framerI fr(nullptr, v1);
    for (auto& f : {first, second, third}) fr.QueueControlFrame(f);
    EXPECT_TRUE(fr.HasData());
    std::vector<ackhandler::Frame> out;
    ByteCount l = fr.AppendControlFrames(out, c.maxLen);
    ASSERT_EQ(out.size(), c.want.size());
    const wire::Frame* all[] = {&first, &second, &third};
    ByteCount sum = 0;
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i].frame.index(), all[c.want[i]]->index());
      EXPECT_FALSE(out[i].OnLost);
      sum += out[i].Length(v1);
    }
    EXPECT_EQ(l, sum);
    // What stayed is packed next time, still newest first.
    std::vector<ackhandler::Frame> rest;
    fr.AppendControlFrames(rest, 100);
    EXPECT_EQ(out.size() + rest.size(), 3u);
    EXPECT_FALSE(fr.HasData());
  }
}

TEST(Framer, StreamsWithDataTakeTurnsWithinTheBudget) {
  framerFixture f;
  auto a = f.streamWith(3000, false);
  auto b = f.streamWith(400, false);
  EXPECT_TRUE(f.fr->HasData());
  std::map<StreamID, ByteCount> sent;
  std::vector<std::vector<StreamID>> packets;
  for (int packet = 0; packet < 20 && f.fr->HasData(); ++packet) {
    auto p = appendStream(*f.fr, 1000);
    ASSERT_FALSE(p.frames.empty());
    // Only the last frame goes without its length field.
    std::vector<StreamID> ids;
    for (size_t i = 0; i < p.frames.size(); ++i) {
      auto& sf = std::get<wire::StreamFrame>(p.frames[i].frame);
      EXPECT_EQ(sf.DataLenPresent, i + 1 < p.frames.size());
      ids.push_back(sf.StreamID);
      sent[sf.StreamID] += sf.DataLen();
    }
    packets.push_back(ids);
    poll(f.ctx);
  }
  EXPECT_FALSE(f.fr->HasData());
  EXPECT_EQ(sent[a->StreamID()], 3000);
  EXPECT_EQ(sent[b->StreamID()], 400);
  // a fills the first packet and goes to the back; b then sends all it has and a takes
  // the rest of the second packet; then a alone.
  ASSERT_GE(packets.size(), 3u);
  EXPECT_EQ(packets[0], std::vector<StreamID>{a->StreamID()});
  EXPECT_EQ(packets[1], (std::vector<StreamID>{b->StreamID(), a->StreamID()}));
  for (size_t i = 2; i < packets.size(); ++i) EXPECT_EQ(packets[i], std::vector<StreamID>{a->StreamID()});
}

TEST(Framer, StreamsWithEqualDataAlternate) {
  framerFixture f;
  auto a = f.streamWith(4000, false);
  auto b = f.streamWith(4000, false);
  std::vector<StreamID> order;
  while (f.fr->HasData() && order.size() < 20) {
    auto p = appendStream(*f.fr, 1200);
    for (auto& fr : p.frames) order.push_back(idOf(fr));
    poll(f.ctx);
  }
  ASSERT_GE(order.size(), 6u);
  for (size_t i = 0; i + 1 < order.size(); ++i) EXPECT_NE(order[i], order[i + 1]) << i;
}

TEST(Framer, NoStreamFrameBelowTheMinimumAndNoneOverTheBudget) {
  framerFixture f;
  f.streamWith(5000);
  f.streamWith(5000);
  f.streamWith(5000);
  for (ByteCount maxLen : {ByteCount{127}, ByteCount{128}, ByteCount{200}, ByteCount{1200}, ByteCount{1452}}) {
    SCOPED_TRACE(maxLen);
    auto p = appendStream(*f.fr, maxLen);
    if (maxLen < protocol::MinStreamFrameSize) {
      EXPECT_TRUE(p.frames.empty());
    }
    // The room left after the last frame is below the minimum frame size, or nothing
    // more was there.
    if (!p.frames.empty()) {
      EXPECT_TRUE(maxLen - p.length < protocol::MinStreamFrameSize || p.frames.size() == 3);
    }
    poll(f.ctx);
  }
}

TEST(Framer, FinishedStreamsLeaveTheRoundRobin) {
  framerFixture f;
  auto a = f.streamWith(100);
  // A stream that announced data and was reset: its RESET_STREAM is all it sends.
  auto b = f.streamWith(100, false);
  b->CancelWrite(7);
  f.fr->AddActiveStream(a->StreamID());  // already listed: no second turn
  // A stream that is gone from the map altogether.
  f.fr->AddActiveStream(10);
  auto p = appendStream(*f.fr, 1200);
  ASSERT_EQ(p.frames.size(), 1u);
  EXPECT_EQ(idOf(p.frames[0]), a->StreamID());
  EXPECT_TRUE(std::get<wire::StreamFrame>(p.frames[0].frame).Fin);
  std::vector<ackhandler::Frame> ctl;
  f.fr->AppendControlFrames(ctl, 1200);
  ASSERT_EQ(ctl.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wire::ResetStreamFrame>(ctl[0].frame));
  EXPECT_FALSE(f.fr->HasData());
}

TEST(Framer, ZeroRTTRejectionDropsBlockedFramesAndRefusesFlowControlUpdates) {
  framerFixture f;
  f.streamWith(100);
  f.fr->QueueControlFrame(wire::PingFrame{});
  f.fr->QueueControlFrame(wire::DataBlockedFrame{10});
  f.fr->QueueControlFrame(wire::StreamsBlockedFrame{protocol::StreamTypeBidi, 3});
  f.fr->QueueControlFrame(wire::StreamDataBlockedFrame{0, 10});
  f.fr->QueueControlFrame(wire::RetireConnectionIDFrame{1});
  EXPECT_FALSE(f.fr->Handle0RTTRejection());
  std::vector<ackhandler::Frame> out;
  f.fr->AppendControlFrames(out, 1000);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<wire::RetireConnectionIDFrame>(out[0].frame));
  EXPECT_TRUE(std::holds_alternative<wire::PingFrame>(out[1].frame));
  EXPECT_FALSE(f.fr->HasData());

  for (wire::Frame bad : {wire::Frame{wire::MaxDataFrame{1}}, wire::Frame{wire::MaxStreamDataFrame{0, 1}},
                          wire::Frame{wire::MaxStreamsFrame{protocol::StreamTypeUni, 1}}}) {
    framerI fr(nullptr, v1);
    fr.QueueControlFrame(bad);
    EXPECT_EQ(fr.Handle0RTTRejection().message(),
              "didn't expect MAX_DATA / MAX_STREAM_DATA / MAX_STREAMS frame to be sent in 0-RTT");
  }
}

// ---- window updates ----

TEST(WindowUpdateQueue, QueuesEachUpdateOnceWithTheNewestLimit) {
  framerFixture f;
  std::vector<wire::Frame> queued;
  windowUpdateQueue q(f.m.get(), f.fc.conn, [&](wire::Frame fr) { queued.push_back(std::move(fr)); });

  // The peer's stream 3 got data that the application read, so its window can grow.
  auto rs = *f.m->GetOrOpenReceiveStream(3);
  wire::StreamFrame sf;
  sf.StreamID = 3;
  sf.Data.assign(800000, 1);
  ASSERT_FALSE(rs->handleStreamFrame(std::move(sf)));
  auto buf = std::make_shared<std::vector<uint8_t>>(800000);
  auto rd = start<IOResult>(f.ctx, f.signals, [rs, buf] { return rs->Read(*buf); });
  poll(f.ctx);
  ASSERT_TRUE(rd.done());

  q.AddStream(3);
  q.AddStream(3);
  q.AddConnection();
  q.AddConnection();
  // A stream the lookup refuses gives nothing.
  q.AddStream(2);
  q.QueueAll(Time{});
  ASSERT_EQ(queued.size(), 2u);
  ASSERT_TRUE(std::holds_alternative<wire::MaxDataFrame>(queued[0]));
  auto& msd = std::get<wire::MaxStreamDataFrame>(queued[1]);
  EXPECT_EQ(msd.StreamID, 3);
  EXPECT_GT(msd.MaximumStreamData, 1 << 20);
  queued.clear();
  q.QueueAll(Time{});
  EXPECT_TRUE(queued.empty());

  // After the final size arrived no update is due: nothing is queued.
  wire::StreamFrame fin;
  fin.StreamID = 3;
  fin.Offset = 800000;
  fin.Fin = true;
  ASSERT_FALSE(rs->handleStreamFrame(std::move(fin)));
  q.AddStream(3);
  q.QueueAll(Time{});
  EXPECT_TRUE(queued.empty());
}

}  // namespace
}  // namespace quic
