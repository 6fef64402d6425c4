// 100 MB through one stream without a network: the send half is packed into 1200-byte
// STREAM frames, which move to the receive half and are acknowledged, with flow control and
// window updates as on a connection. Prints one summary line: MB/s and copies per byte.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <vector>

#include "quic/stream_test_support.h"

namespace {

using namespace quic;
namespace asio = boost::asio;

constexpr size_t kTotal = 100 * 1000 * 1000;
constexpr size_t kWriteSize = 1 << 20;
constexpr size_t kReadSize = 64 * 1024;

double gMBps = 0;
double gCopies = 0;

void BM_Transfer(benchmark::State& state) {
  std::vector<uint8_t> data(kWriteSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = testsupport::patternByte(i);
  uint64_t popped = 0, read = 0, total = 0;
  for (auto _ : state) {
    testsupport::streamLink link;  // 1200-byte frames, no loss
    asio::io_context ctx(1);
    uint64_t got = 0;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      for (size_t off = 0; off < kTotal; off += kWriteSize) {
        IOResult r = co_await link.sender->Write(std::span(data).first(std::min(kWriteSize, kTotal - off)));
        if (r.err) co_return;
      }
      (void)link.sender->Close();
    }, asio::detached);
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> {
      std::vector<uint8_t> buf(kReadSize);
      for (;;) {
        IOResult r = co_await link.receiver->Read(buf);
        got += r.n;
        if (r.err) break;
      }
    }, asio::detached);
    asio::co_spawn(ctx, link.run(), asio::detached);
    ctx.run();
    if (got != kTotal || link.connError) {
      state.SkipWithError("transfer incomplete");
      return;
    }
    popped += link.bytesPopped;
    read += got;
    total += kTotal;
  }
  state.SetBytesProcessed(static_cast<int64_t>(total));
  // One copy into each STREAM frame, one out to the reader; frames themselves move.
  gCopies = static_cast<double>(popped + read) / static_cast<double>(total);
}

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it != r.counters.end()) gMBps = it->second.value / 1e6;
    }
  }
};

}  // namespace

BENCHMARK(BM_Transfer)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("100 MB through one stream in 1200-byte frames (popped, delivered, acknowledged): %.0f MB/s, %.2f copies per byte\n",
              gMBps, gCopies);
  return 0;
}
