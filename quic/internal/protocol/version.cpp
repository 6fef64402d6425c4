#include "quic/internal/protocol/version.h"

#include "net/error.h"

namespace quic::protocol {

std::string String(VersionNumber v) {
  switch (v) {
    case Version1: return "v1";
    case Version2: return "v2";
    case VersionDraft29: return "draft-29";
    case VersionWhatever: return "whatever";
    case VersionUnknown: return "unknown";
  }
  const uint32_t x = v;
  if (x >= 0x51303031 && x <= 0x51303439) {
    // Legacy "Q0nn" versions: the last two ASCII digits give the number.
    const uint32_t n = 10 * (x - 0x51303030) / 256 + (x % 16);
    return net::sprintf("gQUIC %u", n);
  }
  return net::sprintf("0x%x", x);  // "0x0" for zero too, unlike %#x
}

}  // namespace quic::protocol
