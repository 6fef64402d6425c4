// Closing: the three kinds of close request, turning the request into the final error on
// the run loop, telling every waiter, and handing our connection IDs to a closed handler.
#include "quic/closed_conn.h"
#include "quic/connection.h"
#include "quic/datagram_queue.h"
#include "quic/streams_map.h"

namespace quic {

// The first close request wins: later ones return here and leave closeChan as it is. closePosted
// is stored with release, so the run loop's acquire loads see it between the packets of a batch.
// The wake-up goes out after the lock is dropped.
void connection::postClose(closeError ce) {
  {
    std::lock_guard lk(mu);
    if (closeRequested) return;
    closeRequested = true;
    closeChan = std::move(ce);
    closePosted.store(true, std::memory_order_release);
  }
  wakeLoop();
}

namespace {
bool isTimeout(const net::Error& err) {
  return err.as<qerr::IdleTimeoutError>() != nullptr || err.as<qerr::HandshakeTimeoutError>() != nullptr;
}
}  // namespace

// The early check only keeps a duplicate request from logging. postClose checks again under the
// lock, because another request may arrive between the two checks.
void connection::closeLocal(net::Error err) {
  {
    std::lock_guard lk(mu);
    if (closeRequested) return;
  }
  if (err) {
    logger->Errorf("Closing connection with error: %s", err.message().c_str());
  } else {
    logger->Infof("Closing connection.");
  }
  postClose({std::move(err), false, false});
}

// Timeouts are logged without the words "with error". The request is marked immediate, so
// handleCloseError drops our IDs and sends nothing.
void connection::destroyImpl(net::Error err) {
  {
    std::lock_guard lk(mu);
    if (closeRequested) return;
  }
  if (isTimeout(err)) {
    logger->Errorf("Destroying connection: %s", err.message().c_str());
  } else {
    logger->Errorf("Destroying connection with error: %s", err.message().c_str());
  }
  postClose({std::move(err), false, true});
}

// The remote branch in handleCloseError is checked first, so a peer's close is never answered with
// a CONNECTION_CLOSE.
void connection::closeRemote(net::Error err) {
  {
    std::lock_guard lk(mu);
    if (closeRequested) return;
  }
  logger->Errorf("Peer closed connection with error: %s", err.message().c_str());
  postClose({std::move(err), true, true});
}

asio::awaitable<net::Error> connection::handleCloseError(closeError ce) {
  net::Error err = ce.err;
  // A close without an error goes out as application error 0 with an empty reason. An error of any
  // type not listed is wrapped as an InternalError transport error that keeps its message.
  if (!err) {
    err = qerr::ToError(qerr::ApplicationError(false, 0, ""));
  } else if (!(isTimeout(err) || err.as<qerr::StatelessResetError>() || err.as<qerr::VersionNegotiationError>() ||
               err.as<errCloseForRecreating>() || err.as<qerr::ApplicationError>() ||
               err.as<qerr::TransportError>())) {
    err = qerr::ToError(qerr::TransportError(false, 0, qerr::InternalError, err.message()));
  }

  // The normalized error, not the requested one, is what streams and the datagram queue report to
  // their users.
  streamsMap->CloseWithError(err);
  connIDManager_->Close();
  if (datagramQueue_) datagramQueue_->CloseWithError(err);

  if (ce.remote) {
    connIDGenerator_->ReplaceWithClosed(std::make_shared<closedRemoteConn>(perspective));
    co_return err;
  }
  // With an immediate close, or before any packet was sent, the IDs are dropped and no closed
  // handler takes them.
  if (ce.immediate || !sentFirstPacket) {
    connIDGenerator_->RemoveAll();
    co_return err;
  }
  // The closed handler gets the bytes that were sent, which are empty when packing failed.
  auto packet = co_await sendConnectionClose(err);
  connIDGenerator_->ReplaceWithClosed(newClosedLocalConn(strand, conn, std::move(packet), perspective, logger));
  co_return err;
}

asio::awaitable<std::vector<uint8_t>> connection::sendConnectionClose(const net::Error& err) {
  net::Result<coalescedPacket> packet = net::fail(net::Error());
  if (auto* te = err.as<qerr::TransportError>()) {
    packet = packer->PackConnectionClose(*te);
  } else if (auto* ae = err.as<qerr::ApplicationError>()) {
    packet = packer->PackApplicationClose(*ae);
  } else {
    packet = packer->PackConnectionClose(qerr::TransportError(
        false, 0, qerr::InternalError,
        net::sprintf("connection BUG: unspecified error type (msg: %s)", err.message().c_str())));
  }
  if (!packet) {
    logger->Debugf("Error sending CONNECTION_CLOSE: %s", packet.error().message().c_str());
    co_return std::vector<uint8_t>{};
  }
  // The bytes are copied out before the buffer is released, so the returned vector doesn't depend
  // on it.
  std::vector<uint8_t> data = packet->buffer->Data;
  packet->buffer->Release();
  if (logger->Debug()) {
    logger->Debugf("-> Sending coalesced packet (%zu parts, %zu bytes) for connection %s", packet->packets.size(),
                   data.size(), logID.c_str());
  }
  // A failed write is only logged, and the bytes are still handed back.
  net::Error werr = co_await conn->Write(data);
  if (werr) {
    logger->Debugf("Error sending CONNECTION_CLOSE: %s", werr.message().c_str());
  }
  co_return data;
}

}  // namespace quic
