/*
 * Encodes each QUIC frame type as a type byte followed by varint fields, with Length computing
 * exactly the bytes Write appends by summing the same fields in the same order. ACK frames are cut
 * to the ranges that fit protocol::MaxAckFrameSize, and Length and Write both call
 * numEncodableAckRanges so they agree on the cut. CRYPTO and STREAM frames can be split so that a
 * head fits a byte budget while the remainder keeps the later data at an advanced offset. STREAM
 * buffers come from a process-wide, mutex-guarded free list: GetStreamFrame takes one, PutBack
 * returns it, and a split hands buffers between the two frames.
 */
#include "quic/internal/wire/frames.h"

#include <algorithm>
#include <mutex>

#include "quic/internal/protocol/params.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

namespace qv = quic::quicvarint;
using protocol::MaxPacketBufferSize;

namespace {

// Signed fields go through the unsigned overloads by bit pattern, so Length and Write size and
// encode a value the same way.
inline ByteCount vlen(uint64_t v) { return qv::Len(v); }
inline ByteCount vlen(int64_t v) { return qv::Len(static_cast<uint64_t>(v)); }
inline void put(std::vector<uint8_t>& b, uint64_t v) { qv::Append(b, v); }
inline void put(std::vector<uint8_t>& b, int64_t v) { qv::Append(b, static_cast<uint64_t>(v)); }
// Appends raw bytes with no length prefix; callers write a length varint first where the format
// has one.
inline void putBytes(std::vector<uint8_t>& b, std::span<const uint8_t> d) { b.insert(b.end(), d.begin(), d.end()); }

}  // namespace

net::Error PingFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x01);
  return {};
}

net::Error HandshakeDoneFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x1e);
  return {};
}

// ---- ACK ----

uint64_t AckFrame::encodedDelay() const noexcept {
  // Microseconds are divided by 2^AckDelayExponent: with an exponent of 3, a 1 ms delay is 1000 µs
  // and encodes as 125. A zero or negative delay encodes as 0.
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(DelayTime).count();
  // Always this endpoint's exponent, whatever the peer uses.
  return us <= 0 ? 0 : static_cast<uint64_t>(us) / (uint64_t{1} << protocol::AckDelayExponent);
}

size_t AckFrame::numEncodableAckRanges() const {
  // Estimates the frame size range by range: the fixed part assumes a 2-byte range count, and each
  // further range adds its gap and length varints. The gap is the number of unacked packets minus
  // one: for [10,12] and [5,8] it is 10 - 8 - 2 = 0. Once adding range i pushes the estimate past
  // MaxAckFrameSize, i - 1 ranges are returned; if the limit is never passed, all ranges are.
  ByteCount length = 1 + vlen(LargestAcked()) + vlen(encodedDelay()) + 2;  // range count assumed 2 bytes
  for (size_t i = 1; i < AckRanges.size(); ++i) {
    const uint64_t gap = static_cast<uint64_t>(AckRanges[i - 1].Smallest - AckRanges[i].Largest - 2);
    const uint64_t len = static_cast<uint64_t>(AckRanges[i].Largest - AckRanges[i].Smallest);
    length += vlen(gap) + vlen(len);
    if (length > protocol::MaxAckFrameSize) return i - 1;
  }
  return AckRanges.size();
}

ByteCount AckFrame::Length(VersionNumber) const {
  // LargestAcked reads AckRanges.front(), so an empty range list cannot be sized.
  if (AckRanges.empty()) BUG_ABORT("AckFrame without ACK ranges");
  const size_t n = numEncodableAckRanges();
  // The range count is written as n - 1 and the first range only as its length below LargestAcked;
  // for [10,12],[5,8] that is count 1 and first length 2.
  ByteCount l = 1 + vlen(LargestAcked()) + vlen(encodedDelay()) + vlen(static_cast<uint64_t>(n - 1)) +
                vlen(AckRanges[0].Largest - AckRanges[0].Smallest);
  for (size_t i = 1; i < n; ++i) {
    l += vlen(AckRanges[i - 1].Smallest - AckRanges[i].Largest - 2);
    l += vlen(AckRanges[i].Largest - AckRanges[i].Smallest);
  }
  // The three ECN counts appear only when at least one is nonzero, matching the 0x03 type that
  // Write picks.
  if (ECT0 || ECT1 || ECNCE) l += vlen(ECT0) + vlen(ECT1) + vlen(ECNCE);
  return l;
}

net::Error AckFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  if (AckRanges.empty()) BUG_ABORT("AckFrame without ACK ranges");
  const bool ecn = ECT0 || ECT1 || ECNCE;
  // 0x02 is a plain ACK, 0x03 an ACK carrying ECN counts.
  b.push_back(ecn ? 0x03 : 0x02);
  put(b, LargestAcked());
  put(b, encodedDelay());
  // The same cut as in Length, so the size Length reported holds for these bytes.
  const size_t n = numEncodableAckRanges();
  put(b, static_cast<uint64_t>(n - 1));
  put(b, AckRanges[0].Largest - AckRanges[0].Smallest);
  for (size_t i = 1; i < n; ++i) {
    put(b, AckRanges[i - 1].Smallest - AckRanges[i].Largest - 2);
    put(b, AckRanges[i].Largest - AckRanges[i].Smallest);
  }
  if (ecn) {
    put(b, ECT0);
    put(b, ECT1);
    put(b, ECNCE);
  }
  return {};
}

bool AckFrame::AcksPacket(protocol::PacketNumber p) const noexcept {
  // The bounds check also keeps LowestAcked and LargestAcked from reading an empty vector.
  if (AckRanges.empty() || p < LowestAcked() || p > LargestAcked()) return false;
  // Ranges are in descending order: find the first whose Smallest <= p.
  auto it = std::partition_point(AckRanges.begin(), AckRanges.end(),
                                 [p](const AckRange& r) { return r.Smallest > p; });
  // partition_point needs Smallest to fall as the index rises. For [10,12],[5,8] and p = 9, the
  // first range with Smallest <= 9 is [5,8], and 9 > 8 means 9 lies in the gap.
  return it != AckRanges.end() && p <= it->Largest;
}

// ---- simple frames ----

ByteCount ResetStreamFrame::Length(VersionNumber) const noexcept {
  return 1 + vlen(StreamID) + vlen(ErrorCode) + vlen(FinalSize);
}
net::Error ResetStreamFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x04);
  put(b, StreamID);
  put(b, ErrorCode);
  put(b, FinalSize);
  return {};
}

ByteCount StopSendingFrame::Length(VersionNumber) const noexcept { return 1 + vlen(StreamID) + vlen(ErrorCode); }
net::Error StopSendingFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x05);
  put(b, StreamID);
  put(b, ErrorCode);
  return {};
}

ByteCount NewTokenFrame::Length(VersionNumber) const noexcept {
  // The token is preceded by its length as a varint.
  return 1 + vlen(static_cast<uint64_t>(Token.size())) + static_cast<ByteCount>(Token.size());
}
net::Error NewTokenFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x07);
  put(b, static_cast<uint64_t>(Token.size()));
  putBytes(b, Token);
  return {};
}

ByteCount MaxDataFrame::Length(VersionNumber) const noexcept { return 1 + vlen(MaximumData); }
net::Error MaxDataFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x10);
  put(b, MaximumData);
  return {};
}

ByteCount MaxStreamDataFrame::Length(VersionNumber) const noexcept {
  return 1 + vlen(StreamID) + vlen(MaximumStreamData);
}
net::Error MaxStreamDataFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x11);
  put(b, StreamID);
  put(b, MaximumStreamData);
  return {};
}

ByteCount MaxStreamsFrame::Length(VersionNumber) const noexcept { return 1 + vlen(MaxStreamNum); }
net::Error MaxStreamsFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  // Bidirectional limits use type 0x12, unidirectional ones 0x13.
  b.push_back(Type == protocol::StreamTypeBidi ? 0x12 : 0x13);
  put(b, MaxStreamNum);
  return {};
}

ByteCount DataBlockedFrame::Length(VersionNumber) const noexcept { return 1 + vlen(MaximumData); }
net::Error DataBlockedFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x14);
  put(b, MaximumData);
  return {};
}

ByteCount StreamDataBlockedFrame::Length(VersionNumber) const noexcept {
  return 1 + vlen(StreamID) + vlen(MaximumStreamData);
}
net::Error StreamDataBlockedFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x15);
  put(b, StreamID);
  put(b, MaximumStreamData);
  return {};
}

ByteCount StreamsBlockedFrame::Length(VersionNumber) const noexcept { return 1 + vlen(StreamLimit); }
net::Error StreamsBlockedFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(Type == protocol::StreamTypeBidi ? 0x16 : 0x17);
  put(b, StreamLimit);
  return {};
}

ByteCount NewConnectionIDFrame::Length(VersionNumber) const noexcept {
  // One type byte, the two varints, one length byte, the ID bytes and a 16-byte stateless reset
  // token.
  return 1 + vlen(SequenceNumber) + vlen(RetirePriorTo) + 1 + ConnectionID.Len() + 16;
}
net::Error NewConnectionIDFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  // The check runs before anything is appended, so b is unchanged when the ID is too long.
  if (ConnectionID.Len() > protocol::MaxConnIDLen) {
    return net::Error::msg(net::sprintf("invalid connection ID length: %d", ConnectionID.Len()));
  }
  b.push_back(0x18);
  put(b, SequenceNumber);
  put(b, RetirePriorTo);
  // The length fits one byte because it is at most MaxConnIDLen once past the check.
  b.push_back(static_cast<uint8_t>(ConnectionID.Len()));
  putBytes(b, ConnectionID.Bytes());
  putBytes(b, StatelessResetToken);
  return {};
}

ByteCount RetireConnectionIDFrame::Length(VersionNumber) const noexcept { return 1 + vlen(SequenceNumber); }
net::Error RetireConnectionIDFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x19);
  put(b, SequenceNumber);
  return {};
}

net::Error PathChallengeFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x1a);
  // Data is a fixed 8-byte array written with no length, which is why Length is 9.
  putBytes(b, Data);
  return {};
}

net::Error PathResponseFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x1b);
  putBytes(b, Data);
  return {};
}

ByteCount ConnectionCloseFrame::Length(VersionNumber) const noexcept {
  ByteCount l = 1 + vlen(ErrorCode) + vlen(static_cast<uint64_t>(ReasonPhrase.size())) +
                static_cast<ByteCount>(ReasonPhrase.size());
  // The triggering frame type is carried only by transport closes (0x1c); application closes
  // (0x1d) omit it.
  if (!IsApplicationError) l += vlen(FrameType);
  return l;
}
net::Error ConnectionCloseFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(IsApplicationError ? 0x1d : 0x1c);
  put(b, ErrorCode);
  if (!IsApplicationError) put(b, FrameType);
  put(b, static_cast<uint64_t>(ReasonPhrase.size()));
  b.insert(b.end(), ReasonPhrase.begin(), ReasonPhrase.end());
  return {};
}

// ---- DATAGRAM ----

ByteCount DatagramFrame::Length(VersionNumber) const noexcept {
  ByteCount l = 1 + static_cast<ByteCount>(Data.size());
  // Without a length field the datagram's data runs to the end of the packet.
  if (DataLenPresent) l += vlen(static_cast<uint64_t>(Data.size()));
  return l;
}
net::Error DatagramFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(DataLenPresent ? 0x31 : 0x30);
  if (DataLenPresent) put(b, static_cast<uint64_t>(Data.size()));
  putBytes(b, Data);
  return {};
}
ByteCount DatagramFrame::MaxDataLen(ByteCount maxSize, VersionNumber) const noexcept {
  // With a length field the header first assumes a 1-byte length. For maxSize 100: m = 98 needs a
  // 2-byte varint, so one byte is taken back and 97 data bytes fill exactly 1 + 2 + 97 = 100.
  ByteCount header = 1;
  if (DataLenPresent) header++;  // assume a 1-byte length
  if (header > maxSize) return 0;
  ByteCount m = maxSize - header;
  if (DataLenPresent) m -= vlen(m) - 1;  // the length field beyond the byte assumed above
  return m;
}

// ---- CRYPTO ----

ByteCount CryptoFrame::Length(VersionNumber) const noexcept {
  const auto n = static_cast<ByteCount>(Data.size());
  return 1 + vlen(Offset) + vlen(n) + n;
}
net::Error CryptoFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  b.push_back(0x06);
  put(b, Offset);
  put(b, static_cast<uint64_t>(Data.size()));
  putBytes(b, Data);
  return {};
}
ByteCount CryptoFrame::MaxDataLen(ByteCount maxSize) const noexcept {
  // CRYPTO frames always carry a length, so the 1-byte assumption applies unconditionally. With
  // Offset 70000 (a 4-byte varint) and maxSize 100: header 6, m = 94, whose length needs 2 bytes,
  // so 93.
  const ByteCount header = 1 + vlen(Offset) + 1;
  if (header > maxSize) return 0;
  ByteCount m = maxSize - header;
  m -= vlen(m) - 1;  // the length field beyond the byte assumed above
  return m;
}
std::pair<std::optional<CryptoFrame>, bool> CryptoFrame::MaybeSplitOffFrame(ByteCount maxSize, VersionNumber v) {
  // A frame that already fits stays whole and is not reported as split.
  if (Length(v) <= maxSize) return {std::nullopt, false};
  const ByteCount n = MaxDataLen(maxSize);
  // split = true with no frame tells the caller the budget cannot hold even one data byte.
  if (n == 0) return {std::nullopt, true};
  CryptoFrame f;
  f.Offset = Offset;
  f.Data.assign(Data.begin(), Data.begin() + n);
  // The remainder is rebuilt from the tail and its Offset moved forward by n, so the two frames
  // cover adjacent byte ranges.
  Data = std::vector<uint8_t>(Data.begin() + n, Data.end());
  Offset += n;
  return {std::move(f), true};
}

// ---- STREAM and its free list ----

namespace {

// Buffers of capacity MaxPacketBufferSize, shared by all connections.
class streamFramePool {
 public:
  // The lock covers only the free-list pop; when the list is empty a fresh buffer is reserved
  // outside it.
  std::vector<uint8_t> get() {
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!free_.empty()) {
        std::vector<uint8_t> b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    std::vector<uint8_t> b;
    b.reserve(MaxPacketBufferSize);
    return b;
  }
  void put(std::vector<uint8_t>&& b) {
    // clear keeps the capacity, so a reused buffer still holds MaxPacketBufferSize bytes without
    // reallocating.
    b.clear();
    std::lock_guard<std::mutex> lk(mu_);
    // When the list is full the buffer is not taken and stays with the caller, which releases it.
    if (free_.size() < kMaxFree) free_.push_back(std::move(b));
  }

 private:
  static constexpr size_t kMaxFree = 4096;  // bounds idle memory at about 6 MB
  std::mutex mu_;
  std::vector<std::vector<uint8_t>> free_;
};

streamFramePool& pool() {
  // A function-local static is initialized once, even when the first callers race.
  static streamFramePool* p = new streamFramePool;  // never destroyed: used until exit
  return *p;
}

}  // namespace

StreamFrame GetStreamFrame() {
  StreamFrame f;
  f.Data = pool().get();
  // The mark tells PutBack that the buffer belongs to the free list.
  f.fromPool = true;
  return f;
}

void StreamFrame::PutBack() {
  if (!fromPool) return;
  // A pooled buffer whose capacity changed, for instance by growing past MaxPacketBufferSize,
  // aborts instead of entering the list.
  if (Data.capacity() != static_cast<size_t>(MaxPacketBufferSize)) {
    BUG_ABORT("wire.PutStreamFrame called with packet of wrong size!");
  }
  // Clearing the mark before handing the buffer back makes a second PutBack a no-op.
  fromPool = false;
  pool().put(std::move(Data));
  // Puts the moved-from vector in a known empty state, so the frame holds nothing the list now
  // owns.
  Data = {};
}

ByteCount StreamFrame::Length(VersionNumber) const noexcept {
  ByteCount l = 1 + vlen(StreamID);
  // An offset of 0 is not written at all, the length only when DataLenPresent; DataLen counts both
  // Data and an InPlace view.
  if (Offset != 0) l += vlen(Offset);
  if (DataLenPresent) l += vlen(DataLen());
  return l + DataLen();
}

net::Error StreamFrame::Write(std::vector<uint8_t>& b, VersionNumber) const {
  // An empty frame is valid only as a bare FIN.
  if (Data.empty() && !Fin) return net::Error::msg("StreamFrame: attempting to write empty frame without FIN");
  // Type bits: 0x01 FIN, 0x02 length present, 0x04 offset present; a frame with all three writes
  // 0x0f.
  uint8_t type = 0x08;
  if (Fin) type |= 0x01;
  if (DataLenPresent) type |= 0x02;
  if (Offset != 0) type |= 0x04;
  b.push_back(type);
  put(b, StreamID);
  if (Offset != 0) put(b, Offset);
  if (DataLenPresent) put(b, DataLen());
  // Only Data is appended; frames being sent carry no InPlace view.
  putBytes(b, Data);
  return {};
}

// The same 1-byte length assumption as in DatagramFrame: StreamID 4 with a length and maxSize 66
// gives header 3 and 63 bytes; at 67, 64 bytes would need a 2-byte length, so 63 again.
ByteCount StreamFrame::MaxDataLen(ByteCount maxSize, VersionNumber) const noexcept {
  ByteCount header = 1 + vlen(StreamID);
  if (Offset != 0) header += vlen(Offset);
  if (DataLenPresent) header++;  // assume a 1-byte length
  if (header > maxSize) return 0;
  ByteCount m = maxSize - header;
  if (DataLenPresent) m -= vlen(m) - 1;  // the length field beyond the byte assumed above
  return m;
}

std::pair<std::optional<StreamFrame>, bool> StreamFrame::MaybeSplitOffFrame(ByteCount maxSize, VersionNumber v) {
  if (Length(v) <= maxSize) return {std::nullopt, false};
  const ByteCount n = MaxDataLen(maxSize, v);
  if (n == 0) return {std::nullopt, true};
  // The pooled buffer fetched here ends up in this frame after the swap below.
  StreamFrame f = GetStreamFrame();
  f.StreamID = StreamID;
  f.Offset = Offset;
  f.DataLenPresent = DataLenPresent;
  // FIN belongs to the stream's last byte, so only the remainder may keep it.
  f.Fin = false;
  // The returned frame keeps our buffer (cut to n bytes); we continue in the pooled one.
  std::swap(f.Data, Data);
  std::swap(f.fromPool, fromPool);
  // The tail is copied into the pooled buffer now held here.
  Data.assign(f.Data.begin() + n, f.Data.end());
  // Shrinking only the size keeps the head buffer's capacity, so a pooled head still passes
  // PutBack's capacity check.
  f.Data.resize(static_cast<size_t>(n));
  // A tail longer than a pooled buffer made it grow: it no longer belongs to the list.
  if (fromPool && Data.capacity() != static_cast<size_t>(MaxPacketBufferSize)) fromPool = false;
  // The remainder starts right after the n bytes the head carries.
  Offset += n;
  return {std::move(f), true};
}

}  // namespace quic::wire
