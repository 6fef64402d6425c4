/*
 * Times encoding and parsing of ACK frames with 1, 32 or 256 ranges, and of STREAM frames carrying
 * 64 or 1200 bytes. Each frame is built once outside the timed loop. Writes reuse a buffer
 * reserved to 2048 bytes and cleared every round, while parses read a buffer written once, through
 * a new reader each round.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "quic/internal/wire/frame_parser.h"

using namespace quic;
using namespace quic::protocol;

namespace {

// Ranges of 21 packets, 25 apart and largest first: n = 2 gives [999,980–1,000,000] and
// [999,955–999,975], with 4 missing numbers between them.
wire::AckFrame ackWithRanges(int n) {
  wire::AckFrame f;
  PacketNumber largest = 1'000'000;
  for (int i = 0; i < n; ++i) {
    f.AckRanges.push_back({largest - 20, largest});
    largest -= 25;
  }
  f.DelayTime = std::chrono::microseconds(1234);
  return f;
}

void BM_AckWrite(benchmark::State& state) {
  const auto f = ackWithRanges(static_cast<int>(state.range(0)));
  std::vector<uint8_t> b;
  b.reserve(2048);
  for (auto _ : state) {
    b.clear();
    (void)f.Write(b, Version1);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckWrite)->Arg(1)->Arg(32)->Arg(256);

void BM_AckParse(benchmark::State& state) {
  const auto f = ackWithRanges(static_cast<int>(state.range(0)));
  std::vector<uint8_t> b;
  (void)f.Write(b, Version1);
  wire::FrameParser p(false, Version1);
  p.SetAckDelayExponent(3);
  for (auto _ : state) {
    // A new reader each round makes every parse start at the frame's first byte.
    quicvarint::Reader r(b);
    auto got = p.ParseNext(r, Encryption1RTT);
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AckParse)->Arg(1)->Arg(32)->Arg(256);

wire::StreamFrame streamFrame(size_t n) {
  wire::StreamFrame f;
  f.StreamID = 4;
  f.Offset = 123456;
  f.Data.assign(n, 0x42);
  // Makes the encoding carry an explicit length field, as QUIC requires for a STREAM frame that is
  // not the last in a packet.
  f.DataLenPresent = true;
  return f;
}

void BM_StreamWrite(benchmark::State& state) {
  const auto f = streamFrame(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> b;
  b.reserve(2048);
  for (auto _ : state) {
    b.clear();
    (void)f.Write(b, Version1);
    benchmark::DoNotOptimize(b.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamWrite)->Arg(64)->Arg(1200);

// Parse, then hand the buffer back as the receive stream does.
void BM_StreamParse(benchmark::State& state) {
  const auto f = streamFrame(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> b;
  (void)f.Write(b, Version1);
  wire::FrameParser p(false, Version1);
  for (auto _ : state) {
    quicvarint::Reader r(b);
    auto got = p.ParseNext(r, Encryption1RTT);
    benchmark::DoNotOptimize(got);
    // The frame comes from a parse that must have succeeded and produced a STREAM frame; its
    // buffer is handed back before the next round's parse.
    std::get<wire::StreamFrame>(**got).PutBack();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StreamParse)->Arg(64)->Arg(1200);

}  // namespace
