/*
 * Drives cryptoStreamManager with hand-built TLS-shaped messages and a recording handler. The
 * tests check reassembly of split, overlapping and out-of-order frames, the separation of levels,
 * what a finished level accepts, the offset limit and unknown levels. A last test checks that
 * written bytes leave as filled, consecutive frames.
 */
#include "quic/crypto_stream.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"

namespace quic {
namespace {

using protocol::EncryptionLevel;

// A TLS handshake message: type, 24-bit length, body bytes derived from the type.
std::vector<uint8_t> handshakeMsg(uint8_t type, size_t bodyLen) {
  // The body length is written big-endian in three bytes, so a bodyLen of 300 gives 00 01 2C. Each
  // body byte is type+i, wrapping modulo 256.
  std::vector<uint8_t> m = {type, static_cast<uint8_t>(bodyLen >> 16), static_cast<uint8_t>(bodyLen >> 8),
                            static_cast<uint8_t>(bodyLen)};
  for (size_t i = 0; i < bodyLen; i++) m.push_back(static_cast<uint8_t>(type + i));
  return m;
}

wire::CryptoFrame cryptoFrame(const std::vector<uint8_t>& stream, size_t from, size_t to) {
  wire::CryptoFrame f;
  // The offset equals the slice's position in the stream, so frames cut from one stream reassemble
  // into that same stream.
  f.Offset = static_cast<protocol::ByteCount>(from);
  f.Data.assign(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.begin() + static_cast<std::ptrdiff_t>(to));
  return f;
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Records the messages it gets; reports a level complete on a message of type finType.
struct recordingHandler final : cryptoDataHandler {
  // The type-20 message ends a level in these tests: HandleMessage returns true only when a
  // message's first byte equals finType.
  uint8_t finType = 20;
  std::vector<std::pair<std::vector<uint8_t>, EncryptionLevel>> got;
  bool HandleMessage(std::span<const uint8_t> data, EncryptionLevel level) override {
    got.emplace_back(std::vector<uint8_t>(data.begin(), data.end()), level);
    return data[0] == finType;
  }
};

struct fixture {
  recordingHandler handler;
  cryptoStreamImpl initial, handshake, oneRTT;
  // mgr is declared last, so it is destroyed first and never outlives the handler and streams it
  // points to.
  cryptoStreamManager mgr{&handler, &initial, &handshake, &oneRTT};
};

qerr::TransportErrorCode transportCode(const net::Error& err) {
  auto* te = err.as<qerr::TransportError>();
  // A failure that is not a transport error, such as an unexpected level, maps to NoError.
  return te ? te->ErrorCode : qerr::NoError;
}

TEST(CryptoStreamManager, MessagesReachTheDriverWholeAndInOrder) {
  fixture f;
  // The sh message covers bytes 0..304, ee covers 304..318 and cert covers 318..342.
  const auto sh = handshakeMsg(2, 300);   // split over three frames, arriving out of order
  const auto ee = handshakeMsg(8, 10);    // shares a frame with the next one
  const auto cert = handshakeMsg(11, 20);
  const auto stream = concat({sh, ee, cert});

  // This frame ends exactly at sh's end, but bytes 0..200 are missing, so it waits in the sorter.
  auto r = f.mgr.HandleCryptoFrame(cryptoFrame(stream, 200, 304), protocol::EncryptionHandshake);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  r = f.mgr.HandleCryptoFrame(cryptoFrame(stream, 0, 100), protocol::EncryptionHandshake);
  ASSERT_TRUE(r.has_value());
  // Bytes 0..100 reach msgBuf, but only 100 of sh's 304 bytes are there, so no message is complete
  // yet.
  EXPECT_TRUE(f.handler.got.empty());
  // Overlaps the two frames already in and fills the hole.
  r = f.mgr.HandleCryptoFrame(cryptoFrame(stream, 50, 250), protocol::EncryptionHandshake);
  ASSERT_TRUE(r.has_value());
  // Bytes 0..304 are now contiguous and sh is delivered. Its type, 2, is not finType, so the level
  // stays open.
  EXPECT_FALSE(*r);
  ASSERT_EQ(f.handler.got.size(), 1u);
  EXPECT_EQ(f.handler.got[0].first, sh);
  EXPECT_EQ(f.handler.got[0].second, protocol::EncryptionHandshake);

  // One frame carries both ee and cert, and the manager's loop hands both to the driver.
  r = f.mgr.HandleCryptoFrame(cryptoFrame(stream, 304, stream.size()), protocol::EncryptionHandshake);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(f.handler.got.size(), 3u);
  EXPECT_EQ(f.handler.got[1].first, ee);
  EXPECT_EQ(f.handler.got[2].first, cert);
  // Levels are kept apart.
  EXPECT_FALSE(f.initial.HasData());
  // handshakeMsg(2, 4) is 8 bytes long. It starts at offset 0 of the Initial stream, whatever the
  // Handshake stream has received.
  r = f.mgr.HandleCryptoFrame(cryptoFrame(handshakeMsg(2, 4), 0, 8), protocol::EncryptionInitial);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(f.handler.got.size(), 4u);
  EXPECT_EQ(f.handler.got[3].second, protocol::EncryptionInitial);
}

TEST(CryptoStreamManager, CompletedLevelTakesOnlyRetransmissions) {
  fixture f;
  // The stream is 14 bytes of type 8, then 36 bytes of type 20, 50 bytes in all. The type-20
  // message completes the level.
  const auto stream = concat({handshakeMsg(8, 10), handshakeMsg(20, 32)});
  auto r = f.mgr.HandleCryptoFrame(cryptoFrame(stream, 0, stream.size()), protocol::EncryptionHandshake);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(*r);
  ASSERT_EQ(f.handler.got.size(), 2u);

  // The frame ends at 50, which equals highestOffset, so it is a retransmission and the driver is
  // not called.
  r = f.mgr.HandleCryptoFrame(cryptoFrame(stream, 10, stream.size()), protocol::EncryptionHandshake);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(*r);
  EXPECT_EQ(f.handler.got.size(), 2u);

  auto more = concat({stream, handshakeMsg(4, 5)});
  // This frame reaches byte 59, past the 50 bytes seen, on a finished level.
  r = f.mgr.HandleCryptoFrame(cryptoFrame(more, stream.size(), more.size()), protocol::EncryptionHandshake);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(transportCode(r.error()), qerr::ProtocolViolation);
  EXPECT_EQ(r.error().message(), "PROTOCOL_VIOLATION: received crypto data after change of encryption level");
}

TEST(CryptoStreamManager, LevelCompleteWithDataStillOutOfOrder) {
  fixture f;
  // The type-20 message spans 0..36 and the type-4 message spans 36..140. The frame 50..80 waits
  // behind a gap when the level completes at 36, so Finish fails.
  const auto stream = concat({handshakeMsg(20, 32), handshakeMsg(4, 100)});
  auto r = f.mgr.HandleCryptoFrame(cryptoFrame(stream, 50, 80), protocol::EncryptionHandshake);
  ASSERT_TRUE(r.has_value());
  r = f.mgr.HandleCryptoFrame(cryptoFrame(stream, 0, 36), protocol::EncryptionHandshake);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(transportCode(r.error()), qerr::ProtocolViolation);
  EXPECT_EQ(r.error().message(),
            "PROTOCOL_VIOLATION: encryption level changed, but crypto stream has more data to read");
}

TEST(CryptoStreamManager, OffsetLimitAndLevels) {
  struct tc {
    protocol::ByteCount offset, len;
    EncryptionLevel level;
    qerr::TransportErrorCode code;  // NoError: accepted
    std::string msg;
  };
  const std::vector<tc> cases = {
      {16384 - 10, 10, protocol::EncryptionInitial, qerr::NoError, ""},
      {16384 - 10, 11, protocol::EncryptionInitial, qerr::CryptoBufferExceeded,
       "CRYPTO_BUFFER_EXCEEDED: received invalid offset 16385 on crypto stream, maximum allowed 16384"},
      {100000, 1, protocol::Encryption1RTT, qerr::CryptoBufferExceeded,
       "CRYPTO_BUFFER_EXCEEDED: received invalid offset 100001 on crypto stream, maximum allowed 16384"},
      {0, 4, protocol::Encryption0RTT, qerr::NoError, "received CRYPTO frame with unexpected encryption level: 0-RTT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.msg);
    fixture f;
    wire::CryptoFrame fr;
    fr.Offset = c.offset;
    fr.Data.assign(static_cast<size_t>(c.len), 1);
    auto r = f.mgr.HandleCryptoFrame(std::move(fr), c.level);
    if (c.msg.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(transportCode(r.error()), c.code);
    EXPECT_EQ(r.error().message(), c.msg);
  }
}

TEST(CryptoStream, WrittenDataLeavesAsConsecutiveFrames) {
  cryptoStreamImpl s;
  std::vector<uint8_t> data(3000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i);
  s.Write(std::span(data).first(1000));
  // Two writes show that writeBuf joins its inputs into one run of bytes.
  s.Write(std::span(data).subspan(1000));
  std::vector<uint8_t> sent;
  while (s.HasData()) {
    wire::CryptoFrame f = s.PopCryptoFrame(500);
    EXPECT_LE(f.Length(protocol::Version1), 500);
    if (s.HasData()) {
      // Every frame but the last comes within 10 bytes of the 500 limit, so PopCryptoFrame fills
      // each frame.
      EXPECT_GT(f.Length(protocol::Version1), 490);  // all but the last are filled
    }
    EXPECT_EQ(f.Offset, static_cast<protocol::ByteCount>(sent.size()));
    sent.insert(sent.end(), f.Data.begin(), f.Data.end());
  }
  EXPECT_EQ(sent, data);
}

}  // namespace
}  // namespace quic
