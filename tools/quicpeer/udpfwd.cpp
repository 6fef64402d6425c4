/*
 * Forwards UDP datagrams between one client and one server on loopback while injecting seeded
 * loss, reordering, duplication, corruption and truncation. Forwarder::start creates a listening
 * socket for the client, a connected socket to the server and an eventfd, then runs a thread that
 * polls them and passes each datagram with its direction to handle. handle asks that direction's
 * Decider for a Decision, applies it, and either emits the datagram or parks it in the held queue,
 * which release drains by count or by deadline. Counters are guarded per direction by a mutex, so
 * the test thread can read them while the thread forwards.
 */
#include "tools/quicpeer/udpfwd.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/devrelay/quic_glue.h"

namespace udpfwd {

// splitmix64: tiny, and the same sequence on every platform and library.
uint64_t Decider::next() {
  // state_ advances by a fixed increment on each call; the mixing steps make consecutive outputs
  // look independent.
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

namespace {

constexpr uint32_t kVersion2Draft = 0x709a50c4;

// The length of the Initial packet that starts the datagram, 0 when it starts with none.
size_t leadingInitialLength(const uint8_t* p, size_t len) {
  // 7 bytes is the least that holds the first byte, the version and both ID length bytes; a short
  // header (top bit clear) never starts with an Initial.
  if (len < 7 || !(p[0] & 0x80)) return 0;
  uint32_t version = (uint32_t{p[1]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 8) | p[4];
  // Version 0 marks Version Negotiation; the v2 draft numbers Initial as type 1 where the other
  // versions use 0.
  unsigned type = (p[0] >> 4) & 3;
  if (version == 0 || type != (version == kVersion2Draft ? 1u : 0u)) return 0;
  size_t pos = 5;
  for (int i = 0; i < 2; ++i) {  // destination and source connection IDs
    if (pos >= len) return 0;
    // Each ID is a length byte followed by that many bytes; an overrun is caught by the next bound
    // check or varint read.
    pos += 1 + p[pos];
  }
  uint64_t tokenLen = 0, payloadLen = 0;
  // Token and payload lengths are checked against the bytes left, so the result never exceeds len;
  // the 63-byte test datagram gives 33.
  if (!quicglue::getVarint(p, len, &pos, &tokenLen) || tokenLen > len - pos) return 0;
  pos += static_cast<size_t>(tokenLen);
  if (!quicglue::getVarint(p, len, &pos, &payloadLen) || payloadLen > len - pos) return 0;
  // The Length field covers packet number and payload, so this is where the first packet ends and
  // any coalesced packets start.
  return pos + static_cast<size_t>(payloadLen);
}

}  // namespace

Decision Decider::decide(const uint8_t* data, size_t len) {
  // Every draw is taken for every datagram, so one decision never shifts the others.
  double rDrop = unit(), rReorder = unit(), rDup = unit(), rCorrupt = unit();
  // One draw serves both the byte index (upper bits) and the flip mask (low 8 bits).
  uint64_t where = next();
  Decision d;
  // With handshakeOnlyDrop only long-header datagrams can be dropped at random; maxSize drops
  // oversized ones regardless of that flag.
  bool droppable = !imp_.handshakeOnlyDrop || (len > 0 && (data[0] & 0x80));
  d.drop = (droppable && rDrop < imp_.drop) || (imp_.maxSize > 0 && len > imp_.maxSize);
  if (imp_.initialOnly) {
    d.keep = leadingInitialLength(data, len);
    // initialOnly drops everything that does not open with an Initial and trims the rest to that
    // Initial.
    d.drop = d.drop || d.keep == 0;
  }
  if (d.drop) return d;
  len = std::min(len, d.keep);
  d.reorder = rReorder < imp_.reorder;
  d.dup = rDup < imp_.dup;
  if (len > 0 && rCorrupt < imp_.corrupt) {
    d.corruptAt = static_cast<int>((where >> 8) % len);
    // OR 1 guarantees a nonzero mask; where = 0x1234 with len 7 gives corruptAt 0x12 % 7 = 4 and
    // mask 0x35.
    d.corruptMask = static_cast<uint8_t>(where & 0xff) | 1;
  }
  return d;
}

namespace {

struct Held {
  std::vector<uint8_t> data;
  // after starts at reorderDepth + 1 and drops by one for each later datagram in the same
  // direction.
  int after;  // datagrams still to pass before this one
  std::chrono::steady_clock::time_point deadline;
};

// One per direction; held is used only on the forwarding thread, while counters are also read by
// the test thread under mu.
struct Direction {
  Decider decider;
  std::deque<Held> held;
  mutable std::mutex mu;
  Counters counters;
};

}  // namespace

struct Forwarder::Impl {
  Config cfg;
  int listenFd = -1, upFd = -1, wakeFd = -1;
  sockaddr_in listenAddr{};
  sockaddr_in client{};
  // Replies toward the client are discarded until it has sent something, since there is no address
  // for them yet.
  bool haveClient = false;
  // start replaces these deciders with ones built from the configured impairments and seed.
  Direction up{Decider(Impairment{}, 0), {}, {}, {}};
  Direction down{Decider(Impairment{}, 0), {}, {}, {}};
  std::atomic<bool> stopping{false};
  std::atomic<bool> blackhole{false};
  std::thread thread;

  ~Impl() {
    for (int fd : {listenFd, upFd, wakeFd})
      if (fd >= 0) ::close(fd);
  }

  void emit(bool toServer, const uint8_t* data, size_t len) {
    if (toServer) {
      [[maybe_unused]] auto r = ::send(upFd, data, len, 0);
    } else if (haveClient) {
      [[maybe_unused]] auto r =
          ::sendto(listenFd, data, len, 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
    }
  }

  // Sends held datagrams whose turn has come (force: all of them).
  void release(bool toServer, bool passed, bool force) {
    Direction& d = toServer ? up : down;
    auto now = std::chrono::steady_clock::now();
    for (auto it = d.held.begin(); it != d.held.end();) {
      // passed means a datagram just went through and counts toward every held one; the polling
      // path passes false, so there only deadlines release.
      if (passed) --it->after;
      if (force || it->after <= 0 || now >= it->deadline) {
        emit(toServer, it->data.data(), it->data.size());
        std::lock_guard lk(d.mu);
        ++d.counters.forwarded;
        it = d.held.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(bool toServer, uint8_t* data, size_t len) {
    Direction& d = toServer ? up : down;
    // Blackholed datagrams are counted as received and dropped without consulting the decider, so
    // its decision sequence resumes unchanged afterwards.
    if (blackhole.load(std::memory_order_relaxed)) {
      std::lock_guard lk(d.mu);
      ++d.counters.received;
      ++d.counters.dropped;
      return;
    }
    Decision dec = d.decider.decide(data, len);
    std::unique_lock lk(d.mu);
    ++d.counters.received;
    if (dec.drop) {
      ++d.counters.dropped;
      return;
    }
    len = std::min(len, dec.keep);
    if (dec.corruptAt >= 0) {
      // The flip is made in the buffer itself, so both duplicate copies and any held copy carry
      // the same corruption.
      data[dec.corruptAt] ^= dec.corruptMask;
      ++d.counters.corrupted;
    }
    int copies = dec.dup ? 2 : 1;
    if (dec.dup) ++d.counters.duplicated;
    if (dec.reorder) {
      ++d.counters.reordered;
      lk.unlock();
      // A reordered datagram is held back while its duplicate, if any, goes out now: one copy
      // arrives early and one late.
      d.held.push_back({std::vector<uint8_t>(data, data + len), cfg.reorderDepth + 1,
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(cfg.reorderHoldMs)});
      if (--copies == 0) return;
    } else {
      lk.unlock();
    }
    for (int i = 0; i < copies; ++i) {
      emit(toServer, data, len);
      lk.lock();
      ++d.counters.forwarded;
      lk.unlock();
    }
    // Every arrival counts toward releasing earlier held datagrams in this direction.
    release(toServer, true, false);
  }

  void run() {
    std::vector<uint8_t> buf(65536);
    while (!stopping.load()) {
      int timeout = -1;
      // Held datagrams need their deadlines checked, so poll wakes every 1 ms instead of blocking.
      if (!up.held.empty() || !down.held.empty()) timeout = 1;
      pollfd fds[3] = {{listenFd, POLLIN, 0}, {upFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
      // EINTR just restarts the loop; any other poll failure ends the thread.
      if (::poll(fds, 3, timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        // At most 256 datagrams per wake, so one busy direction cannot starve the other or the
        // held-queue checks.
        for (int i = 0; i < 256; ++i) {
          sockaddr_in from{};
          socklen_t fromLen = sizeof from;
          ssize_t n = ::recvfrom(listenFd, buf.data(), buf.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
          if (n < 0) break;
          client = from;  // the latest sender is the client
          haveClient = true;
          handle(true, buf.data(), static_cast<size_t>(n));
        }
      }
      if (fds[1].revents & POLLIN) {
        for (int i = 0; i < 256; ++i) {
          ssize_t n = ::recv(upFd, buf.data(), buf.size(), MSG_DONTWAIT);
          if (n < 0) break;
          handle(false, buf.data(), static_cast<size_t>(n));
        }
      }
      release(true, false, false);
      release(false, false, false);
    }
  }
};

Forwarder::Forwarder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Forwarder::~Forwarder() {
  // The eventfd write wakes poll so the thread sees stopping and exits before Impl is destroyed.
  impl_->stopping = true;
  uint64_t one = 1;
  [[maybe_unused]] auto r = ::write(impl_->wakeFd, &one, sizeof one);
  if (impl_->thread.joinable()) impl_->thread.join();
}

net::Result<std::unique_ptr<Forwarder>> Forwarder::start(Config config) {
  auto impl = std::make_unique<Impl>();
  impl->cfg = std::move(config);
  Impl& m = *impl;
  m.up.decider = Decider(m.cfg.toServer, m.cfg.seed);
  // The client direction gets a different seed derived from the same one, so the two directions do
  // not make identical decisions.
  m.down.decider = Decider(m.cfg.toClient, m.cfg.seed ^ 0x5bd1e995a1b2c3d4ULL);
  m.blackhole = m.cfg.blackhole;
  auto sysErr = [](const char* what) {
    return net::fail(net::Error::wrap(what, net::Error::sys(std::error_code(errno, std::system_category()))));
  };
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m.cfg.toPort);
  if (::inet_pton(AF_INET, m.cfg.toHost.c_str(), &to.sin_addr) != 1)
    return net::fail(net::sprintf("udpfwd: bad server address %s", m.cfg.toHost.c_str()));

  m.listenFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  m.upFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  m.wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.listenFd < 0 || m.upFd < 0 || m.wakeFd < 0) return sysErr("udpfwd: socket: ");
  // Requests 4 MiB (4 << 20) buffers; the return values are ignored, so a kernel cap on the size
  // is not an error.
  int big = 4 << 20;
  for (int fd : {m.listenFd, m.upFd}) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  m.listenAddr.sin_family = AF_INET;
  m.listenAddr.sin_port = htons(m.cfg.listenPort);
  m.listenAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // listenPort 0 lets the kernel choose; getsockname then reads back the actual port that port()
  // reports.
  if (::bind(m.listenFd, reinterpret_cast<sockaddr*>(&m.listenAddr), sizeof m.listenAddr) != 0)
    return sysErr("udpfwd: bind: ");
  socklen_t len = sizeof m.listenAddr;
  ::getsockname(m.listenFd, reinterpret_cast<sockaddr*>(&m.listenAddr), &len);
  // Connecting upFd makes the server its only peer, so recv on it returns only server datagrams
  // and send needs no address.
  if (::connect(m.upFd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return sysErr("udpfwd: connect: ");

  std::unique_ptr<Forwarder> f(new Forwarder(std::move(impl)));
  Impl* p = f->impl_.get();
  // The thread keeps a raw Impl pointer; the Forwarder owns Impl and joins the thread in its
  // destructor before Impl is freed.
  p->thread = std::thread([p] { p->run(); });
  return f;
}

uint16_t Forwarder::port() const { return ntohs(impl_->listenAddr.sin_port); }

// Takes effect from the next datagram received in either direction.
void Forwarder::setBlackhole(bool on) { impl_->blackhole.store(on); }

bool Forwarder::blackholed() const { return impl_->blackhole.load(); }

Counters Forwarder::toServer() const {
  // Returns a copy taken under the lock, so all fields come from the same moment.
  std::lock_guard lk(impl_->up.mu);
  return impl_->up.counters;
}

Counters Forwarder::toClient() const {
  std::lock_guard lk(impl_->down.mu);
  return impl_->down.counters;
}

}  // namespace udpfwd
