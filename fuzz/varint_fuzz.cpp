// Varint reader: whatever decodes re-encodes to the same bytes at the same length, and
// every decoder agrees.
#include <span>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "quic/quicvarint/varint.h"

namespace qv = quic::quicvarint;

extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  qv::Reader r(in);
  std::vector<uint8_t> out;
  // Reads varints back to back; for each one, Parse on the remaining bytes must agree with Read on
  // both length and value.
  while (r.Len() > 0) {
    const size_t before = r.Pos();
    auto p = qv::Parse(r.Remaining());
    auto v = qv::Read(r);
    // A failed read must match Parse reporting n == 0 and must leave the reader empty, which ends
    // the loop.
    if (!v) {
      FUZZ_CHECK(p.n == 0);
      FUZZ_CHECK(r.Len() == 0);
      break;
    }
    const size_t n = r.Pos() - before;
    FUZZ_CHECK(p.n == n && p.value == *v);
    FUZZ_CHECK(*v <= qv::Max);
    // The input may use a longer form than needed, such as 5 as the two bytes 0x40 0x05, so
    // AppendWithLen must rebuild exactly that form while Append gives the minimal one.
    FUZZ_CHECK(static_cast<size_t>(qv::Len(*v)) <= n);
    out.clear();
    qv::AppendWithLen(out, *v, static_cast<int>(n));
    FUZZ_CHECK(out.size() == n && std::equal(out.begin(), out.end(), in.begin() + static_cast<ptrdiff_t>(before)));
    out.clear();
    qv::Append(out, *v);
    FUZZ_CHECK(out.size() == static_cast<size_t>(qv::Len(*v)));
    qv::Reader back(out);
    FUZZ_CHECK(*qv::Read(back) == *v);
  }
  return 0;
}
