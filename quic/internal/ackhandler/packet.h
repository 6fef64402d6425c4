// The record of one sent packet, and the send modes the handler hands to the packer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quic/internal/ackhandler/frame.h"
#include "quic/internal/congestion/clock.h"
#include "quic/internal/congestion/delivery_rate.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::ackhandler {

using congestion::Duration;
using congestion::Time;

struct Packet {
  protocol::PacketNumber PacketNumber = protocol::InvalidPacketNumber;
  // Empty for a packet of ACK and padding frames only: such a packet is not ack-eliciting.
  std::vector<Frame> Frames;
  // The largest packet number acknowledged by the ACK frame in this packet, -1 if none.
  protocol::PacketNumber LargestAcked = protocol::InvalidPacketNumber;
  protocol::ByteCount Length = 0;
  protocol::EncryptionLevel EncryptionLevel = protocol::EncryptionUnspecified;
  Time SendTime{};
  bool IsPathMTUProbePacket = false;

  // Kept by the handler.
  bool includedInBytesInFlight = false;
  bool declaredLost = false;
  bool skippedPacket = false;
  // What had been delivered when the packet was sent, for delivery-rate samples.
  congestion::DeliveryState delivery;
};

// What the packer may send now.
enum SendMode : uint8_t {
  SendNone = 0,
  SendAck = 1,
  SendPTOInitial = 2,
  SendPTOHandshake = 3,
  SendPTOAppData = 4,
  SendAny = 5,
};
std::string String(SendMode m);

}  // namespace quic::ackhandler
