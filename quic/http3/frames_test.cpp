/*
 * Checks the frame code by feeding byte strings to parseNextFrame through an in-memory reader. A
 * table of cases runs at three read chunk sizes, each comparing the frame or error text, the bytes
 * left unread and the types offered to a handler that passes, hijacks or fails. Separate tests
 * cover the hijack sentinel, read errors passed through, the largest accepted SETTINGS frame and
 * the bytes each Write appends, ending with a SETTINGS write-then-parse round trip.
 */
#include "quic/http3/frames.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quic/http3/io_test_support.h"
#include "quic/quicvarint/varint.h"

namespace quic::http3 {
namespace {

using testing::memReader;
using testing::runSync;

// Two hex digits per byte, with spaces between bytes skipped; a single trailing digit is dropped
// because the loop needs two characters left.
std::vector<uint8_t> hex(std::string_view s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(s.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Takes a by value, so the result is a's bytes then b's without changing the caller's vector.
std::vector<uint8_t> cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::vector<uint8_t> frameBytes(uint64_t type, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> b;
  quicvarint::Append(b, type);
  quicvarint::Append(b, payload.size());
  return cat(b, payload);
}

// A SETTINGS frame whose payload is exactly n bytes (n >= 2, n != 4): distinct
// two-byte identifiers with one-byte values, and one pair of one-byte varints.
std::vector<uint8_t> settingsOfSize(size_t n) {
  std::vector<uint8_t> payload;
  uint64_t id = 0x1000;
  // Each round adds a two-byte varint id and a zero value, three bytes, while at least 5 or
  // exactly 3 remain; 2 bytes then left become the last pair. For n = 8192, 2730 rounds leave 2,
  // so 2731 settings; n = 4 would stay unfilled. Ids from 0x1000 stay below 16384, so they keep
  // two bytes and never collide with the last pair.
  while (n - payload.size() >= 5 || n - payload.size() == 3) {
    quicvarint::Append(payload, id++);
    payload.push_back(0);
  }
  if (n - payload.size() == 2) payload.insert(payload.end(), {0x21, 0x00});
  return frameBytes(0x04, payload);
}

enum class handlerKind { none, passes, hijacks, fails };

struct parseCase {
  const char* name;
  std::vector<uint8_t> input;
  handlerKind handler;
  std::optional<Frame> want;  // the frame, or else
  std::string wantErr;        // the error text
  size_t wantUnread;          // bytes the reader must leave on the stream
  // Empty when the handler must never be called.
  std::vector<FrameType> offered = {};  // types the handler was asked about
};

std::vector<parseCase> parseCases() {
  const auto data5 = hex("00 05 6162636465");
  const auto maxLen = hex("21 ff ff ff ff ff ff ff ff");  // reserved type, length 2^62-1
  settingsFrame withOther;
  withOther.Other = {{0x21, 7}, {6, 100}};
  settingsFrame datagram;
  datagram.Datagram = true;
  return {
      {"data header only", data5, handlerKind::none, dataFrame{5}, "", 5},
      {"headers header only", hex("01 03 000000"), handlerKind::none, headersFrame{3}, "", 3},
      {"headers with huge length", hex("01 ff ff ff ff ff ff ff ff"), handlerKind::none,
       headersFrame{quicvarint::Max}, "", 0},
      {"goaway skipped", cat(hex("07 01 00"), hex("01 02 0000")), handlerKind::none, headersFrame{2}, "", 2},
      {"several known types skipped", cat(hex("03 01 00 05 02 0000 0d 00"), data5), handlerKind::none,
       dataFrame{5}, "", 5},
      {"reserved type skipped", cat(hex("21 03 010203"), data5), handlerKind::none, dataFrame{5}, "", 5},
      {"reserved type offered, not taken", cat(hex("21 03 010203"), data5), handlerKind::passes, dataFrame{5}, "",
       5, {0x21}},
      {"reserved type hijacked before its length", hex("21 03 010203"), handlerKind::hijacks, std::nullopt,
       "hijacked", 4, {0x21}},
      {"handler error returned", hex("21 03 010203"), handlerKind::fails, std::nullopt, "handler says no", 4,
       {0x21}},
      {"defined types not offered", cat(hex("07 01 00"), data5), handlerKind::hijacks, dataFrame{5}, "", 5},
      {"empty stream", {}, handlerKind::none, std::nullopt, "EOF", 0},
      {"empty stream, handler told with type 0", {}, handlerKind::passes, std::nullopt, "EOF", 0, {0}},
      {"empty stream, handler hijacks", {}, handlerKind::hijacks, std::nullopt, "hijacked", 0, {0}},
      {"end after a skipped frame", hex("07 01 00"), handlerKind::none, std::nullopt, "EOF", 0},
      {"type varint cut short", hex("40"), handlerKind::none, std::nullopt, "EOF", 0},
      {"length varint cut short", hex("00 40"), handlerKind::none, std::nullopt, "EOF", 0},
      {"skipped payload cut short", hex("07 05 0000"), handlerKind::none, std::nullopt, "EOF", 0},
      {"maximal skipped length is read, not allocated", cat(maxLen, std::vector<uint8_t>(5000, 0)),
       handlerKind::none, std::nullopt, "EOF", 0},
      {"settings datagram", hex("04 03 4276 01"), handlerKind::none, datagram, "", 0},
      {"settings datagram off, others kept", hex("04 08 4276 00 21 07 06 4064"), handlerKind::none, withOther,
       "", 0},
      {"settings empty", cat(hex("04 00"), data5), handlerKind::none, settingsFrame{}, "", data5.size()},
      {"settings of 8193 bytes refused unread", hex("04 6001"), handlerKind::none, std::nullopt,
       "unexpected size for SETTINGS frame: 8193", 0},
      {"settings datagram value 2", hex("04 03 4276 02"), handlerKind::none, std::nullopt,
       "invalid value for H3_DATAGRAM: 2", 0},
      {"settings datagram twice", hex("04 06 4276 01 4276 01"), handlerKind::none, std::nullopt,
       "duplicate setting: 630", 0},
      {"settings other twice", hex("04 04 06 01 06 02"), handlerKind::none, std::nullopt, "duplicate setting: 6", 0},
      {"settings pair cut short", hex("04 02 4276"), handlerKind::none, std::nullopt, "EOF", 0},
      {"settings payload cut short", hex("04 05 0102"), handlerKind::none, std::nullopt, "EOF", 0},
  };
}

// Each case is checked for its result, the bytes left on the stream and the types offered, at
// every chunk size.
TEST(ParseNextFrame, Table) {
  for (const auto& c : parseCases()) {
    // Whole reads and one-byte reads must agree: the reader may never take more than
    // the frame header of the frame it returns.
    for (size_t chunk : {size_t{1}, size_t{3}, SIZE_MAX}) {
      SCOPED_TRACE(std::string(c.name) + ", chunk " + std::to_string(chunk));
      memReader r(c.input, chunk);
      std::vector<FrameType> offered;
      unknownFrameHandlerFunc h;
      if (c.handler != handlerKind::none) {
        // Records each type offered and, for the type 0 call made when a stream ends between
        // frames, expects EOF; then passes, hijacks or fails according to the case.
        h = [&, kind = c.handler](FrameType t, net::Error err) -> std::pair<bool, net::Error> {
          offered.push_back(t);
          if (t == 0) {
            EXPECT_TRUE(err.is(net::ErrEOF()));
          }
          if (kind == handlerKind::hijacks) return {true, {}};
          if (kind == handlerKind::fails) return {false, net::Error::msg("handler says no")};
          return {false, {}};
        };
      }
      auto f = runSync(parseNextFrame(r, h));
      if (c.wantErr.empty()) {
        ASSERT_TRUE(f) << f.error().message();
        if (c.want) {
          EXPECT_TRUE(*f == *c.want) << FrameTypeName(*f);
        }
      } else {
        ASSERT_FALSE(f);
        EXPECT_EQ(f.error().message(), c.wantErr);
      }
      // wantUnread proves the reader stopped at the returned header: data5 leaves its 5 payload
      // bytes, and a hijack before the length leaves the 4 bytes after the type.
      EXPECT_EQ(r.Unread(), c.wantUnread);
      EXPECT_EQ(offered, c.offered);
    }
  }
}

// The hijack error must be errHijacked itself, matched with is and not only by its text; the
// zero-length reserved frame is offered before its length is read.
TEST(ParseNextFrame, HijackedIsTheSentinel) {
  memReader r(hex("21 00"));
  auto f = runSync(parseNextFrame(r, [](FrameType, net::Error) { return std::pair<bool, net::Error>{true, {}}; }));
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().is(errHijacked()));
}

// No handler is set, so Fail returns the reader's own error whether the stream ends before a type,
// inside a skipped payload or inside a SETTINGS payload.
TEST(ParseNextFrame, ReadErrorsPassThrough) {
  const net::Error reset = net::Error::msg("stream reset");
  for (auto input : {hex(""), hex("07 05 00"), hex("04 03 4276")}) {
    memReader r(input);
    r.endErr = reset;
    auto f = runSync(parseNextFrame(r));
    ASSERT_FALSE(f);
    EXPECT_TRUE(f.error().is(reset));
  }
}

// 8192 is maxSettingsFrameSize, the largest length accepted; settingsOfSize fills it with 2731
// settings.
TEST(ParseNextFrame, LargestSettingsFrameParses) {
  memReader r(settingsOfSize(8192));
  auto f = runSync(parseNextFrame(r));
  ASSERT_TRUE(f) << f.error().message();
  auto* s = std::get_if<settingsFrame>(&*f);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Other.size(), 2731u);
}

TEST(FrameWrite, Bytes) {
  struct {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> write;
    std::vector<uint8_t> want;
  } cases[] = {
      {"data", [](auto& b) { dataFrame{0x4000}.Write(b); }, hex("00 80004000")},
      {"headers", [](auto& b) { headersFrame{5}.Write(b); }, hex("01 05")},
      {"settings datagram only", [](auto& b) { settingsFrame{true, {}}.Write(b); }, hex("04 03 4276 01")},
      {"settings without datagram", [](auto& b) { settingsFrame{false, {}}.Write(b); }, hex("04 00")},
      {"settings others", [](auto& b) { settingsFrame{false, {{6, 100}}}.Write(b); }, hex("04 03 06 4064")},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> b = {0xee};  // appends, never overwrites
    c.write(b);
    EXPECT_EQ(b, cat({0xee}, c.want)) << c.name;
  }
}

TEST(FrameWrite, SettingsRoundTrip) {
  // Covers all four varint sizes: 0, 6 and 0x21 take one byte, 0x276 and 0x1f * 7 + 0x21 two,
  // 16384 four and quicvarint::Max eight, so Len, Append and the reader must agree on each.
  settingsFrame s{true, {{0, 0}, {6, 16384}, {0x21, quicvarint::Max}, {0x1f * 7 + 0x21, 1}}};
  std::vector<uint8_t> b;
  s.Write(b);
  memReader r(b);
  auto f = runSync(parseNextFrame(r));
  ASSERT_TRUE(f) << f.error().message();
  // Equality needs the datagram flag back in Datagram and every other pair back in Other.
  EXPECT_TRUE(*f == Frame(s));
}

}  // namespace
}  // namespace quic::http3
