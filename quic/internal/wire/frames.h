// QUIC frames: one value type per frame, each with Length (exact bytes Write appends)
// and Write (append to a buffer). The version argument changes nothing for these frames.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "net/error.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/qerr/errors.h"

namespace quic::wire {

using protocol::ByteCount;
using protocol::VersionNumber;

struct PingFrame {
  static constexpr const char* Name = "PingFrame";
  ByteCount Length(VersionNumber) const noexcept { return 1; }
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct HandshakeDoneFrame {
  static constexpr const char* Name = "HandshakeDoneFrame";
  ByteCount Length(VersionNumber) const noexcept { return 1; }
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

// Inclusive range of acknowledged packet numbers.
struct AckRange {
  protocol::PacketNumber Smallest = 0;
  protocol::PacketNumber Largest = 0;
  protocol::PacketNumber Len() const noexcept { return Largest - Smallest + 1; }
  friend bool operator==(const AckRange&, const AckRange&) = default;
};

struct AckFrame {
  static constexpr const char* Name = "AckFrame";
  // Highest range first; never empty when written.
  std::vector<AckRange> AckRanges;
  std::chrono::nanoseconds DelayTime{0};
  uint64_t ECT0 = 0, ECT1 = 0, ECNCE = 0;

  ByteCount Length(VersionNumber) const;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
  protocol::PacketNumber LargestAcked() const noexcept { return AckRanges.front().Largest; }
  protocol::PacketNumber LowestAcked() const noexcept { return AckRanges.back().Smallest; }
  bool HasMissingRanges() const noexcept { return AckRanges.size() > 1; }
  bool AcksPacket(protocol::PacketNumber p) const noexcept;

 private:
  size_t numEncodableAckRanges() const;
  uint64_t encodedDelay() const noexcept;
};

struct ResetStreamFrame {
  static constexpr const char* Name = "ResetStreamFrame";
  protocol::StreamID StreamID = 0;
  qerr::StreamErrorCode ErrorCode = 0;
  ByteCount FinalSize = 0;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct StopSendingFrame {
  static constexpr const char* Name = "StopSendingFrame";
  protocol::StreamID StreamID = 0;
  qerr::StreamErrorCode ErrorCode = 0;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct CryptoFrame {
  static constexpr const char* Name = "CryptoFrame";
  ByteCount Offset = 0;
  std::vector<uint8_t> Data;

  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
  // Largest data length that fits a frame of at most maxSize bytes.
  ByteCount MaxDataLen(ByteCount maxSize) const noexcept;
  // When the frame is longer than maxSize: returns a frame with the first bytes that fit
  // (nothing when none fit) and keeps the rest here, with split = true.
  std::pair<std::optional<CryptoFrame>, bool> MaybeSplitOffFrame(ByteCount maxSize, VersionNumber v);
};

struct NewTokenFrame {
  static constexpr const char* Name = "NewTokenFrame";
  std::vector<uint8_t> Token;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct StreamFrame {
  static constexpr const char* Name = "StreamFrame";
  protocol::StreamID StreamID = 0;
  ByteCount Offset = 0;
  std::vector<uint8_t> Data;
  bool Fin = false;
  bool DataLenPresent = false;

  StreamFrame() = default;
  // A copy has a buffer of its own, never one of the free list; a move takes the pooled
  // buffer with it.
  StreamFrame(const StreamFrame& o)
      : StreamID(o.StreamID),
        Offset(o.Offset),
        Data(o.Data),
        Fin(o.Fin),
        DataLenPresent(o.DataLenPresent),
        InPlace(o.InPlace) {}
  StreamFrame(StreamFrame&& o) noexcept
      : StreamID(o.StreamID),
        Offset(o.Offset),
        Data(std::move(o.Data)),
        Fin(o.Fin),
        DataLenPresent(o.DataLenPresent),
        InPlace(o.InPlace),
        fromPool(std::exchange(o.fromPool, false)) {}
  StreamFrame& operator=(const StreamFrame& o) {
    if (this != &o) *this = StreamFrame(o);
    return *this;
  }
  StreamFrame& operator=(StreamFrame&& o) noexcept {
    if (this != &o) {
      StreamID = o.StreamID;
      Offset = o.Offset;
      Data = std::move(o.Data);
      Fin = o.Fin;
      DataLenPresent = o.DataLenPresent;
      InPlace = o.InPlace;
      fromPool = std::exchange(o.fromPool, false);
    }
    return *this;
  }

  // A received frame parsed in place (FrameParser::SetStreamDataInPlace): its data is a
  // view into the decrypted packet, valid while the packet's buffer is, and Data is empty.
  // Never set on frames that are sent.
  std::span<const uint8_t> InPlace;

  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
  ByteCount DataLen() const noexcept { return static_cast<ByteCount>(Data.size() + InPlace.size()); }
  // The frame's data, wherever it lives.
  std::span<const uint8_t> Payload() const noexcept {
    return InPlace.empty() ? std::span<const uint8_t>(Data) : InPlace;
  }
  ByteCount MaxDataLen(ByteCount maxSize, VersionNumber) const noexcept;
  // As for CryptoFrame; the returned frame keeps this frame's buffer and this frame
  // continues in a pooled one.
  std::pair<std::optional<StreamFrame>, bool> MaybeSplitOffFrame(ByteCount maxSize, VersionNumber v);
  // Hands a pooled frame's buffer back to the free list; does nothing for other frames.
  void PutBack();
  bool FromPool() const noexcept { return fromPool; }

 private:
  friend StreamFrame GetStreamFrame();
  bool fromPool = false;
};

// A STREAM frame whose buffer (capacity MaxPacketBufferSize, length 0) comes from the
// process-wide free list.
StreamFrame GetStreamFrame();

struct MaxDataFrame {
  static constexpr const char* Name = "MaxDataFrame";
  ByteCount MaximumData = 0;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct MaxStreamDataFrame {
  static constexpr const char* Name = "MaxStreamDataFrame";
  protocol::StreamID StreamID = 0;
  ByteCount MaximumStreamData = 0;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct MaxStreamsFrame {
  static constexpr const char* Name = "MaxStreamsFrame";
  protocol::StreamType Type = protocol::StreamTypeBidi;
  protocol::StreamNum MaxStreamNum = 0;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct DataBlockedFrame {
  static constexpr const char* Name = "DataBlockedFrame";
  ByteCount MaximumData = 0;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct StreamDataBlockedFrame {
  static constexpr const char* Name = "StreamDataBlockedFrame";
  protocol::StreamID StreamID = 0;
  ByteCount MaximumStreamData = 0;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct StreamsBlockedFrame {
  static constexpr const char* Name = "StreamsBlockedFrame";
  protocol::StreamType Type = protocol::StreamTypeBidi;
  protocol::StreamNum StreamLimit = 0;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct NewConnectionIDFrame {
  static constexpr const char* Name = "NewConnectionIDFrame";
  uint64_t SequenceNumber = 0;
  uint64_t RetirePriorTo = 0;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct RetireConnectionIDFrame {
  static constexpr const char* Name = "RetireConnectionIDFrame";
  uint64_t SequenceNumber = 0;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct PathChallengeFrame {
  static constexpr const char* Name = "PathChallengeFrame";
  std::array<uint8_t, 8> Data{};
  ByteCount Length(VersionNumber) const noexcept { return 9; }
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct PathResponseFrame {
  static constexpr const char* Name = "PathResponseFrame";
  std::array<uint8_t, 8> Data{};
  ByteCount Length(VersionNumber) const noexcept { return 9; }
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct ConnectionCloseFrame {
  static constexpr const char* Name = "ConnectionCloseFrame";
  bool IsApplicationError = false;
  uint64_t ErrorCode = 0;
  uint64_t FrameType = 0;  // on the wire for transport closes only
  std::string ReasonPhrase;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
};

struct DatagramFrame {
  static constexpr const char* Name = "DatagramFrame";
  bool DataLenPresent = false;
  std::vector<uint8_t> Data;
  ByteCount Length(VersionNumber) const noexcept;
  net::Error Write(std::vector<uint8_t>& b, VersionNumber) const;
  ByteCount MaxDataLen(ByteCount maxSize, VersionNumber) const noexcept;
};

using Frame = std::variant<PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame, NewTokenFrame,
                           StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame, DataBlockedFrame,
                           StreamDataBlockedFrame, StreamsBlockedFrame, NewConnectionIDFrame, RetireConnectionIDFrame,
                           PathChallengeFrame, PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame,
                           DatagramFrame>;

inline ByteCount Length(const Frame& f, VersionNumber v) {
  return std::visit([v](const auto& x) { return x.Length(v); }, f);
}
inline net::Error Write(const Frame& f, std::vector<uint8_t>& b, VersionNumber v) {
  return std::visit([&](const auto& x) { return x.Write(b, v); }, f);
}
// The value type's name, e.g. "StreamFrame".
inline const char* FrameName(const Frame& f) {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::Name; }, f);
}

}  // namespace quic::wire
