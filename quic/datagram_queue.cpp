/*
 * Holds at most one outgoing DATAGRAM frame for the packer, plus a bounded queue of received
 * payloads, all under one mutex. AddAndWait claims the single slot in arrival order and calls
 * hasData. It then sleeps until Get marks its sender taken; each freed slot is posted to the front
 * waiting sender. Receive sleeps on a fresh signal per attempt, which HandleDatagramFrame or
 * CloseWithError fires.
 */
#include "quic/datagram_queue.h"

#include <algorithm>

#include "quic/streams_map_errors.h"

namespace quic {

namespace asio = boost::asio;

asio::awaitable<net::Error> datagramQueue::AddAndWait(wire::DatagramFrame f) {
  auto me = std::make_shared<sender>();
  for (;;) {
    {
      std::unique_lock lk(mutex);
      if (closed) co_return closeErr;
      // The slot goes to the front waiter, or to a newcomer only when nobody waits, so a late
      // arrival cannot overtake a sender that was woken for the slot.
      if (!sendQueue && (waitingForSlot.empty() || waitingForSlot.front() == me)) {
        if (!waitingForSlot.empty()) waitingForSlot.pop_front();
        sendQueue = std::move(f);
        queuedBy = me;
        break;
      }
      if (std::find(waitingForSlot.begin(), waitingForSlot.end(), me) == waitingForSlot.end()) {
        waitingForSlot.push_back(me);
      }
    }
    if (!co_await me->sig.wait()) {
      std::lock_guard lk(mutex);
      std::erase(waitingForSlot, me);
      // If the slot is free, the wake-up this waiter may have consumed is passed on to the new
      // front waiter.
      if (!sendQueue) wakeNextSender();
      co_return errContextCanceled();
    }
  }
  // Called outside the lock, once for each frame that enters the slot.
  hasData();
  for (;;) {
    const bool woken = co_await me->sig.wait();
    std::lock_guard lk(mutex);
    // taken is checked before closed, so a frame packed before the close still reports success.
    if (me->taken) co_return net::Error{};
    if (closed) co_return closeErr;
    // Cancelled before packing: the frame is withdrawn and the slot handed on.
    if (!woken) {
      sendQueue.reset();
      queuedBy.reset();
      wakeNextSender();
      co_return errContextCanceled();
    }
  }
}

void datagramQueue::wakeNextSender() {
  if (!waitingForSlot.empty()) waitingForSlot.front()->sig.post();
}

std::optional<wire::DatagramFrame> datagramQueue::Get() {
  std::lock_guard lk(mutex);
  if (!sendQueue) return std::nullopt;
  auto f = std::move(sendQueue);
  sendQueue.reset();
  // queuedBy is set together with sendQueue in AddAndWait, so it is non-null here.
  queuedBy->taken = true;
  queuedBy->sig.post();
  queuedBy.reset();
  // The next sender still has to resume and claim the slot, so another Get right after this one
  // returns nothing.
  wakeNextSender();
  return f;
}

void datagramQueue::HandleDatagramFrame(const wire::DatagramFrame& f) {
  {
    std::lock_guard lk(mutex);
    if (rcvQueue.size() < static_cast<size_t>(protocol::DatagramRcvQueueLen)) {
      rcvQueue.push_back(f.Data);
      // Each woken receiver loops back; those that find the queue empty again register a new
      // signal.
      for (auto& r : receivers) r->post();
      receivers.clear();
      return;
    }
  }
  // Only dropped frames reach this line, and it runs after the lock is released.
  if (logger && logger->Debug()) logger->Debugf("Discarding DATAGRAM frame (%zu bytes payload)", f.Data.size());
}

asio::awaitable<net::Result<std::vector<uint8_t>>> datagramQueue::Receive() {
  for (;;) {
    auto sig = std::make_shared<mapWaitSignal>();
    {
      std::lock_guard lk(mutex);
      // Queued payloads are handed out before the close error, so data received before
      // CloseWithError can still be read.
      if (!rcvQueue.empty()) {
        auto p = std::move(rcvQueue.front());
        rcvQueue.pop_front();
        co_return p;
      }
      if (closed) co_return net::fail(closeErr);
      receivers.push_back(sig);
    }
    if (!co_await sig->wait()) {
      std::lock_guard lk(mutex);
      std::erase(receivers, sig);
      co_return net::fail(errContextCanceled());
    }
  }
}

void datagramQueue::CloseWithError(net::Error err) {
  std::lock_guard lk(mutex);
  // Only the first error is kept; later calls do nothing.
  if (closed) return;
  closed = true;
  closeErr = std::move(err);
  if (queuedBy) queuedBy->sig.close();
  for (auto& s : waitingForSlot) s->sig.close();
  for (auto& r : receivers) r->close();
  receivers.clear();
}

}  // namespace quic
