// Downloads 100 MB (or argv[1] bytes) from a sink-mode peer, first with the peer's own
// test client, then with our client, and prints throughput and CPU time of each and their
// ratio. CPU time is the whole process's, which includes the server's share in both runs.
// A second argument "ours" or "peer" runs only that client (for profiling one of them).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <pthread.h>
#include <string>
#include <thread>

#include "quic/client.h"
#include "tools/quicpeer/quicpeer.h"
#include "tools/quicpeer/quicpeer_test_support.h"

namespace asio = boost::asio;

namespace {

// CPU seconds on the given clock: by default the whole process, every thread included, or with
// CLOCK_THREAD_CPUTIME_ID only the calling thread.
double cpuSeconds(clockid_t clock = CLOCK_PROCESS_CPUTIME_ID) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct figure {
  double seconds = 0, cpu = 0;
  double clientCpu = 0;  // the client's own thread
  uint64_t bytes = 0;
  std::string error;
};

// Connects to the local server with certificate checks off and opens one stream. It sends "GET
// n\n", closes its sending side and reads until EOF, counting bytes. A failure to connect or open
// the stream returns at once with the error and zero bytes. A read error other than EOF is
// recorded, and bytes read so far still count.
asio::awaitable<figure> download(uint16_t port, uint64_t n) {
  figure f;
  quic::handshake::TLSConfig tls;
  tls.ServerName = "localhost";
  tls.ALPN = {"quicpeer-echo"};
  tls.Verification = quic::handshake::CertCheck::None;
  auto c = co_await quic::DialAddr("127.0.0.1:" + std::to_string(port), &tls, nullptr);
  if (!c) {
    f.error = c.error().message();
    co_return f;
  }
  auto s = co_await (*c)->OpenStreamSync();
  if (!s) {
    f.error = s.error().message();
    co_return f;
  }
  const std::string req = "GET " + std::to_string(n) + "\n";
  co_await (*s)->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  (void)(*s)->Close();
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    f.bytes += r.n;
    if (r.err) {
      if (!r.err.is(net::ErrEOF())) f.error = r.err.message();
      break;
    }
  }
  co_await (*c)->CloseWithError(0, "");
  co_return f;
}

// Throughput is per wall second, and CPU time is scaled to seconds per 100 MB of received data.
void print(const char* who, const figure& f) {
  const double mb = static_cast<double>(f.bytes) / 1e6;
  std::printf("%-10s %8.1f MB/s  %6.2f CPU s per 100 MB (client thread %.2f)  (%llu bytes, %.2f s)%s%s\n", who,
              mb / f.seconds, f.cpu * 100.0 / mb, f.clientCpu * 100.0 / mb, static_cast<unsigned long long>(f.bytes),
              f.seconds, f.error.empty() ? "" : "  error: ", f.error.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  // A first argument that does not start with a number gives 0 bytes.
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100'000'000ULL;
  const std::string only = argc > 2 ? argv[2] : "";
  quicpeer::Config sc;
  sc.sink = true;
  auto server = quicpeer::Server::start(sc);
  if (!server) {
    std::fprintf(stderr, "quicpeer: %s\n", server.error().message().c_str());
    return 1;
  }

  figure peer;
  if (only != "ours") {
    quicpeer::testing::ClientOptions o;
    o.port = (*server)->port();
    o.caFile = (*server)->caFile();
    o.sinkBytes = n;
    o.timeoutMs = 120000;
    const double cpu0 = cpuSeconds();
    // This thread's CPU delta counts only work done on the calling thread during runClient.
    const double thread0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto t0 = std::chrono::steady_clock::now();
    auto r = quicpeer::testing::runClient(o);
    peer.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    peer.cpu = cpuSeconds() - cpu0;
    peer.clientCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - thread0;
    peer.bytes = r.sinkReceived;
    peer.error = r.error;
  }

  figure ours;
  if (only != "peer") {
    asio::io_context io;
    // The work guard keeps io.run() from returning while nothing is queued. The io thread reads
    // its own CPU clock just before it exits, and join makes that value visible here.
    auto work = asio::make_work_guard(io);
    double ioThreadCpu = 0;
    std::thread t([&] {
      pthread_setname_np(pthread_self(), "ours-io");  // for profilers
      io.run();
      ioThreadCpu = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    });
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    // This thread blocks on the future while the coroutine runs on the io thread.
    ours = asio::co_spawn(io, download((*server)->port(), n), asio::use_future).get();
    ours.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ours.cpu = cpuSeconds() - cpu0;
    // Dropping the guard and stopping lets run() return, so join can finish.
    work.reset();
    io.stop();
    t.join();
    ours.clientCpu = ioThreadCpu;
  }

  if (only != "ours") print("peer", peer);
  if (only != "peer") print("ours", ours);
  // A throughput ratio above 1 means ours is faster; a CPU ratio above 1 means ours spends more
  // CPU per byte.
  if (only.empty()) std::printf("ratio ours/peer: throughput %.2f, CPU per byte %.2f\n",
              (static_cast<double>(ours.bytes) / ours.seconds) / (static_cast<double>(peer.bytes) / peer.seconds),
              (ours.cpu / static_cast<double>(ours.bytes)) / (peer.cpu / static_cast<double>(peer.bytes)));
  // Returns 1 if either run recorded an error; a skipped client keeps an empty error.
  return ours.error.empty() && peer.error.empty() ? 0 : 1;
}
