// The QUIC protocol vocabulary: numeric and enumerated types with their printed names,
// stream IDs, key phases, packet-number decoding. Everything here is a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace quic::protocol {

// A byte count; MaxByteCount is the largest value a varint carries.
using ByteCount = int64_t;
inline constexpr ByteCount MaxByteCount = 4611686018427387903LL;  // 2^62 - 1
inline constexpr ByteCount InvalidByteCount = -1;

using PacketNumber = int64_t;
inline constexpr PacketNumber InvalidPacketNumber = -1;

// Length of a packet number on the wire, 1 to 4 bytes.
using PacketNumberLen = uint8_t;
inline constexpr PacketNumberLen PacketNumberLen1 = 1;
inline constexpr PacketNumberLen PacketNumberLen2 = 2;
inline constexpr PacketNumberLen PacketNumberLen3 = 3;
inline constexpr PacketNumberLen PacketNumberLen4 = 4;

using StatelessResetToken = std::array<uint8_t, 16>;

enum Perspective : int {
  PerspectiveServer = 1,
  PerspectiveClient = 2,
};
std::string String(Perspective p);
inline constexpr Perspective Opposite(Perspective p) noexcept { return static_cast<Perspective>(3 - p); }

// 0 means "not set".
enum EncryptionLevel : uint8_t {
  EncryptionUnspecified = 0,
  EncryptionInitial = 1,
  EncryptionHandshake = 2,
  Encryption0RTT = 3,
  Encryption1RTT = 4,
};
std::string String(EncryptionLevel e);

enum PacketType : uint8_t {
  PacketTypeInitial = 1,
  PacketTypeRetry = 2,
  PacketTypeHandshake = 3,
  PacketType0RTT = 4,
};
std::string String(PacketType t);

enum KeyPhaseBit : uint8_t {
  KeyPhaseUndefined = 0,
  KeyPhaseZero = 1,
  KeyPhaseOne = 2,
};
std::string String(KeyPhaseBit k);

// Count of key updates.
using KeyPhase = uint64_t;
inline constexpr KeyPhaseBit Bit(KeyPhase k) noexcept { return k % 2 == 0 ? KeyPhaseZero : KeyPhaseOne; }

// ECN code point.
enum ECN : uint8_t {
  ECNNon = 0,  // 00
  ECT1 = 1,    // 01
  ECT0 = 2,    // 10
  ECNCE = 3,   // 11
};

enum StreamType : uint8_t {
  StreamTypeUni = 0,
  StreamTypeBidi = 1,
};

// Stream IDs (RFC 9000, section 2.1). Bit 0 tells the initiator, bit 1 the direction.
using StreamID = int64_t;
inline constexpr StreamID InvalidStreamID = -1;

// Stream number within one type and initiator, counted from 1.
using StreamNum = int64_t;
inline constexpr StreamNum InvalidStreamNum = -1;
inline constexpr StreamNum MaxStreamCount = StreamNum{1} << 60;

inline constexpr Perspective InitiatedBy(StreamID id) noexcept {
  return id % 2 == 0 ? PerspectiveClient : PerspectiveServer;
}
inline constexpr StreamType TypeOf(StreamID id) noexcept {
  return (id & 0x2) ? StreamTypeUni : StreamTypeBidi;
}
inline constexpr StreamNum NumOf(StreamID id) noexcept { return id / 4 + 1; }

// The ID of stream number num of the given type opened by pers; InvalidStreamID for 0.
inline constexpr StreamID ToStreamID(StreamNum num, StreamType t, Perspective pers) noexcept {
  if (num == 0) return InvalidStreamID;
  StreamID first = 0;
  if (t == StreamTypeBidi) {
    first = pers == PerspectiveClient ? 0 : 1;
  } else {
    first = pers == PerspectiveClient ? 2 : 3;
  }
  return first + 4 * (num - 1);
}

// Recovers the full packet number closest to the one expected after lastPacketNumber.
PacketNumber DecodePacketNumber(PacketNumberLen packetNumberLength, PacketNumber lastPacketNumber,
                                PacketNumber wirePacketNumber) noexcept;

// Shortest safe packet-number length for a header (never 1 byte).
PacketNumberLen GetPacketNumberLengthForHeader(PacketNumber packetNumber, PacketNumber leastUnacked) noexcept;

}  // namespace quic::protocol
