// Uploads through a lossy, slow, delayed path: our client writes `bytes` on one stream to
// the independent peer's echo server through a delay line, once with Cubic and once with
// BBR per round (interleaved), and prints goodput per round and the medians.
//
// The delay line (in this file) sits between client and server on loopback: toward the
// server it drops datagrams at random, then queues them (drop-tail) in front of a link of
// fixed rate; both ways it adds a fixed one-way delay. The echo comes back the same way
// without loss or rate limit, so what is measured is our sender.
//
//   bench_quic_upload [bytes]   (default 10000000; each upload runs in a child process,
//                                 `bench_quic_upload BYTES cubic|bbr`)
//   environment: RATE_MBIT (50), RTT_MS (40), LOSS (0.01), QUEUE_BDP (1), ROUNDS (3),
//                ONLY (cubic or bbr)
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "quic/client.h"
#include "quic/internal/ackhandler/sent_packet_handler.h"
#include "tools/quicpeer/quicpeer.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Returns the variable parsed with atof, or def when it is unset or empty; a set but non-numeric
// value parses as 0 instead of falling back to def.
double envDouble(const char* name, double def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atof(v) : def;
}

// One UDP client, one server; see the top of the file.
class delayLine {
 public:
  // rateBitsPerSecond is the link toward the server, oneWay the delay added in each direction,
  // loss a probability from 0 to 1, and queueBytes the drop-tail cap on bytes still waiting for
  // the link.
  struct Params {
    double rateBitsPerSecond;
    std::chrono::nanoseconds oneWay;
    double loss;
    size_t queueBytes;
  };

  // listen_ is the address the client dials, while up_ is connected to the server so plain send
  // and recv reach it; the worker thread starts last, after every field run() reads has been set.
  delayLine(uint16_t serverPort, Params p) : p_(p) {
    listen_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    up_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Requests 8 << 20 = 8 MiB send and receive buffers on both sockets, so the modelled queue,
    // not the kernel's buffers, is what is meant to limit bursts.
    int big = 8 << 20;
    for (int fd : {listen_, up_}) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(serverPort);
    ::connect(up_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    thread_ = std::thread([this] { run(); });
  }
  // run() checks stop_ at the top of each loop and ppoll waits at most 50 ms, so join returns
  // within about one wait; the sockets close only after the thread has stopped using them.
  ~delayLine() {
    stop_ = true;
    thread_.join();
    ::close(listen_);
    ::close(up_);
  }
  uint16_t port() const { return port_; }
  // Counts both random drops and drop-tail overflows, in the client-to-server direction only.
  uint64_t dropped() const { return dropped_.load(); }

 private:
  // A datagram and the earliest time it may be sent on.
  struct item {
    Clock::time_point at;
    std::vector<uint8_t> data;
  };

  // One xorshift64 step over rng_; the datagram drops when rng_ mod 1,000,000 is below loss × 1e6,
  // e.g. loss 0.01 drops the values 0 to 9,999, about 1 %. The seed is fixed, so the drop pattern
  // depends only on the order in which datagrams arrive.
  bool randomDrop() {
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return static_cast<double>(rng_ % 1000000) < p_.loss * 1e6;
  }

  void toServer(const uint8_t* d, size_t n, Clock::time_point now) {
    if (randomDrop()) {
      ++dropped_;
      return;
    }
    // Bytes still queued = time until the link is free × rate / 8; at 50 Mbit/s a 2 ms backlog is
    // 0.002 × 50e6 / 8 = 12,500 bytes, well under the default 250,000-byte queue.
    const auto backlog = linkFreeAt_ > now ? linkFreeAt_ - now : Clock::duration::zero();
    const double queued = std::chrono::duration<double>(backlog).count() * p_.rateBitsPerSecond / 8;
    if (queued + static_cast<double>(n) > static_cast<double>(p_.queueBytes)) {
      ++dropped_;
      return;
    }
    // Serialisation time n × 8e9 / rate ns: 1,200 bytes at 50 Mbit/s take 9.6e12 / 50e6 = 192,000
    // ns.
    const auto serialise = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(n) * 8e9 / p_.rateBitsPerSecond));
    // Starting from max(linkFreeAt_, now) means an idle link earns no credit for the time it sat
    // unused.
    linkFreeAt_ = std::max(linkFreeAt_, now) + serialise;
    // linkFreeAt_ never decreases, so up_q_ stays sorted by `at` and run() only has to look at its
    // front.
    up_q_.push_back({linkFreeAt_ + p_.oneWay, std::vector<uint8_t>(d, d + n)});
  }

  // Each pass sends whatever is due in both queues, sleeps in ppoll until the next due time (at
  // most 50 ms), then reads up to 256 datagrams from each socket.
  void run() {
    std::vector<uint8_t> buf(65536);
    sockaddr_in client{};
    // Replies can go back only once a datagram from the client has arrived to supply its address.
    bool haveClient = false;
    while (!stop_) {
      auto now = Clock::now();
      // Both queues are in non-decreasing `at` order, so popping from the front until an item is
      // not yet due sends everything that is due.
      while (!up_q_.empty() && up_q_.front().at <= now) {
        // The send result is ignored; a datagram the kernel refuses is simply gone.
        [[maybe_unused]] auto r = ::send(up_, up_q_.front().data.data(), up_q_.front().data.size(), 0);
        up_q_.pop_front();
      }
      while (haveClient && !down_q_.empty() && down_q_.front().at <= now) {
        [[maybe_unused]] auto r = ::sendto(listen_, down_q_.front().data.data(), down_q_.front().data.size(), 0,
                                           reinterpret_cast<sockaddr*>(&client), sizeof client);
        down_q_.pop_front();
      }
      // The 50 ms cap makes sure stop_ is rechecked even when both queues are empty.
      Clock::time_point next = now + std::chrono::milliseconds(50);
      if (!up_q_.empty()) next = std::min(next, up_q_.front().at);
      if (!down_q_.empty()) next = std::min(next, down_q_.front().at);
      // A due time already in the past gives a zero wait instead of a negative one.
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(next - now, Clock::duration::zero()));
      timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
      pollfd fds[2] = {{listen_, POLLIN, 0}, {up_, POLLIN, 0}};
      // On a timeout or error the loop starts over, which sends newly due items and rechecks
      // stop_.
      if (::ppoll(fds, 2, &ts, nullptr) <= 0) continue;
      now = Clock::now();
      // The 256 cap bounds the time spent reading before the queues are serviced again;
      // MSG_DONTWAIT makes recvfrom fail with n < 0 once the socket is drained, which ends the
      // loop.
      for (int i = 0; (fds[0].revents & POLLIN) && i < 256; ++i) {
        sockaddr_in from{};
        socklen_t fl = sizeof from;
        const ssize_t n = ::recvfrom(listen_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fl);
        if (n < 0) break;
        // The latest sender becomes the return address for echoed datagrams.
        client = from;
        haveClient = true;
        // Every datagram read in one wake shares the same `now`, so a burst chains its
        // serialisation on linkFreeAt_.
        toServer(buf.data(), static_cast<size_t>(n), now);
      }
      for (int i = 0; (fds[1].revents & POLLIN) && i < 256; ++i) {
        const ssize_t n = ::recv(up_, buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) break;
        // The return path adds only the fixed delay, with no loss and no rate limit.
        down_q_.push_back({now + p_.oneWay, std::vector<uint8_t>(buf.data(), buf.data() + n)});
      }
    }
  }

  Params p_;
  int listen_ = -1, up_ = -1;
  uint16_t port_ = 0;
  std::deque<item> up_q_, down_q_;
  // The time the modelled link finishes the last accepted datagram; the epoch value means the
  // first datagram starts at once.
  Clock::time_point linkFreeAt_{};
  uint64_t rng_ = 0x9e3779b97f4a7c15ULL;
  // Atomic because the worker thread increments it while dropped() reads it from another thread.
  std::atomic<uint64_t> dropped_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct figure {
  double seconds = 0;
  uint64_t echoed = 0;
  uint64_t sent = 0, lost = 0;  // our packets
  std::string error;
};

// Writes n bytes, then FIN. A plain function, not a lambda: its arguments live in the
// coroutine frame.
asio::awaitable<void> writeAll(std::shared_ptr<quic::Stream> str, uint64_t n, std::shared_ptr<std::string> err) {
  // A single 64 KiB chunk filled with i mod 251 is reused for every write.
  std::vector<uint8_t> chunk(64 * 1024);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<uint8_t>(i % 251);
  uint64_t left = n;
  // The last write carries the remainder, e.g. n = 10,000,000 makes 152 writes of 65,536 bytes
  // (9,961,472) and one of 38,528.
  while (left > 0) {
    const size_t k = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
    auto r = co_await str->Write(std::span<const uint8_t>(chunk.data(), k));
    if (r.err) {
      *err = r.err.message();
      co_return;
    }
    left -= k;
  }
  (void)str->Close();
}

// Dials with the chosen congestion control, writes n bytes while reading the echo back, and times
// from stream open to the echo's EOF, so the figure includes the final round trip.
asio::awaitable<figure> upload(uint16_t port, uint64_t n, quic::CongestionControl cc) {
  figure f;
  quic::handshake::TLSConfig tls;
  tls.ServerName = "localhost";
  tls.ALPN = {"quicpeer-echo"};
  tls.Verification = quic::handshake::CertCheck::None;
  quic::Config conf;
  conf.CongestionControl = cc;
  auto c = co_await quic::DialAddr("127.0.0.1:" + std::to_string(port), &tls, &conf);
  if (!c) {
    f.error = c.error().message();
    co_return f;
  }
  auto s = co_await (*c)->OpenStreamSync();
  if (!s) {
    f.error = s.error().message();
    co_return f;
  }
  const auto t0 = Clock::now();
  auto writeErr = std::make_shared<std::string>();
  // The writer is a separate detached coroutine, so the loop below drains the echo while writes
  // are still going; writeErr is shared so it outlives whichever coroutine finishes first.
  asio::co_spawn(co_await asio::this_coro::executor, writeAll(*s, n, writeErr), asio::detached);
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto r = co_await (*s)->Read(buf);
    // r.n is added before the error check, because a read can return data together with EOF.
    f.echoed += r.n;
    if (r.err) {
      // EOF is the normal end once the peer has echoed the FIN; any other error is recorded.
      if (!r.err.is(net::ErrEOF())) f.error = r.err.message();
      break;
    }
  }
  f.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  // A write error replaces any read error.
  if (!writeErr->empty()) f.error = *writeErr;
  co_await (*c)->CloseWithError(0, "");
  co_return f;
}

// Takes a copy so the sort leaves the caller's vector alone; even sizes average the middle two,
// e.g. {3,1,4,2} sorts to 1,2,3,4 and gives (2+3)/2 = 2.5; empty gives 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One upload in this process; prints "Mbit/s seconds sent lost dropped" or an error.
int runOne(uint64_t n, quic::CongestionControl cc, double rate, double rttMs, double loss, size_t queueBytes) {
  auto server = quicpeer::Server::start(quicpeer::Config{});
  if (!server) {
    std::printf("error quicpeer: %s\n", server.error().message().c_str());
    return 1;
  }
  asio::io_context io;
  // The guard keeps io.run() from returning on an empty queue before upload is spawned.
  auto work = asio::make_work_guard(io);
  std::thread t([&] { io.run(); });
  figure f;
  uint64_t dropped = 0;
  {
    // The one-way delay is half the RTT: 40 ms gives 20,000,000 ns each way.
    delayLine line((*server)->port(),
                   {rate, std::chrono::nanoseconds(static_cast<int64_t>(rttMs * 1e6 / 2)), loss, queueBytes});
    // get() blocks this thread until the coroutine running on io's thread has finished.
    f = asio::co_spawn(io, upload(line.port(), n, cc), asio::use_future).get();
    // Read inside the block, before the delay line's destructor stops its thread.
    dropped = line.dropped();
  }
  auto& counters = quic::ackhandler::ProcessPacketCounters();
  if (!f.error.empty() || f.echoed != n) {
    std::printf("error %s (%llu of %llu bytes echoed)\n", f.error.c_str(), static_cast<unsigned long long>(f.echoed),
                static_cast<unsigned long long>(n));
  } else {
    // Mbit/s = bytes × 8 / 1e6 / seconds; 10,000,000 bytes in 2 s gives 40 Mbit/s.
    std::printf("%.3f %.3f %llu %llu %llu\n", static_cast<double>(f.echoed) * 8 / 1e6 / f.seconds, f.seconds,
                static_cast<unsigned long long>(counters.Sent.load()), static_cast<unsigned long long>(counters.Lost.load()),
                static_cast<unsigned long long>(dropped));
  }
  // _Exit does not flush stdio, and the parent reads this line through popen.
  std::fflush(stdout);
  // The process ends here without tearing the connection down: each upload runs in a
  // process of its own, so nothing of one run can disturb the next.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // A non-numeric argument parses as 0.
  const uint64_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 10'000'000ULL;
  const double rate = envDouble("RATE_MBIT", 50) * 1e6;
  const double rttMs = envDouble("RTT_MS", 40);
  const double loss = envDouble("LOSS", 0.01);
  const double queueBDP = envDouble("QUEUE_BDP", 1);
  const int rounds = static_cast<int>(envDouble("ROUNDS", 3));
  const std::string only = std::getenv("ONLY") ? std::getenv("ONLY") : "";
  // Queue = QUEUE_BDP × rate / 8 × RTT; with the defaults, 1 × 50e6 / 8 × 0.040 = 250,000 bytes,
  // never less than 10 × 1500 = 15,000.
  const size_t queueBytes = std::max<size_t>(static_cast<size_t>(queueBDP * rate / 8 * rttMs / 1000), 10 * 1500);
  // A third argument selects child mode; any name other than "bbr" means Cubic.
  if (argc > 2) {
    return runOne(n, std::string(argv[2]) == "bbr" ? quic::CongestionControl::BBR : quic::CongestionControl::Cubic, rate,
                  rttMs, loss, queueBytes);
  }

  std::printf("upload of %llu bytes: %.0f Mbit/s, RTT %.0f ms, %.1f %% random loss, queue %zu bytes\n",
              static_cast<unsigned long long>(n), rate / 1e6, rttMs, loss * 100, queueBytes);
  std::fflush(stdout);
  const char* names[] = {"cubic", "bbr"};
  std::vector<double> mbps[2];
  int rc = 0;
  // Each round runs cubic and then bbr, so slow drift in the machine's load affects both alike.
  for (int r = 0; r < rounds; ++r) {
    for (int i = 0; i < 2; ++i) {
      if (!only.empty() && only != names[i]) continue;
      // The child is this same binary and inherits the environment, so it computes the same rate,
      // delay, loss and queue.
      const std::string cmd = std::string(argv[0]) + " " + std::to_string(n) + " " + names[i];
      FILE* p = ::popen(cmd.c_str(), "r");
      char line[512] = {};
      // Only the first line of the child's output is read.
      const bool got = p && std::fgets(line, sizeof line, p) != nullptr;
      if (p) ::pclose(p);
      double m = 0, secs = 0;
      unsigned long long sent = 0, lost = 0, dropped = 0;
      // A success line has exactly five numbers; an "error ..." line fails the sscanf and counts
      // as a failed round.
      if (!got || std::sscanf(line, "%lf %lf %llu %llu %llu", &m, &secs, &sent, &lost, &dropped) != 5) {
        std::fprintf(stderr, "round %d %-5s failed: %s\n", r + 1, names[i], got ? line : "no output\n");
        rc = 1;
        continue;
      }
      std::fprintf(stderr, "round %d %-5s %7.2f Mbit/s  %.2f s  packets sent %llu, declared lost %llu, dropped %llu\n",
                   r + 1, names[i], m, secs, sent, lost, dropped);
      mbps[i].push_back(m);
    }
  }
  for (int i = 0; i < 2; ++i) {
    if (!mbps[i].empty()) std::printf("%-5s median %7.2f Mbit/s over %zu rounds\n", names[i], median(mbps[i]), mbps[i].size());
  }
  // The ratio is printed only when both algorithms produced at least one result.
  if (!mbps[0].empty() && !mbps[1].empty()) std::printf("ratio bbr/cubic %.2f\n", median(mbps[1]) / median(mbps[0]));
  return rc;
}
