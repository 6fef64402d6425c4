#include "quic/streams_map.h"

#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "quic/internal/qerr/errors.h"
#include "quic/streams_map_test_support.h"

namespace quic {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using protocol::StreamID;
using protocol::StreamTypeBidi;
using protocol::StreamTypeUni;
using testsupport::pending;
using testsupport::poll;
using testsupport::start;

using streamResult = net::Result<std::shared_ptr<streamI>>;
using recvResult = net::Result<std::shared_ptr<receiveStreamI>>;

// A client-side stream map with its connection stand-in.
struct mapFixture {
  testsupport::flowControllers fc;
  std::shared_ptr<testsupport::connStub> conn = std::make_shared<testsupport::connStub>();
  std::unique_ptr<streamsMap> m;
  testsupport::signalKeeper signals;  // outlives ctx
  asio::io_context ctx;

  explicit mapFixture(uint64_t maxIncoming = 100) {
    m = newStreamsMap(conn, fc.factory(), maxIncoming, maxIncoming, protocol::PerspectiveClient, protocol::Version1);
    conn->map = m.get();
  }
  ~mapFixture() { m->CloseWithError(net::Error::msg("test over")); poll(ctx); }

  pending<streamResult> openSync() {
    return start<streamResult>(ctx, signals, [this] { return m->OpenStreamSync(); });
  }
  pending<streamResult> accept() {
    return start<streamResult>(ctx, signals, [this] { return m->AcceptStream(); });
  }
  pending<recvResult> acceptUni() {
    return start<recvResult>(ctx, signals, [this] { return m->AcceptUniStream(); });
  }
  void maxStreams(protocol::StreamType t, protocol::StreamNum n) { m->HandleMaxStreamsFrame({t, n}); }
};

// A bidirectional stream's ID (both halves hold it).
StreamID idOf(const streamI& s) { return static_cast<const SendStream&>(s).StreamID(); }
StreamID idOf(const receiveStreamI& s) { return s.StreamID(); }

qerr::TransportErrorCode codeOf(const net::Error& e) {
  auto* t = e.as<qerr::TransportError>();
  return t ? t->ErrorCode : qerr::NoError;
}

template <class F>
std::vector<F> framesOf(const std::vector<wire::Frame>& fs) {
  std::vector<F> out;
  for (auto& f : fs) {
    if (auto* x = std::get_if<F>(&f)) out.push_back(*x);
  }
  return out;
}

// ---- streams the peer opens ----

TEST(StreamsMapIncoming, FrameOnStreamNOpensAllLowerStreamsAcceptedInOrder) {
  struct tc {
    StreamID firstID;  // server-initiated stream number 1
    StreamID id;       // the frame's stream: number 5
  };
  for (tc c : {tc{1, 17}, tc{3, 19}}) {
    SCOPED_TRACE(c.id);
    mapFixture f;
    auto r = f.m->GetOrOpenReceiveStream(c.id);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->StreamID(), c.id);
    // A later frame for a lower stream finds the stream opened implicitly.
    auto lower = f.m->GetOrOpenReceiveStream(c.firstID + 4);
    ASSERT_TRUE(lower && *lower);
    for (StreamID want = c.firstID; want <= c.id; want += 4) {
      protocol::StreamID got = -1;
      if (c.firstID == 1) {
        auto a = f.accept();
        poll(f.ctx);
        ASSERT_TRUE(a.done() && a.get());
        got = idOf(**a.get());
        if (want == c.firstID + 4) {
          EXPECT_EQ(a.get()->get(), dynamic_cast<streamI*>(lower->get()));
        }
      } else {
        auto a = f.acceptUni();
        poll(f.ctx);
        ASSERT_TRUE(a.done() && a.get());
        got = idOf(**a.get());
        if (want == c.firstID + 4) {
          EXPECT_EQ(a.get()->get(), lower->get());
        }
      }
      EXPECT_EQ(got, want);
    }
    // Nothing more to accept: the accepter waits.
    auto a = f.accept();
    poll(f.ctx);
    EXPECT_FALSE(a.done());
  }
}

TEST(StreamsMapIncoming, AccepterWaitsForThePeer) {
  mapFixture f;
  auto a1 = f.accept();
  auto a2 = f.accept();
  poll(f.ctx);
  EXPECT_FALSE(a1.done());
  // Two streams arrive in one frame; both waiting accepters get one each.
  ASSERT_TRUE(f.m->GetOrOpenSendStream(5));
  poll(f.ctx);
  ASSERT_TRUE(a1.done() && a2.done());
  std::set<StreamID> ids{idOf(**a1.get()), idOf(**a2.get())};
  EXPECT_EQ(ids, (std::set<StreamID>{1, 5}));
}

TEST(StreamsMapIncoming, LimitAndMaxStreamsAfterDeletion) {
  // Stream number 101 is beyond a limit of 100; the text names stream IDs.
  struct tc {
    StreamID over, limit;
  };
  for (tc c : {tc{401, 397}, tc{403, 399}}) {
    mapFixture f;
    auto r = f.m->GetOrOpenReceiveStream(c.over);
    ASSERT_FALSE(r);
    EXPECT_EQ(codeOf(r.error()), qerr::StreamStateError);
    EXPECT_EQ(r.error().as<qerr::TransportError>()->ErrorMessage,
              net::sprintf("peer tried to open stream %lld (current limit: %lld)", static_cast<long long>(c.over),
                           static_cast<long long>(c.limit)));
    ASSERT_TRUE(f.m->GetOrOpenReceiveStream(c.limit));
  }

  // Deleting an accepted stream raises the limit to keep 2 streams open at once.
  mapFixture f(2);
  ASSERT_TRUE(f.m->GetOrOpenReceiveStream(5));  // numbers 1 and 2
  EXPECT_FALSE(f.m->GetOrOpenReceiveStream(9));
  auto a = f.accept();
  poll(f.ctx);
  ASSERT_TRUE(a.done() && a.get());
  ASSERT_FALSE(f.m->DeleteStream(1));
  auto ms = framesOf<wire::MaxStreamsFrame>(f.conn->take());
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].Type, StreamTypeBidi);
  EXPECT_EQ(ms[0].MaxStreamNum, 3);
  EXPECT_TRUE(f.m->GetOrOpenReceiveStream(9));
  EXPECT_FALSE(f.m->GetOrOpenReceiveStream(13));
}

TEST(StreamsMapIncoming, StreamCompletedBeforeAcceptIsHandedOutOnce) {
  mapFixture f;
  ASSERT_TRUE(f.m->GetOrOpenReceiveStream(3));
  ASSERT_FALSE(f.m->DeleteStream(3));
  auto again = f.m->DeleteStream(3);
  EXPECT_EQ(again.message(), "tried to delete incoming stream 3 multiple times");
  // Frames for the finished stream are dropped quietly.
  auto late = f.m->GetOrOpenReceiveStream(3);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, nullptr);
  // Still accepted once, and deleted then (which raises the limit).
  auto a = f.acceptUni();
  poll(f.ctx);
  ASSERT_TRUE(a.done() && a.get());
  EXPECT_EQ(idOf(**a.get()), 3);
  EXPECT_EQ(framesOf<wire::MaxStreamsFrame>(f.conn->take()).size(), 1u);
  EXPECT_EQ(f.m->DeleteStream(3).message(), "tried to delete unknown incoming stream 3");
  auto b = f.acceptUni();
  poll(f.ctx);
  EXPECT_FALSE(b.done());
}

// ---- stream state errors ----

TEST(StreamsMap, FramesOnStreamsThatCannotExist) {
  mapFixture f;
  f.maxStreams(StreamTypeBidi, 10);
  f.maxStreams(StreamTypeUni, 10);
  ASSERT_TRUE(f.m->OpenStream());     // ID 0
  ASSERT_TRUE(f.m->OpenUniStream());  // ID 2
  struct tc {
    const char* name;
    bool send;  // GetOrOpenSendStream, else GetOrOpenReceiveStream
    StreamID id;
    const char* want;
  };
  for (tc c : {
           tc{"our uni stream is send-only", false, 2, "peer attempted to open receive stream 2"},
           tc{"peer's uni stream is receive-only", true, 3, "peer attempted to open send stream 3"},
           tc{"our bidi stream not yet opened", true, 4, "peer attempted to open stream 4"},
           tc{"our uni stream not yet opened", true, 6, "peer attempted to open stream 6"},
       }) {
    SCOPED_TRACE(c.name);
    net::Error err = c.send ? f.m->GetOrOpenSendStream(c.id).error() : f.m->GetOrOpenReceiveStream(c.id).error();
    EXPECT_EQ(codeOf(err), qerr::StreamStateError);
    ASSERT_TRUE(err.as<qerr::TransportError>());
    EXPECT_EQ(err.as<qerr::TransportError>()->ErrorMessage, c.want);
  }
  EXPECT_EQ(f.m->DeleteStream(4).message(), "tried to delete unknown outgoing stream 4");
  EXPECT_EQ(f.m->DeleteStream(7).message(), "tried to delete unknown incoming stream 7");

  // Our streams are found by both lookups; once deleted, late frames are ignored.
  auto s = f.m->GetOrOpenReceiveStream(0);
  ASSERT_TRUE(s && *s);
  ASSERT_FALSE(f.m->DeleteStream(0));
  auto late = f.m->GetOrOpenSendStream(0);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, nullptr);
}

// ---- streams we open ----

TEST(StreamsMapOutgoing, NonBlockingOpenBeforeAndAfterTheLimitIsKnown) {
  mapFixture f;
  auto r = f.m->OpenUniStream();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many open streams");
  ASSERT_TRUE(r.error().as<streamOpenErr>());
  EXPECT_TRUE(r.error().as<streamOpenErr>()->Temporary());
  EXPECT_FALSE(f.m->OpenUniStream());
  // One STREAMS_BLOCKED per limit value.
  auto blocked = framesOf<wire::StreamsBlockedFrame>(f.conn->take());
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].Type, StreamTypeUni);
  EXPECT_EQ(blocked[0].StreamLimit, 0);

  wire::TransportParameters tp;
  tp.MaxUniStreamNum = 1;
  tp.MaxBidiStreamNum = 2;
  f.m->UpdateLimits(tp);
  auto s = f.m->OpenUniStream();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->StreamID(), 2);
  EXPECT_FALSE(f.m->OpenUniStream());
  blocked = framesOf<wire::StreamsBlockedFrame>(f.conn->take());
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].StreamLimit, 1);
  // A smaller MAX_STREAMS changes nothing.
  f.maxStreams(StreamTypeUni, 0);
  EXPECT_FALSE(f.m->OpenUniStream());
  f.maxStreams(StreamTypeUni, 2);
  EXPECT_EQ((*f.m->OpenUniStream())->StreamID(), 6);

  EXPECT_EQ(idOf(**f.m->OpenStream()), 0);
  EXPECT_EQ(idOf(**f.m->OpenStream()), 4);
  EXPECT_FALSE(f.m->OpenStream());
}

TEST(StreamsMapOutgoing, BlockedOpenersProceedInOrderAsMaxStreamsArrives) {
  mapFixture f;
  auto o1 = f.openSync();
  auto o2 = f.openSync();
  auto o3 = f.openSync();
  poll(f.ctx);
  EXPECT_FALSE(o1.done() || o2.done() || o3.done());
  EXPECT_EQ(framesOf<wire::StreamsBlockedFrame>(f.conn->take()).size(), 1u);

  // The limit rises by one: exactly the first opener gets a stream, and the limit still
  // does not cover the others, so the peer hears of it.
  f.maxStreams(StreamTypeBidi, 1);
  poll(f.ctx);
  ASSERT_TRUE(o1.done());
  ASSERT_TRUE(o1.get());
  EXPECT_EQ(idOf(**o1.get()), 0);
  EXPECT_FALSE(o2.done() || o3.done());
  auto blocked = framesOf<wire::StreamsBlockedFrame>(f.conn->take());
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0].StreamLimit, 1);

  // The second opener gives up; the third is next.
  o2.cancel->emit(asio::cancellation_type::terminal);
  poll(f.ctx);
  ASSERT_TRUE(o2.done());
  EXPECT_EQ(o2.get().error().message(), "context canceled");
  f.maxStreams(StreamTypeBidi, 2);
  poll(f.ctx);
  ASSERT_TRUE(o3.done() && o3.get());
  EXPECT_EQ(idOf(**o3.get()), 4);
  // Now the limit covers everyone.
  EXPECT_TRUE(framesOf<wire::StreamsBlockedFrame>(f.conn->take()).empty());

  // A new opener does not overtake a waiting one.
  auto o4 = f.openSync();
  poll(f.ctx);
  EXPECT_FALSE(o4.done());
  EXPECT_FALSE(f.m->OpenStream());
}

// ---- close and 0-RTT rejection ----

TEST(StreamsMap, CloseWakesEveryWaiterWithTheCloseError) {
  mapFixture f;
  auto o = f.openSync();
  auto a = f.accept();
  auto u = f.acceptUni();
  f.maxStreams(StreamTypeBidi, 1);
  poll(f.ctx);
  ASSERT_TRUE(o.done());
  auto o2 = f.openSync();
  poll(f.ctx);
  EXPECT_FALSE(o2.done() || a.done() || u.done());

  const auto closeErr = net::Error::msg("closed by test");
  f.m->CloseWithError(closeErr);
  poll(f.ctx);
  for (auto* e : {&o2.get().error(), &a.get().error(), &u.get().error()}) EXPECT_TRUE(e->same(closeErr));
  EXPECT_TRUE(f.m->OpenUniStream().error().same(closeErr));
  // The open stream was shut down: its Write fails with the close error.
  auto w = start<IOResult>(f.ctx, f.signals, [s = *o.get()]() -> asio::awaitable<IOResult> {
    std::vector<uint8_t> b(10);
    co_return co_await s->Write(b);
  });
  poll(f.ctx);
  ASSERT_TRUE(w.done());
  EXPECT_TRUE(w.get().err.same(closeErr));
}

TEST(StreamsMap, ZeroRTTRejectionFailsOpenAndAccept) {
  mapFixture f;
  auto o = f.openSync();
  auto a = f.accept();
  poll(f.ctx);
  f.m->ResetFor0RTT();
  poll(f.ctx);
  ASSERT_TRUE(o.done() && a.done());
  EXPECT_EQ(o.get().error().message(), "0-RTT rejected");
  EXPECT_EQ(a.get().error().message(), "0-RTT rejected");
  f.maxStreams(StreamTypeBidi, 5);
  auto o2 = f.openSync();
  poll(f.ctx);
  ASSERT_TRUE(o2.done());
  EXPECT_TRUE(o2.get().error().same(Err0RTTRejected()));
  EXPECT_TRUE(f.m->OpenUniStream().error().same(Err0RTTRejected()));
  // The fresh maps serve the peer's frames.
  EXPECT_TRUE(f.m->GetOrOpenReceiveStream(1));
}

// ---- lock order ----

// Looks up a stream of each of the four kinds, taking each map's lock; none of them exists
// or can be opened, so the lookups change nothing.
void lookUpEveryMap(streamManager& m) {
  constexpr protocol::StreamNum far = protocol::MaxStreamCount;
  (void)m.GetOrOpenSendStream(protocol::ToStreamID(far, StreamTypeBidi, protocol::PerspectiveClient));
  (void)m.GetOrOpenSendStream(protocol::ToStreamID(far, StreamTypeUni, protocol::PerspectiveClient));
  (void)m.GetOrOpenReceiveStream(protocol::ToStreamID(far, StreamTypeBidi, protocol::PerspectiveServer));
  (void)m.GetOrOpenReceiveStream(protocol::ToStreamID(far, StreamTypeUni, protocol::PerspectiveServer));
}

// The framer looks streams up while holding its own lock, and the connection's callbacks
// take that lock, so the map must call out (a stream announcing data, STREAMS_BLOCKED,
// MAX_STREAMS) with none of its locks held. Each callback checks that a lookup from
// another thread goes through while the callback runs; with a map lock held it would
// wait for the callback to return (a deadlock, had the callback waited for it).
TEST(StreamsMap, CallsOutWithoutHoldingItsLocks) {
  struct tc {
    const char* name;
    std::function<void(mapFixture&, framerI&)> act;
  };
  const tc cases[] = {
      {"the peer's parameters open the window of a stream with data waiting",
       [](mapFixture& f, framerI& fr) {
         f.fc.initialSendWindow = 0;
         f.maxStreams(StreamTypeBidi, 1);
         auto s = *f.m->OpenStream();
         auto data = std::make_shared<std::vector<uint8_t>>(100, uint8_t{7});
         auto w = start<IOResult>(f.ctx, f.signals, [s, data] { return s->Write(*data); });
         poll(f.ctx);
         ASSERT_TRUE(w.done());
         std::vector<ackhandler::Frame> frames;
         fr.AppendStreamFrames(frames, 1200);
         EXPECT_TRUE(frames.empty());  // no window: the stream leaves the round robin
         wire::TransportParameters p;
         p.InitialMaxStreamDataBidiRemote = 1000;
         p.MaxBidiStreamNum = 1;
         f.m->UpdateLimits(p);
         fr.AppendStreamFrames(frames, 1200);
         ASSERT_EQ(frames.size(), 1u);
         EXPECT_EQ(std::get<wire::StreamFrame>(frames[0].frame).DataLen(), 100);
       }},
      {"an open beyond the peer's limit",
       [](mapFixture& f, framerI&) { EXPECT_FALSE(f.m->OpenUniStream()); }},
      {"waiting openers, and MAX_STREAMS that leaves one waiting",
       [](mapFixture& f, framerI&) {
         f.maxStreams(StreamTypeBidi, 0);
         auto o1 = f.openSync();
         auto o2 = f.openSync();
         poll(f.ctx);
         f.maxStreams(StreamTypeBidi, 1);
         poll(f.ctx);
         EXPECT_TRUE(o1.done());
         EXPECT_FALSE(o2.done());
       }},
      {"an accepted peer stream completes",
       [](mapFixture& f, framerI&) {
         ASSERT_TRUE(f.m->GetOrOpenReceiveStream(3));
         auto a = f.acceptUni();
         poll(f.ctx);
         ASSERT_TRUE(a.done());
         EXPECT_FALSE(f.m->DeleteStream(3));
       }},
      {"a peer stream that completed before it was accepted",
       [](mapFixture& f, framerI&) {
         ASSERT_TRUE(f.m->GetOrOpenReceiveStream(3));
         EXPECT_FALSE(f.m->DeleteStream(3));
         auto a = f.acceptUni();
         poll(f.ctx);
         EXPECT_TRUE(a.done());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    mapFixture f;
    framerI fr(f.m.get(), protocol::Version1);
    f.conn->fr = &fr;
    std::vector<std::future<void>> lookups;
    int callOuts = 0;
    int waited = 0;
    f.conn->onCallOut = [&] {
      ++callOuts;
      if (waited > 0) return;  // one wait shows the fault
      lookups.push_back(std::async(std::launch::async, [m = f.m.get()] { lookUpEveryMap(*m); }));
      if (lookups.back().wait_for(5s) != std::future_status::ready) ++waited;
    };
    c.act(f, fr);
    f.conn->onCallOut = nullptr;
    f.conn->fr = nullptr;
    for (auto& l : lookups) l.wait();
    EXPECT_GT(callOuts, 0);
    EXPECT_EQ(waited, 0);
  }
}

// ---- concurrency ----

// Openers and accepters on several threads while the run loop raises limits and the peer
// opens streams: every stream is handed out exactly once.
TEST(StreamsMap, ConcurrentOpenersAndAccepters) {
  constexpr int kStreams = 200;
  mapFixture f(kStreams);
  asio::io_context ctx;
  std::mutex mu;
  std::vector<StreamID> opened, accepted;
  std::atomic<int> failures{0};
  for (int i = 0; i < kStreams; ++i) {
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      auto r = co_await f.m->OpenStreamSync();
      if (!r) { failures++; co_return; }
      std::lock_guard lk(mu);
      opened.push_back(idOf(**r));
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      auto r = co_await f.m->AcceptStream();
      if (!r) { failures++; co_return; }
      std::lock_guard lk(mu);
      accepted.push_back(idOf(**r));
    }, asio::detached);
  }
  std::thread peer([&] {
    for (int n = 1; n <= kStreams; ++n) {
      f.maxStreams(StreamTypeBidi, n);
      ASSERT_TRUE(f.m->GetOrOpenReceiveStream(protocol::ToStreamID(n, StreamTypeBidi, protocol::PerspectiveServer)));
      if (n % 16 == 0) std::this_thread::yield();
    }
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { ctx.run_for(60s); });
  peer.join();
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::sort(opened.begin(), opened.end());
  std::sort(accepted.begin(), accepted.end());
  ASSERT_EQ(opened.size(), static_cast<size_t>(kStreams));
  ASSERT_EQ(accepted.size(), static_cast<size_t>(kStreams));
  for (int n = 1; n <= kStreams; ++n) {
    EXPECT_EQ(opened[n - 1], protocol::ToStreamID(n, StreamTypeBidi, protocol::PerspectiveClient));
    EXPECT_EQ(accepted[n - 1], protocol::ToStreamID(n, StreamTypeBidi, protocol::PerspectiveServer));
  }
}

}  // namespace
}  // namespace quic
