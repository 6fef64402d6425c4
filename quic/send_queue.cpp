#include "quic/send_queue.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quic {

namespace {
constexpr auto awaitableTuple = asio::as_tuple(asio::use_awaitable);

// Errors that lose one datagram but leave the socket usable: an MTU probe above the path
// MTU, and a refusal of an earlier datagram that the kernel reports on this send (the
// connection decides about refusals when the router reads them).
bool isDatagramLost(const net::Error& err) {
  const auto* s = err.as<net::SystemError>();
  if (!s) return false;
  auto is = [&](auto code) { return s->code() == std::error_code(boost::system::error_code(code)); };
  return is(asio::error::message_size) || is(asio::error::connection_refused);
}
}  // namespace

sendQueue::sendQueue(asio::any_io_executor ex, std::shared_ptr<sendConn> conn)
    : queued_(ex, 1),
      available_(ex, 1),
      runStopped_ch_(ex, 1),
      conn_(std::move(conn)) {}

sendQueue::~sendQueue() {
  std::lock_guard lk(mu_);
  for (; count_ > 0; --count_, head_ = (head_ + 1) % sendQueueCapacity) ring_[head_]->Release();
}

void sendQueue::Send(packetBuffer* p) {
  {
    std::lock_guard lk(mu_);
    if (runStopped_) {
      p->Release();
      return;
    }
    if (count_ == sendQueueCapacity) BUG_ABORT("sendQueue.Send would have blocked");
    // Order is kept: only with nothing queued and nothing being written may this datagram
    // go first. Send has one caller at a time, so the ring stays empty meanwhile.
    if (count_ == 0 && !writing_ && !closeCalled_) {
      auto r = conn_->TryWrite(p->Data);
      if ((r && *r) || (!r && isDatagramLost(r.error()))) {
        p->Release();
        return;
      }
      // Would block, or failed: Run writes it and reports the error.
    }
    ring_[(head_ + count_) % sendQueueCapacity] = p;
    ++count_;
  }
  queued_.try_send(boost::system::error_code{});
}

bool sendQueue::WouldBlock() {
  std::lock_guard lk(mu_);
  return count_ == sendQueueCapacity;
}

asio::awaitable<net::Error> sendQueue::Run() {
  net::Error err;
  for (;;) {
    packetBuffer* p = nullptr;
    {
      std::lock_guard lk(mu_);
      if (count_ > 0) {
        p = ring_[head_];
        head_ = (head_ + 1) % sendQueueCapacity;
        --count_;
        writing_ = true;
      } else if (closeCalled_) {
        break;
      }
    }
    if (!p) {
      co_await queued_.async_receive(awaitableTuple);
      continue;
    }
    net::Error werr;
    {
      heldPacketBuffer held(p);
      werr = co_await conn_->Write(held->Data);
    }
    {
      std::lock_guard lk(mu_);
      writing_ = false;
    }
    available_.try_send(boost::system::error_code{});
    if (werr && !isDatagramLost(werr)) {
      err = werr;
      break;
    }
  }
  {
    std::lock_guard lk(mu_);
    runStopped_ = true;
    // Datagrams queued behind a failed write are dropped with their buffers.
    for (; count_ > 0; --count_, head_ = (head_ + 1) % sendQueueCapacity) ring_[head_]->Release();
  }
  runStopped_ch_.close();
  co_return err;
}

asio::awaitable<void> sendQueue::Close() {
  {
    std::lock_guard lk(mu_);
    closeCalled_ = true;
  }
  queued_.try_send(boost::system::error_code{});
  co_await runStopped_ch_.async_receive(awaitableTuple);
}

}  // namespace quic
