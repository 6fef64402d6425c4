/*
 * Wraps a UDP socket for the QUIC code: packetConn serializes every socket call behind one mutex,
 * so an asynchronous read or write can't start while Close runs, and it adds non-blocking batched
 * reads through recvmmsg, with optional receive offload that reports a segment size per datagram.
 * basicConn sits on top and reads ahead. Each batch is turned into a queue of receivedPacket
 * entries that ReadPacket hands out one per call, and only when the queue is empty does it block
 * on the socket. The free functions prepare a socket before wrapping: they grow the receive
 * buffer, set the don't-fragment bit and run the protector callback. isTemporaryReadError sorts
 * read errors a caller may continue past.
 */
#include "quic/sys_conn.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#endif

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

#include "net/socket_calls.h"
#include "quic/internal/protocol/params.h"

namespace quic {

namespace {

// Errors arrive as the first tuple element instead of being thrown, so each awaiting method turns
// them into a returned net::Error.
constexpr auto awaitableTuple = asio::as_tuple(asio::use_awaitable);

// Built once on first use; every closed-socket path returns this same object.
const net::Error& errClosedConn() {
  static const net::Error e = net::Error::msg("use of closed network connection");
  return e;
}

std::mutex protectorMu;
// Allocated on the heap and never deleted, so it stays usable during static destruction; callers
// take protectorMu around reads and writes.
SocketProtector& protector() {
  static auto* p = new SocketProtector;
  return *p;
}

}  // namespace

// The address query's error is ignored; if it fails, localAddr_ keeps its default until LocalAddr
// refreshes it.
packetConn::packetConn(asio::ip::udp::socket s) : socket_(std::move(s)) {
  boost::system::error_code ec;
  localAddr_ = socket_.local_endpoint(ec);
}

asio::awaitable<net::Result<size_t>> packetConn::ReadFrom(std::span<uint8_t> b, UDPAddr& from) {
  // The initiation runs with mu_ held, so starting the receive never overlaps Close, SetOption or
  // the non-blocking calls on the same socket.
  auto [ec, n] = co_await asio::async_initiate<decltype(awaitableTuple), void(boost::system::error_code, size_t)>(
      [this, b, &from](auto handler) {
        const auto keep = weak_from_this().lock();  // released after the mutex
        std::lock_guard lk(mu_);
        socket_.async_receive_from(asio::buffer(b.data(), b.size()), from, std::move(handler));
      },
      awaitableTuple);
  // Cancellation also ends up here, as a failed result.
  if (ec) co_return net::fail(net::Error::sys(ec));
  co_return n;
}

#ifndef _WIN32
namespace {

// One datagram's slot in a recvmmsg batch: its buffer and where the sender's address goes.
void prepareMsg(mmsghdr& m, iovec& iov, std::span<uint8_t> buf, UDPAddr& from) {
  iov = {buf.data(), buf.size()};
  // Zeroing clears the control fields, which the plain batch path leaves unset.
  m = {};
  m.msg_hdr.msg_iov = &iov;
  m.msg_hdr.msg_iovlen = 1;
  m.msg_hdr.msg_name = from.data();
  // The kernel overwrites msg_namelen with the real address length, which the callers then pass to
  // resize.
  m.msg_hdr.msg_namelen = static_cast<socklen_t>(from.capacity());
}

}  // namespace

net::Result<size_t> packetConn::receiveMany(mmsghdr* msgs, size_t count) {
  int got;
  {
    // Held across the call so that a concurrent Close cannot hand the descriptor on.
    std::lock_guard lk(mu_);
    if (!socket_.is_open()) return net::fail(errClosedConn());
    // MSG_DONTWAIT with a null timeout makes this return at once, with whatever is queued.
    got = ::recvmmsg(socket_.native_handle(), msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
  }
  if (got < 0) {
    // An empty queue is reported as zero datagrams, not as an error, so callers can tell "nothing
    // yet" apart from a failure.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return size_t{0};
    return net::fail(net::Error::sys(boost::system::error_code(errno, boost::system::system_category())));
  }
  return static_cast<size_t>(got);
}

net::Result<size_t> packetConn::ReadBatch(std::span<packetBuffer* const> bufs, std::span<size_t> n,
                                          std::span<UDPAddr> from) {
  constexpr size_t maxBatch = 64;
  // The smallest span bounds the batch; for example, 100 buffers with 64 sizes read at most 64
  // datagrams.
  const size_t count = std::min({bufs.size(), n.size(), from.size(), maxBatch});
  mmsghdr msgs[maxBatch];
  iovec iovs[maxBatch];
  // Each buffer's Data must already have its full size, because its current size is the receive
  // capacity.
  for (size_t i = 0; i < count; ++i) prepareMsg(msgs[i], iovs[i], bufs[i]->Data, from[i]);
  auto got = receiveMany(msgs, count);
  if (!got) return got;
  for (size_t i = 0; i < *got; ++i) {
    n[i] = msgs[i].msg_len;
    from[i].resize(msgs[i].msg_hdr.msg_namelen);
  }
  return *got;
}

net::Result<size_t> packetConn::ReadBatchSegmented(std::span<const std::span<uint8_t>> bufs, std::span<size_t> n,
                                                   std::span<UDPAddr> from, std::span<size_t> seg) {
  // Fewer slots than the plain path, because each slot here is a large coalesced buffer.
  constexpr size_t maxBatch = 16;
  const size_t count = std::min({bufs.size(), n.size(), from.size(), seg.size(), maxBatch});
  mmsghdr msgs[maxBatch];
  iovec iovs[maxBatch];
  // Room for the segment size and whatever else the kernel may add.
  alignas(cmsghdr) char control[maxBatch][CMSG_SPACE(sizeof(int)) * 4];
  for (size_t i = 0; i < count; ++i) {
    prepareMsg(msgs[i], iovs[i], bufs[i], from[i]);
    msgs[i].msg_hdr.msg_control = control[i];
    // Each message gets its own control area, so one datagram's ancillary data can't overwrite
    // another's.
    msgs[i].msg_hdr.msg_controllen = sizeof control[i];
  }
  auto got = receiveMany(msgs, count);
  if (!got) return got;
  for (size_t i = 0; i < *got; ++i) {
    n[i] = msgs[i].msg_len;
    from[i].resize(msgs[i].msg_hdr.msg_namelen);
    // Zero means the kernel reported no segment size, and the caller treats the datagram as one
    // packet.
    seg[i] = 0;
    msghdr& h = msgs[i].msg_hdr;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      // The length check ensures a full int can be copied out before it is read.
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
        int size = 0;
        std::memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) seg[i] = static_cast<size_t>(size);
      }
    }
  }
  return *got;
}

// Used only on the offload path, to wait without consuming the datagram that the following batched
// read should pick up.
asio::awaitable<net::Error> packetConn::WaitReadable() {
  // A peeking receive: it completes at once when a datagram is already queued, which a
  // readiness wait on the edge-triggered reactor would not.
  uint8_t one = 0;
  auto [ec, n] = co_await asio::async_initiate<decltype(awaitableTuple), void(boost::system::error_code, size_t)>(
      [this, &one](auto handler) {
        const auto keep = weak_from_this().lock();  // released after the mutex
        std::lock_guard lk(mu_);
        socket_.async_receive(asio::buffer(&one, 1), asio::socket_base::message_peek, std::move(handler));
      },
      awaitableTuple);
  (void)n;
  if (ec) co_return net::Error::sys(ec);
  co_return net::Error{};
}

bool packetConn::EnableReceiveOffload() {
#ifdef UDP_GRO
  // SetOption returns an empty error on success, so negating it yields true exactly when the
  // option was set.
  return !SetOption(SOL_UDP, UDP_GRO, 1);
#else
  return false;
#endif
}
#else
bool packetConn::EnableReceiveOffload() { return false; }
#endif

asio::awaitable<net::Error> packetConn::WriteTo(std::span<const uint8_t> b, const UDPAddr& to) {
  auto [ec, n] = co_await asio::async_initiate<decltype(awaitableTuple), void(boost::system::error_code, size_t)>(
      [this, b, &to](auto handler) {
        const auto keep = weak_from_this().lock();  // released after the mutex
        std::lock_guard lk(mu_);
        socket_.async_send_to(asio::buffer(b.data(), b.size()), to, std::move(handler));
      },
      awaitableTuple);
  (void)n;
  if (ec) co_return net::Error::sys(ec);
  co_return net::Error{};
}

// Returns true when sent and false when the send would block or was interrupted, so the caller can
// fall back to WriteTo; other errors fail. On Windows it always returns false.
net::Result<bool> packetConn::TryWriteTo(std::span<const uint8_t> b, const UDPAddr& to) {
#ifndef _WIN32
  ssize_t n;
  {
    std::lock_guard lk(mu_);
    if (!socket_.is_open()) return net::fail(errClosedConn());
    n = ::sendto(socket_.native_handle(), b.data(), b.size(), MSG_DONTWAIT, to.data(), static_cast<socklen_t>(to.size()));
  }
  if (n >= 0) return true;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
  return net::fail(net::Error::sys(boost::system::error_code(errno, boost::system::system_category())));
#else
  (void)b;
  (void)to;
  return false;
#endif
}

net::Error packetConn::Close() {
  std::lock_guard lk(mu_);
  // A second Close reports the closed-connection error and does nothing else.
  if (!socket_.is_open()) return errClosedConn();
  boost::system::error_code ec;
  socket_.close(ec);
  if (ec) return net::Error::sys(ec);
  return {};
}

// Refreshes the cached address while the socket is open; after Close it returns the last one
// known.
UDPAddr packetConn::LocalAddr() const {
  std::lock_guard lk(mu_);
  if (socket_.is_open()) {
    boost::system::error_code ec;
    auto a = socket_.local_endpoint(ec);
    if (!ec) localAddr_ = a;
  }
  return localAddr_;
}

asio::any_io_executor packetConn::get_executor() { return socket_.get_executor(); }

socketHandle packetConn::NativeHandle() {
  std::lock_guard lk(mu_);
  return socket_.native_handle();
}

net::Error packetConn::SetOption(int level, int name, int value) {
  std::lock_guard lk(mu_);
  if (!socket_.is_open()) return errClosedConn();
  // The value is passed as an int; the char cast fits the Windows signature of setsockopt.
  if (::setsockopt(socket_.native_handle(), level, name, reinterpret_cast<const char*>(&value), sizeof value) != 0) {
    return net::Error::sys(net::lastSocketError());
  }
  return {};
}

net::Result<int> packetConn::GetOption(int level, int name) {
  std::lock_guard lk(mu_);
  if (!socket_.is_open()) return net::fail(errClosedConn());
  int value = 0;
#ifdef _WIN32
  int len = sizeof value;
#else
  socklen_t len = sizeof value;
#endif
  if (::getsockopt(socket_.native_handle(), level, name, reinterpret_cast<char*>(&value), &len) != 0) {
    return net::fail(net::Error::sys(net::lastSocketError()));
  }
  return value;
}

basicConn::basicConn(std::shared_ptr<packetConn> c, bool tryReceiveOffload) : conn_(std::move(c)) {
  // Offload is used only when the caller asks for it and enabling it on the socket succeeds.
  offload_ = tryReceiveOffload && conn_->EnableReceiveOffload();
}

basicConn::~basicConn() {
  // Entries before readAheadPos_ were already returned to callers, who own their buffers; only the
  // undelivered entries and the spares are released here.
  for (size_t i = readAheadPos_; i < readAhead_.size(); ++i) readAhead_[i].buffer->Release();
  for (packetBuffer* b : spare_) b->Release();
}

asio::awaitable<net::Result<receivedPacket>> basicConn::ReadPacket() {
#ifndef _WIN32
  // Datagrams come from the socket in batches, so that the router hands a connection
  // everything that arrived before the connection runs (and answers with one ACK).
  while (readAheadPos_ == readAhead_.size()) {
    // A refill happens only after every queued packet has been handed out, so no packet is dropped
    // or delivered twice.
    readAhead_.clear();
    readAheadPos_ = 0;
    auto got = offload_ ? readBatchSegmented() : readBatch();
    if (!got) co_return net::fail(got.error());
    if (*got > 0) break;
    // A peek wait followed by another batched read keeps all offloaded reads going through the
    // segment splitting.
    if (offload_) {
      if (auto err = co_await conn_->WaitReadable()) co_return net::fail(err);
      continue;
    }
    // Nothing queued: wait with an ordinary read. Unlike waiting for readability and then
    // reading, it cannot miss a datagram that arrives in between (the reactor's readiness
    // notification is edge-triggered).
    UDPAddr from;
    // readBatch has just topped spare_ up to readBatchSize buffers, so spare_[0] exists and has
    // its full size.
    auto n = co_await conn_->ReadFrom(spare_[0]->Data, from);
    if (!n) co_return net::fail(n.error());
    receivedPacket p;
    p.buffer = spare_[0];
    p.remoteAddr = from;
    p.rcvTime = std::chrono::steady_clock::now();
    p.data = std::span<uint8_t>(p.buffer->Data.data(), *n);
    readAhead_.push_back(p);
    // The buffer now belongs to the queued packet; the next readBatch adds a replacement spare.
    spare_.erase(spare_.begin());
  }
  co_return readAhead_[readAheadPos_++];
#else
  // heldPacketBuffer releases the buffer if the read fails; take() passes ownership to the packet
  // on success.
  heldPacketBuffer buf(getPacketBuffer());
  buf->Data.resize(protocol::MaxPacketBufferSize);
  receivedPacket p;
  auto n = co_await conn_->ReadFrom(buf->Data, p.remoteAddr);
  if (!n) co_return net::fail(peerRefusalFromReadError(n.error(), conn_->OnePeer()));
  p.buffer = buf.take();
  p.rcvTime = std::chrono::steady_clock::now();
  p.data = std::span<uint8_t>(p.buffer->Data.data(), *n);
  co_return p;
#endif
}

#ifndef _WIN32
net::Result<size_t> basicConn::readBatch() {
  // Every slot gets a full-size buffer, so no datagram is cut short.
  while (spare_.size() < readBatchSize) {
    packetBuffer* b = getPacketBuffer();
    b->Data.resize(protocol::MaxPacketBufferSize);
    spare_.push_back(b);
  }
  std::array<size_t, readBatchSize> sizes{};
  std::array<UDPAddr, readBatchSize> from{};
  auto got = conn_->ReadBatch(spare_, sizes, from);
  if (!got) return got;
  // One timestamp covers the whole batch, because all of these datagrams were already queued when
  // recvmmsg returned.
  const congestion::Time now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < *got; ++i) {
    receivedPacket p;
    p.buffer = spare_[i];
    p.remoteAddr = from[i];
    p.rcvTime = now;
    p.data = std::span<uint8_t>(p.buffer->Data.data(), sizes[i]);
    readAhead_.push_back(p);
  }
  // Only the filled buffers leave spare_; for example, with 64 spares and 3 datagrams, 61 stay for
  // the next call.
  spare_.erase(spare_.begin(), spare_.begin() + static_cast<ptrdiff_t>(*got));
  return got;
}

net::Result<size_t> basicConn::readBatchSegmented() {
  // One contiguous area is allocated on first use and cut into equal slices, one per datagram
  // slot.
  if (offloadBuf_.empty()) offloadBuf_.resize(offloadBatchSize * offloadReadSize);
  std::array<std::span<uint8_t>, offloadBatchSize> bufs;
  for (size_t i = 0; i < offloadBatchSize; ++i) {
    bufs[i] = std::span<uint8_t>(offloadBuf_).subspan(i * offloadReadSize, offloadReadSize);
  }
  std::array<size_t, offloadBatchSize> sizes{};
  std::array<size_t, offloadBatchSize> seg{};
  std::array<UDPAddr, offloadBatchSize> from{};
  auto got = conn_->ReadBatchSegmented(bufs, sizes, from, seg);
  if (!got) return got;
  const congestion::Time now = std::chrono::steady_clock::now();
  for (size_t i = 0; i < *got; ++i) {
    // With 3000 bytes and a segment size of 1200, the packets are 1200, 1200 and 600 bytes; with
    // no segment size, step is the whole datagram and gives one packet.
    const size_t step = seg[i] != 0 ? seg[i] : sizes[i];
    const uint8_t* d = bufs[i].data();
    size_t left = sizes[i];
    // An empty datagram is delivered too, as the plain path does.
    do {
      const size_t len = std::min(left, step);
      // Larger than any packet we accept: the plain path would have cut it short, and it
      // would fail authentication.
      if (len <= static_cast<size_t>(protocol::MaxPacketBufferSize)) {
        receivedPacket p;
        p.buffer = getPacketBuffer();
        // Copying into a pool buffer frees the shared area for the next batch.
        p.buffer->Data.assign(d, d + len);
        p.remoteAddr = from[i];
        p.rcvTime = now;
        p.data = std::span<uint8_t>(p.buffer->Data.data(), len);
        readAhead_.push_back(p);
      }
      d += len;
      left -= len;
    } while (left > 0);
  }
  // Counts queued packets rather than datagrams; ReadPacket clears readAhead_ before calling, so
  // this is just this batch.
  return readAhead_.size();
}
#endif

asio::awaitable<net::Error> basicConn::WritePacket(std::span<const uint8_t> b, UDPAddr addr,
                                                   std::span<const uint8_t>) {
  // Through a local: g++ 12 destroys the awaited temporary of `co_return co_await` twice.
  auto err = co_await conn_->WriteTo(b, addr);
  co_return err;
}

void SetSocketProtector(SocketProtector p) {
  std::lock_guard lk(protectorMu);
  // Replaces the callback under the lock; wrapConn reads it under the same lock.
  protector() = std::move(p);
}

net::Error setReceiveBuffer(packetConn& c, logutils::Logger& logger) {
  constexpr int desired = protocol::DesiredReceiveBufferSize;
  auto size = c.GetOption(SOL_SOCKET, SO_RCVBUF);
  if (!size) return net::Error::wrap("failed to determine receive buffer size: ", size.error());
  // A buffer that is already large enough counts as success, and only a debug line is logged.
  if (*size >= desired) {
    logger.Debugf("Conn has receive buffer of %d kiB (wanted: at least %d kiB)", *size / 1024, desired / 1024);
    return {};
  }
  if (auto err = c.SetOption(SOL_SOCKET, SO_RCVBUF, desired)) {
    return net::Error::wrap("failed to increase receive buffer size: ", err);
  }
  auto newSize = c.GetOption(SOL_SOCKET, SO_RCVBUF);
#ifdef SO_RCVBUFFORCE
  // Linux caps SO_RCVBUF at net.core.rmem_max; a privileged process may go beyond it.
  if (newSize && *newSize < desired) {
    // A successful forced set is followed by a fresh read of the size; a failed one keeps the
    // earlier reading.
    if (!c.SetOption(SOL_SOCKET, SO_RCVBUFFORCE, desired)) newSize = c.GetOption(SOL_SOCKET, SO_RCVBUF);
  }
#endif
  if (!newSize) return net::Error::wrap("failed to determine receive buffer size: ", newSize.error());
  // No change at all is reported separately from a partial increase; for example, if the size
  // stays at 208 kiB, the first message is used.
  if (*newSize == *size) {
    return net::Error::msg(net::sprintf("failed to increase receive buffer size (wanted: %d kiB, got %d kiB)",
                                        desired / 1024, *newSize / 1024));
  }
  if (*newSize < desired) {
    return net::Error::msg(
        net::sprintf("failed to sufficiently increase receive buffer size (was: %d kiB, wanted: %d kiB, got: %d kiB)",
                     *size / 1024, desired / 1024, *newSize / 1024));
  }
  logger.Debugf("Increased receive buffer size to %d kiB", *newSize / 1024);
  return {};
}

net::Error setDF(packetConn& c, logutils::Logger& logger) {
  dfResult r = setDFOptions(c);
  // This fails only when neither address family accepted the option; one success is enough.
  if (r.v4 && r.v6) {
    logger.Debugf("Setting DF for IPv4 and IPv6.");
  } else if (r.v4) {
    logger.Debugf("Setting DF for IPv4.");
  } else if (r.v6) {
    logger.Debugf("Setting DF for IPv6.");
  } else {
    return net::Error::msg("setting DF failed for both IPv4 and IPv6");
  }
  return {};
}

#ifndef _WIN32
dfResult setDFOptions(packetConn& c) {
  // IP_PMTUDISC_DO: never fragment locally and report EMSGSIZE for datagrams above the
  // known path MTU, which is what the MTU probes rely on.
  return {.v4 = !c.SetOption(IPPROTO_IP, IP_MTU_DISCOVER, IP_PMTUDISC_DO),
          .v6 = !c.SetOption(IPPROTO_IPV6, IPV6_DONTFRAG, 1)};
}
#endif

net::Result<std::shared_ptr<rawConn>> wrapConn(std::shared_ptr<packetConn> c, logutils::Logger& logger) {
  if (auto err = setDF(*c, logger)) return net::fail(err);
  SocketProtector p;
  {
    std::lock_guard lk(protectorMu);
    // The callback is copied under the lock and called after it is released, so the protector runs
    // without protectorMu held.
    p = protector();
  }
  if (p) p(c->NativeHandle());
  return std::make_shared<basicConn>(std::move(c));
}

bool isTemporaryReadError(const net::Error& err) {
  const auto* s = err.as<net::SystemError>();
  if (!s) return false;
  namespace e = asio::error;
  // Converted the same way as the codes that reach net::Error::sys.
  auto is = [&](auto code) { return s->code() == std::error_code(boost::system::error_code(code)); };
  // Refused and reset connections and oversized messages are counted as temporary, together with
  // interrupted, would-block and buffer shortages.
  return is(e::interrupted) || is(e::would_block) || is(e::try_again) || is(e::connection_refused) ||
         is(e::connection_reset) || is(e::no_buffer_space) || is(e::message_size);
}

}  // namespace quic
