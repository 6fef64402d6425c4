/*
 * Records received packet numbers as sorted, disjoint ranges, lowest at the front and highest at
 * the back, below a floor deletedBelow_ under which numbers are refused. Ranges grow, merge or
 * appear as packets arrive, only the highest MaxNumAckRanges are kept, and AppendAckRanges emits
 * them highest first for an ACK frame.
 */
#include "quic/internal/ackhandler/received_packet_history.h"

#include <iterator>

#include "quic/internal/protocol/params.h"

namespace quic::ackhandler {

bool receivedPacketHistory::ReceivedPacket(protocol::PacketNumber p) {
  // Below the floor a packet counts as old and is not recorded.
  if (p < deletedBelow_) return false;
  // After the insert, ranges past MaxNumAckRanges are dropped from the low end without raising
  // deletedBelow_, so those numbers no longer count as duplicates.
  const bool isNew = addToRanges(p);
  while (ranges_.Len() > static_cast<size_t>(protocol::MaxNumAckRanges)) ranges_.Remove(ranges_.Front());
  return isNew;
}

bool receivedPacketHistory::addToRanges(protocol::PacketNumber p) {
  if (ranges_.Empty()) {
    ranges_.PushBack({p, p});
    return true;
  }
  // Nearly every packet lands in or just above the highest range.
  for (auto el = ranges_.Back();; --el) {
    if (p >= el->Start && p <= el->End) return false;
    if (el->End + 1 == p) {  // the range above, if any, starts at p + 2 or later
      el->End = p;
      return true;
    }
    // Extending a range down may close the gap to the range below: with {3,5} and {7,12}, packet 6
    // makes {6,12} and then merges into {3,12}.
    if (el->Start == p + 1) {
      el->Start = p;
      if (el != ranges_.Front()) {
        auto below = std::prev(el);
        if (below->End + 1 == el->Start) {
          below->End = el->End;
          ranges_.Remove(el);
        }
      }
      return true;
    }
    // p is above this range and below the one above it with a gap on both sides, so it becomes a
    // new range of one packet.
    if (p > el->End) {
      ranges_.InsertAfter({p, p}, el);
      return true;
    }
    if (el == ranges_.Front()) break;
  }
  // Reached only when p lies below every range by more than one.
  ranges_.PushFront({p, p});
  return true;
}

void receivedPacketHistory::DeleteBelow(protocol::PacketNumber p) {
  // The floor never moves down.
  if (p < deletedBelow_) return;
  deletedBelow_ = p;
  // Ranges are sorted, so only the lowest ones can lie wholly below p, and the first range
  // reaching p ends the walk after its start is trimmed.
  for (auto el = ranges_.Front(); el != ranges_.End();) {
    if (el->End < p) {
      el = ranges_.Remove(el);
      continue;
    }
    if (el->Start < p) el->Start = p;
    break;
  }
}

bool receivedPacketHistory::IsPotentiallyDuplicate(protocol::PacketNumber p) const {
  // Numbers below the floor may have been received and forgotten, so they count as duplicates.
  if (p < deletedBelow_) return true;
  for (auto el = ranges_.end(); el != ranges_.begin();) {
    --el;
    // p lies above this range and so above every lower one: it falls in a gap.
    if (p > el->End) return false;
    if (p >= el->Start) return true;
  }
  return false;
}

// Appends to the given vector and returns it, highest range first.
std::vector<wire::AckRange> receivedPacketHistory::AppendAckRanges(std::vector<wire::AckRange> out) const {
  for (auto el = ranges_.end(); el != ranges_.begin();) {
    --el;
    out.push_back({el->Start, el->End});
  }
  return out;
}

}  // namespace quic::ackhandler
