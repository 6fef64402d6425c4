// udpfwd: lossy UDP forwarder between one client and one server. Prints its counters on
// SIGINT/SIGTERM and exits. SIGUSR1 blackholes the path (every datagram dropped both ways),
// SIGUSR2 lifts that.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "tools/quicpeer/udpfwd.h"

namespace {

// Parses the command line into a single Impairment that both directions share, starts the
// Forwarder, and then polls every 20 ms for requests that the signal handlers leave in flags. The
// handlers only store values in sig_atomic_t variables. The main loop calls setBlackhole and
// prints, outside signal context. The loop ends on SIGINT or SIGTERM, and both counter sets are
// printed on the way out. The exit status is 2 for a usage error, 1 if the forwarder cannot start,
// and 0 otherwise.
const char* kUsage =
    "usage: udpfwd --to HOST:PORT [options]\n"
    "  --listen PORT          port on 127.0.0.1 (0: pick one)\n"
    "  --drop P --reorder P --dup P --corrupt P   probabilities in [0,1], both directions\n"
    "  --seed N               random seed (same seed, same decisions)\n"
    "  --handshake-only-drop  drop only long-header datagrams\n"
    "  --max-size N           drop datagrams longer than N bytes, both directions (a narrow path)\n"
    "  --stall-handshake      only the leading Initial packet of each datagram reaches the client\n"
    "  --blackhole            drop every datagram both ways from the start\n"
    "signals: SIGUSR1 blackholes the path, SIGUSR2 lifts the blackhole\n";

// Prints the reason and the full usage text to stderr, then exits with status 2, so callers need
// no return path after calling it.
[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr, "udpfwd: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

// The whole argument must parse as a number, so "0.5x" is rejected for its trailing text and "1.5"
// for being above 1, while "0.25" returns 0.25.
double probability(const char* s) {
  char* end = nullptr;
  double p = std::strtod(s, &end);
  if (*end || p < 0 || p > 1) usage(std::string("bad probability ") + s);
  return p;
}

// Set by SIGINT and SIGTERM and read by the main loop, which finishes and prints the counters once
// it sees a nonzero value.
volatile std::sig_atomic_t gStop = 0;
void onSignal(int) { gStop = 1; }
// 0: no change asked; 1: blackhole; 2: lift.
volatile std::sig_atomic_t gBlackhole = 0;
// A later signal overwrites an earlier one that the loop has not yet read, so SIGUSR1 followed by
// SIGUSR2 within one 20 ms poll leaves only the lift.
void onUsr1(int) { gBlackhole = 1; }
void onUsr2(int) { gBlackhole = 2; }

void print(const char* dir, const udpfwd::Counters& c) {
  std::printf("%s: received %llu forwarded %llu dropped %llu reordered %llu duplicated %llu corrupted %llu\n", dir,
              (unsigned long long)c.received, (unsigned long long)c.forwarded, (unsigned long long)c.dropped,
              (unsigned long long)c.reordered, (unsigned long long)c.duplicated, (unsigned long long)c.corrupted);
}

}  // namespace

int main(int argc, char** argv) {
  udpfwd::Config cfg;
  udpfwd::Impairment imp;
  bool stall = false;
  bool haveTo = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances i past the consumed value, so the loop's own ++i lands on the next option.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage(a + " needs a value");
      return argv[++i];
    };
    if (a == "--listen") cfg.listenPort = static_cast<uint16_t>(std::atoi(value()));
    else if (a == "--to") {
      std::string to = value();
      auto colon = to.rfind(':');
      if (colon == std::string::npos) usage("--to needs HOST:PORT");
      cfg.toHost = to.substr(0, colon);
      // Rewritten because the forwarder takes the server host only as a numeric IPv4 address.
      if (cfg.toHost == "localhost") cfg.toHost = "127.0.0.1";
      cfg.toPort = static_cast<uint16_t>(std::atoi(to.c_str() + colon + 1));
      haveTo = true;
    } else if (a == "--drop") imp.drop = probability(value());
    else if (a == "--reorder") imp.reorder = probability(value());
    else if (a == "--dup") imp.dup = probability(value());
    else if (a == "--corrupt") imp.corrupt = probability(value());
    else if (a == "--seed") cfg.seed = std::strtoull(value(), nullptr, 0);
    else if (a == "--handshake-only-drop") imp.handshakeOnlyDrop = true;
    else if (a == "--max-size") imp.maxSize = static_cast<size_t>(std::strtoull(value(), nullptr, 10));
    else if (a == "--stall-handshake") stall = true;
    else if (a == "--blackhole") cfg.blackhole = true;
    else if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else usage("unknown option " + a);
  }
  if (!haveTo) usage("--to is required");
  // Every probability, the size limit and the handshake-only flag apply to both directions; only
  // the Initial-only stall is then set for the direction toward the client.
  cfg.toServer = cfg.toClient = imp;
  cfg.toClient.initialOnly = stall;

  auto fwd = udpfwd::Forwarder::start(cfg);
  if (!fwd) {
    std::fprintf(stderr, "%s\n", fwd.error().message().c_str());
    return 1;
  }
  // Installed only after the forwarder has started, so a failed start still exits with status 1
  // under the default handlers.
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGUSR1, onUsr1);
  std::signal(SIGUSR2, onUsr2);
  // Flushed so that a test reading stdout through a pipe learns the chosen port at once.
  std::printf("listening on 127.0.0.1:%u\n", (*fwd)->port());
  std::fflush(stdout);
  while (!gStop) {
    ::usleep(20 * 1000);
    // Copies the request and clears it so that each signal is acted on once: a value of 1
    // blackholes the path and 2 lifts the blackhole.
    if (int b = gBlackhole) {
      gBlackhole = 0;
      (*fwd)->setBlackhole(b == 1);
      std::printf("%s\n", b == 1 ? "blackholed" : "forwarding");
      std::fflush(stdout);
    }
  }
  // Reached only after a stop signal.
  print("to server", (*fwd)->toServer());
  print("to client", (*fwd)->toClient());
  return 0;
}
