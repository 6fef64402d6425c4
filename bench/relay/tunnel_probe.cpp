// Raw-socket client for the end-to-end benchmarks of marvane: each tunnel is a TCP
// connection to the proxy carrying "CONNECT origin" followed at once by "GET /hello", and the
// answer is read to its last byte (the proxy's own 200 head, then the origin's response).
//
//   tunnel_probe ttfb  --proxy 127.0.0.1:P --origin 127.0.0.1:O [--count 1000]
//       time to the first byte of the origin's answer, through the proxy and directly to
//       the origin, alternating one and the other; p50 and p99 in ms.
//   tunnel_probe hold  --proxy 127.0.0.1:P --origin 127.0.0.1:O --pid PID [--count 1000]
//       opens COUNT tunnels (one request answered in each, then idle) and prints the growth
//       of the resident memory of PID per tunnel.
//   tunnel_probe short --proxy 127.0.0.1:P --origin 127.0.0.1:O [--count 10000] [--concurrency 8]
//       COUNT short tunnels (CONNECT, GET /hello, close), CONCURRENCY at a time; tunnels per
//       second.
//
// Every socket read or write gives up after --timeout-ms (default 10000): such a tunnel
// counts as failed and as stalled, so one lost answer cannot hang the run. The exit code is 0
// when the run completed, whatever failed; failures are in the printed line.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Args {
  std::string mode, proxy, origin;
  int count = -1;
  int concurrency = 8;
  long pid = 0;
  int timeoutMs = 10000;
};

int gTimeoutMs = 10000;

[[noreturn]] void usage(const std::string& why) {
  std::cerr << "tunnel_probe: " << why << "\n"
            << "usage: tunnel_probe ttfb|hold|short --proxy HOST:PORT --origin HOST:PORT [--count N]\n"
            << "                    [--pid PID (hold)] [--concurrency C (short)] [--timeout-ms MS]\n";
  std::exit(2);
}

sockaddr_in parseAddr(const std::string& hp) {
  size_t c = hp.rfind(':');
  if (c == std::string::npos) usage("bad address " + hp);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::atoi(hp.c_str() + c + 1)));
  if (inet_pton(AF_INET, hp.substr(0, c).c_str(), &a.sin_addr) != 1) usage("bad address " + hp);
  return a;
}

int dial(const sockaddr_in& a) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  timeval tv{gTimeoutMs / 1000, (gTimeoutMs % 1000) * 1000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// Reads from fd into buf; false at EOF or error (*stalled set when the read timed out).
bool readMore(int fd, std::string& buf, bool* stalled) {
  char tmp[16384];
  ssize_t n = recv(fd, tmp, sizeof tmp, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) *stalled = true;
  if (n <= 0) return false;
  buf.append(tmp, size_t(n));
  return true;
}

// Length of the response head at the front of buf plus its Content-Length body, or 0 while
// the head is incomplete.
size_t responseLength(const std::string& buf, size_t from) {
  size_t e = buf.find("\r\n\r\n", from);
  if (e == std::string::npos) return 0;
  std::string head = buf.substr(from, e - from);
  std::transform(head.begin(), head.end(), head.begin(), [](unsigned char ch) { return std::tolower(ch); });
  size_t cl = head.find("\r\ncontent-length:");
  size_t body = cl == std::string::npos ? 0 : size_t(std::atoll(head.c_str() + cl + 17));
  return e + 4 - from + body;
}

struct Exchange {
  int fd = -1;
  double ttfbMs = 0;
  bool ok = false;
  bool stalled = false;
};

// One request, through the proxy (proxied) or straight to the origin, read to its end. The
// socket stays open in the result (fd), for the caller to close or hold.
Exchange exchange(const sockaddr_in& to, const std::string& originHp, bool proxied) {
  Exchange x;
  std::string get = "GET /hello HTTP/1.1\r\nHost: " + originHp + "\r\n\r\n";
  std::string req = proxied ? "CONNECT " + originHp + " HTTP/1.1\r\nHost: " + originHp + "\r\n\r\n" + get : get;
  auto t0 = Clock::now();
  x.fd = dial(to);
  if (x.fd < 0 || !sendAll(x.fd, req)) return x;
  std::string buf;
  size_t start = 0;  // where the origin's answer begins in buf
  if (proxied) {
    while ((start = responseLength(buf, 0)) == 0)
      if (!readMore(x.fd, buf, &x.stalled)) return x;
    if (buf.compare(0, 12, "HTTP/1.1 200") != 0) return x;
  }
  while (buf.size() <= start)
    if (!readMore(x.fd, buf, &x.stalled)) return x;
  x.ttfbMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  size_t len;
  while ((len = responseLength(buf, start)) == 0 || buf.size() < start + len)
    if (!readMore(x.fd, buf, &x.stalled)) return x;
  x.ok = buf.compare(start, 12, "HTTP/1.1 200") == 0;
  return x;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, size_t(p / 100.0 * double(v.size() - 1) + 0.5));
  return v[i];
}

long rssKiB(long pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

int ttfb(const Args& a, const sockaddr_in& proxy, const sockaddr_in& origin) {
  int n = a.count < 0 ? 1000 : a.count;
  std::vector<double> viaProxy, direct;
  int failures = 0, stalled = 0;
  // A few untimed rounds first, so the proxy's pool is up.
  for (int i = 0; i < n + 20; ++i) {
    Exchange p = exchange(proxy, a.origin, true);
    Exchange d = exchange(origin, a.origin, false);
    if (p.fd >= 0) close(p.fd);
    if (d.fd >= 0) close(d.fd);
    if (i < 20) continue;
    if (p.ok) viaProxy.push_back(p.ttfbMs); else ++failures;
    if (d.ok) direct.push_back(d.ttfbMs); else ++failures;
    stalled += p.stalled + d.stalled;
  }
  std::printf("ttfb_tunnels=%d proxy_p50_ms=%.3f proxy_p99_ms=%.3f direct_p50_ms=%.3f direct_p99_ms=%.3f failures=%d stalled=%d\n",
              n, percentile(viaProxy, 50), percentile(viaProxy, 99), percentile(direct, 50), percentile(direct, 99),
              failures, stalled);
  return 0;
}

int hold(const Args& a, const sockaddr_in& proxy) {
  int n = a.count < 0 ? 1000 : a.count;
  if (a.pid <= 0) usage("hold needs --pid");
  // One tunnel first, so the pool's connection is not counted.
  Exchange w = exchange(proxy, a.origin, true);
  if (w.fd >= 0) close(w.fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  long before = rssKiB(a.pid);
  std::vector<int> fds;
  int failures = 0, stalled = 0;
  for (int i = 0; i < n; ++i) {
    Exchange x = exchange(proxy, a.origin, true);
    if (x.ok) fds.push_back(x.fd);
    else {
      ++failures;
      stalled += x.stalled;
      if (x.fd >= 0) close(x.fd);
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  long during = rssKiB(a.pid);
  for (int fd : fds) close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  long after = rssKiB(a.pid);
  double per = fds.empty() ? 0 : double(during - before) / double(fds.size());
  std::printf("idle_tunnels=%zu rss_before_KiB=%ld rss_open_KiB=%ld rss_per_tunnel_KiB=%.1f rss_after_close_KiB=%ld failures=%d stalled=%d\n",
              fds.size(), before, during, per, after, failures, stalled);
  return 0;
}

int shortTunnels(const Args& a, const sockaddr_in& proxy) {
  int n = a.count < 0 ? 10000 : a.count;
  std::atomic<int> next{0}, failures{0}, stalled{0};
  auto t0 = Clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < std::max(1, a.concurrency); ++w) {
    workers.emplace_back([&] {
      while (next.fetch_add(1) < n) {
        Exchange x = exchange(proxy, a.origin, true);
        if (x.fd >= 0) close(x.fd);
        if (!x.ok) failures.fetch_add(1);
        if (x.stalled) stalled.fetch_add(1);
      }
    });
  }
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("short_tunnels=%d concurrency=%d secs=%.3f tunnels_per_s=%.1f failures=%d stalled=%d\n", n,
              a.concurrency, secs, double(n) / secs, failures.load(), stalled.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage("missing mode");
  Args a;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) usage(k + " needs a value");
    std::string v = argv[++i];
    if (k == "--proxy") a.proxy = v;
    else if (k == "--origin") a.origin = v;
    else if (k == "--count") a.count = std::atoi(v.c_str());
    else if (k == "--concurrency") a.concurrency = std::atoi(v.c_str());
    else if (k == "--pid") a.pid = std::atol(v.c_str());
    else if (k == "--timeout-ms") a.timeoutMs = std::max(1, std::atoi(v.c_str()));
    else usage("unknown argument " + k);
  }
  if (a.proxy.empty() || a.origin.empty()) usage("--proxy and --origin are required");
  gTimeoutMs = a.timeoutMs;
  sockaddr_in proxy = parseAddr(a.proxy), origin = parseAddr(a.origin);
  if (a.mode == "ttfb") return ttfb(a, proxy, origin);
  if (a.mode == "hold") return hold(a, proxy);
  if (a.mode == "short") return shortTunnels(a, proxy);
  usage("unknown mode " + a.mode);
}
