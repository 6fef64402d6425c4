/*
 * Tracks the destination IDs the peer issued to us: the active one, with its sequence number and
 * stateless reset token, plus spares in a list kept sorted by sequence number. Add checks each
 * NEW_CONNECTION_ID frame, honours Retire Prior To by dropping older spares and queueing
 * RETIRE_CONNECTION_ID frames, and inserts the spare. Get switches to the front spare when
 * shouldUpdateConnID allows. Each switch retires the old sequence, moves the router's reset token
 * registration to the new ID and draws a new random packet budget.
 */
#include "quic/conn_id_manager.h"

#include <algorithm>
#include <iterator>

#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

namespace {
net::Error protocolViolation(std::string msg) {
  return qerr::ToError(qerr::TransportError(false, 0, qerr::ProtocolViolation, std::move(msg)));
}
}  // namespace

connIDManager::connIDManager(const protocol::ConnectionID& initialDestConnID, connIDManagerCallbacks callbacks)
    : activeConnectionID(initialDestConnID), cb(std::move(callbacks)) {}

void connIDManager::queueRetire(uint64_t seq) {
  cb.queueControlFrame(wire::RetireConnectionIDFrame{seq});
}

net::Error connIDManager::Add(const wire::NewConnectionIDFrame& f) {
  if (net::Error err = add(f); err) return err;
  // Counting the active ID, the peer may not have us keep more than our limit.
  if (queue.Len() >= protocol::MaxActiveConnectionIDs) {
    return qerr::ToError(qerr::TransportError(false, 0, qerr::ConnectionIDLimitError, ""));
  }
  return {};
}

net::Error connIDManager::add(const wire::NewConnectionIDFrame& f) {
  // A peer that sends zero-length IDs cannot issue more; an empty ID is never valid here.
  if (activeConnectionID.Len() == 0) {
    return protocolViolation("received NEW_CONNECTION_ID frame while using zero-length connection IDs");
  }
  if (f.ConnectionID.Len() == 0) {
    return protocolViolation("received NEW_CONNECTION_ID frame with a zero-length connection ID");
  }
  // A reordered frame for an ID that is already retired.
  if (f.SequenceNumber < activeSequenceNumber || f.SequenceNumber < highestRetired) {
    // In the tests, after Retire Prior To 7, frames for sequences 2 and 5 are retired at once and
    // never stored.
    queueRetire(f.SequenceNumber);
    return {};
  }
  if (f.RetirePriorTo > highestRetired) {
    // Example: spares 1, 2 and 3 with Retire Prior To 7 are all retired in order and removed,
    // which leaves the list empty.
    for (auto e = queue.Front(); e != queue.End();) {
      if (e->SequenceNumber >= f.RetirePriorTo) break;  // the queue is sorted
      queueRetire(e->SequenceNumber);
      e = queue.Remove(e);
    }
    highestRetired = f.RetirePriorTo;
  }
  // A repeat of the active ID is accepted only with the same ID; its token is not compared here.
  if (f.SequenceNumber == activeSequenceNumber) {
    if (f.ConnectionID != activeConnectionID) {
      return protocolViolation(net::sprintf("received conflicting connection IDs for sequence number %llu",
                                            static_cast<unsigned long long>(f.SequenceNumber)));
    }
    return {};
  }
  if (net::Error err = addConnectionID(f.SequenceNumber, f.ConnectionID, f.StatelessResetToken); err) return err;
  // The active ID is retired too: switch now.
  if (activeSequenceNumber < f.RetirePriorTo) updateConnectionID();
  return {};
}

net::Error connIDManager::addConnectionID(uint64_t seq, const protocol::ConnectionID& id,
                                          const protocol::StatelessResetToken& token) {
  // This is the fast path for in-order arrival. Otherwise the scan below finds either a duplicate
  // or the first larger entry, so arrivals 3, 1, 3, 2, 1 end up stored as 1, 2, 3.
  if (queue.Empty() || queue.Back()->SequenceNumber < seq) {
    queue.PushBack(utils::NewConnectionID{seq, id, token});
    return {};
  }
  for (auto e = queue.Front(); e != queue.End(); ++e) {
    if (e->SequenceNumber == seq) {
      if (e->ConnectionID != id) {
        return protocolViolation(net::sprintf("received conflicting connection IDs for sequence number %llu",
                                              static_cast<unsigned long long>(seq)));
      }
      if (e->StatelessResetToken != token) {
        return protocolViolation(net::sprintf("received conflicting stateless reset tokens for sequence number %llu",
                                              static_cast<unsigned long long>(seq)));
      }
      return {};  // a retransmission
    }
    if (e->SequenceNumber > seq) {
      queue.InsertBefore(utils::NewConnectionID{seq, id, token}, e);
      return {};
    }
  }
  return {};  // unreachable: the last entry is above seq
}

void connIDManager::updateConnectionID() {
  queueRetire(activeSequenceNumber);
  // Raising highestRetired makes a late frame for the old sequence get retired on arrival.
  highestRetired = std::max(highestRetired, activeSequenceNumber);
  if (activeStatelessResetToken) cb.removeStatelessResetToken(*activeStatelessResetToken);

  // The front entry is copied before Remove. Callers only get here with at least one spare
  // present.
  utils::NewConnectionID front = *queue.Front();
  queue.Remove(queue.Front());
  activeSequenceNumber = front.SequenceNumber;
  activeConnectionID = front.ConnectionID;
  activeStatelessResetToken = front.StatelessResetToken;
  // The count restarts, and the budget set next lies between half and one and a half times
  // PacketsPerConnectionID; the tests expect the next switch after 5000 to 14999 packets.
  packetsSinceLastChange = 0;
  // Switching at a fixed count would let an observer link the IDs.
  packetsPerConnectionID = static_cast<uint32_t>(protocol::PacketsPerConnectionID / 2 +
                                                 rand.Int31n(static_cast<int32_t>(protocol::PacketsPerConnectionID)));
  cb.addStatelessResetToken(*activeStatelessResetToken);
}

bool connIDManager::shouldUpdateConnID() const noexcept {
  if (!handshakeComplete) return false;
  // The first switch happens as soon as a spare ID is there.
  if (!queue.Empty() && activeSequenceNumber == 0) return true;
  // Requiring MaxActiveConnectionIDs / 2 spares keeps one in reserve. In the tests a single spare
  // is never used however many packets go out, while two spares allow a switch.
  return queue.Len() >= protocol::MaxActiveConnectionIDs / 2 && packetsSinceLastChange >= packetsPerConnectionID;
}

protocol::ConnectionID connIDManager::Get() {
  // Get can queue a RETIRE_CONNECTION_ID frame and swap reset tokens, so it has side effects
  // beyond returning the ID.
  if (shouldUpdateConnID()) updateConnectionID();
  return activeConnectionID;
}

void connIDManager::ChangeInitialConnID(const protocol::ConnectionID& id) {
  if (activeSequenceNumber != 0) BUG_ABORT("expected first connection ID to have sequence number 0");
  activeConnectionID = id;
}

void connIDManager::SetStatelessResetToken(const protocol::StatelessResetToken& token) {
  if (activeSequenceNumber != 0) BUG_ABORT("expected first connection ID to have sequence number 0");
  activeStatelessResetToken = token;
  cb.addStatelessResetToken(token);
}

net::Error connIDManager::AddPreferredAddressConnID(const protocol::ConnectionID& id,
                                                    const protocol::StatelessResetToken& token) {
  // Goes straight into the sorted list as sequence 1, without the checks that add performs.
  return addConnectionID(1, id, token);
}

void connIDManager::Close() {
  // Clearing the token makes a second Close do nothing.
  if (activeStatelessResetToken) cb.removeStatelessResetToken(*activeStatelessResetToken);
  activeStatelessResetToken.reset();
}

}  // namespace quic

