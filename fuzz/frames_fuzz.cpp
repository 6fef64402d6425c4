// Frame parser at every level: whatever parses is written again with Length equal to the
// bytes written, and parsing what was written gives the same bytes once more. STREAM and
// CRYPTO splitting keeps every byte and fits the budget.
#include <span>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "quic/internal/wire/frame_parser.h"

using namespace quic;
using namespace quic::protocol;

namespace {

// Writes one frame, requiring that the write reports no error and that Length predicts exactly the
// number of bytes produced.
std::vector<uint8_t> writeFrame(const wire::Frame& f) {
  std::vector<uint8_t> b;
  FUZZ_CHECK(!wire::Write(f, b, Version1));
  FUZZ_CHECK(static_cast<ByteCount>(b.size()) == wire::Length(f, Version1));
  return b;
}

// A STREAM frame with no data and no FIN is not written back.
bool writable(const wire::Frame& f) {
  if (auto* s = std::get_if<wire::StreamFrame>(&f)) return !s->Data.empty() || s->Fin;
  return true;
}

// Ranges run from highest to lowest, and each pair is separated by at least one missing packet;
// for example, a previous Smallest of 10 allows a Largest of at most 8.
void checkAck(const wire::AckFrame& a) {
  FUZZ_CHECK(!a.AckRanges.empty());
  for (size_t i = 0; i < a.AckRanges.size(); ++i) {
    FUZZ_CHECK(a.AckRanges[i].Smallest >= 0 && a.AckRanges[i].Smallest <= a.AckRanges[i].Largest);
    if (i) FUZZ_CHECK(a.AckRanges[i].Largest + 1 < a.AckRanges[i - 1].Smallest);
  }
  FUZZ_CHECK(a.AcksPacket(a.LargestAcked()) && a.AcksPacket(a.LowestAcked()));
  // With a gap, the packet just above the second range must be reported as not acked.
  if (a.HasMissingRanges()) FUZZ_CHECK(!a.AcksPacket(a.AckRanges[1].Largest + 1));
  FUZZ_CHECK(a.DelayTime.count() >= 0);
}

// Takes the frame by value, so the split changes only this copy; the head must fit maxSize,
// offsets must line up, and head data followed by the remainder must equal the original data.
template <class F>
void checkSplit(F f, ByteCount maxSize) {
  const auto all = f.Data;
  const ByteCount offset = f.Offset;
  auto [head, split] = f.MaybeSplitOffFrame(maxSize, Version1);
  if (!head) return;
  FUZZ_CHECK(split);
  FUZZ_CHECK(head->Length(Version1) <= maxSize);
  FUZZ_CHECK(head->Offset == offset && f.Offset == offset + static_cast<ByteCount>(head->Data.size()));
  std::vector<uint8_t> joined = head->Data;
  joined.insert(joined.end(), f.Data.begin(), f.Data.end());
  FUZZ_CHECK(joined == all);
  if constexpr (std::is_same_v<F, wire::StreamFrame>) {
    // Both STREAM pieces are handed back through PutBack once checked.
    head->PutBack();
    f.PutBack();
  }
}

}  // namespace

extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // Bits of the first byte select an encryption level from 1 to 4 and whether DATAGRAM frames are
  // accepted; the second byte gives an ACK delay exponent from 0 to 20 and a split budget from 1
  // to 256.
  const auto level = static_cast<EncryptionLevel>(1 + data[0] % 4);
  const bool datagrams = data[0] & 0x10;
  const uint8_t exponent = data[1] % 21;
  const ByteCount splitBudget = 1 + data[1];
  quicvarint::Reader r(std::span<const uint8_t>(data + 2, size - 2));

  wire::FrameParser p(datagrams, Version1);
  p.SetAckDelayExponent(exponent);
  // Written frames are parsed again at 1-RTT with datagrams enabled.
  wire::FrameParser again(true, Version1);
  again.SetAckDelayExponent(3);  // the exponent our own writer uses

  // At most 64 frames are parsed per input.
  for (int i = 0; i < 64; ++i) {
    auto f = p.ParseNext(r, level);
    if (!f) {
      // Every parse failure must be a transport error.
      FUZZ_CHECK(f.error().as<qerr::TransportError>() != nullptr);
      break;
    }
    // An empty result means the input has no more frames.
    if (!f->has_value()) break;
    wire::Frame& frame = **f;
    FUZZ_CHECK(wire::IsFrameAllowedAtLevel(frame, level));
    (void)wire::FrameString(frame);
    if (auto* a = std::get_if<wire::AckFrame>(&frame)) checkAck(*a);
    if (!writable(frame)) continue;

    const std::vector<uint8_t> b = writeFrame(frame);
    quicvarint::Reader rb(b);
    auto back = again.ParseNext(rb, Encryption1RTT);
    FUZZ_CHECK(back && back->has_value());
    // The re-parse must consume every written byte, and writing its result again must reproduce
    // the same bytes.
    FUZZ_CHECK(rb.Len() == 0);
    FUZZ_CHECK(writeFrame(**back) == b);

    if (auto* s = std::get_if<wire::StreamFrame>(&frame)) {
      checkSplit(*s, splitBudget);
      s->PutBack();
    }
    if (auto* c = std::get_if<wire::CryptoFrame>(&frame)) checkSplit(*c, splitBudget);
    // The re-parsed STREAM frame is handed back as well.
    if (auto* s = std::get_if<wire::StreamFrame>(&**back)) s->PutBack();
  }
  return 0;
}
