/*
 * Hands out our own connection IDs. A map from sequence number to ID starts with the initial ID at
 * 0 and is topped up with freshly generated IDs of the same length, each registered with the
 * router and announced in a NEW_CONNECTION_ID frame. SetMaxActiveConnIDs fills the map once the
 * peer's limit is known. Retire drops one entry and, except for sequence 0, issues a replacement
 * so the active count holds. Sequence numbers come from highestSeq, which only grows, so none is
 * reused.
 */
#include "quic/conn_id_generator.h"

#include <algorithm>

#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

connIDGenerator::connIDGenerator(const protocol::ConnectionID& initialConnectionID,
                                 const protocol::ConnectionID& initialClientDestConnID,
                                 connIDGeneratorCallbacks callbacks, protocol::VersionNumber version)
    : connIDLen(initialConnectionID.Len()),
      initialClientDestConnID(initialClientDestConnID),
      cb(std::move(callbacks)),
      version(version) {
  activeSrcConnIDs.emplace(0, initialConnectionID);
}

net::Error connIDGenerator::SetMaxActiveConnIDs(uint64_t limit) {
  if (connIDLen == 0) return {};
  // Never more than the peer accepts, nor more than we are willing to keep routing.
  const uint64_t n = std::min(limit, protocol::MaxIssuedConnectionIDs);
  // Each successful pass adds one entry. With limit 2 one ID (sequence 1) is issued; with limit 1
  // none is issued, since the initial ID already counts as active.
  while (activeSrcConnIDs.size() < n) {
    if (net::Error err = issueNewConnID(); err) return err;
  }
  return {};
}

net::Error connIDGenerator::Retire(uint64_t seq, const protocol::ConnectionID& sentWithDestConnID) {
  // Retiring a sequence number that was never issued is a protocol violation.
  if (seq > highestSeq) {
    return qerr::ToError(qerr::TransportError(
        false, 0, qerr::ProtocolViolation,
        net::sprintf("retired connection ID %llu (highest issued: %llu)", static_cast<unsigned long long>(seq),
                     static_cast<unsigned long long>(highestSeq))));
  }
  auto it = activeSrcConnIDs.find(seq);
  if (it == activeSrcConnIDs.end()) return {};  // already retired: a duplicate frame
  if (it->second == sentWithDestConnID) {
    return qerr::ToError(qerr::TransportError(
        false, 0, qerr::ProtocolViolation,
        net::sprintf("retired connection ID %llu (%s), which was used as the Destination Connection ID on this packet",
                     static_cast<unsigned long long>(seq), it->second.String().c_str())));
  }
  // The ID is retired rather than removed, so the router keeps routing it for a grace period.
  cb.retireConnectionID(it->second);
  activeSrcConnIDs.erase(it);
  // The initial ID is never replaced.
  if (seq == 0) return {};
  return issueNewConnID();
}

net::Error connIDGenerator::issueNewConnID() {
  auto id = protocol::GenerateConnectionID(connIDLen);
  if (!id) return id.error();
  // highestSeq rises only after the frame is queued, so the new entry and the frame carry the same
  // sequence number, highestSeq + 1.
  activeSrcConnIDs.emplace(highestSeq + 1, *id);
  cb.addConnectionID(*id);
  wire::NewConnectionIDFrame f;
  f.SequenceNumber = highestSeq + 1;
  f.RetirePriorTo = 0;
  f.ConnectionID = *id;
  f.StatelessResetToken = cb.getStatelessResetToken(*id);
  cb.queueControlFrame(std::move(f));
  highestSeq++;
  return {};
}

void connIDGenerator::RemoveAll() {
  if (initialClientDestConnID.Len() > 0) cb.removeConnectionID(initialClientDestConnID);
  for (const auto& [seq, id] : activeSrcConnIDs) cb.removeConnectionID(id);
}

void connIDGenerator::ReplaceWithClosed(const std::shared_ptr<packetHandler>& handler) {
  if (initialClientDestConnID.Len() > 0) cb.replaceWithClosed(initialClientDestConnID, handler);
  for (const auto& [seq, id] : activeSrcConnIDs) cb.replaceWithClosed(id, handler);
}

}  // namespace quic
