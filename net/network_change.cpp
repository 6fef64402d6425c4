#include "net/network_change.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace net {

const char* networkChangeName(NetworkChange c) {
  switch (c) {
    case NetworkChange::ClockJump:
      return "clock jump";
    case NetworkChange::AddressChange:
      return "local address change";
  }
  return "change";
}

namespace {

// Wall clock minus monotonic clock: constant while both run; it moves when the machine
// sleeps (the monotonic clock stops) or the wall clock is stepped.
std::chrono::nanoseconds clockOffset() {
  return std::chrono::system_clock::now().time_since_epoch() -
         std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

#ifdef __linux__
// The local addresses as the kernel reports them over rtnetlink, to tell a real change from
// a lifetime refresh of an address that stays.
class AddressWatch {
 public:
  AddressWatch() {
    fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd_ < 0) return;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    sa.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    // Ask for the current addresses; until the dump ends they are not changes.
    struct {
      nlmsghdr nh;
      ifaddrmsg ifa;
    } req{};
    req.nh.nlmsg_len = sizeof req;
    req.nh.nlmsg_type = RTM_GETADDR;
    req.nh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    req.nh.nlmsg_seq = 1;
    req.ifa.ifa_family = AF_UNSPEC;
    if (::send(fd_, &req, sizeof req, 0) < 0) primed_ = true;
  }
  ~AddressWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

  // Reads what is queued; true when an address appeared or went away.
  bool drain() {
    bool changed = false;
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // ENOBUFS: notices were lost; count that as a change and carry on.
        if (n < 0 && errno == ENOBUFS) changed = primed_;
        break;
      }
      size_t len = static_cast<size_t>(n);
      for (auto* nh = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
        if (nh->nlmsg_type == NLMSG_DONE || nh->nlmsg_type == NLMSG_ERROR) {
          primed_ = true;
          continue;
        }
        if (nh->nlmsg_type != RTM_NEWADDR && nh->nlmsg_type != RTM_DELADDR) continue;
        std::string key = keyOf(nh);
        if (key.empty()) continue;
        bool had = addrs_.contains(key);
        if (nh->nlmsg_type == RTM_NEWADDR) {
          addrs_.insert(key);
          changed = changed || (primed_ && !had);
        } else {
          addrs_.erase(key);
          changed = changed || (primed_ && had);
        }
      }
    }
    return changed;
  }

 private:
  static std::string keyOf(nlmsghdr* nh) {
    auto* ifa = static_cast<ifaddrmsg*>(NLMSG_DATA(nh));
    int rlen = static_cast<int>(IFA_PAYLOAD(nh));
    const rtattr* addr = nullptr;
    for (auto* rta = IFA_RTA(ifa); RTA_OK(rta, rlen); rta = RTA_NEXT(rta, rlen)) {
      if (rta->rta_type == IFA_LOCAL || (rta->rta_type == IFA_ADDRESS && !addr)) addr = rta;
    }
    if (!addr) return {};
    std::string key;
    key += static_cast<char>(ifa->ifa_family);
    key.append(reinterpret_cast<const char*>(&ifa->ifa_index), sizeof ifa->ifa_index);
    key.append(static_cast<const char*>(RTA_DATA(addr)), RTA_PAYLOAD(addr));
    return key;
  }

  int fd_ = -1;
  bool primed_ = false;
  std::set<std::string> addrs_;
};
#endif

}  // namespace

// One run of the watcher thread; it outlives the thread's place in Impl when the thread
// is left to finish on its own.
struct WatchRun {
  std::atomic<bool> stop{false};
#ifdef __linux__
  int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~WatchRun() {
    if (wakeFd >= 0) ::close(wakeFd);
  }
#else
  std::mutex waitMu;
  std::condition_variable waitCv;
#endif
  void halt() {
    stop = true;
#ifdef __linux__
    uint64_t one = 1;
    if (wakeFd >= 0) (void)!::write(wakeFd, &one, sizeof one);
#else
    std::lock_guard lk(waitMu);
    waitCv.notify_all();
#endif
  }
};

struct NetworkChangeNotifier::Impl {
  std::mutex mu;  // guards subs, nextId, thread, run
  std::map<uint64_t, Callback> subs;
  uint64_t nextId = 1;
  std::thread thread;
  std::shared_ptr<WatchRun> current;
  // Held while callbacks run, so that a subscription never sees a call after it ended.
  std::recursive_mutex delivering;

  void deliver(NetworkChange c) {
    std::lock_guard dl(delivering);
    std::vector<Callback> cbs;
    {
      std::lock_guard lk(mu);
      for (auto& [id, cb] : subs) cbs.push_back(cb);
    }
    for (auto& cb : cbs) cb(c);
  }

  void watch(const std::shared_ptr<WatchRun>& rs) {
    auto offset = clockOffset();
#ifdef __linux__
    AddressWatch addrs;
#endif
    while (!rs->stop) {
#ifdef __linux__
      pollfd fds[2] = {{rs->wakeFd, POLLIN, 0}, {addrs.fd(), POLLIN, 0}};
      int n = ::poll(fds, addrs.fd() >= 0 ? 2 : 1, static_cast<int>(kPollInterval.count()));
      if (rs->stop) break;
      if (n > 0 && (fds[1].revents & POLLIN) && addrs.drain()) deliver(NetworkChange::AddressChange);
#else
      {
        std::unique_lock lk(rs->waitMu);
        rs->waitCv.wait_for(lk, kPollInterval, [&] { return rs->stop.load(); });
      }
      if (rs->stop) break;
#endif
      auto now = clockOffset();
      auto moved = now > offset ? now - offset : offset - now;
      offset = now;
      if (moved > kClockJumpThreshold && !rs->stop) deliver(NetworkChange::ClockJump);
    }
  }
};

NetworkChangeNotifier::NetworkChangeNotifier() : impl_(std::make_shared<Impl>()) {}

NetworkChangeNotifier& NetworkChangeNotifier::instance() {
  // Never destroyed: subscriptions may end during static destruction.
  static auto* n = new NetworkChangeNotifier();
  return *n;
}

NetworkChangeNotifier::Subscription NetworkChangeNotifier::subscribe(Callback cb) {
  std::lock_guard lk(impl_->mu);
  uint64_t id = impl_->nextId++;
  impl_->subs.emplace(id, std::move(cb));
  if (impl_->subs.size() == 1 && !impl_->current) {
    auto rs = std::make_shared<WatchRun>();
    impl_->current = rs;
    impl_->thread = std::thread([im = impl_, rs] { im->watch(rs); });
  }
  return Subscription(id);
}

void NetworkChangeNotifier::notify(NetworkChange c) { impl_->deliver(c); }

void NetworkChangeNotifier::unsubscribe(uint64_t id) {
  std::thread done;
  std::shared_ptr<WatchRun> rs;
  {
    // Once erased under the delivery lock, the callback is not called again.
    std::lock_guard dl(impl_->delivering);
    std::lock_guard lk(impl_->mu);
    impl_->subs.erase(id);
    if (!impl_->subs.empty() || !impl_->current) return;
    done = std::move(impl_->thread);
    rs = std::move(impl_->current);
  }
  // The last subscriber left: the watcher ends. A callback ending the last subscription runs
  // on the watcher itself, which then finishes on its own.
  rs->halt();
  if (done.get_id() == std::this_thread::get_id()) {
    done.detach();
  } else {
    done.join();
  }
}

NetworkChangeNotifier::Subscription& NetworkChangeNotifier::Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    if (id_) NetworkChangeNotifier::instance().unsubscribe(id_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

NetworkChangeNotifier::Subscription::~Subscription() {
  if (id_) NetworkChangeNotifier::instance().unsubscribe(id_);
}

}  // namespace net
