/*
 * Benchmarks QUIC variable-length integer decoding and encoding over the same 1024 values. Reading
 * decodes a buffer encoded once beforehand, and writing re-encodes every value into a cleared
 * buffer. Both report items processed, so results read as values per second.
 */
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "quic/quicvarint/varint.h"

namespace qv = quic::quicvarint;

namespace {

// 1024 values spread over the four encoded lengths.
std::vector<uint64_t> values() {
  // A fixed seed gives every run the same values.
  std::mt19937_64 rng(42);
  std::vector<uint64_t> v;
  const uint64_t maxes[] = {qv::maxVarInt1, qv::maxVarInt2, qv::maxVarInt4, qv::maxVarInt8};
  // i % 4 cycles through the four ceilings; for example, i = 5 draws from 0 to maxVarInt2.
  for (int i = 0; i < 1024; ++i) v.push_back(rng() % (maxes[i % 4] + 1));
  return v;
}

void BM_VarintRead(benchmark::State& state) {
  std::vector<uint8_t> buf;
  const auto vs = values();
  for (uint64_t v : vs) qv::Append(buf, v);
  for (auto _ : state) {
    qv::Reader r(buf);
    uint64_t sum = 0;
    while (r.Len() > 0) sum += *qv::Read(r);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vs.size()));
}
BENCHMARK(BM_VarintRead);

void BM_VarintWrite(benchmark::State& state) {
  const auto vs = values();
  std::vector<uint8_t> buf;
  // A varint takes at most 8 bytes, so this reservation avoids any growth while timing.
  buf.reserve(vs.size() * 8);
  for (auto _ : state) {
    buf.clear();
    for (uint64_t v : vs) qv::Append(buf, v);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(vs.size()));
}
BENCHMARK(BM_VarintWrite);

}  // namespace
