/*
 * Decodes the frames of a packet payload one at a time into the Frame variant. ParseNext peeks at
 * the type byte and skips PADDING. It hands everything else to parseFrame, which consumes the type
 * byte and calls the per-type parser, and then checks the frame against the encryption level.
 * Every failure, whether a short read, a bad value or a forbidden frame, comes out as a
 * FrameEncodingError TransportError carrying that type byte. The settings ackDelayExponent_,
 * streamDataInPlace_ and supportsDatagrams_ decide how ACK delays are scaled, whether stream data
 * is copied and whether datagram types are recognised.
 */
#include "quic/internal/wire/frame_parser.h"

#include <cstring>
#include <limits>

#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

namespace qv = quic::quicvarint;
using protocol::EncryptionLevel;
using protocol::PacketNumber;

namespace {

// Shorthands for the reads every frame parser does; failures are the reader's errors.
#define READ_VARINT(var, r)                                  \
  uint64_t var;                                              \
  {                                                          \
    auto var##_res = qv::Read(r);                            \
    if (!var##_res) return net::fail(std::move(var##_res.error())); \
    var = *var##_res;                                        \
  }

// A single static instance makes every invalid-range failure the same error value, so callers can
// test for it with is().
const net::Error& errInvalidAckRanges() {
  static const net::Error e = net::Error::msg("AckFrame: ACK frame contains invalid ACK ranges");
  return e;
}

// Ranges are rebuilt from the largest down: each next range ends gap+2 below the previous smallest
// and spans len more. For example, largest 100 with first range 5 gives [95,100], then gap 2 and
// len 3 give an end of 95-2-2 = 91 and the range [88,91].
net::Result<Frame> parseAck(qv::Reader& r, uint8_t typ, uint8_t exponent) {
  READ_VARINT(largest, r);
  READ_VARINT(delay, r);
  READ_VARINT(numBlocks, r);
  READ_VARINT(firstBlock, r);
  // A first range longer than the largest acknowledged number would put the smallest below zero.
  if (firstBlock > largest) return net::fail("invalid first ACK range");

  AckFrame f;
  // Saturate instead of wrapping when the peer's delay does not fit a duration.
  constexpr int64_t maxNs = std::numeric_limits<int64_t>::max();
  // The delay is in units of 2^exponent microseconds, so delay 100 with exponent 3 is 800 µs. The
  // bound maxNs/1000 keeps the conversion to nanoseconds from overflowing.
  uint64_t us = 0;
  if (exponent >= 64 || __builtin_mul_overflow(delay, uint64_t{1} << exponent, &us) ||
      us > static_cast<uint64_t>(maxNs / 1000)) {
    f.DelayTime = std::chrono::nanoseconds(maxNs);
  } else {
    f.DelayTime = std::chrono::microseconds(static_cast<int64_t>(us));
  }

  // Every further range takes at least two bytes; never trust the count for reserving.
  f.AckRanges.reserve(static_cast<size_t>(std::min<uint64_t>(numBlocks, r.Len() / 2) + 1));
  PacketNumber smallest = static_cast<PacketNumber>(largest - firstBlock);
  f.AckRanges.push_back({smallest, static_cast<PacketNumber>(largest)});
  for (uint64_t i = 0; i < numBlocks; ++i) {
    READ_VARINT(gap, r);
    // Rejects a gap that would take the next range's end below zero.
    if (static_cast<uint64_t>(smallest) < gap + 2) return net::fail(errInvalidAckRanges());
    const PacketNumber l = smallest - static_cast<PacketNumber>(gap) - 2;
    READ_VARINT(len, r);
    // Rejects a length that would take the next range's start below zero.
    if (len > static_cast<uint64_t>(l)) return net::fail(errInvalidAckRanges());
    smallest = l - static_cast<PacketNumber>(len);
    f.AckRanges.push_back({smallest, l});
  }
  // Requires each range to be well formed and to lie wholly below the previous one, with at least
  // one missing packet between them.
  for (size_t i = 0; i < f.AckRanges.size(); ++i) {
    const AckRange& a = f.AckRanges[i];
    if (a.Smallest > a.Largest) return net::fail(errInvalidAckRanges());
    if (i > 0) {
      const AckRange& prev = f.AckRanges[i - 1];
      if (a.Smallest >= prev.Smallest || a.Largest + 1 >= prev.Smallest) return net::fail(errInvalidAckRanges());
    }
  }
  // Type 0x03 carries three ECN counts after the ranges. They are still consumed so the reader
  // stops at the start of the next frame.
  if (typ == 0x03) {  // ECN counts are read and not used
    for (int i = 0; i < 3; ++i) {
      READ_VARINT(count, r);
      (void)count;
    }
  }
  return Frame(std::move(f));
}

net::Result<Frame> parseStream(qv::Reader& r, uint8_t typ, bool inPlace) {
  // Type bits 0x04, 0x02 and 0x01 flag offset, length and fin. Type 0x0e has offset and length but
  // no fin, and 0x08 has none of them and starts at offset 0.
  const bool hasOffset = typ & 0x04, hasLen = typ & 0x02, fin = typ & 0x01;
  READ_VARINT(streamID, r);
  uint64_t offset = 0;
  if (hasOffset) {
    READ_VARINT(o, r);
    offset = o;
  }
  uint64_t dataLen;
  if (hasLen) {
    READ_VARINT(l, r);
    // A declared length beyond the bytes left is reported as EOF.
    if (l > r.Len()) return net::fail(net::ErrEOF());
    dataLen = l;
  } else {
    // Without a length field, the data runs to the end of the packet.
    dataLen = r.Len();
  }
  if (dataLen > static_cast<uint64_t>(protocol::MaxPacketBufferSize)) return net::fail(net::ErrEOF());

  StreamFrame f;
  const auto data = r.Remaining().first(static_cast<size_t>(dataLen));
  // In place, the frame only points at the reader's bytes, so those bytes must outlive the frame.
  if (inPlace) {
    f.InPlace = data;
  } else {
    // Frames with at least MinStreamFrameBufferSize bytes take a pooled frame from GetStreamFrame;
    // smaller ones use a plain one.
    if (dataLen >= static_cast<uint64_t>(protocol::MinStreamFrameBufferSize)) f = GetStreamFrame();
    // Copied straight in (within the pooled capacity), without zero-filling first.
    f.Data.assign(data.begin(), data.end());
  }
  // The data is skipped only after the span was taken from Remaining(), which the skip moves past.
  r.Skip(static_cast<size_t>(dataLen));
  f.StreamID = static_cast<protocol::StreamID>(streamID);
  f.Offset = static_cast<ByteCount>(offset);
  f.Fin = fin;
  f.DataLenPresent = hasLen;
  // The offset is a varint below 2^62 and dataLen is capped above, so the 64-bit sum cannot wrap
  // before this test.
  if (offset + dataLen > static_cast<uint64_t>(protocol::MaxByteCount)) {
    return net::fail("stream data overflows maximum offset");
  }
  return Frame(std::move(f));
}

// A length-prefixed byte field copied out of the packet.
net::Result<std::vector<uint8_t>> readBytes(qv::Reader& r) {
  // The length is checked against what is left before anything is sliced or copied.
  READ_VARINT(l, r);
  if (l > r.Len()) return net::fail(net::ErrEOF());
  auto s = r.Remaining().first(static_cast<size_t>(l));
  r.Skip(static_cast<size_t>(l));
  return std::vector<uint8_t>(s.begin(), s.end());
}

net::Result<Frame> parseStreamCount(qv::Reader& r, uint8_t typ) {
  READ_VARINT(n, r);
  if (n > static_cast<uint64_t>(protocol::MaxStreamCount)) {
    return net::fail(net::sprintf("%llu exceeds the maximum stream count", static_cast<unsigned long long>(n)));
  }
  // Types 0x12 and 0x16 are bidirectional, 0x13 and 0x17 unidirectional. 0x12 and 0x13 give
  // MaxStreamsFrame, and 0x16 and 0x17 give StreamsBlockedFrame.
  const auto t = (typ == 0x12 || typ == 0x16) ? protocol::StreamTypeBidi : protocol::StreamTypeUni;
  if (typ == 0x12 || typ == 0x13) return Frame(MaxStreamsFrame{t, static_cast<protocol::StreamNum>(n)});
  return Frame(StreamsBlockedFrame{t, static_cast<protocol::StreamNum>(n)});
}

net::Result<Frame> parseNewConnectionID(qv::Reader& r) {
  READ_VARINT(seq, r);
  READ_VARINT(rpt, r);
  // A frame asking to retire IDs beyond its own sequence number is rejected.
  if (rpt > seq) {
    return net::fail(net::sprintf("Retire Prior To value (%llu) larger than Sequence Number (%llu)",
                                  static_cast<unsigned long long>(rpt), static_cast<unsigned long long>(seq)));
  }
  auto lb = r.ReadByte();
  if (!lb) return net::fail(std::move(lb.error()));
  // The length byte is checked against MaxConnIDLen before that many bytes are read.
  if (*lb > protocol::MaxConnIDLen) return net::fail(net::sprintf("invalid connection ID length: %d", *lb));
  NewConnectionIDFrame f;
  f.SequenceNumber = seq;
  f.RetirePriorTo = rpt;
  auto id = r.ReadN(*lb);
  if (!id) return net::fail(std::move(id.error()));
  f.ConnectionID = protocol::ConnectionID(*id);
  // The stateless reset token is the next 16 bytes after the ID.
  auto tok = r.ReadN(16);
  if (!tok) return net::fail(std::move(tok.error()));
  std::memcpy(f.StatelessResetToken.data(), tok->data(), 16);
  return Frame(std::move(f));
}

// PathChallengeFrame and PathResponseFrame share this layout of exactly eight data bytes.
template <class F>
net::Result<Frame> parsePath(qv::Reader& r) {
  auto d = r.ReadN(8);
  if (!d) return net::fail(std::move(d.error()));
  F f;
  std::memcpy(f.Data.data(), d->data(), 8);
  return Frame(f);
}

net::Result<Frame> parseConnectionClose(qv::Reader& r, uint8_t typ) {
  ConnectionCloseFrame f;
  // Type 0x1c is a transport close with a frame type field. Type 0x1d is an application close
  // without one, so its FrameType keeps its default.
  f.IsApplicationError = typ == 0x1d;
  READ_VARINT(code, r);
  f.ErrorCode = code;
  if (!f.IsApplicationError) {
    READ_VARINT(ft, r);
    f.FrameType = ft;
  }
  READ_VARINT(l, r);
  if (l > r.Len()) return net::fail(net::ErrEOF());
  auto s = r.Remaining().first(static_cast<size_t>(l));
  r.Skip(static_cast<size_t>(l));
  // The reason phrase is kept as raw bytes with no check on their encoding.
  f.ReasonPhrase.assign(reinterpret_cast<const char*>(s.data()), s.size());
  return Frame(std::move(f));
}

net::Result<Frame> parseDatagram(qv::Reader& r, uint8_t typ) {
  DatagramFrame f;
  // Type 0x31 has a length prefix, and 0x30 runs to the end of the packet.
  f.DataLenPresent = typ == 0x31;
  uint64_t l = r.Len();
  if (f.DataLenPresent) {
    READ_VARINT(n, r);
    if (n > r.Len()) return net::fail(net::ErrEOF());
    l = n;
  }
  auto s = r.Remaining().first(static_cast<size_t>(l));
  r.Skip(static_cast<size_t>(l));
  f.Data.assign(s.begin(), s.end());
  return Frame(std::move(f));
}

}  // namespace

net::Result<Frame> FrameParser::parseFrame(qv::Reader& r, uint8_t typ, EncryptionLevel level) {
  // ParseNext only peeked at the type byte, so it is consumed here.
  r.Skip(1);  // the type byte
  if (typ >= 0x08 && typ <= 0x0f) return parseStream(r, typ, streamDataInPlace_);
  switch (typ) {
    case 0x01: return Frame(PingFrame{});
    case 0x02:
    case 0x03:
      // The peer's ACK delay exponent applies only at 1-RTT; other levels use the default.
      return parseAck(r, typ, level == protocol::Encryption1RTT ? ackDelayExponent_ : protocol::DefaultAckDelayExponent);
    case 0x04: {
      READ_VARINT(id, r);
      READ_VARINT(code, r);
      READ_VARINT(size, r);
      return Frame(ResetStreamFrame{static_cast<protocol::StreamID>(id), code, static_cast<ByteCount>(size)});
    }
    case 0x05: {
      READ_VARINT(id, r);
      READ_VARINT(code, r);
      return Frame(StopSendingFrame{static_cast<protocol::StreamID>(id), code});
    }
    case 0x06: {
      READ_VARINT(offset, r);
      auto data = readBytes(r);
      if (!data) return net::fail(std::move(data.error()));
      // The end of the crypto data must not pass MaxByteCount.
      if (offset + data->size() > static_cast<uint64_t>(protocol::MaxByteCount)) {
        return net::fail("crypto data overflows maximum offset");
      }
      return Frame(CryptoFrame{static_cast<ByteCount>(offset), std::move(*data)});
    }
    case 0x07: {
      auto tok = readBytes(r);
      if (!tok) return net::fail(std::move(tok.error()));
      // A NewTokenFrame with an empty token is rejected.
      if (tok->empty()) return net::fail("token must not be empty");
      return Frame(NewTokenFrame{std::move(*tok)});
    }
    case 0x10: {
      READ_VARINT(v, r);
      return Frame(MaxDataFrame{static_cast<ByteCount>(v)});
    }
    case 0x11: {
      READ_VARINT(id, r);
      READ_VARINT(v, r);
      return Frame(MaxStreamDataFrame{static_cast<protocol::StreamID>(id), static_cast<ByteCount>(v)});
    }
    case 0x12:
    case 0x13:
    case 0x16:
    case 0x17: return parseStreamCount(r, typ);
    case 0x14: {
      READ_VARINT(v, r);
      return Frame(DataBlockedFrame{static_cast<ByteCount>(v)});
    }
    case 0x15: {
      READ_VARINT(id, r);
      READ_VARINT(v, r);
      return Frame(StreamDataBlockedFrame{static_cast<protocol::StreamID>(id), static_cast<ByteCount>(v)});
    }
    case 0x18: return parseNewConnectionID(r);
    case 0x19: {
      READ_VARINT(seq, r);
      return Frame(RetireConnectionIDFrame{seq});
    }
    case 0x1a: return parsePath<PathChallengeFrame>(r);
    case 0x1b: return parsePath<PathResponseFrame>(r);
    case 0x1c:
    case 0x1d: return parseConnectionClose(r, typ);
    case 0x1e: return Frame(HandshakeDoneFrame{});
    case 0x30:
    case 0x31:
      // Without datagram support, these types fall through to unknown frame type.
      if (supportsDatagrams_) return parseDatagram(r, typ);
      break;
    default: break;
  }
  return net::fail("unknown frame type");
}

net::Result<std::optional<Frame>> FrameParser::ParseNext(qv::Reader& r, EncryptionLevel level) {
  while (r.Len() > 0) {
    // Peeks at the type without consuming it.
    const uint8_t typ = r.Remaining()[0];
    if (typ == 0x00) {  // PADDING
      r.Skip(1);
      continue;
    }
    auto f = parseFrame(r, typ, level);
    net::Error err;
    if (!f) {
      err = std::move(f.error());
    } else if (!IsFrameAllowedAtLevel(*f, level)) {
      err = net::Error::msg(net::sprintf("%s not allowed at encryption level %s", FrameName(*f),
                                         protocol::String(level).c_str()));
      // A rejected stream frame is handed back with PutBack before it is dropped.
      if (auto* sf = std::get_if<StreamFrame>(&*f)) sf->PutBack();
    } else {
      return std::optional<Frame>(std::move(*f));
    }
    // Each failure, including the reader's EOF, becomes a FrameEncodingError. Its frame type is
    // the type byte and its message is the underlying error's.
    return net::fail(qerr::ToError(qerr::TransportError(false, typ, qerr::FrameEncodingError, err.message())));
  }
  // An empty or padding-only remainder yields an empty optional, not an error.
  return std::optional<Frame>();
}

bool IsFrameAllowedAtLevel(const Frame& f, EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
    case protocol::EncryptionHandshake: {
      // An application close (0x1d) would carry application state before the handshake
      // authenticated the peer; only the transport close may appear here.
      const auto* cc = std::get_if<ConnectionCloseFrame>(&f);
      // Initial and Handshake packets may carry only CRYPTO, ACK, PING and transport
      // CONNECTION_CLOSE frames.
      return std::holds_alternative<CryptoFrame>(f) || std::holds_alternative<AckFrame>(f) ||
             (cc && !cc->IsApplicationError) || std::holds_alternative<PingFrame>(f);
    }
    case protocol::Encryption0RTT:
      // 0-RTT allows every frame except these six kinds.
      return !(std::holds_alternative<CryptoFrame>(f) || std::holds_alternative<AckFrame>(f) ||
               std::holds_alternative<ConnectionCloseFrame>(f) || std::holds_alternative<NewTokenFrame>(f) ||
               std::holds_alternative<PathResponseFrame>(f) || std::holds_alternative<RetireConnectionIDFrame>(f));
    case protocol::Encryption1RTT: return true;
    // Any encryption level other than the four handled above aborts.
    default: BUG_ABORT("unknown encryption level");
  }
}

}  // namespace quic::wire
