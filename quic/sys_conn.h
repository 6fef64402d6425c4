// The UDP side of the client: the socket shared by the packet router (reads) and the
// connections (writes), the wrappers each of them sees, and socket preparation.
// On Linux, reads take every queued datagram with one recvmmsg call; elsewhere one
// datagram per call. Where the kernel offers it (UDP_GRO), a train of equal-sized
// datagrams the peer sent with one call arrives as one read and is split again here, which
// spares both ends the per-datagram work in the kernel.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "quic/internal/congestion/clock.h"
#include "quic/internal/logutils/logger.h"
#include "quic/packet_buffer.h"

namespace quic {

namespace asio = boost::asio;
using UDPAddr = asio::ip::udp::endpoint;
using socketHandle = asio::ip::udp::socket::native_handle_type;

// One datagram as read from the socket, or one packet split from it.
struct receivedPacket {
  packetBuffer* buffer = nullptr;  // one reference held by whoever owns this record
  UDPAddr remoteAddr;
  congestion::Time rcvTime{};
  std::span<uint8_t> data;  // view into buffer->Data
  uint8_t ecn = 0;
};

// A UDP socket used from several tasks at once: the router's receive task reads while
// every connection on it writes. Operations are started under a mutex, so that closing
// from another thread never races an operation being set up; their completions run
// without it. The local address is remembered so that it still names the socket after
// it was closed. Held by shared_ptr: an operation's completion may run (and its caller
// drop the socket) on another thread before the starting thread has let go of the mutex,
// so the start keeps the object alive until then.
class packetConn : public std::enable_shared_from_this<packetConn> {
 public:
  explicit packetConn(asio::ip::udp::socket s);

  asio::awaitable<net::Result<size_t>> ReadFrom(std::span<uint8_t> b, UDPAddr& from);
  // Reads up to bufs.size() queued datagrams without waiting, one per buffer (each buffer
  // has room for MaxPacketBufferSize bytes); fills n[i] and from[i] and returns how many
  // were read, 0 when none was queued. Linux only.
  net::Result<size_t> ReadBatch(std::span<packetBuffer* const> bufs, std::span<size_t> n, std::span<UDPAddr> from);
  // As ReadBatch, into buffers of any size, on a socket with receive offload on: what one
  // read returns may be several datagrams of seg[i] bytes each (the last may be shorter);
  // seg[i] is 0 for a single datagram. Linux only.
  net::Result<size_t> ReadBatchSegmented(std::span<const std::span<uint8_t>> bufs, std::span<size_t> n,
                                         std::span<UDPAddr> from, std::span<size_t> seg);
  // Completes once a datagram is queued (or with the socket's pending error), without
  // taking it.
  asio::awaitable<net::Error> WaitReadable();
  // Asks the kernel to hand over trains of datagrams whole (UDP_GRO); false where it
  // cannot.
  bool EnableReceiveOffload();
  asio::awaitable<net::Error> WriteTo(std::span<const uint8_t> b, const UDPAddr& to);
  // Writes without waiting: true once written, false when the socket would block (or the
  // platform has no such call), else the write error.
  net::Result<bool> TryWriteTo(std::span<const uint8_t> b, const UDPAddr& to);
  // Closing wakes a pending read or write with an error.
  net::Error Close();
  // The last address the open socket reported.
  UDPAddr LocalAddr() const;
  // "udp"
  std::string Network() const { return "udp"; }
  asio::any_io_executor get_executor();
  socketHandle NativeHandle();

  // Socket options through the raw descriptor, under the same mutex.
  net::Error SetOption(int level, int name, int value);
  net::Result<int> GetOption(int level, int name);

  // The socket talks to one peer only (a dialer's own socket): a refusal it reports is
  // that peer's. Set before the socket is handed to a router.
  void SetOnePeer() { onePeer_ = true; }
  bool OnePeer() const { return onePeer_; }

 private:
#ifndef _WIN32
  // Receives up to count datagrams without waiting; 0 when none is queued.
  net::Result<size_t> receiveMany(::mmsghdr* msgs, size_t count);
#endif
  bool onePeer_ = false;
  mutable std::mutex mu_;
  asio::ip::udp::socket socket_;
  mutable UDPAddr localAddr_;
};

// The socket as the router sees it.
class rawConn {
 public:
  virtual ~rawConn() = default;
  virtual net::Error Close() = 0;
  virtual UDPAddr LocalAddr() const = 0;
  // A datagram in a pooled buffer (one reference), or the read error.
  virtual asio::awaitable<net::Result<receivedPacket>> ReadPacket() = 0;
  // The next datagram that the last read took from the socket along with the one it
  // returned, without touching the socket; none when there is no such datagram.
  virtual std::optional<receivedPacket> TakeReadAhead() { return std::nullopt; }
  // Out-of-band data is accepted for the interface's sake and ignored.
  virtual asio::awaitable<net::Error> WritePacket(std::span<const uint8_t> b, UDPAddr addr,
                                                  std::span<const uint8_t> oob) = 0;
};

// The socket as one connection sees it: bound to the peer's address.
class sendConn {
 public:
  virtual ~sendConn() = default;
  virtual net::Error Close() = 0;
  virtual UDPAddr LocalAddr() const = 0;
  virtual UDPAddr RemoteAddr() const = 0;
  virtual asio::awaitable<net::Error> Write(std::span<const uint8_t> b) = 0;
  // Writes without waiting: true once written, false when that is not possible now (the
  // caller then uses Write), else the write error.
  virtual net::Result<bool> TryWrite(std::span<const uint8_t> b) {
    (void)b;
    return false;
  }
};

class basicConn final : public rawConn {
 public:
  // Turns receive offload on where the platform has it (unless told not to try).
  explicit basicConn(std::shared_ptr<packetConn> c, bool tryReceiveOffload = true);
  ~basicConn() override;
  net::Error Close() override { return conn_->Close(); }
  UDPAddr LocalAddr() const override { return conn_->LocalAddr(); }
  asio::awaitable<net::Result<receivedPacket>> ReadPacket() override;
  std::optional<receivedPacket> TakeReadAhead() override {
    if (readAheadPos_ == readAhead_.size()) return std::nullopt;
    return readAhead_[readAheadPos_++];
  }
  asio::awaitable<net::Error> WritePacket(std::span<const uint8_t> b, UDPAddr addr,
                                          std::span<const uint8_t> oob) override;

  // Datagrams taken from the socket by one read call at most.
  static constexpr size_t readBatchSize = 32;
  // With receive offload: reads taken by one call, each into room for the largest UDP
  // payload (1 MiB in all, allocated on the first read). Peers that send no trains still
  // get many datagrams per call.
  static constexpr size_t offloadBatchSize = 16;
  static constexpr size_t offloadReadSize = 65536;

  bool ReceiveOffload() const { return offload_; }

 private:
  // Fill readAhead_ from one batch read and return how many packets it holds now.
  net::Result<size_t> readBatch();
  net::Result<size_t> readBatchSegmented();

  std::shared_ptr<packetConn> conn_;
  bool offload_ = false;
  // The reads of one offloaded batch, split into pooled buffers afterwards.
  std::vector<uint8_t> offloadBuf_;
  // Read ahead by the last batch read, handed out one by one without touching the socket.
  std::vector<receivedPacket> readAhead_;
  size_t readAheadPos_ = 0;
  // Empty buffers left over from the last batch, kept for the next one.
  std::vector<packetBuffer*> spare_;
};

class spconn final : public sendConn {
 public:
  spconn(std::shared_ptr<packetConn> c, UDPAddr remote) : conn_(std::move(c)), remoteAddr_(remote) {}
  net::Error Close() override { return conn_->Close(); }
  UDPAddr LocalAddr() const override { return conn_->LocalAddr(); }
  UDPAddr RemoteAddr() const override { return remoteAddr_; }
  asio::awaitable<net::Error> Write(std::span<const uint8_t> b) override { return conn_->WriteTo(b, remoteAddr_); }
  net::Result<bool> TryWrite(std::span<const uint8_t> b) override { return conn_->TryWriteTo(b, remoteAddr_); }

 private:
  std::shared_ptr<packetConn> conn_;
  UDPAddr remoteAddr_;
};

// Called with every socket the router wraps, before it is used (for example to exempt it
// from a VPN). Process-wide; empty by default.
using SocketProtector = std::function<void(socketHandle)>;
void SetSocketProtector(SocketProtector p);

// Enlarges the receive buffer to DesiredReceiveBufferSize; the error says why it could not.
net::Error setReceiveBuffer(packetConn& c, logutils::Logger& logger);
// Sets the don't-fragment flag for IPv4 and IPv6; fails only when both fail.
net::Error setDF(packetConn& c, logutils::Logger& logger);
// Sets the don't-fragment flag, calls the socket protector and wraps the socket.
net::Result<std::shared_ptr<rawConn>> wrapConn(std::shared_ptr<packetConn> c, logutils::Logger& logger);

// Windows reports an ICMP port unreachable for an earlier datagram as a reset on a later
// read (WSAECONNRESET), connected socket or not. On a socket that serves one peer that is
// the peer's refusal: it becomes "connection refused", as Linux reports it on a connected
// socket, so that a dial to a closed port ends at once. Other errors pass unchanged.
net::Error peerRefusalFromReadError(net::Error err, bool onePeer);

// True for read errors after which reading may go on (interrupted calls, ICMP errors
// reported on a later read, a full buffer).
bool isTemporaryReadError(const net::Error& err);

// The platform's don't-fragment options; each reports whether it was set.
struct dfResult {
  bool v4 = false;
  bool v6 = false;
};
dfResult setDFOptions(packetConn& c);

}  // namespace quic
