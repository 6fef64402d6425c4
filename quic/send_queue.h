// The per-connection send queue: the run loop hands over packed datagrams without
// waiting, and a task of its own writes them to the socket in order.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include <array>
#include <memory>
#include <mutex>

#include "net/error.h"
#include "quic/packet_buffer.h"
#include "quic/sys_conn.h"

namespace quic {

// A one-slot wake-up signal: posted with try_send, awaited with async_receive; closing it
// wakes every waiter with an error.
using signalChannel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

class sender {
 public:
  virtual ~sender() = default;
  virtual signalChannel& Available() = 0;
  virtual asio::awaitable<void> Close() = 0;
  virtual asio::awaitable<net::Error> Run() = 0;
  virtual void Send(packetBuffer* p) = 0;
  virtual bool WouldBlock() = 0;
};

class sendQueue final : public sender {
 public:
  static constexpr size_t sendQueueCapacity = 8;

  // The signals belong to ex (the connection's executor): a process-wide executor would
  // outlive the connection's I/O context and resume its tasks after it is gone.
  sendQueue(asio::any_io_executor ex, std::shared_ptr<sendConn> conn);
  ~sendQueue() override;

  // Posted each time a datagram has been written, so a blocked sender may go on.
  signalChannel& Available() override { return available_; }
  // Asks Run to end once everything queued has been written, and waits until it has.
  asio::awaitable<void> Close() override;
  // Writes queued datagrams until Close. A write error ends it, except "message too
  // large" (an MTU probe above the path MTU: the probe is simply lost) and "connection
  // refused" (the late report of an earlier datagram's ICMP answer: this one is lost).
  asio::awaitable<net::Error> Run() override;
  // Takes over the buffer's reference. Callers check WouldBlock first: a full queue is a
  // programming error. After Run ended the buffer is dropped. When nothing is queued or
  // being written, the datagram is written at once without waiting (saving the hand-over
  // to Run); only if that is not possible does it wait in the queue.
  void Send(packetBuffer* p) override;
  bool WouldBlock() override;

 private:
  std::mutex mu_;  // guards the ring, closeCalled_, runStopped_, writing_
  std::array<packetBuffer*, sendQueueCapacity> ring_{};
  size_t head_ = 0, count_ = 0;
  bool closeCalled_ = false;
  bool runStopped_ = false;
  bool writing_ = false;  // a datagram taken from the ring is being written

  signalChannel queued_;      // wakes Run for a new buffer or Close
  signalChannel available_;   // see Available()
  signalChannel runStopped_ch_;  // closed when Run ends
  std::shared_ptr<sendConn> conn_;
};

}  // namespace quic
