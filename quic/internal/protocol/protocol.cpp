/*
 * Printed names for the protocol enums, plus packet-number arithmetic: DecodePacketNumber expands
 * a truncated wire number to a full one, and GetPacketNumberLengthForHeader picks how many bytes a
 * header uses. Every function here is a pure computation on its arguments.
 */
#include "quic/internal/protocol/protocol.h"

#include <cstdlib>

#include "net/error.h"

namespace quic::protocol {

std::string String(Perspective p) {
  switch (p) {
    case PerspectiveServer: return "Server";
    case PerspectiveClient: return "Client";
  }
  // Reached only for a value outside the enum, such as a cast from 0.
  return "invalid perspective";
}

std::string String(EncryptionLevel e) {
  switch (e) {
    case EncryptionInitial: return "Initial";
    case EncryptionHandshake: return "Handshake";
    case Encryption0RTT: return "0-RTT";
    case Encryption1RTT: return "1-RTT";
    default: return "unknown";
  }
}

std::string String(PacketType t) {
  switch (t) {
    case PacketTypeInitial: return "Initial";
    case PacketTypeRetry: return "Retry";
    case PacketTypeHandshake: return "Handshake";
    case PacketType0RTT: return "0-RTT Protected";
  }
  // Unknown values print their number, e.g. 7 gives "unknown packet type: 7".
  return net::sprintf("unknown packet type: %d", static_cast<int>(t));
}

std::string String(KeyPhaseBit k) {
  switch (k) {
    case KeyPhaseUndefined: return "undefined";
    case KeyPhaseZero: return "0";
    case KeyPhaseOne: return "1";
  }
  // Not one of the three values: print the number so a log line shows what it was.
  return std::to_string(static_cast<int>(k));
}

PacketNumber DecodePacketNumber(PacketNumberLen packetNumberLength, PacketNumber lastPacketNumber,
                                PacketNumber wirePacketNumber) noexcept {
  // epochDelta is 2^(8 × length); a length outside 1..4 leaves it 0, which makes epoch 0 and every
  // candidate equal to the wire value.
  PacketNumber epochDelta = 0;
  switch (packetNumberLength) {
    case PacketNumberLen1: epochDelta = PacketNumber{1} << 8; break;
    case PacketNumberLen2: epochDelta = PacketNumber{1} << 16; break;
    case PacketNumberLen3: epochDelta = PacketNumber{1} << 24; break;
    case PacketNumberLen4: epochDelta = PacketNumber{1} << 32; break;
    default: break;
  }
  // Clears the low bits covered by the wire number; for length 1 and last 0x101 the epoch is
  // 0x100.
  const PacketNumber epoch = lastPacketNumber & ~(epochDelta - 1);
  // Clamped at 0 so the previous-epoch candidate never goes negative near the start of the number
  // space.
  const PacketNumber prevEpochBegin = epoch > epochDelta ? epoch - epochDelta : 0;
  const PacketNumber nextEpochBegin = epoch + epochDelta;
  const PacketNumber target = lastPacketNumber + 1;
  auto distance = [](PacketNumber a, PacketNumber b) { return a > b ? a - b : b - a; };
  const PacketNumber candPrev = prevEpochBegin + wirePacketNumber;
  const PacketNumber candNext = nextEpochBegin + wirePacketNumber;
  // A tie goes to the later candidate because the test is strict; with length 1, last 0x7f and
  // wire 0, the target 0x80 is 0x80 from both 0 and 0x100, so 0x100 wins.
  const PacketNumber winner = distance(target, candPrev) < distance(target, candNext) ? candPrev : candNext;
  const PacketNumber candSame = epoch + wirePacketNumber;
  // The same-epoch candidate must be strictly closer to replace the winner, so the tie above still
  // ends at 0x100.
  return distance(target, candSame) < distance(target, winner) ? candSame : winner;
}

PacketNumberLen GetPacketNumberLengthForHeader(PacketNumber packetNumber, PacketNumber leastUnacked) noexcept {
  // The distance from the least unacknowledged number sets the size; 32767 fits 2 bytes and 32768
  // needs 3, and the smallest result is 2 bytes even at distance 0.
  const uint64_t diff = static_cast<uint64_t>(packetNumber - leastUnacked);
  if (diff < (uint64_t{1} << 15)) return PacketNumberLen2;
  if (diff < (uint64_t{1} << 23)) return PacketNumberLen3;
  return PacketNumberLen4;
}

}  // namespace quic::protocol
