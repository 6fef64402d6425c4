// Protocol constants shared by the QUIC components. Sizes in bytes.
#pragma once

#include <chrono>
#include <cstdint>

namespace quic::protocol {

using ByteCount = int64_t;

inline constexpr ByteCount MaxPacketBufferSize = 1452;
inline constexpr ByteCount MinInitialPacketSize = 1200;
inline constexpr ByteCount InitialPacketSizeIPv4 = 1432;
inline constexpr ByteCount InitialPacketSizeIPv6 = 1412;
inline constexpr ByteCount MaxDatagramFrameSize = 1400;
inline constexpr ByteCount MinStatelessResetSize = 42;
inline constexpr ByteCount MinCoalescedPacketSize = 128;
inline constexpr ByteCount MinStreamFrameSize = 128;
inline constexpr ByteCount MinStreamFrameBufferSize = 128;

// Upper bound that the ConnectionID constructor enforces by aborting.
inline constexpr int MaxConnIDLen = 20;
// Lower end of the 8..20 range produced by GenerateConnectionIDForInitial.
inline constexpr int MinConnectionIDLenInitial = 8;
inline constexpr int DefaultConnectionIDLength = 4;
inline constexpr uint64_t MaxActiveConnectionIDs = 4;
// active_connection_id_limit when the peer leaves it out, and the least it may announce.
inline constexpr uint64_t DefaultActiveConnectionIDLimit = 2;
inline constexpr uint64_t MaxIssuedConnectionIDs = 6;
inline constexpr uint64_t PacketsPerConnectionID = 10000;
inline constexpr std::chrono::nanoseconds RetiredConnectionIDDeleteTimeout = std::chrono::seconds(5);

inline constexpr uint8_t AckDelayExponent = 3;
inline constexpr uint8_t DefaultAckDelayExponent = 3;
inline constexpr uint8_t MaxAckDelayExponent = 20;
inline constexpr std::chrono::nanoseconds MaxAckDelay = std::chrono::milliseconds(25);
// Equals MaxAckDelay plus TimerGranularity: 25 ms + 1 ms.
inline constexpr std::chrono::nanoseconds MaxAckDelayInclGranularity = std::chrono::milliseconds(26);
inline constexpr std::chrono::nanoseconds DefaultMaxAckDelay = std::chrono::milliseconds(25);
// 16383 ms is 2^14 - 1 ms.
inline constexpr std::chrono::nanoseconds MaxMaxAckDelay = std::chrono::milliseconds(16383);
inline constexpr std::chrono::nanoseconds TimerGranularity = std::chrono::milliseconds(1);
inline constexpr ByteCount MaxAckFrameSize = 1000;
inline constexpr int MaxNumAckRanges = 32;
inline constexpr int MaxNonAckElicitingAcks = 19;
inline constexpr int MaxStreamFrameSorterGaps = 1000;
// 16384 bytes, i.e. 16 KiB.
inline constexpr ByteCount MaxCryptoStreamOffset = 16384;

inline constexpr std::chrono::nanoseconds MinRemoteIdleTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds DefaultIdleTimeout = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds DefaultHandshakeIdleTimeout = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds DefaultHandshakeTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::nanoseconds MaxKeepAliveInterval = std::chrono::seconds(20);
inline constexpr std::chrono::nanoseconds MinPacingDelay = std::chrono::milliseconds(1);

// 2097152 bytes, i.e. 2 MiB.
inline constexpr int DesiredReceiveBufferSize = 2097152;
inline constexpr int64_t MaxCongestionWindowPackets = 10000;
inline constexpr int MaxOutstandingSentPackets = 20000;
inline constexpr int MaxTrackedSentPackets = 25000;
inline constexpr int64_t SkipPacketInitialPeriod = 256;
// 131072 is 2^17, so the period can grow 512-fold from SkipPacketInitialPeriod's 256.
inline constexpr int64_t SkipPacketMaxPeriod = 131072;
inline constexpr uint64_t KeyUpdateInterval = 100000;
// The 1 is widened to uint64_t before shifting, so 2^52 and 2^36 are formed without overflowing
// int.
inline constexpr uint64_t InvalidPacketLimitAES = uint64_t{1} << 52;
inline constexpr uint64_t InvalidPacketLimitChaCha = uint64_t{1} << 36;
inline constexpr int MaxUndecryptablePackets = 32;
inline constexpr int MaxConnUnprocessedPackets = 256;
inline constexpr int DatagramRcvQueueLen = 128;

// 524288 bytes is 512 KiB; the stream and connection windows below are 6 MiB and 15 MiB.
inline constexpr ByteCount DefaultInitialMaxStreamData = 524288;
inline constexpr ByteCount DefaultMaxReceiveStreamFlowControlWindow = 6291456;
inline constexpr ByteCount DefaultMaxReceiveConnectionFlowControlWindow = 15728640;
inline constexpr int64_t DefaultMaxIncomingStreams = 100;
inline constexpr int64_t DefaultMaxIncomingUniStreams = 100;

}  // namespace quic::protocol
