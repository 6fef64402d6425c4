/*
 * Keeps one packet number space's sent packets in a list in send order, with a map from packet
 * number to list element for lookup. Numbers skipped between sends get placeholder records marked
 * as skipped. Lost and skipped records are dropped once they are older than three PTOs.
 */
#include "quic/internal/ackhandler/sent_packet_history.h"

namespace quic::ackhandler {

void sentPacketHistory::SentPacket(Packet&& p, bool isAckEliciting) {
  // Numbers must strictly increase, which keeps the list in number order.
  if (p.PacketNumber <= highestSent_) BUG_ABORT("non-sequential packet number use");
  // For example, with highestSent_ at 4 and a new packet numbered 7, placeholders 5 and 6 are
  // added first.
  for (protocol::PacketNumber pn = highestSent_ + 1; pn < p.PacketNumber; ++pn) {
    Packet placeholder;
    placeholder.PacketNumber = pn;
    placeholder.EncryptionLevel = p.EncryptionLevel;
    placeholder.SendTime = p.SendTime;
    placeholder.skippedPacket = true;
    packetMap_.emplace(pn, packetList_.PushBack(std::move(placeholder)));
  }
  highestSent_ = p.PacketNumber;
  // A packet that elicits no ACK only advances highestSent_ and gets no record.
  if (isAckEliciting) {
    const protocol::PacketNumber pn = p.PacketNumber;
    packetMap_.emplace(pn, packetList_.PushBack(std::move(p)));
  }
}

Packet* sentPacketHistory::FirstOutstanding() {
  for (Packet& p : packetList_) {
    if (!p.declaredLost && !p.skippedPacket && !p.IsPathMTUProbePacket) return &p;
  }
  return nullptr;
}

net::Error sentPacketHistory::Remove(protocol::PacketNumber pn) {
  auto it = packetMap_.find(pn);
  if (it == packetMap_.end()) return net::Error::msg(net::sprintf("packet %lld not found in sent packet history", static_cast<long long>(pn)));
  packetList_.Remove(it->second);
  packetMap_.erase(it);
  return {};
}

// Returns the element after e, so a caller can keep iterating.
PacketList::Element sentPacketHistory::Remove(PacketList::Element e) {
  packetMap_.erase(e->PacketNumber);
  return packetList_.Remove(e);
}

void sentPacketHistory::DeleteOldPackets(Time now) {
  // With a PTO of 200 ms, records sent 600 ms or more before now qualify.
  const Time maxAge = now - 3 * rttStats_.PTO(false);
  for (auto e = packetList_.begin(); e != packetList_.end();) {
    // Records are appended in send order, so the first younger one ends the walk.
    if (e->SendTime > maxAge) break;
    if (e->skippedPacket || e->declaredLost) {
      e = Remove(e);
    } else {
      ++e;
    }
  }
}

}  // namespace quic::ackhandler
