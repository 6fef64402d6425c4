/*
 * Tests gzipReader by compressing texts with zlib in gzip mode, serving them through memReader in
 * chunks, and draining the reader with runSync. The cases cover decoding across chunk and buffer
 * sizes, concatenated and empty members, malformed or truncated bodies with errors that keep
 * coming back, and body errors and Close passing through to the body.
 */
#include "quic/http3/gzip_reader.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "quic/http3/io_test_support.h"

namespace quic::http3 {
namespace {

using testing::memReader;
using testing::runSync;

std::vector<uint8_t> gzip(std::string_view text) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The deflateBound size plus slack lets a single Z_FINISH call finish the stream; the vector is
  // then cut to total_out.
  std::vector<uint8_t> out(deflateBound(&zs, text.size()) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = out.data();
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A text with long repeats and some variety, so it compresses but not to nothing.
std::string sample(size_t n) {
  // Deterministic, because x always starts at 1, so two calls with the same n give the same text;
  // the body-error test relies on this.
  std::string s;
  uint32_t x = 1;
  while (s.size() < n) {
    x = x * 1103515245 + 12345;
    s += "line " + std::to_string(x >> 20) + " of the body\n";
  }
  // Truncates the last line so the length is exactly n.
  s.resize(n);
  return s;
}

struct readAll {
  std::string data;
  net::Error err;  // the error that ended reading (EOF on success)
};

// res.n is appended even when err is set, because the last bytes can arrive with the error. The
// loop cap turns a reader that never ends into a test failure rather than a hang.
readAll drain(gzipReader& r, size_t bufSize) {
  readAll out;
  std::vector<uint8_t> buf(bufSize);
  for (int i = 0; i < 1000000; ++i) {
    IOResult res = runSync(r.Read(buf));
    out.data.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err) {
      out.err = res.err;
      return out;
    }
  }
  ADD_FAILURE() << "reading never ended";
  return out;
}

TEST(GzipReader, Decodes) {
  const std::string text = sample(100000);
  std::vector<uint8_t> twoMembers = gzip("first member, ");
  const auto second = gzip("second member");
  twoMembers.insert(twoMembers.end(), second.begin(), second.end());
  struct {
    const char* name;
    std::vector<uint8_t> body;
    std::string want;
  } cases[] = {
      {"large body", gzip(text), text},
      {"empty member", gzip(""), ""},
      {"members one after another", twoMembers, "first member, second member"},
      {"empty body", {}, ""},
  };
  for (const auto& c : cases) {
    // Chunk 7 splits the gzip header and members across many body reads. A 1000-byte buffer fills
    // before a member ends, while 1<<17 (131072) exceeds the 100000-byte text.
    for (size_t chunk : {size_t{7}, SIZE_MAX}) {
      for (size_t buf : {size_t{1000}, size_t{1} << 17}) {
        SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk) + " buf " + std::to_string(buf));
        gzipReader r(std::make_unique<memReader>(c.body, chunk));
        auto got = drain(r, buf);
        EXPECT_TRUE(got.err.is(net::ErrEOF())) << got.err.message();
        EXPECT_EQ(got.data, c.want);
      }
    }
  }
}

TEST(GzipReader, BadBodiesFailAndKeepFailing) {
  const std::string text = sample(20000);
  const auto good = gzip(text);
  // The first n bytes of the good stream.
  auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)); };
  auto badCRC = good;
  // A gzip trailer is the CRC-32 followed by the 4-byte length, so the sixth byte from the end
  // lies inside the CRC.
  badCRC[badCRC.size() - 6] ^= 0x01;
  auto badDeflate = good;
  badDeflate[10] = 0xff;  // first deflate byte: reserved block type
  auto trailingJunk = gzip("x");
  // After member "x" ends, the two extra bytes start a new member whose header check fails; "x" is
  // still delivered first.
  trailingJunk.insert(trailingJunk.end(), {'!', '!'});
  struct {
    const char* name;
    std::vector<uint8_t> body;
    std::string wantErr;
    std::string text = {};  // what the body decodes to, as far as it is good
  } cases[] = {
      {"not gzip", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, "gzip: incorrect header check"},
      {"header cut short", cut(5), "unexpected EOF"},
      {"cut inside the data", cut(good.size() / 2), "unexpected EOF"},
      {"cut inside the trailer", cut(good.size() - 3), "unexpected EOF"},
      {"checksum wrong", badCRC, "gzip: incorrect data check"},
      {"corrupt deflate data", badDeflate, "gzip: invalid block type"},
      {"junk after a member", trailingJunk, "gzip: incorrect header check", "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gzipReader r(std::make_unique<memReader>(c.body, 100));
    auto got = drain(r, 4096);
    EXPECT_EQ(got.err.message(), c.wantErr);
    // An empty text field means the full sample text is the reference.
    const std::string& want = c.text.empty() ? text : c.text;
    EXPECT_LE(got.data.size(), want.size());
    // Only a prefix is compared, since how much is output before the fault depends on where zlib
    // detects it.
    EXPECT_EQ(got.data, want.substr(0, got.data.size())) << "bytes before the fault are the real ones";
    std::vector<uint8_t> buf(16);
    // A further read with a small buffer must give no bytes and the identical stored error.
    IOResult again = runSync(r.Read(buf));
    EXPECT_EQ(again.n, 0u);
    EXPECT_TRUE(again.err.same(got.err)) << "the same error again: " << again.err.message();
  }
}

TEST(GzipReader, BodyErrorsPassThroughAndCloseReachesTheBody) {
  const net::Error reset = net::Error::msg("stream reset");
  const auto good = gzip(sample(5000));
  // The stream fails part way: the failure is returned, not a decoding error.
  auto cutBody = std::make_unique<memReader>(std::vector<uint8_t>(good.begin(), good.begin() + 40), 50);
  // The 40 bytes come in one read together with the reset, so bodyErr_ is set and bodyEnded_ never
  // is; the reset, not the truncation error, is returned.
  cutBody->endErr = reset;
  gzipReader cut(std::move(cutBody));
  EXPECT_TRUE(drain(cut, 4096).err.is(reset));

  // All bytes arrive, then the reset instead of the end: the data is complete and the
  // reset is still reported.
  auto body = std::make_unique<memReader>(good, 50);
  memReader* raw = body.get();
  // Even though the member completes, the end arrives as the reset rather than EOF, so the reset
  // is reported after the data.
  raw->endErr = reset;
  gzipReader r(std::move(body));
  auto got = drain(r, 4096);
  EXPECT_EQ(got.data, sample(5000));
  EXPECT_TRUE(got.err.is(reset));
  // memReader's Close returns an empty error, and closed shows that the call reached it.
  EXPECT_FALSE(r.Close());
  EXPECT_TRUE(raw->closed);
}

}  // namespace
}  // namespace quic::http3
