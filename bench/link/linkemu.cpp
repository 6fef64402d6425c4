// linkemu: an emulated network path between two TUN devices. It reads each IP packet that one
// side's kernel routes into its device, runs it through that direction's model (loss, a
// rate-limited drop-tail queue, delay and jitter, reordering; see link_model.h) and writes it
// into the other device at the time the model gives. TCP and UDP alike; one thread per
// direction. The devices are created by this process (inside the given network namespaces)
// and vanish when it exits.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <queue>
#include <string>
#include <thread>
#include <vector>

#include "bench/link/link_model.h"

namespace {

// Printed for --help and after argument errors.
constexpr const char* kUsage = R"(usage: linkemu --dev-a NAME --dev-b NAME [options]
Creates TUN devices A and B and forwards IP packets between them through an emulated link.
Configure addresses and routes on the devices yourself (bench/link/link.sh does).
  --dev-a NAME, --dev-b NAME   TUN device names (at most 15 characters)
  --netns-a NS, --netns-b NS   create the device inside network namespace NS (ip netns name)
  --profile NAME               start from a named profile (both directions): see --list-profiles
  --link SPEC                  applies SPEC to both directions (after --profile)
  --ab SPEC, --ba SPEC         applies SPEC to the A->B or B->A direction only (after --link)
  --seed N                     random seed (default 1); the same seed gives the same losses
                               for the same packet sequence
  --mtu N                      largest packet read (default 1500; set the devices' MTU to match)
  --rt                         run the forwarding threads at real-time priority (SCHED_FIFO 10),
                               so that a busy machine delays packets less than the link does
  --list-profiles              print the profiles and exit
  --help                       this text
SPEC: comma-separated KEY=VALUE, for example "delay=20ms,rate=50mbit,queue=250kB,loss=1%":
  delay=T jitter=T jitter-period=T   one-way delay; jitter +-T, moving linearly to a new random
                                     offset every jitter-period (default 20ms); no reordering
  rate=R                             bottleneck rate (bit, kbit, mbit, gbit per second)
  queue=N[B|kB|MB] or queue=Np       drop-tail queue limit in bytes or packets
  loss=S                             random loss share (0.01 or 1%)
  ge=P/R[/LB[/LG]]                   Gilbert-Elliott bursts: good->bad P, bad->good R, loss share
                                     in bad LB (default 1) and good LG (default 0)
  reorder=S/T                        share S of packets delayed T more, so later ones pass them
Prints "ready" on stdout once both devices exist; on SIGINT or SIGTERM prints per-direction
counters to stderr and exits (SIGUSR1 prints them without exiting).
)";

// Set by the signal handler and polled by both forwarding threads, which notice it within one 100
// ms poll timeout.
std::atomic<bool> gStop{false};
// Each SIGUSR1 increments it. Each thread prints when the value differs from the last one it saw,
// so several signals between checks produce one print.
std::atomic<int> gDump{0};

// Only updates atomics. SIGINT and SIGTERM both stop the threads.
void onSignal(int sig) {
  if (sig == SIGUSR1) {
    gDump.fetch_add(1);
  } else {
    gStop.store(true);
  }
}

[[noreturn]] void die(const std::string& msg) {
  std::cerr << "linkemu: " << msg << "\n";
  std::exit(1);
}

// Monotonic nanoseconds, the same clock for arrival times and delivery deadlines, so changes to
// the wall clock do not move packets.
int64_t nowNs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Opens a TUN device NAME (IP packets, no extra header) in namespace ns (empty: ours).
int openTun(const std::string& name, const std::string& ns) {
  // setns switches only the calling thread, so it enters the target namespace just long enough to
  // create the device. The descriptor keeps working after the thread switches back.
  int home = -1;
  if (!ns.empty()) {
    home = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || target < 0) die("cannot open network namespace " + ns + ": " + std::strerror(errno));
    if (::setns(target, CLONE_NEWNET) != 0) die("cannot enter network namespace " + ns + ": " + std::strerror(errno));
    ::close(target);
  }
  // O_NONBLOCK lets readAll keep reading until read fails once the device is drained, instead of
  // blocking.
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) die(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  // IFF_NO_PI means there is no packet-info header, so each read returns one bare IP packet and
  // each write must supply one.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  // Copies at most IFNAMSIZ-1 characters; the zeroed ifreq keeps the name terminated.
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) die("cannot create TUN device " + name + ": " + std::strerror(errno));
  if (home >= 0) {
    if (::setns(home, CLONE_NEWNET) != 0) die(std::string("cannot return to our namespace: ") + std::strerror(errno));
    ::close(home);
  }
  return fd;
}

// A scheduled write. Ties on delivery time are broken by arrival sequence, so packets due at the
// same nanosecond leave in the order they were read.
struct Pending {
  int64_t at;
  uint64_t seq;
  uint32_t slot;
  uint32_t len;
  bool operator>(const Pending& o) const { return at != o.at ? at > o.at : seq > o.seq; }
};

// One direction: reads `in`, writes `out`.
class Forwarder {
 public:
  // Slots are mtu + 64 bytes, and each read fills at most one slot.
  Forwarder(std::string name, int in, int out, const linkemu::DirectionSpec& spec, uint64_t seed, size_t mtu)
      : name_(std::move(name)), in_(in), out_(out), model_(spec, seed), slotSize_(mtu + 64) {}

  // Each pass delivers what is due and prints counters if gDump changed. It then waits in ppoll
  // until input is readable or the earliest pending packet is due, capped at 100 ms so gStop and
  // gDump are noticed. Example: a delivery due in 2.3 ms gives a 2.3 ms timeout, and an empty heap
  // gives 100 ms.
  void run() {
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);  // wake within 1 us of a packet's time
    int dumped = 0;
    while (!gStop.load(std::memory_order_relaxed)) {
      int64_t now = nowNs();
      deliverDue(now);
      if (int d = gDump.load(); d != dumped) {
        dumped = d;
        printStats();
      }
      int64_t wait = pending_.empty() ? 100'000'000 : std::max<int64_t>(0, pending_.top().at - now);
      wait = std::min<int64_t>(wait, 100'000'000);
      pollfd p{in_, POLLIN, 0};
      timespec ts{static_cast<time_t>(wait / 1'000'000'000), static_cast<long>(wait % 1'000'000'000)};
      int n = ::ppoll(&p, 1, &ts, nullptr);
      // EINTR from a signal just reruns the loop, which then checks gStop and gDump.
      if (n < 0 && errno != EINTR) die("poll: " + std::string(std::strerror(errno)));
      if (n > 0) readAll();
    }
  }

  void printStats() const {
    const auto& s = model_.stats();
    std::fprintf(stderr,
                 "linkemu %s: packets=%llu bytes=%llu lost=%llu queue_drops=%llu reordered=%llu max_queue_bytes=%llu "
                 "write_errors=%llu no_buffer=%llu\n",
                 name_.c_str(), static_cast<unsigned long long>(s.packets), static_cast<unsigned long long>(s.bytes),
                 static_cast<unsigned long long>(s.lost), static_cast<unsigned long long>(s.queueDrops),
                 static_cast<unsigned long long>(s.reordered), static_cast<unsigned long long>(s.maxQueueBytes),
                 static_cast<unsigned long long>(writeErrors_), static_cast<unsigned long long>(noBuffer_));
  }

 private:
  // With the default MTU each slot is 1564 bytes, so 131072 slots come to about 205 MB.
  static constexpr size_t kMaxSlots = 1 << 17;  // packets held at once (about 200 MB at most)

  uint8_t* slot(uint32_t i) { return storage_[i].get(); }

  // Reuses a freed slot first, otherwise allocates a new one until kMaxSlots exist. storage_ only
  // grows, so slot indices stay valid for the whole run.
  std::optional<uint32_t> takeSlot() {
    if (!free_.empty()) {
      uint32_t i = free_.back();
      free_.pop_back();
      return i;
    }
    if (storage_.size() >= kMaxSlots) return std::nullopt;
    storage_.push_back(std::make_unique<uint8_t[]>(slotSize_));
    return static_cast<uint32_t>(storage_.size() - 1);
  }

  // Each packet gets a slot before it is read. A failed or empty read, including the one that
  // finds the device drained, returns the slot and ends the batch. A packet the model drops gives
  // its slot back at once. A kept packet is queued with its delivery time and a sequence number.
  void readAll() {
    // Bounded, so a flood in cannot starve the deliveries out.
    for (int i = 0; i < 256; ++i) {
      auto s = takeSlot();
      if (!s) {
        // Out of buffers: read and drop, as a full link would.
        uint8_t scratch[65536];
        ssize_t n = ::read(in_, scratch, sizeof scratch);
        if (n <= 0) return;
        ++noBuffer_;
        continue;
      }
      ssize_t n = ::read(in_, slot(*s), slotSize_);
      if (n <= 0) {
        free_.push_back(*s);
        return;
      }
      // The time is taken after each read, so packets in one batch get non-decreasing arrival
      // times.
      auto at = model_.arrive(nowNs(), static_cast<size_t>(n));
      if (!at) {
        free_.push_back(*s);
        continue;
      }
      pending_.push({*at, seq_++, *s, static_cast<uint32_t>(n)});
    }
  }

  // Writes every packet whose time has come, earliest first. A short or failed write is only
  // counted, and the slot is freed either way.
  void deliverDue(int64_t now) {
    while (!pending_.empty() && pending_.top().at <= now) {
      Pending p = pending_.top();
      pending_.pop();
      if (::write(out_, slot(p.slot), p.len) != static_cast<ssize_t>(p.len)) ++writeErrors_;
      free_.push_back(p.slot);
    }
  }

  std::string name_;
  int in_, out_;
  linkemu::Direction model_;
  size_t slotSize_;
  std::vector<std::unique_ptr<uint8_t[]>> storage_;
  std::vector<uint32_t> free_;
  // A min-heap on (at, seq), built from std::greater and Pending::operator>.
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
  uint64_t seq_ = 0;
  uint64_t writeErrors_ = 0, noBuffer_ = 0;
};

}  // namespace

// Parses options and builds both specs, then installs signal handlers and opens both devices. It
// runs one Forwarder per direction on its own thread until a stop signal, then prints the final
// counters.
int main(int argc, char** argv) {
  std::string devA, devB, nsA, nsB, profile, link, ab, ba;
  uint64_t seed = 1;
  size_t mtu = 1500;
  bool rt = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto need = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "linkemu: " << arg << " needs a value\n" << kUsage;
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--rt") {
      rt = true;
    } else if (arg == "--list-profiles") {
      size_t n = 0;
      const linkemu::Profile* ps = linkemu::profiles(n);
      for (size_t k = 0; k < n; ++k) std::printf("%-10s %s\n           %s\n", ps[k].name, ps[k].what, ps[k].spec);
      return 0;
    } else if (arg == "--dev-a") {
      devA = need();
    } else if (arg == "--dev-b") {
      devB = need();
    } else if (arg == "--netns-a") {
      nsA = need();
    } else if (arg == "--netns-b") {
      nsB = need();
    } else if (arg == "--profile") {
      profile = need();
    } else if (arg == "--link") {
      link = need();
    } else if (arg == "--ab") {
      ab = need();
    } else if (arg == "--ba") {
      ba = need();
    } else if (arg == "--seed") {
      // Text that does not start with a number gives seed 0.
      seed = std::strtoull(need().c_str(), nullptr, 10);
    } else if (arg == "--mtu") {
      // Text that does not start with a number gives 0, which fails the range check below.
      mtu = std::strtoul(need().c_str(), nullptr, 10);
      if (mtu < 576 || mtu > 65535) {
        std::cerr << "linkemu: --mtu must be 576 to 65535\n";
        return 2;
      }
    } else {
      std::cerr << "linkemu: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (devA.empty() || devB.empty()) {
    std::cerr << "linkemu: --dev-a and --dev-b are required\n" << kUsage;
    return 2;
  }

  linkemu::DirectionSpec specAB, specBA;
  // Parses text into each listed spec in turn and exits with status 2 on the first error; empty
  // text changes nothing.
  auto apply = [](const std::string& text, const char* what, std::initializer_list<linkemu::DirectionSpec*> to) {
    for (auto* s : to) {
      if (auto err = linkemu::parseSpec(text, *s)) {
        std::cerr << "linkemu: " << what << ": " << *err << "\n";
        std::exit(2);
      }
    }
  };
  // Later sources override earlier ones: the profile first, then --link on both directions, then
  // --ab and --ba, each changing only the keys it names. Example: --profile wifi --ab loss=0 keeps
  // wifi's delay and rate both ways but removes random loss from A->B only.
  if (!profile.empty()) {
    const linkemu::Profile* p = linkemu::findProfile(profile);
    if (!p) {
      std::cerr << "linkemu: unknown profile '" << profile << "' (see --list-profiles)\n";
      return 2;
    }
    apply(p->spec, "--profile", {&specAB, &specBA});
  }
  apply(link, "--link", {&specAB, &specBA});
  apply(ab, "--ab", {&specAB});
  apply(ba, "--ba", {&specBA});

  // sa_flags is 0, so SA_RESTART is not set and a signal can interrupt ppoll with EINTR.
  struct sigaction sa{};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaction(sig, &sa, nullptr);

  int fdA = openTun(devA, nsA);
  int fdB = openTun(devB, nsB);
  std::cerr << "linkemu: " << devA << "->" << devB << ": " << specAB.describe() << "\n";
  std::cerr << "linkemu: " << devB << "->" << devA << ": " << specBA.describe() << "\n";

  // Seeds 2N+1 and 2N+2 give the two directions different generators, both fixed by --seed.
  Forwarder ab2(devA + "->" + devB, fdA, fdB, specAB, seed * 2 + 1, mtu);
  Forwarder ba2(devB + "->" + devA, fdB, fdA, specBA, seed * 2 + 2, mtu);
  // The threads hold references to the Forwarders, which stay alive because main joins both
  // threads before they go out of scope.
  std::thread t1([&] { ab2.run(); });
  std::thread t2([&] { ba2.run(); });
  // Priority is changed after the threads have started; a failure only prints a warning.
  if (rt) {
    sched_param sp{};
    sp.sched_priority = 10;
    for (std::thread* t : {&t1, &t2}) {
      if (int e = pthread_setschedparam(t->native_handle(), SCHED_FIFO, &sp); e != 0)
        std::cerr << "linkemu: --rt: " << std::strerror(e) << " (continuing at normal priority)\n";
    }
  }
  // std::endl flushes, so a script reading stdout sees "ready" as soon as both devices exist.
  std::cout << "ready" << std::endl;
  t1.join();
  t2.join();
  // Printed after both joins, so the counters are final and no thread still changes them.
  ab2.printStats();
  ba2.printStats();
  ::close(fdA);
  ::close(fdB);
  return 0;
}
