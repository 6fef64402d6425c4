// Loss recovery on the hot paths: processing one ACK frame against 10,000 packets in
// flight, and building an ACK frame from the received packet history.
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <vector>

#include "quic/internal/ackhandler/interfaces.h"

namespace {

using namespace quic;
using ackhandler::Time;
using protocol::PacketNumber;

constexpr int kInFlight = 10000;
constexpr int kAckedPerFrame = 32;
constexpr protocol::ByteCount kPacketSize = 1200;

class FakeClock final : public congestion::Clock {
 public:
  Time Now() const override { return now; }
  Time now = Time{} + std::chrono::hours(1);
};

// A confirmed connection with kInFlight 1-RTT packets outstanding. With `gaps`, every
// ack-eliciting packet is followed by an ACK-only one, so an ACK frame for the oldest
// 32 ack-eliciting packets has 32 ranges; without, the 32 are contiguous (1 range, or 2
// when a skipped packet number falls among them).
struct Sender {
  explicit Sender(bool gaps) : gaps(gaps) {
    h = ackhandler::NewAckHandler(0, protocol::InitialPacketSizeIPv4, rtt, protocol::PerspectiveClient,
                                  std::make_shared<logutils::defaultLogger>(), protocol::Version1, &clock);
    h.Sent->DropPackets(protocol::EncryptionHandshake, clock.now);
    h.Sent->SetHandshakeConfirmed(clock.now);
    for (int i = 0; i < kInFlight; ++i) send();
  }

  void send() {
    ackhandler::Packet p;
    p.PacketNumber = h.Sent->PopPacketNumber(protocol::Encryption1RTT);
    p.EncryptionLevel = protocol::Encryption1RTT;
    p.Length = kPacketSize;
    p.SendTime = clock.now;
    p.Frames.push_back(ackhandler::Frame{wire::PingFrame{}, [](wire::Frame&) {}, [](wire::Frame&) {}});
    inFlight.push_back(p.PacketNumber);
    h.Sent->SentPacket(std::move(p));
    if (gaps) {
      ackhandler::Packet ackOnly;
      ackOnly.PacketNumber = h.Sent->PopPacketNumber(protocol::Encryption1RTT);
      ackOnly.EncryptionLevel = protocol::Encryption1RTT;
      ackOnly.Length = 40;
      ackOnly.SendTime = clock.now;
      h.Sent->SentPacket(std::move(ackOnly));
    }
  }

  // An ACK frame for the oldest kAckedPerFrame outstanding packets.
  wire::AckFrame ackOldest() {
    wire::AckFrame ack;
    for (int i = kAckedPerFrame - 1; i >= 0; --i) {
      const PacketNumber pn = inFlight[i];
      if (!ack.AckRanges.empty() && ack.AckRanges.back().Smallest == pn + 1) {
        ack.AckRanges.back().Smallest = pn;
      } else {
        ack.AckRanges.push_back({pn, pn});
      }
    }
    inFlight.erase(inFlight.begin(), inFlight.begin() + kAckedPerFrame);
    return ack;
  }

  FakeClock clock;
  congestion::RTTStats rtt;
  ackhandler::AckHandlers h;
  std::deque<PacketNumber> inFlight;
  bool gaps;
};

// Per iteration: one ACK frame acknowledging 32 packets is processed (timed); then 32 new
// packets replace them (not timed) so the history stays at 10,000 packets in flight.
void BM_ReceivedAck(benchmark::State& state) {
  Sender s(state.range(0) > 1);
  size_t ranges = 0;
  for (auto _ : state) {
    state.PauseTiming();
    s.clock.now += std::chrono::microseconds(10);
    const wire::AckFrame ack = s.ackOldest();
    ranges += ack.AckRanges.size();
    state.ResumeTiming();

    auto r = s.h.Sent->ReceivedAck(ack, protocol::Encryption1RTT, s.clock.now);
    if (!r) state.SkipWithError(r.error().message().c_str());

    state.PauseTiming();
    for (int i = 0; i < kAckedPerFrame; ++i) s.send();
    state.ResumeTiming();
  }
  state.counters["ranges"] = benchmark::Counter(static_cast<double>(ranges), benchmark::Counter::kAvgIterations);
  state.counters["packets_acked"] = kAckedPerFrame;
}
BENCHMARK(BM_ReceivedAck)->Arg(1)->Arg(32)->ArgName("ranges");

// Pause and resume alone, to subtract from the figures above.
void BM_PauseResumeOverhead(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    state.ResumeTiming();
    state.PauseTiming();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_PauseResumeOverhead);

// 1,000 received 1-RTT packets, every fifth one missing, then one ACK frame (32 ranges:
// the history keeps no more). Per iteration: all 1,000 receptions and the frame.
void BM_AckFrameAfter1000Packets(benchmark::State& state) {
  FakeClock clock;
  congestion::RTTStats rtt;
  for (auto _ : state) {
    auto h = ackhandler::NewAckHandler(0, protocol::InitialPacketSizeIPv4, rtt, protocol::PerspectiveClient,
                                       std::make_shared<logutils::defaultLogger>(), protocol::Version1, &clock);
    PacketNumber pn = 0;
    for (int i = 0; i < 1000; ++i, ++pn) {
      if (pn % 5 == 4) ++pn;
      (void)h.Received->ReceivedPacket(pn, protocol::ECNNon, protocol::Encryption1RTT, clock.now, true);
    }
    auto ack = h.Received->GetAckFrame(protocol::Encryption1RTT, clock.now, false);
    benchmark::DoNotOptimize(ack);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_AckFrameAfter1000Packets);

// The steady state of the same history: one more packet (with a gap) and a new ACK frame.
void BM_GetAckFrameWithGaps(benchmark::State& state) {
  FakeClock clock;
  congestion::RTTStats rtt;
  auto h = ackhandler::NewAckHandler(0, protocol::InitialPacketSizeIPv4, rtt, protocol::PerspectiveClient,
                                     std::make_shared<logutils::defaultLogger>(), protocol::Version1, &clock);
  PacketNumber pn = 0;
  auto receive = [&] {
    if (pn % 5 == 4) ++pn;
    (void)h.Received->ReceivedPacket(pn++, protocol::ECNNon, protocol::Encryption1RTT, clock.now, true);
  };
  for (int i = 0; i < 1000; ++i) receive();
  size_t ranges = 0;
  for (auto _ : state) {
    receive();
    auto ack = h.Received->GetAckFrame(protocol::Encryption1RTT, clock.now, false);
    ranges += ack ? ack->AckRanges.size() : 0;
  }
  state.counters["ranges"] = benchmark::Counter(static_cast<double>(ranges), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GetAckFrameWithGaps);

}  // namespace
