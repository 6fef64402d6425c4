/*
 * Tests the varint codec against fixed byte vectors. Shortest and padded encodings must round-trip
 * through Append, AppendWithLen, Len, Read and Parse, and truncated input must report end of
 * input. Bulk-only sources go through the reader adapter, and sinks through the generic writer.
 * Out-of-range values and lengths must abort with their messages. The BulkSource and Sink structs
 * stand in for streams so that the adapter and writer paths are exercised.
 */
#include "quic/quicvarint/varint.h"

#include <gtest/gtest.h>

#include <vector>

namespace qv = quic::quicvarint;

namespace {

using Bytes = std::vector<uint8_t>;

TEST(Varint, ShortestEncodingsAndBoundaries) {
  struct Case {
    uint64_t v;
    Bytes enc;
  };
  // The cases sit on both sides of each length boundary: 63/64, 16383/16384 and
  // 1073741823/1073741824.
  const Case cases[] = {
      {0, {0x00}},
      {37, {0x25}},
      {63, {0x3f}},
      {64, {0x40, 0x40}},
      {15293, {0x7b, 0xbd}},
      {16383, {0x7f, 0xff}},
      {16384, {0x80, 0x00, 0x40, 0x00}},
      {494878333, {0x9d, 0x7f, 0x3e, 0x7d}},
      {1073741823, {0xbf, 0xff, 0xff, 0xff}},
      {1073741824, {0xc0, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00}},
      {151288809941952652ULL, {0xc2, 0x19, 0x7c, 0x5e, 0xff, 0x14, 0xe8, 0x8c}},
      {qv::Max, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
  };
  // Each case is checked four ways: the appended bytes, Len matching the encoded size, a Reader
  // that consumes exactly all the bytes, and Parse giving the same value and length.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.v);
    Bytes b;
    qv::Append(b, c.v);
    EXPECT_EQ(b, c.enc);
    EXPECT_EQ(qv::Len(c.v), static_cast<int>(c.enc.size()));
    qv::Reader r(c.enc);
    auto got = qv::Read(r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.v);
    EXPECT_EQ(r.Len(), 0u);
    auto p = qv::Parse(c.enc);
    EXPECT_EQ(p.value, c.v);
    EXPECT_EQ(p.n, c.enc.size());
  }
}

TEST(Varint, NonMinimalEncodingsReadAndWrite) {
  struct Case {
    uint64_t v;
    int len;
    Bytes enc;
  };
  const Case cases[] = {
      {37, 1, {0x25}},
      {37, 2, {0x40, 0x25}},
      {37, 4, {0x80, 0x00, 0x00, 0x25}},
      {37, 8, {0xc0, 0, 0, 0, 0, 0, 0, 0x25}},
      {100, 2, {0x40, 0x64}},
      {16383, 4, {0x80, 0x00, 0x3f, 0xff}},
      {16383, 8, {0xc0, 0, 0, 0, 0, 0, 0x3f, 0xff}},
      {1073741823, 8, {0xc0, 0, 0, 0, 0x3f, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " in " << c.len);
    Bytes b;
    qv::AppendWithLen(b, c.v, c.len);
    EXPECT_EQ(b, c.enc);
    qv::Reader r(b);
    auto got = qv::Read(r);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.v);
  }
}

TEST(Varint, TruncatedInputIsTheReadersEndOfInput) {
  // The empty input, and for each longer length prefix an input one byte short. Read must report
  // end of input, and Parse must use 0 bytes.
  const Bytes inputs[] = {{}, {0x40}, {0x80, 0x00, 0x00}, {0xc0, 1, 2, 3, 4, 5, 6}};
  for (const auto& in : inputs) {
    qv::Reader r(in);
    auto got = qv::Read(r);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(net::ErrEOF()));
    EXPECT_EQ(qv::Parse(in).n, 0u);
  }
}

// A source offering only bulk reads, which reports end of input together with its
// last byte, and a custom error after a given number of bytes.
struct BulkSource {
  Bytes data;
  size_t pos = 0;
  net::Error failWith;
  qv::ReadResult Read(std::span<uint8_t> b) {
    // At the end it returns no bytes with failWith, or with end of input when failWith is unset. A
    // read that reaches the last byte reports end of input together with that byte, which
    // byteReader counts as success.
    if (pos >= data.size()) return {0, failWith ? failWith : net::ErrEOF()};
    size_t n = std::min(b.size(), data.size() - pos);
    std::copy_n(data.begin() + static_cast<ptrdiff_t>(pos), n, b.begin());
    pos += n;
    return {n, pos == data.size() && !failWith ? net::ErrEOF() : net::Error()};
  }
};

TEST(Varint, NewReaderAdaptsBulkSources) {
  BulkSource src{{0x80, 0x00, 0x40, 0x00}, 0, {}};
  auto r = qv::NewReader(src);
  auto v = qv::Read(r);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(*v, 16384u);

  // The source's own error is passed on unchanged.
  const net::Error boom = net::Error::msg("boom");
  // 0x40 announces two bytes, so the second one-byte read finds the end and gets boom, which Read
  // passes on unchanged.
  BulkSource failing{{0x40}, 0, boom};
  auto r2 = qv::NewReader(failing);
  auto v2 = qv::Read(r2);
  ASSERT_FALSE(v2);
  EXPECT_TRUE(v2.error().is(boom));

  // A byte reader is used as is.
  qv::Reader mem(Bytes{0x25});
  // Reader has ReadByte, so NewReader returns a reference to the same object.
  auto& same = qv::NewReader(mem);
  EXPECT_EQ(&same, &mem);
}

struct Sink {
  Bytes out;
  int byteWrites = 0, bulkWrites = 0;
  void WriteByte(uint8_t c) {
    out.push_back(c);
    ++byteWrites;
  }
  void Write(std::span<const uint8_t> b) {
    out.insert(out.end(), b.begin(), b.end());
    ++bulkWrites;
  }
};

TEST(Varint, WriterSinkGetsSingleByteOrOneBulkWrite) {
  Sink s;
  qv::Write(s, 63);
  qv::Write(s, 16384);
  qv::WriteWithLen(s, 37, 2);
  // 63 fits in one byte and goes through WriteByte. 16384 takes four bytes in one bulk write.
  // WriteWithLen always writes in bulk, here two bytes.
  EXPECT_EQ(s.out, (Bytes{0x3f, 0x80, 0x00, 0x40, 0x00, 0x40, 0x25}));
  EXPECT_EQ(s.byteWrites, 1);
  EXPECT_EQ(s.bulkWrites, 2);
}

TEST(VarintDeathTest, UnencodableValuesAbort) {
  Bytes b;
  // Max + 1 is 2^62. Append fails inside Put with the hex message, while Len fails with the
  // decimal one.
  EXPECT_DEATH(qv::Append(b, qv::Max + 1), "0x4000000000000000 doesn't fit into 62 bits");
  EXPECT_DEATH(qv::Len(qv::Max + 1), "value doesn't fit into 62 bits: 4611686018427387904");
  EXPECT_DEATH(qv::AppendWithLen(b, 1, 3), "invalid varint length");
  // 16384 needs 4 bytes, so 2 bytes are too few.
  EXPECT_DEATH(qv::AppendWithLen(b, 16384, 2), "cannot encode 16384 in 2 bytes");
}

}  // namespace
