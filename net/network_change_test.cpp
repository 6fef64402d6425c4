#include "net/network_change.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// An address appearing in the watcher's network namespace is a change. Runs in a network
// namespace of its own (needs root), made for one thread: the watcher started from that
// thread lives there too, and nothing outside is touched.
TEST(NetworkChangeNotifier, NewLocalAddressIsNoticed) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<net::NetworkChange> seen;
  bool skipped = false;
  std::thread t([&] {
    if (unshare(CLONE_NEWNET) != 0) {
      skipped = true;
      return;
    }
    auto sub = net::NetworkChangeNotifier::instance().subscribe([&](net::NetworkChange c) {
      std::lock_guard lk(mu);
      seen.push_back(c);
      cv.notify_all();
    });
    std::this_thread::sleep_for(300ms);  // the watcher has read the (empty) address list
    // Bringing loopback up gives it 127.0.0.1 and ::1.
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    ioctl(fd, SIOCGIFFLAGS, &ifr);
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    EXPECT_EQ(ioctl(fd, SIOCSIFFLAGS, &ifr), 0) << std::strerror(errno);
    close(fd);
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return !seen.empty(); });
  });
  t.join();
  if (skipped) GTEST_SKIP() << "needs a network namespace of its own (root)";
  std::lock_guard lk(mu);
  ASSERT_FALSE(seen.empty()) << "no notice of the new address";
  EXPECT_EQ(seen.front(), net::NetworkChange::AddressChange);
}

// notify() reaches every subscriber, and none after its subscription ended.
TEST(NetworkChangeNotifier, SubscriptionsEnd) {
  auto& n = net::NetworkChangeNotifier::instance();
  int a = 0, b = 0;
  {
    auto sa = n.subscribe([&](net::NetworkChange) { ++a; });
    auto sb = n.subscribe([&](net::NetworkChange) { ++b; });
    n.notify(net::NetworkChange::ClockJump);
  }
  n.notify(net::NetworkChange::ClockJump);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
}

}  // namespace
