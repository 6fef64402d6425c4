// Throughput of the relay client in-process: downloads GET /bytes/N from a local origin
// through tunnels of a ConnProxyClient to a devrelay, one tunnel alone and then several in
// parallel, and prints MB/s (10^6 bytes per second) with the CPU seconds spent by this
// process and, given its pid, by the relay.
//
//   relay_bench --relay 127.0.0.1:P --origin 127.0.0.1:O --ca ca.pem
//               [--token T] [--bytes 100000000] [--tunnels 1,8] [--repeat 3]
//               [--relay-pid PID] [--threads 2]
//
// Every tunnel carries --bytes bytes, so K tunnels carry K times as much. Each run prints a
// "run" line; after the repeats, one summary line per tunnel count gives the medians.
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "relayclient/client.h"

namespace {

namespace asio = boost::asio;
using relayclient::ConnProxyClient;

struct Args {
  std::string relay, origin, ca, token;
  uint64_t bytes = 100'000'000;
  std::vector<int> tunnels{1, 8};
  int repeat = 1;
  long relayPid = 0;
  unsigned threads = 2;
};

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "relay_bench: " << why << "\n"
            << "usage: relay_bench --relay HOST:PORT --origin HOST:PORT --ca CA.pem [--token T] [--bytes N]\n"
            << "                   [--tunnels 1,8] [--repeat R] [--relay-pid PID] [--threads N]\n";
  std::exit(2);
}

Args parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto need = [&]() -> std::string {
      if (i + 1 >= argc) usage(k + " needs a value");
      return argv[++i];
    };
    if (k == "--relay") a.relay = need();
    else if (k == "--origin") a.origin = need();
    else if (k == "--ca") a.ca = need();
    else if (k == "--token") a.token = need();
    else if (k == "--bytes") a.bytes = std::stoull(need());
    else if (k == "--repeat") a.repeat = std::max(1, std::stoi(need()));
    else if (k == "--relay-pid") a.relayPid = std::stol(need());
    else if (k == "--threads") a.threads = static_cast<unsigned>(std::max(1, std::stoi(need())));
    else if (k == "--tunnels") {
      a.tunnels.clear();
      std::stringstream ss(need());
      for (std::string part; std::getline(ss, part, ',');) a.tunnels.push_back(std::max(1, std::stoi(part)));
    } else usage("unknown argument " + k);
  }
  if (a.relay.empty() || a.origin.empty() || a.ca.empty()) usage("--relay, --origin and --ca are required");
  return a;
}

double selfCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

// utime + stime of another process from /proc/PID/stat; negative when unreadable.
double procCpuSeconds(long pid) {
  if (pid <= 0) return -1;
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t p = all.rfind(')');
  if (p == std::string::npos) return -1;
  std::stringstream ss(all.substr(p + 2));
  std::vector<std::string> fields;
  for (std::string w; ss >> w;) fields.push_back(w);
  // Fields after the command name start at field 3 (state); utime is field 14, stime 15.
  if (fields.size() < 13) return -1;
  double ticks = double(std::stoull(fields[11]) + std::stoull(fields[12]));
  return ticks / double(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Fetches /bytes/n through a fresh tunnel; the number of body bytes received.
asio::awaitable<net::Result<uint64_t>> fetch(std::shared_ptr<ConnProxyClient> c, std::string origin, uint64_t n) {
  auto s = co_await c->CreateTCPStream(origin);
  if (!s) co_return net::fail(s.error());
  auto st = *s;
  std::string req = "GET /bytes/" + std::to_string(n) + " HTTP/1.1\r\nHost: origin\r\nConnection: close\r\n\r\n";
  if (auto w = co_await st->write_some(req); !w) {
    st->close();
    co_return net::fail(w.error());
  }
  std::vector<char> buf(256 * 1024);
  std::string head;
  bool inBody = false;
  uint64_t body = 0;
  for (;;) {
    auto r = co_await st->read_some(buf);
    if (!r) break;
    if (inBody) {
      body += *r;
      continue;
    }
    head.append(buf.data(), *r);
    if (size_t e = head.find("\r\n\r\n"); e != std::string::npos) {
      inBody = true;
      body = head.size() - (e + 4);
      if (head.compare(0, 12, "HTTP/1.1 200") != 0) {
        st->close();
        co_return net::fail("origin answered: " + head.substr(0, head.find("\r\n")));
      }
    }
  }
  st->close();
  co_return body;
}

struct RunResult {
  double secs, mbps, cpu, relayCpu;
};

}  // namespace

int main(int argc, char** argv) {
  Args a = parseArgs(argc, argv);
  setenv("SSL_CERT_FILE", a.ca.c_str(), 1);
  unsetenv("SSL_CERT_DIR");

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < a.threads; ++i) threads.emplace_back([&io] { io.run(); });
  auto stopAll = [&] {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  };

  relayclient::ConnProxyClientOptions opt;
  opt.AuthToken = a.token;
  auto c = asio::co_spawn(io, ConnProxyClient::NewConnProxyClient(io.get_executor(), a.relay, opt), asio::use_future).get();
  if (!c) {
    std::cerr << "relay_bench: cannot reach the relay: " << c.error().message() << "\n";
    stopAll();
    return 1;
  }
  // Warm the pool: the first tunnel dials the HTTP/2 connection the measured ones reuse.
  if (auto w = asio::co_spawn(io, fetch(*c, a.origin, 1000), asio::use_future).get(); !w || *w != 1000) {
    std::cerr << "relay_bench: warm-up fetch failed: " << (w ? "short body" : w.error().message()) << "\n";
    stopAll();
    return 1;
  }

  int rc = 0;
  for (int k : a.tunnels) {
    std::vector<RunResult> runs;
    for (int r = 0; r < a.repeat; ++r) {
      double cpu0 = selfCpuSeconds(), rcpu0 = procCpuSeconds(a.relayPid);
      auto t0 = std::chrono::steady_clock::now();
      std::vector<std::future<net::Result<uint64_t>>> futs;
      for (int i = 0; i < k; ++i) futs.push_back(asio::co_spawn(io, fetch(*c, a.origin, a.bytes), asio::use_future));
      uint64_t total = 0;
      bool ok = true;
      for (auto& f : futs) {
        auto got = f.get();
        if (!got) {
          std::cerr << "relay_bench: tunnel failed: " << got.error().message() << "\n";
          ok = false;
        } else {
          if (*got != a.bytes) {
            std::cerr << "relay_bench: short body: " << *got << " of " << a.bytes << " bytes\n";
            ok = false;
          }
          total += *got;
        }
      }
      double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      double cpu = selfCpuSeconds() - cpu0;
      double rcpu1 = procCpuSeconds(a.relayPid);
      double rcpu = rcpu0 >= 0 && rcpu1 >= 0 ? rcpu1 - rcpu0 : -1;
      if (!ok) {
        rc = 1;
        continue;
      }
      RunResult rr{secs, double(total) / 1e6 / secs, cpu, rcpu};
      runs.push_back(rr);
      std::printf("relay_bench run tunnels=%d MB=%.0f secs=%.3f MBps=%.1f bench_cpu_s=%.2f devrelay_cpu_s=%.2f\n", k,
                  double(total) / 1e6, rr.secs, rr.mbps, rr.cpu, rr.relayCpu);
      std::fflush(stdout);
    }
    if (runs.empty()) continue;
    std::vector<double> mbps, cpu, rcpu;
    double per100 = 1e8 / (double(a.bytes) * k);  // scale CPU seconds to 100 MB carried
    for (auto& r : runs) {
      mbps.push_back(r.mbps);
      cpu.push_back(r.cpu * per100);
      if (r.relayCpu >= 0) rcpu.push_back(r.relayCpu * per100);
    }
    char relayCpu[32] = "n/a";
    if (!rcpu.empty()) std::snprintf(relayCpu, sizeof relayCpu, "%.3f", median(rcpu));
    std::printf("relay_bench_%dtunnel%s_MBps=%.1f total_MB=%.0f runs=%zu bench_cpu_s_per_100MB=%.3f devrelay_cpu_s_per_100MB=%s\n",
                k, k == 1 ? "" : "s", median(mbps), double(a.bytes) * k / 1e6, runs.size(), median(cpu), relayCpu);
    std::fflush(stdout);
  }
  stopAll();
  return rc;
}
