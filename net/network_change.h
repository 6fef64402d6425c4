// Process-wide notices that the paths to remote peers may have broken: the wall clock jumped
// against the monotonic clock (the machine slept and woke up, or the clock was stepped), or
// the local addresses changed (another network). Connections that subscribe treat their
// peers as suspect: idle ones are best closed, busy ones checked at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace net {

enum class NetworkChange { ClockJump, AddressChange };

const char* networkChangeName(NetworkChange c);

class NetworkChangeNotifier {
 public:
  using Callback = std::function<void(NetworkChange)>;

  // Keeps a callback subscribed until it is destroyed.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& o) noexcept : id_(o.id_) { o.id_ = 0; }
    Subscription& operator=(Subscription&& o) noexcept;
    ~Subscription();

   private:
    friend class NetworkChangeNotifier;
    explicit Subscription(uint64_t id) : id_(id) {}
    uint64_t id_ = 0;
  };

  static NetworkChangeNotifier& instance();

  // Calls cb for every change until the subscription ends. cb runs on the notifier's own
  // watcher thread: it must be quick and hand real work to its owner's executor. The
  // watcher runs while anyone is subscribed.
  [[nodiscard]] Subscription subscribe(Callback cb);
  // Delivers a change found elsewhere (or made up by a test) to every subscriber.
  void notify(NetworkChange c);

  // How far the wall clock may move against the monotonic clock between two looks before
  // it counts as a jump, and how often the watcher looks.
  static constexpr std::chrono::milliseconds kClockJumpThreshold{2000};
  static constexpr std::chrono::milliseconds kPollInterval{1000};

  struct Impl;

 private:
  NetworkChangeNotifier();
  void unsubscribe(uint64_t id);
  std::shared_ptr<Impl> impl_;
};

}  // namespace net
