// The connection's run loop: waiting for events, the one timer, timeouts and keep-alive,
// sending under congestion control and pacing, probes, handshake completion and
// confirmation.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

#include "quic/connection.h"
#include "quic/datagram_queue.h"
#include "quic/framer.h"
#include "quic/streams_map.h"
#include "quic/window_update_queue.h"

namespace quic {

namespace {
// Packets of one received batch after which an ACK goes out before the batch ends.
constexpr size_t kAckEveryPackets = 32;
// Earlier than any real time: a timer set to it fires at once.
const Time deadlineSendImmediately = Time{} + std::chrono::milliseconds(42);
// Probe timeouts without any packet from the peer after which the path counts as dead
// (with Config.DeadPathTimeout as the least wait).
constexpr int deadPathPTOs = 5;
}  // namespace

asio::awaitable<net::Error> connection::run() {
  auto self = shared_from_this();
  timer = std::make_unique<asio::steady_timer>(strand);

  asio::co_spawn(
      strand,
      [self]() -> asio::awaitable<void> {
        net::Error err = co_await self->sendQueue_->Run();
        if (err) self->destroyImpl(std::move(err));
      },
      asio::detached);
  // Turns the send queue's availability signal into a wake-up of the loop.
  asio::co_spawn(
      strand,
      [self]() -> asio::awaitable<void> {
        for (;;) {
          boost::system::error_code ec;
          co_await self->sendQueue_->Available().async_receive(asio::redirect_error(asio::use_awaitable, ec));
          if (ec) co_return;
          {
            std::lock_guard lk(self->mu);
            if (self->runEnded) co_return;
          }
          self->sendQueueAvailable.store(true);
          self->wakeLoop();
        }
      },
      asio::detached);

  // The TLS driver writes the ClientHello before RunHandshake returns.
  cryptoSetup->RunHandshake();
  snapshotConnectionState();
  if (clientHelloWritten.valid() &&
      clientHelloWritten.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
    if (const auto& zeroRTTParams = clientHelloWritten.get()) {
      restoreTransportParameters(*zeroRTTParams);
      firstFlightDeadline = std::chrono::steady_clock::now() + firstFlightHold;
      firstFlightHeld.store(true);
      earlyReadyChan->close();
    }
    scheduleSending();
  }

  std::optional<closeError> ce;
  for (;;) {
    if ((ce = takeCloseRequest())) break;
    Time now = std::chrono::steady_clock::now();
    if (handshakeCompletePending && !handshakeComplete) handleHandshakeComplete(now);
    maybeResetTimer();

    bool processedUndecryptable = false;
    if (!undecryptablePacketsToProcess.empty()) {
      auto queue = std::move(undecryptablePacketsToProcess);
      undecryptablePacketsToProcess.clear();
      for (auto& p : queue) {
        if (handlePacketImpl(p)) processedUndecryptable = true;
        {
          std::lock_guard lk(mu);
          if (closeChan) break;
        }
      }
    }
    bool timerEvent = false;
    bool otherEvent = processedUndecryptable;
    if (!processedUndecryptable) {
      // Wait for the first event.
      for (;;) {
        {
          std::lock_guard lk(mu);
          if (closeChan) break;
          if (!receivedPackets.empty()) break;
        }
        if (timerFired) {
          timerFired = false;
          timerEvent = true;
          break;
        }
        if (sendingScheduled.exchange(false)) {
          otherEvent = true;
          break;
        }
        if (sendQueueAvailable.exchange(false) && sendQueueBlocked) {
          otherEvent = true;
          break;
        }
        if (handshakeCompletePending && !handshakeComplete) {
          otherEvent = true;
          break;
        }
        boost::system::error_code ec;
        co_await wake->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      }
      if ((ce = takeCloseRequest())) break;
    }

    if (auto p = takeReceivedPacket()) {
      bool wasProcessed = handlePacketImpl(std::move(*p));
      if (!closePosted.load(std::memory_order_acquire) && handshakeComplete) {
        // At most the datagrams waiting now, so that sending gets its turn; taken under one
        // lock rather than one each.
        {
          std::lock_guard lk(mu);
          receiveBatch.assign(receivedPackets.begin(), receivedPackets.end());
          receivedPackets.clear();
        }
        size_t done = 0;
        while (done < receiveBatch.size()) {
          if (handlePacketImpl(receiveBatch[done++])) wasProcessed = true;
          if (closePosted.load(std::memory_order_acquire)) break;
          if (done % kAckEveryPackets == 0) sendAckWithinBatch();
        }
        if (done < receiveBatch.size()) {
          // Closing: the rest goes back to the queue, which the end of the loop releases.
          std::lock_guard lk(mu);
          receivedPackets.insert(receivedPackets.begin(), receiveBatch.begin() + static_cast<ptrdiff_t>(done),
                                 receiveBatch.end());
        }
        receiveBatch.clear();
      }
      if ((ce = takeCloseRequest())) break;
      if (!wasProcessed && !timerEvent && !otherEvent) continue;
    }

    now = std::chrono::steady_clock::now();
    if (Time t = sentPacketHandler->GetLossDetectionTimeout(); t != Time{} && t < now) {
      if (auto err = sentPacketHandler->OnLossDetectionTimeout(now)) closeLocal(std::move(err));
    }
    if (Time k = nextKeepAliveTime(); k != Time{} && !(now < k)) {
      // Sent before the idle timeout, so that the connection stays open.
      logger->Debugf("Sending a keep-alive PING to keep the connection alive.");
      framer_->QueueControlFrame(wire::PingFrame{});
      keepAlivePingSent = true;
    } else if (!handshakeComplete && now - creationTime >= handshakeTimeout(config)) {
      destroyImpl(qerr::ErrHandshakeTimeout());
      continue;
    } else {
      const Time start = idleTimeoutStartTime();
      if ((!handshakeComplete && now - start >= config.HandshakeIdleTimeout) ||
          (handshakeComplete && now - start >= idleTimeout)) {
        destroyImpl(qerr::ErrIdleTimeout());
        continue;
      }
      if (Time d = deadPathDeadline(); d != Time{} && !(now < d)) {
        const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(now - lastPacketReceivedTime);
        logger->Infof("Connection %s: nothing heard from the peer for %lld ms, closing the dead path.", logID.c_str(),
                      static_cast<long long>(silent.count()));
        destroyImpl(qerr::ToError(qerr::DeadPathError(silent.count())));
        continue;
      }
    }

    if (firstFlightHeld.load() && now < firstFlightDeadline) continue;  // early data may still join
    firstFlightHeld.store(false);
    if (sendQueue_->WouldBlock()) {
      // Wait for the send queue to drain.
      sendQueueBlocked = true;
      continue;
    }
    if (auto err = sendPackets(now)) closeLocal(std::move(err));
    sendQueueBlocked = sendQueue_->WouldBlock();
  }

  net::Error err = co_await handleCloseError(std::move(*ce));
  logger->Infof("Connection %s closed.", logID.c_str());
  cryptoSetup->Close();
  co_await sendQueue_->Close();
  // A wait that ended already but has not run yet must not wait again.
  ++timerGeneration;
  timer->cancel();
  {
    std::lock_guard lk(mu);
    runEnded = true;
    finalError = err;
    for (auto& p : receivedPackets) p.buffer->Release();
    receivedPackets.clear();
  }
  sendQueue_->Available().cancel();
  for (auto& p : undecryptablePackets) p.buffer->Unref();
  undecryptablePackets.clear();
  handshakeDoneChan->close();
  earlyReadyChan->close();
  runDoneChan->close();
  co_return err;
}

std::optional<closeError> connection::takeCloseRequest() {
  std::lock_guard lk(mu);
  if (!closeChan) return std::nullopt;
  closeError ce = *closeChan;
  return ce;
}

std::optional<receivedPacket> connection::takeReceivedPacket() {
  std::lock_guard lk(mu);
  if (receivedPackets.empty()) return std::nullopt;
  receivedPacket p = receivedPackets.front();
  receivedPackets.pop_front();
  return p;
}

size_t connection::numReceivedPackets() {
  std::lock_guard lk(mu);
  return receivedPackets.size();
}

Time connection::idleTimeoutStartTime() const {
  return std::max(lastPacketReceivedTime, firstAckElicitingPacketAfterIdleSentTime);
}

Time connection::nextKeepAliveTime() const {
  if (config.KeepAlivePeriod == std::chrono::nanoseconds{0} || keepAlivePingSent ||
      firstAckElicitingPacketAfterIdleSentTime != Time{} || !handshakeComplete) {
    return Time{};
  }
  if (config.KeepAliveOnlyWithOpenStreams && openLocalBidiStreams.load(std::memory_order_relaxed) <= 0) return Time{};
  return lastPacketReceivedTime + keepAliveInterval;
}

// Counted from the first ack-eliciting packet sent since the last packet received, so a
// connection that was merely quiet is not blamed for its quiet time.
Time connection::deadPathDeadline() const {
  if (config.DeadPathTimeout == std::chrono::nanoseconds{0} || !handshakeComplete ||
      firstAckElicitingPacketAfterIdleSentTime == Time{}) {
    return Time{};
  }
  const auto wait = std::max<std::chrono::nanoseconds>(config.DeadPathTimeout, deadPathPTOs * rttStats.PTO(true));
  return firstAckElicitingPacketAfterIdleSentTime + wait;
}

void connection::maybeResetTimer() {
  Time deadline;
  if (!handshakeComplete) {
    deadline = std::min(creationTime + handshakeTimeout(config),
                        idleTimeoutStartTime() + config.HandshakeIdleTimeout);
  } else {
    const Time k = nextKeepAliveTime();
    deadline = k != Time{} ? k : idleTimeoutStartTime() + idleTimeout;
    deadline = congestion::MinNonZeroTime(deadline, deadPathDeadline());
  }
  deadline = congestion::MinNonZeroTime(deadline, receivedPacketHandler->GetAlarmTimeout());
  deadline = congestion::MinNonZeroTime(deadline, sentPacketHandler->GetLossDetectionTimeout());
  deadline = congestion::MinNonZeroTime(deadline, pacingDeadline);
  if (firstFlightHeld.load()) deadline = congestion::MinNonZeroTime(deadline, firstFlightDeadline);
  if (deadline == timerDeadline) return;  // armed already, or its expiry was consumed
  timerDeadline = deadline;
  // A wait that ends no later than the new deadline stays: when it ends early it waits
  // again for the rest (below) without waking the loop. Re-arming costs a cancelled wait
  // (one more handler through the executor) and a timerfd update, and the deadline moves
  // later with almost every received packet.
  if (timerArmed && !(deadline < timerArmedAt)) return;
  armTimer(deadline);
}

void connection::armTimer(Time at) {
  timerArmed = true;
  timerArmedAt = at;
  const uint64_t gen = ++timerGeneration;
  timer->expires_at(at);
  std::weak_ptr<connection> weak = shared_from_this();
  timer->async_wait([weak, gen](const boost::system::error_code& ec) {
    if (ec) return;
    auto c = weak.lock();
    if (!c || gen != c->timerGeneration) return;
    c->timerArmed = false;
    if (c->timerArmedAt < c->timerDeadline) {
      // The deadline moved later while this wait was pending.
      c->armTimer(c->timerDeadline);
      return;
    }
    c->timerFired = true;
    c->wakeLoop();
  });
}

// A long batch is acknowledged as it goes, not only at its end: a peer whose one ACK for a
// whole batch is lost may have no window left and wait for its probe timeout.
void connection::sendAckWithinBatch() {
  if (sendQueue_->WouldBlock()) return;
  const Time now = std::chrono::steady_clock::now();
  auto p = packer->MaybePackAckPacket(handshakeConfirmed.load(), now);
  if (p && *p) sendPackedPacket(std::move(**p), now);  // an error shows again in the batch's send
}

net::Error connection::sendPackets(Time now) {
  pacingDeadline = Time{};
  bool sentPacket = false;
  for (;;) {
    auto mode = sentPacketHandler->SendMode();
    if (mode == ackhandler::SendAny && handshakeComplete && !sentPacketHandler->HasPacingBudget()) {
      const Time t = sentPacketHandler->TimeUntilSend();
      pacingDeadline = t == Time{} ? deadlineSendImmediately : t;
      if (sentPacket) return net::Error();
      mode = ackhandler::SendAck;
    }
    switch (mode) {
      case ackhandler::SendNone:
        return net::Error();
      case ackhandler::SendAck: {
        if (sentPacket) return net::Error();
        auto p = packer->MaybePackAckPacket(handshakeConfirmed.load(), now);
        if (!p) return p.error();
        if (*p) sendPackedPacket(std::move(**p), now);
        return net::Error();
      }
      case ackhandler::SendPTOInitial:
        narrowUnansweredInitials();
        if (auto err = sendProbePacket(protocol::EncryptionInitial, now)) return err;
        break;
      case ackhandler::SendPTOHandshake:
        if (auto err = sendProbePacket(protocol::EncryptionHandshake, now)) return err;
        break;
      case ackhandler::SendPTOAppData:
        if (auto err = sendProbePacket(protocol::Encryption1RTT, now)) return err;
        break;
      case ackhandler::SendAny: {
        auto sent = sendPacket(now);
        if (!sent) return sent.error();
        if (!*sent) return net::Error();
        break;
      }
      default:
        return net::Error::msg(net::sprintf("BUG: invalid send mode %d", static_cast<int>(mode)));
    }
    sentPacket = true;
    if (numReceivedPackets() > 0) {
      // Receiving goes first; the loop comes back at once.
      pacingDeadline = deadlineSendImmediately;
      return net::Error();
    }
    if (sendQueue_->WouldBlock()) return net::Error();
  }
}

net::Result<bool> connection::sendPacket(Time now) {
  if (auto [blocked, limit] = connFlowController->IsNewlyBlocked(); blocked) {
    framer_->QueueControlFrame(wire::DataBlockedFrame{.MaximumData = limit});
  }
  windowUpdateQueue_->QueueAll(now);

  if (handshakeConfirmed.load()) {
    if (mtuDiscoverer_ && mtuDiscoverer_->ShouldSendProbe(now)) {
      auto [ping, size] = mtuDiscoverer_->GetPing(now);
      auto p = packer->PackMTUProbePacket(std::move(ping), size);
      if (!p) return net::fail(p.error());
      sendPackedPacket(std::move(*p), now);
      return true;
    }
    auto p = packer->PackPacket(now);
    if (!p) return net::fail(p.error());
    if (!*p) { sentPacketHandler->SetAppLimited(); return false; }
    sendPackedPacket(std::move(**p), now);
    return true;
  }
  auto p = packer->PackCoalescedPacket(now);
  if (!p) return net::fail(p.error());
  if (!*p) return false;
  sentFirstPacket = true;
  sendPackedCoalescedPacket(std::move(**p), now);
  return true;
}

net::Error connection::sendProbePacket(protocol::EncryptionLevel level, Time now) {
  std::optional<packedPacket> packet;
  for (;;) {
    if (!sentPacketHandler->QueueProbePacket(level)) break;
    auto p = packer->MaybePackProbePacket(level, now);
    if (!p) return p.error();
    if (*p) {
      packet = std::move(**p);
      break;
    }
  }
  if (!packet) {
    switch (level) {
      case protocol::EncryptionInitial:
        retransmissionQueue_->AddInitial(wire::PingFrame{});
        break;
      case protocol::EncryptionHandshake:
        retransmissionQueue_->AddHandshake(wire::PingFrame{});
        break;
      case protocol::Encryption1RTT:
        retransmissionQueue_->AddAppData(wire::PingFrame{});
        break;
      default:
        BUG_ABORT("unexpected encryption level");
    }
    auto p = packer->MaybePackProbePacket(level, now);
    if (!p) return p.error();
    if (!*p) {
      return net::Error::msg(
          net::sprintf("connection BUG: couldn't pack %s probe packet", protocol::String(level).c_str()));
    }
    packet = std::move(**p);
  }
  sendPackedPacket(std::move(*packet), now);
  return net::Error();
}

void connection::registerPackedPacket(packetContents& c, Time now) {
  if (firstAckElicitingPacketAfterIdleSentTime == Time{} && c.IsAckEliciting()) {
    firstAckElicitingPacketAfterIdleSentTime = now;
  }
  sentPacketHandler->SentPacket(ToAckHandlerPacket(std::move(c), now, retransmissionQueue_.get()));
}

namespace {
void logPacketContents(logutils::Logger& logger, const packetContents& c) {
  c.header.Log(logger);
  if (c.ack) wire::LogFrame(logger, wire::Frame(*c.ack), true);
  for (const auto& f : c.frames) wire::LogFrame(logger, f.frame, true);
}
}  // namespace

void connection::sendPackedPacket(packedPacket p, Time now) {
  if (logger->Debug()) {
    logger->Debugf("-> Sending packet %lld (%zu bytes) for connection %s, %s",
                   static_cast<long long>(p.contents.header.PacketNumber), p.buffer->Data.size(), logID.c_str(),
                   protocol::String(p.contents.EncryptionLevel()).c_str());
    logPacketContents(*logger, p.contents);
  }
  registerPackedPacket(p.contents, now);
  connIDManager_->SentPacket();
  sendQueue_->Send(p.buffer);
}

void connection::sendPackedCoalescedPacket(coalescedPacket p, Time now) {
  if (logger->Debug()) {
    if (p.packets.size() > 1) {
      logger->Debugf("-> Sending coalesced packet (%zu parts, %zu bytes) for connection %s", p.packets.size(),
                     p.buffer->Data.size(), logID.c_str());
    } else {
      logger->Debugf("-> Sending packet %lld (%zu bytes) for connection %s, %s",
                     static_cast<long long>(p.packets[0].header.PacketNumber), p.buffer->Data.size(), logID.c_str(),
                     protocol::String(p.packets[0].EncryptionLevel()).c_str());
    }
    for (const auto& c : p.packets) logPacketContents(*logger, c);
  }
  for (auto& c : p.packets) registerPackedPacket(c, now);
  connIDManager_->SentPacket();
  sendQueue_->Send(p.buffer);
}

void connection::handleHandshakeComplete(Time now) {
  (void)now;
  handshakeComplete = true;
  handshakeCompletePending = false;
  for (auto& p : undecryptablePackets) p.buffer->Unref();
  undecryptablePackets.clear();
  connIDManager_->SetHandshakeComplete();
  // The streams of a rejected 0-RTT phase stay failed; new ones may be opened now.
  if (zeroRTTRejected) streamsMap->UseResetMaps();
  applyTransportParameters();
  snapshotConnectionState();  // before anyone woken below asks for it
  handshakeCompleteFlag.store(true);
  handshakeDoneChan->close();
  earlyReadyChan->close();  // 1-RTT keys serve an early dial as well
}

void connection::handleHandshakeConfirmed(Time now) {
  handshakeConfirmed.store(true);
  sentPacketHandler->SetHandshakeConfirmed(now);
  cryptoSetup->SetHandshakeConfirmed();
  if (config.DisablePathMTUDiscovery) return;
  protocol::ByteCount maxPacketSize = peerParams.MaxUDPPayloadSize;
  if (maxPacketSize == 0 || maxPacketSize > protocol::MaxPacketBufferSize) maxPacketSize = protocol::MaxPacketBufferSize;
  const UDPAddr remote = conn->RemoteAddr();
  std::weak_ptr<connection> weak = shared_from_this();
  const protocol::ByteCount current = narrowedToMinimum ? protocol::MinInitialPacketSize : getMaxPacketSize(&remote);
  mtuDiscoverer_ = std::make_unique<mtuFinder>(
      [weak](protocol::ByteCount size) {
        auto c = weak.lock();
        if (!c) return;
        if (size > c->congestionDatagramSize) {
          c->congestionDatagramSize = size;
          c->sentPacketHandler->SetMaxDatagramSize(size);
        }
        c->packer->SetMaxPacketSize(size);
      },
      &rttStats, current, maxPacketSize, now);
}

// A path narrower than the first datagram (a tunnel, a small MTU) drops every Initial of
// full size. When the first probe timeout passes without a word from the server, Initials
// go in datagrams of the size every QUIC path must carry; once the handshake is
// confirmed, path MTU discovery raises the size again. The congestion controller keeps its
// larger datagram size: it may not shrink, and only counts bytes against it.
void connection::narrowUnansweredInitials() {
  if (receivedFirstPacket || narrowedToMinimum) return;
  narrowedToMinimum = true;
  logger->Debugf("Initials went unanswered: sending datagrams of %lld bytes",
                 static_cast<long long>(protocol::MinInitialPacketSize));
  packer->SetMaxPacketSize(protocol::MinInitialPacketSize);
}

}  // namespace quic
