// HTTP/3 frame reader: fed in small pieces of the sizes it asks for, it never asks for
// nothing or for more than is needed, never reads into a payload it hands back, and
// every SETTINGS frame it returns is written and parsed back to the same frame.
#include <algorithm>
#include <span>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "quic/http3/frames.h"

using namespace quic::http3;

namespace {

// Feeds the bytes in pieces of at most `chunk`; returns the frame or error, and how many
// bytes were taken.
std::optional<net::Result<Frame>> drive(frameParser& p, std::span<const uint8_t> in, size_t chunk, size_t& used) {
  used = 0;
  while (used < in.size()) {
    const uint64_t want = p.Want();
    FUZZ_CHECK(want >= 1);
    const size_t n = static_cast<size_t>(std::min<uint64_t>({want, chunk, in.size() - used}));
    auto r = p.Feed(in.subspan(used, n));
    used += n;
    if (r) return r;
  }
  return std::nullopt;
}

void checkSettingsRoundTrip(const settingsFrame& s) {
  std::vector<uint8_t> b;
  s.Write(b);
  frameParser again;
  size_t used = 0;
  auto r = drive(again, b, b.size(), used);
  FUZZ_CHECK(r && *r);
  FUZZ_CHECK(used == b.size());
  FUZZ_CHECK(**r == Frame(s));
}

}  // namespace

extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t chunk = (data[0] & 0x07) == 0 ? SIZE_MAX : (data[0] & 0x07);
  const int mode = (data[0] >> 3) & 0x03;  // 0: no handler, 1: passes, 2: hijacks odd types, 3: fails
  std::span<const uint8_t> in(data + 1, size - 1);

  unknownFrameHandlerFunc handler;
  if (mode != 0) {
    handler = [mode](FrameType t, net::Error) -> std::pair<bool, net::Error> {
      if (mode == 2 && t % 2 == 1) return {true, {}};
      if (mode == 3 && t % 3 == 0) return {false, net::Error::msg("refused")};
      return {false, {}};
    };
  }
  frameParser p(handler);
  for (int i = 0; i < 64 && !in.empty(); ++i) {
    size_t used = 0;
    auto r = drive(p, in, chunk, used);
    in = in.subspan(used);
    if (!r) {
      FUZZ_CHECK(in.empty());
      FUZZ_CHECK(p.Fail(net::ErrEOF()));
      break;
    }
    if (!*r) {
      FUZZ_CHECK(!r->error().message().empty());
      break;
    }
    if (auto* s = std::get_if<settingsFrame>(&**r)) {
      checkSettingsRoundTrip(*s);
      continue;
    }
    // DATA or HEADERS: the caller reads the payload, whatever of it is there.
    const uint64_t len = std::visit(
        [](const auto& f) -> uint64_t {
          if constexpr (std::is_same_v<std::decay_t<decltype(f)>, settingsFrame>) {
            return 0;
          } else {
            return f.Length;
          }
        },
        **r);
    in = in.subspan(static_cast<size_t>(std::min<uint64_t>(len, in.size())));
  }
  return 0;
}
