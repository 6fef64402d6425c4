/*
 * Checks frame encoding and parsing together: every frame type is written, sized and parsed back,
 * and the exact wire bytes are checked for ACK and STREAM examples. Parser failures must be
 * FRAME_ENCODING_ERROR transport errors carrying the frame type and an exact message, including
 * the rules for which frames each encryption level accepts. Further tests cover the MaxDataLen
 * budgets, CRYPTO and STREAM splitting, the STREAM buffer free list across copies, moves and
 * threads, and the debug text from FrameString.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quic/internal/wire/frame_parser.h"
#include "quic/internal/wire/frames.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

using namespace quic::protocol;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
constexpr int64_t kMax = MaxByteCount;  // largest varint

// A failed Write counts as a test failure, but whatever bytes were appended are still returned.
Bytes write(const Frame& f) {
  Bytes b;
  net::Error err = Write(f, b, Version1);
  EXPECT_FALSE(err) << err.message();
  return b;
}

// Each call uses a fresh parser with the peer's ack delay exponent set to 3; consumed reports the
// reader position after one frame, so callers can check nothing was left over.
net::Result<std::optional<Frame>> parseOne(const Bytes& b, EncryptionLevel level = Encryption1RTT,
                                           bool datagrams = true, size_t* consumed = nullptr) {
  FrameParser p(datagrams, Version1);
  p.SetAckDelayExponent(3);
  quicvarint::Reader r(b);
  auto f = p.ParseNext(r, level);
  if (consumed) *consumed = r.Pos();
  return f;
}

// The error text of a failed parse, which must be a FRAME_ENCODING_ERROR for frameType.
std::string parseError(const Bytes& b, uint64_t frameType, EncryptionLevel level = Encryption1RTT,
                       bool datagrams = true) {
  auto f = parseOne(b, level, datagrams);
  // "(parsed)" stands for success, so a comparison with an expected error text fails visibly, and
  // success can itself be expected.
  if (f) return "(parsed)";
  auto* te = f.error().as<qerr::TransportError>();
  // Any other error kind is folded into the returned text so the comparison shows what came back.
  if (!te) return "(not a TransportError: " + f.error().message() + ")";
  EXPECT_EQ(te->ErrorCode, qerr::FrameEncodingError);
  EXPECT_EQ(te->FrameType, frameType);
  return te->ErrorMessage;
}

// Writing, Length, parsing and writing again agree byte for byte.
void roundTrip(const Frame& f) {
  SCOPED_TRACE(FrameString(f));
  const Bytes b = write(f);
  // Length must predict the written size exactly.
  EXPECT_EQ(Length(f, Version1), static_cast<ByteCount>(b.size()));
  size_t consumed = 0;
  auto got = parseOne(b, Encryption1RTT, true, &consumed);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->index(), f.index());
  // The parser must consume exactly the written bytes.
  EXPECT_EQ(consumed, b.size());
  // Writing the parsed frame again must reproduce the bytes, which shows every field survived.
  EXPECT_EQ(write(**got), b);
  EXPECT_EQ(FrameString(**got), FrameString(f));
}

// Bytes 0, 1, 2 and so on, wrapping at 256, so cut or shifted data shows up in comparisons.
Bytes seq(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i);
  return b;
}

TEST(Frames, RoundTripEveryType) {
  StatelessResetToken tok{};
  tok.fill(0xab);
  // Values from 0 to kMax cover 1-byte and 8-byte varints; the CONNECTION_CLOSE cases cover
  // transport and application closes and a reason with NUL, 0xff and newline bytes; DATAGRAM is
  // tried with and without a length and empty.
  std::vector<Frame> frames = {
      PingFrame{},
      HandshakeDoneFrame{},
      ResetStreamFrame{0, 0, 0},
      ResetStreamFrame{kMax, 0xffff, kMax},
      StopSendingFrame{kMax, uint64_t(kMax)},
      CryptoFrame{0, seq(1)},
      CryptoFrame{kMax - 200, seq(200)},
      NewTokenFrame{seq(32)},
      MaxDataFrame{0},
      MaxDataFrame{kMax},
      MaxStreamDataFrame{kMax, kMax},
      MaxStreamsFrame{StreamTypeBidi, MaxStreamCount},
      MaxStreamsFrame{StreamTypeUni, 0},
      DataBlockedFrame{kMax},
      StreamDataBlockedFrame{4, 16384},
      StreamsBlockedFrame{StreamTypeBidi, 1},
      StreamsBlockedFrame{StreamTypeUni, MaxStreamCount},
      NewConnectionIDFrame{kMax, kMax, ConnectionID{1, 2, 3, 4}, tok},
      NewConnectionIDFrame{7, 0, ConnectionID(Bytes(20, 0xee)), tok},
      RetireConnectionIDFrame{uint64_t(kMax)},
      PathChallengeFrame{{1, 2, 3, 4, 5, 6, 7, 8}},
      PathResponseFrame{{8, 7, 6, 5, 4, 3, 2, 1}},
      ConnectionCloseFrame{false, 0x7, 0x8, "stream data overflows maximum offset"},
      ConnectionCloseFrame{true, uint64_t(kMax), 0, ""},
      ConnectionCloseFrame{false, 0, 0, std::string("\x00\xff\n", 3)},
      DatagramFrame{true, seq(100)},
      DatagramFrame{false, seq(1000)},
      DatagramFrame{true, {}},
  };
  for (bool fin : {false, true}) {
    for (bool lenPresent : {false, true}) {
      // 16383 is the largest 2-byte varint, and kMax - 1452 lets 1452 data bytes end exactly at
      // kMax.
      for (ByteCount offset : {ByteCount{0}, ByteCount{16383}, kMax - 1452}) {
        // 127 and 128 straddle the size from which the parser puts data in a pooled buffer, as
        // StreamFrameBuffersAndLimits checks.
        for (size_t n : {size_t{1}, size_t{127}, size_t{128}, size_t{1452}}) {
          StreamFrame s;
          // Stream ID 0 beside offset 0 and kMax beside the others mixes 1-byte and 8-byte
          // varints.
          s.StreamID = offset == 0 ? 0 : kMax;
          s.Offset = offset;
          s.Data = seq(n);
          s.Fin = fin;
          s.DataLenPresent = lenPresent;
          frames.push_back(std::move(s));
        }
      }
    }
  }
  // No data with FIN is the one empty STREAM frame Write accepts.
  StreamFrame finOnly;
  finOnly.StreamID = 3;
  finOnly.Fin = true;
  finOnly.DataLenPresent = true;
  frames.push_back(finOnly);
  AckFrame ack;
  // Ranges go from highest to lowest, the first ending at the largest varint.
  ack.AckRanges = {{kMax - 10, kMax}, {100, 1000}, {0, 50}};
  ack.DelayTime = 8000us;  // a multiple of 8 microseconds survives the exponent
  frames.push_back(ack);
  AckFrame single;
  // A single one-packet range encodes a range count of 0 and a first range length of 0.
  single.AckRanges = {{0, 0}};
  frames.push_back(single);
  for (const auto& f : frames) roundTrip(f);
}

TEST(Frames, AckExampleEncodingAndParse) {
  AckFrame f;
  f.AckRanges = {{10, 12}, {5, 8}};
  f.DelayTime = 1ms;
  // Type 0x02, largest 12, delay 1000 µs / 8 = 125, range count 2 - 1 = 1, first length 12 - 10 =
  // 2, gap 10 - 8 - 2 = 0, length 8 - 5 = 3.
  EXPECT_EQ(write(f), (Bytes{0x02, 12, 0x40, 125, 1, 2, 0, 3}));  // 125 takes two bytes
  // At the Handshake level the delay is scaled by 8, turning 125 back into 1 ms.
  auto got = parseOne(write(f), EncryptionHandshake);
  ASSERT_TRUE(got && got->has_value());
  const auto& a = std::get<AckFrame>(**got);
  EXPECT_EQ(a.AckRanges, f.AckRanges);
  EXPECT_EQ(a.DelayTime, 1ms);
  EXPECT_EQ(a.LargestAcked(), 12);
  EXPECT_EQ(a.LowestAcked(), 5);
  EXPECT_TRUE(a.HasMissingRanges());
  // Every packet 0 through 14 is checked, so the gap at 9 and both edges of each range are
  // covered.
  for (PacketNumber p = 0; p < 15; ++p) {
    EXPECT_EQ(a.AcksPacket(p), (p >= 5 && p <= 8) || (p >= 10 && p <= 12)) << p;
  }
}

TEST(Frames, AckDelayUsesThePeerExponentOnlyIn1RTT) {
  // Type 0x02, largest 10, encoded delay 40, range count 0, first length 0.
  const Bytes b = {0x02, 10, 40, 0, 0};
  FrameParser p(false, Version1);
  p.SetAckDelayExponent(10);
  quicvarint::Reader r1(b);
  // In 1-RTT the peer's exponent 10 applies: 40 × 2^10 = 40960 µs.
  EXPECT_EQ(std::get<AckFrame>(**p.ParseNext(r1, Encryption1RTT)).DelayTime, 40960us);
  quicvarint::Reader r2(b);
  // At Initial the peer's exponent is ignored and 40 × 8 = 320 µs comes back.
  EXPECT_EQ(std::get<AckFrame>(**p.ParseNext(r2, EncryptionInitial)).DelayTime, 320us);

  // A huge delay saturates instead of turning negative or wrapping around.
  Bytes huge = {0x02, 10};
  // kMax µs scaled by 2^20 is far beyond what int64 nanoseconds can hold.
  quicvarint::Append(huge, uint64_t(kMax));
  huge.insert(huge.end(), {0, 0});
  p.SetAckDelayExponent(20);
  quicvarint::Reader r3(huge);
  EXPECT_EQ(std::get<AckFrame>(**p.ParseNext(r3, Encryption1RTT)).DelayTime,
            std::chrono::nanoseconds(std::numeric_limits<int64_t>::max()));
}

TEST(Frames, AckWithECNCountsParsesAndDropsThem) {
  AckFrame f;
  f.AckRanges = {{1, 5}};
  f.ECT0 = 1;
  f.ECT1 = 2;
  f.ECNCE = 3;
  const Bytes b = write(f);
  // Nonzero ECN counts select type 0x03.
  EXPECT_EQ(b[0], 0x03);
  EXPECT_EQ(f.Length(Version1), static_cast<ByteCount>(b.size()));
  size_t consumed = 0;
  auto got = parseOne(b, Encryption1RTT, true, &consumed);
  ASSERT_TRUE(got && got->has_value());
  const auto& a = std::get<AckFrame>(**got);
  EXPECT_EQ(a.AckRanges, f.AckRanges);
  // The parser keeps none of the counts; consumed equal to the size shows it still read past them.
  EXPECT_EQ(a.ECT0 + a.ECT1 + a.ECNCE, 0u);
  EXPECT_EQ(consumed, b.size());
}

TEST(Frames, InvalidAckRanges) {
  const char* invalid = "AckFrame: ACK frame contains invalid ACK ranges";
  struct Case {
    Bytes in;
    const char* text;
  };
  // Each input is type 0x02, largest acked, delay 0, range count, first range length, then gap and
  // length pairs. The first case claims a first range of 6 below largest 5.
  const Case cases[] = {
      {{0x02, 5, 0, 0, 6}, "invalid first ACK range"},
      {{0x02, 10, 0, 1, 2, 7, 0}, invalid},  // smallest 8 < gap 7 + 2
      {{0x02, 10, 0, 1, 2, 6, 1}, invalid},  // next largest 0, length 1 exceeds it
      {{0x02, 10, 0, 1, 2, 6, 0}, nullptr},  // next range [0, 0] is fine
      {{0x02, 10, 0, 2, 0, 0, 0, 0, 0}, nullptr},
      {{0x02, 10, 0, 2, 0, 0, 0, 7, 0}, invalid},
  };
  for (const auto& c : cases) {
    if (c.text) {
      EXPECT_EQ(parseError(c.in, 0x02), c.text);
    } else {
      // Cases with no expected text must parse.
      EXPECT_TRUE(parseOne(c.in)) << testing::PrintToString(c.in);
    }
  }
  // A TransportError's text holds the error name, the frame type in hex and the message.
  EXPECT_EQ(qerr::TransportError(false, 0x2, qerr::FrameEncodingError, "invalid first ACK range").Error(),
            "FRAME_ENCODING_ERROR (frame type: 0x2): invalid first ACK range");
}

TEST(Frames, AckFrameIsCutToMaxAckFrameSize) {
  AckFrame f;
  // 500 ranges, each gap and length needing 2 bytes.
  PacketNumber largest = 10'000'000;
  // Neighboring ranges [L-100, L] and [L-400, L-300] give a gap field of (L - 100) - (L - 300) - 2
  // = 198 and a length field of 100.
  for (int i = 0; i < 500; ++i) {
    f.AckRanges.push_back({largest - 100, largest});
    largest -= 300;
  }
  const Bytes b = write(f);
  EXPECT_LE(static_cast<ByteCount>(b.size()), MaxAckFrameSize);
  EXPECT_EQ(f.Length(Version1), static_cast<ByteCount>(b.size()));
  auto got = parseOne(b);
  ASSERT_TRUE(got && got->has_value());
  const auto& a = std::get<AckFrame>(**got);
  ASSERT_LT(a.AckRanges.size(), f.AckRanges.size());
  EXPECT_GT(a.AckRanges.size(), 200u);
  // The newest ranges are kept, in order.
  for (size_t i = 0; i < a.AckRanges.size(); ++i) EXPECT_EQ(a.AckRanges[i], f.AckRanges[i]);
}

TEST(Frames, StreamFrameBuffersAndLimits) {
  // Type 0x08 has no offset or length bit, so the data after stream ID 4 runs to the end of the
  // payload.
  auto streamBytes = [](size_t n, uint8_t type = 0x08) {
    Bytes b = {type, 4};
    Bytes d = seq(n);
    b.insert(b.end(), d.begin(), d.end());
    return b;
  };
  for (size_t n : {size_t{0}, size_t{127}, size_t{128}, size_t{1452}}) {
    auto got = parseOne(streamBytes(n));
    ASSERT_TRUE(got && got->has_value()) << n;
    auto& s = std::get<StreamFrame>(**got);
    EXPECT_EQ(s.DataLen(), static_cast<ByteCount>(n));
    // Data of 128 bytes or more arrives in a pooled buffer; shorter data gets a buffer of exactly
    // its size.
    EXPECT_EQ(s.FromPool(), n >= 128) << n;
    if (!s.FromPool()) {
      EXPECT_EQ(s.Data.capacity(), n);
    }
    // Returns pooled buffers and does nothing for the others.
    s.PutBack();
  }
  // 1453 data bytes, one more than the largest size tried above, are refused with the EOF message.
  EXPECT_EQ(net::ErrEOF().message(), parseError(streamBytes(1453), 0x08));

  // Offset 2^62-2 with two bytes of data overflows.
  Bytes over = {0x0c, 4};
  quicvarint::Append(over, uint64_t(kMax - 1));
  over.insert(over.end(), {1, 2});
  EXPECT_EQ(parseError(over, 0x0c), "stream data overflows maximum offset");
  // A LEN field longer than the payload.
  EXPECT_EQ(parseError(Bytes{0x0a, 4, 5, 1, 2}, 0x0a), "EOF");

  StreamFrame empty;
  Bytes b;
  EXPECT_EQ(empty.Write(b, Version1).message(), "StreamFrame: attempting to write empty frame without FIN");
  StreamFrame at0;
  at0.Data = {1};
  b.clear();
  ASSERT_FALSE(at0.Write(b, Version1));
  // Offset 0 drops the offset field: type 0x08, stream ID 0, then the single data byte.
  EXPECT_EQ(b, (Bytes{0x08, 0, 1}));
}

TEST(Frames, FieldLimits) {
  Bytes maxStreams = {0x12};
  // MaxStreamCount itself is accepted, here for type 0x12.
  quicvarint::Append(maxStreams, uint64_t(MaxStreamCount));
  EXPECT_TRUE(parseOne(maxStreams));
  Bytes tooMany = {0x17};
  quicvarint::Append(tooMany, uint64_t(MaxStreamCount) + 1);
  // Type 0x17 one above MaxStreamCount is refused, and the message carries that value.
  EXPECT_EQ(parseError(tooMany, 0x17), "1152921504606846977 exceeds the maximum stream count");

  // Type 0x18 with sequence number 3 and Retire Prior To 5.
  EXPECT_EQ(parseError(Bytes{0x18, 3, 5, 4, 1, 2, 3, 4}, 0x18), "Retire Prior To value (5) larger than Sequence Number (3)");
  Bytes longID = {0x18, 5, 3, 21};
  // All 21 ID bytes and the token are present, so the failure comes from the length check and not
  // from running out of bytes.
  longID.resize(longID.size() + 21 + 16);
  EXPECT_EQ(parseError(longID, 0x18), "invalid connection ID length: 21");
  Bytes emptyID = {0x18, 5, 3, 0};
  emptyID.resize(emptyID.size() + 16);
  // A zero-length connection ID is accepted.
  auto nc = parseOne(emptyID);
  ASSERT_TRUE(nc && nc->has_value());
  EXPECT_EQ(std::get<NewConnectionIDFrame>(**nc).ConnectionID.Len(), 0);

  EXPECT_EQ(parseError(Bytes{0x07, 0}, 0x07), "token must not be empty");
  // PATH_CHALLENGE needs 8 data bytes and gets 3.
  EXPECT_EQ(parseError(Bytes{0x1a, 1, 2, 3}, 0x1a), "EOF");
  // Error code 1, frame type 2, then a 5-byte reason with only one byte present.
  EXPECT_EQ(parseError(Bytes{0x1c, 1, 2, 5, 'a'}, 0x1c), "EOF");
  EXPECT_EQ(parseError(Bytes{0x06, 0, 3, 1, 2}, 0x06), "EOF");
  // CRYPTO data may end at 2^62-1 but not beyond.
  for (uint64_t back : {2, 1}) {
    Bytes crypto = {0x06};
    // With 2 data bytes, back = 2 ends them exactly at kMax and back = 1 one past it.
    quicvarint::Append(crypto, uint64_t(kMax) - back);
    crypto.insert(crypto.end(), {2, 1, 2});
    EXPECT_EQ(parseError(crypto, 0x06), back == 2 ? "(parsed)" : "crypto data overflows maximum offset") << back;
  }
  // A DATAGRAM announcing 3 bytes with only one present.
  EXPECT_EQ(parseError(Bytes{0x31, 3, 1}, 0x31), "EOF");
  EXPECT_EQ(parseError(Bytes{0x1f}, 0x1f), "unknown frame type");
  // Without datagram support, type 0x30 is treated as unknown.
  EXPECT_EQ(parseError(Bytes{0x30, 1}, 0x30, Encryption1RTT, false), "unknown frame type");
}

TEST(Frames, PaddingOnlyAndSequences) {
  FrameParser p(false, Version1);
  // Fifty zero bytes are all PADDING, so the parser returns nothing.
  const Bytes pad(50, 0);
  quicvarint::Reader r(pad);
  auto f = p.ParseNext(r, EncryptionInitial);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->has_value());

  // PADDING between the frames is skipped, and the trailing PADDING yields nothing.
  Bytes b = {0, 0, 0x01, 0, 0x1e, 0};
  quicvarint::Reader r2(b);
  EXPECT_TRUE(std::holds_alternative<PingFrame>(**p.ParseNext(r2, Encryption1RTT)));
  EXPECT_TRUE(std::holds_alternative<HandshakeDoneFrame>(**p.ParseNext(r2, Encryption1RTT)));
  EXPECT_FALSE(p.ParseNext(r2, Encryption1RTT)->has_value());
}

TEST(Frames, PermittedFramesPerLevel) {
  struct Case {
    Frame f;
    uint64_t type;
    // initial covers both Initial and Handshake, which share one rule; 1-RTT accepts every frame
    // listed.
    bool initial, zeroRTT;
  };
  AckFrame ack;
  ack.AckRanges = {{1, 1}};
  StreamFrame s;
  // A FIN-only STREAM frame is written as type 0x09.
  s.Fin = true;
  const Case cases[] = {
      {PingFrame{}, 0x01, true, true},
      {CryptoFrame{0, {1}}, 0x06, true, false},
      {ack, 0x02, true, false},
      {ConnectionCloseFrame{true, 1, 0, ""}, 0x1d, false, false},  // the application close
      {ConnectionCloseFrame{false, 1, 0, ""}, 0x1c, true, false},
      {s, 0x09, false, true},
      {HandshakeDoneFrame{}, 0x1e, false, true},
      {NewTokenFrame{{1}}, 0x07, false, false},
      {PathResponseFrame{}, 0x1b, false, false},
      {PathChallengeFrame{}, 0x1a, false, true},
      {RetireConnectionIDFrame{1}, 0x19, false, false},
      {MaxDataFrame{1}, 0x10, false, true},
      {DatagramFrame{false, {1}}, 0x30, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(FrameName(c.f));
    const Bytes b = write(c.f);
    for (EncryptionLevel level : {EncryptionInitial, EncryptionHandshake}) {
      if (c.initial) {
        EXPECT_TRUE(parseOne(b, level));
      } else {
        // The message is the frame's name, then "not allowed at encryption level" and the level's
        // name.
        EXPECT_EQ(parseError(b, c.type, level),
                  std::string(FrameName(c.f)) + " not allowed at encryption level " + String(level));
      }
    }
    if (c.zeroRTT) {
      EXPECT_TRUE(parseOne(b, Encryption0RTT));
    } else {
      EXPECT_EQ(parseError(b, c.type, Encryption0RTT),
                std::string(FrameName(c.f)) + " not allowed at encryption level 0-RTT");
    }
    EXPECT_TRUE(parseOne(b, Encryption1RTT));
  }
  // The full error text adds the FRAME_ENCODING_ERROR prefix and the frame type in hex.
  auto err = parseOne(write(s), EncryptionInitial).error();
  EXPECT_EQ(err.message(), "FRAME_ENCODING_ERROR (frame type: 0x9): StreamFrame not allowed at encryption level Initial");
}

TEST(Frames, MaxDataLenFitsExactly) {
  StreamFrame s;
  s.StreamID = 4;
  s.DataLenPresent = true;
  // Header 3 (type, stream ID, 1-byte length) leaves 63; at 67, 64 bytes would need a 2-byte
  // length, so 63 again; at 2 the header alone does not fit.
  EXPECT_EQ(s.MaxDataLen(66, Version1), 63);
  EXPECT_EQ(s.MaxDataLen(67, Version1), 63);
  EXPECT_EQ(s.MaxDataLen(2, Version1), 0);
  // For every budget, a frame with MaxDataLen bytes fits; up to the 2-byte length range
  // one more byte does not (above it a byte may be given up at the varint boundary).
  for (bool lenPresent : {false, true}) {
    // Offsets 0, 1000 and 2^40 give offset fields of 0, 2 and 8 bytes.
    for (ByteCount offset : {ByteCount{0}, ByteCount{1000}, ByteCount{1} << 40}) {
      // Steps by 1 up to 100, then by 97, going past the 2-byte varint range.
      for (ByteCount max = 1; max < 20000; max += (max < 100 ? 1 : 97)) {
        StreamFrame f;
        f.StreamID = 12345;
        f.Offset = offset;
        f.DataLenPresent = lenPresent;
        const ByteCount n = f.MaxDataLen(max, Version1);
        // Budgets too small for any data are skipped.
        if (n == 0) continue;
        f.Data.resize(static_cast<size_t>(n));
        ASSERT_LE(f.Length(Version1), max) << max;
        f.Data.push_back(0);
        if (max < 16000) {
          ASSERT_GT(f.Length(Version1), max) << max;
        }
      }
    }
  }
  for (ByteCount max = 3; max < 20000; max += (max < 100 ? 1 : 97)) {
    CryptoFrame c;
    // 70000 needs a 4-byte varint.
    c.Offset = 70000;
    const ByteCount n = c.MaxDataLen(max);
    if (n == 0) continue;
    c.Data.resize(static_cast<size_t>(n));
    ASSERT_LE(c.Length(Version1), max) << max;
    DatagramFrame d;
    d.DataLenPresent = true;
    d.Data.resize(static_cast<size_t>(d.MaxDataLen(max, Version1)));
    ASSERT_LE(d.Length(Version1), max) << max;
    d.Data.push_back(0);
    if (max < 16000) {
      ASSERT_GT(d.Length(Version1), max) << max;
    }
  }
}

TEST(Frames, StreamAndCryptoSplitting) {
  StreamFrame f;
  f.StreamID = 4;
  f.Offset = 1000;
  f.Data = seq(100);
  f.Fin = true;
  f.DataLenPresent = true;
  // A budget equal to the frame's own length means no split.
  auto [none, split0] = f.MaybeSplitOffFrame(f.Length(Version1), Version1);
  EXPECT_FALSE(none);
  EXPECT_FALSE(split0);
  // The header alone (type, ID, 2-byte offset, 1-byte length) is 5 bytes, more than 3.
  auto [nofit, split1] = f.MaybeSplitOffFrame(3, Version1);
  EXPECT_FALSE(nofit);
  EXPECT_TRUE(split1);

  // Budget 50 leaves 45 data bytes after the 5-byte header.
  auto [head, split] = f.MaybeSplitOffFrame(50, Version1);
  ASSERT_TRUE(split && head);
  EXPECT_EQ(head->Length(Version1), 50);
  EXPECT_EQ(head->Offset, 1000);
  EXPECT_FALSE(head->Fin);
  EXPECT_TRUE(head->DataLenPresent);
  const ByteCount n = head->DataLen();
  EXPECT_EQ(f.Offset, 1000 + n);
  EXPECT_TRUE(f.Fin);
  EXPECT_EQ(f.DataLen(), 100 - n);
  const Bytes all = seq(100);
  EXPECT_EQ(head->Data, Bytes(all.begin(), all.begin() + n));
  EXPECT_EQ(f.Data, Bytes(all.begin() + n, all.end()));
  // After the split the remainder holds the pooled buffer fetched inside MaybeSplitOffFrame.
  EXPECT_TRUE(f.FromPool());
  f.PutBack();

  // A tail longer than a pooled buffer leaves the list for good instead of aborting later.
  StreamFrame big;
  big.Data = seq(5000);
  // Copying the long tail into the pooled buffer changes its capacity, so the remainder is no
  // longer pooled and PutBack does nothing.
  auto [bhead, bsplit] = big.MaybeSplitOffFrame(1000, Version1);
  ASSERT_TRUE(bsplit && bhead);
  EXPECT_FALSE(big.FromPool());
  big.PutBack();

  CryptoFrame c{500, seq(300)};
  // Offset 500 is a 2-byte varint: header 4, 96 bytes left, whose length needs 2 bytes, so 95 data
  // bytes and a 100-byte head.
  auto [chead, csplit] = c.MaybeSplitOffFrame(100, Version1);
  ASSERT_TRUE(csplit && chead);
  EXPECT_EQ(chead->Length(Version1), 100);
  EXPECT_EQ(chead->Offset, 500);
  EXPECT_EQ(c.Offset, 500 + chead->Data.size());
  EXPECT_EQ(chead->Data.size() + c.Data.size(), 300u);
  // With seq data, the remainder's first byte equals the head's length.
  EXPECT_EQ(c.Data.front(), static_cast<uint8_t>(chead->Data.size()));
  // The remaining 205 bytes fit in 1000, so there is no split.
  EXPECT_FALSE(c.MaybeSplitOffFrame(1000, Version1).second);
}

TEST(Frames, FreeList) {
  StreamFrame f = GetStreamFrame();
  EXPECT_TRUE(f.FromPool());
  EXPECT_EQ(f.Data.capacity(), static_cast<size_t>(MaxPacketBufferSize));
  EXPECT_TRUE(f.Data.empty());
  // A copy gets its own buffer and is not pooled.
  StreamFrame copy = f;
  EXPECT_FALSE(copy.FromPool());
  // A move takes the pooled mark along and clears it in the source.
  StreamFrame moved = std::move(f);
  EXPECT_TRUE(moved.FromPool());
  EXPECT_FALSE(f.FromPool());
  f.PutBack();  // nothing: no longer owns a pooled buffer
  moved.PutBack();
  EXPECT_FALSE(moved.FromPool());
}

TEST(Frames, LogLinesKeepTokensOut) {
  StatelessResetToken tok;
  tok.fill(0xab);
  // Reset tokens and NEW_TOKEN contents are redacted; the connection ID is printed in hex.
  EXPECT_EQ(FrameString(NewConnectionIDFrame{3, 1, ConnectionID{0xde, 0xad}, tok}),
            "&wire.NewConnectionIDFrame{SequenceNumber: 3, RetirePriorTo: 1, ConnectionID: dead, "
            "StatelessResetToken: (redacted)}");
  EXPECT_EQ(FrameString(NewTokenFrame{{0xab, 0xab, 0xab}}), "&wire.NewTokenFrame{Token: (3 bytes, redacted)}");
  StreamFrame s;
  s.StreamID = 4;
  s.Offset = 10;
  s.Data = seq(5);
  s.Fin = true;
  // The STREAM text also shows the end offset, 10 + 5 = 15.
  EXPECT_EQ(FrameString(s),
            "&wire.StreamFrame{StreamID: 4, Fin: true, Offset: 10, Data length: 5, Offset + Data length: 15}");
  AckFrame a;
  a.AckRanges = {{10, 12}, {5, 8}};
  a.DelayTime = 1ms;
  a.ECNCE = 2;
  EXPECT_EQ(FrameString(a),
            "&wire.AckFrame{LargestAcked: 12, LowestAcked: 5, AckRanges: {{Largest: 12, Smallest: 10}, "
            "{Largest: 8, Smallest: 5}}, DelayTime: 1ms, ECT0: 0, ECT1: 0, CE: 2}");
  // The reason phrase is quoted, with the quote escaped and the newline shown as \x0a.
  EXPECT_EQ(FrameString(ConnectionCloseFrame{false, 1, 0, "a\"b\n"}),
            "&wire.ConnectionCloseFrame{IsApplicationError: false, ErrorCode: 0x1, FrameType: 0, "
            "ReasonPhrase: \"a\\\"b\\x0a\"}");
}

TEST(Frames, FreeListIsSharedSafelyBetweenThreads) {
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    // Four threads each take and return 2000 buffers, each filling them with its own byte value,
    // so a buffer handed out twice at once could show another thread's value.
    ts.emplace_back([t] {
      for (int i = 0; i < 2000; ++i) {
        StreamFrame f = GetStreamFrame();
        // The capacity check that follows requires these sizes not to grow the buffer.
        f.Data.assign(static_cast<size_t>(100 + i % 1000), static_cast<uint8_t>(t));
        ASSERT_EQ(f.Data.capacity(), static_cast<size_t>(MaxPacketBufferSize));
        ASSERT_EQ(f.Data.front(), static_cast<uint8_t>(t));
        f.PutBack();
      }
    });
  }
  for (auto& t : ts) t.join();
}

// Growing a pooled buffer to 5000 bytes changes its capacity, which PutBack refuses by aborting.
TEST(FramesDeathTest, PutBackOfAResizedPooledBufferAborts) {
  EXPECT_DEATH(
      {
        StreamFrame f = GetStreamFrame();
        f.Data.resize(5000);
        f.PutBack();
      },
      "wire.PutStreamFrame called with packet of wrong size!");
}

}  // namespace
}  // namespace quic::wire
