// The sent packets of one packet number space, in packet number order: ack-eliciting
// packets until acknowledged, lost packets until acknowledged late or old, and a
// placeholder for every skipped number so that an ACK for it is recognised.
#pragma once

#include <unordered_map>

#include "net/error.h"
#include "quic/internal/ackhandler/packet.h"
#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/utils/linked_list.h"

namespace quic::ackhandler {

using PacketList = utils::LinkedList<Packet>;

class sentPacketHistory {
 public:
  // The first packet number expected is `firstPacketNumber`; lower numbers get no
  // placeholders.
  explicit sentPacketHistory(const congestion::RTTStats& rttStats, protocol::PacketNumber firstPacketNumber = 0)
      : rttStats_(rttStats), highestSent_(firstPacketNumber - 1) {}

  // Records a sent packet; only ack-eliciting ones are kept. Aborts on a number that is
  // not above every number seen before.
  void SentPacket(Packet&& p, bool isAckEliciting);

  // The first record that still counts as outstanding: neither lost, nor a placeholder,
  // nor a path MTU probe. Null when there is none.
  Packet* FirstOutstanding();
  bool HasOutstandingPackets() { return FirstOutstanding() != nullptr; }

  // Removes the record of `pn`; an error if there is none.
  net::Error Remove(protocol::PacketNumber pn);
  // Removes the record `e` points to; returns the element that followed it.
  PacketList::Element Remove(PacketList::Element e);

  // Forgets lost records and placeholders older than 3 PTOs.
  void DeleteOldPackets(Time now);

  // Number of records, placeholders and lost packets included.
  size_t Len() const { return packetMap_.size(); }

  PacketList::Element begin() { return packetList_.begin(); }
  PacketList::Element end() { return packetList_.end(); }

 private:
  const congestion::RTTStats& rttStats_;
  PacketList packetList_;
  std::unordered_map<protocol::PacketNumber, PacketList::Element> packetMap_;
  protocol::PacketNumber highestSent_;
};

}  // namespace quic::ackhandler
