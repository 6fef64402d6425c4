/*
 * Computes the 16-byte Retry integrity tag by sealing an empty plaintext under a fixed per-version
 * AES-128-GCM key and nonce, with a pseudo-packet as the authenticated input. The pseudo-packet is
 * the original Destination Connection ID, prefixed by its length, followed by the Retry packet
 * without its tag. The three AEADs and the scratch buffer live in one lazily built process-wide
 * state guarded by a single mutex, so concurrent callers take turns.
 */
#include "quic/internal/handshake/retry.h"

#include <mutex>
#include <vector>

#include "net/error.h"
#include "quic/internal/handshake/cipher_suite.h"

namespace quic::handshake {

namespace {

// One key and nonce pair per AEAD in retryState: the first for Version1, the V2 pair for Version2,
// and the old pair for every other version number.
constexpr uint8_t retryKey[16] = {0xbe, 0x0c, 0x69, 0x0b, 0x9f, 0x66, 0x57, 0x5a,
                                  0x1d, 0x76, 0x6b, 0x54, 0xe3, 0x68, 0xc8, 0x4e};
constexpr uint8_t retryNonce[12] = {0x46, 0x15, 0x99, 0xd3, 0x5d, 0x63,
                                    0x2b, 0xf2, 0x23, 0x98, 0x25, 0xbb};
constexpr uint8_t retryKeyV2[16] = {0xba, 0x85, 0x8d, 0xc7, 0xb4, 0x3d, 0xe5, 0xdb,
                                    0xf8, 0x76, 0x17, 0xff, 0x4a, 0xb2, 0x53, 0xdb};
constexpr uint8_t retryNonceV2[12] = {0x14, 0x1b, 0x99, 0xc2, 0x39, 0xb0,
                                      0x3e, 0x78, 0x5d, 0x6a, 0x2e, 0x9f};
constexpr uint8_t oldRetryKey[16] = {0xcc, 0xce, 0x18, 0x7e, 0xd0, 0x9a, 0x09, 0xd0,
                                     0x57, 0x28, 0x15, 0x5a, 0x6c, 0xb9, 0x6b, 0xe1};
constexpr uint8_t oldRetryNonce[12] = {0xe5, 0x49, 0x30, 0xf9, 0x7f, 0x21,
                                       0x36, 0xf0, 0x53, 0x0a, 0x8c, 0x1c};

// The Retry AEADs and the pseudo-packet buffer are shared by the whole process and
// guarded by one lock. The fixed nonce is the AEAD's IV; the per-packet input stays 0.
struct retryState {
  std::mutex mu;
  AEAD retryAEAD{AEAD::Algorithm::AES128GCM, retryKey, retryNonce};
  AEAD retryAEADV2{AEAD::Algorithm::AES128GCM, retryKeyV2, retryNonceV2};
  AEAD oldRetryAEAD{AEAD::Algorithm::AES128GCM, oldRetryKey, oldRetryNonce};
  std::vector<uint8_t> buf;
};

// A function-local static is built once, on first call, and C++ makes that first construction
// thread-safe, so the three AEADs are keyed only once per process.
retryState& state() {
  static retryState s;
  return s;
}

}  // namespace

std::array<uint8_t, 16> GetRetryIntegrityTag(std::span<const uint8_t> retry,
                                             const protocol::ConnectionID& origDestConnID,
                                             protocol::VersionNumber version) {
  retryState& s = state();
  // The lock covers the whole call because both the scratch buffer and the AEAD objects are shared
  // by every caller.
  std::lock_guard lock(s.mu);
  s.buf.clear();
  auto odcid = origDestConnID.Bytes();
  // One length byte, then the ID, then the Retry bytes. With the 8-byte test ID the buffer starts
  // 0x08, then those 8 bytes, and the Retry packet begins at offset 9. An empty ID gives a single
  // 0x00 prefix.
  s.buf.push_back(static_cast<uint8_t>(odcid.size()));
  s.buf.insert(s.buf.end(), odcid.begin(), odcid.end());
  s.buf.insert(s.buf.end(), retry.begin(), retry.end());

  std::array<uint8_t, 16> tag{};
  // Only an exact match on Version1 or Version2 picks those keys; any other version, draft or
  // unknown, falls through to the old AEAD.
  AEAD& aead = version == protocol::Version1   ? s.retryAEAD
               : version == protocol::Version2 ? s.retryAEADV2
                                               : s.oldRetryAEAD;
  // With nothing to encrypt, sealing produces only the authentication tag, so exactly 16 bytes are
  // expected in tag. Any other count aborts rather than returning a partial tag.
  size_t n = aead.Seal(tag, {}, 0, s.buf);
  if (n != tag.size()) BUG_ABORT(net::sprintf("unexpected Retry integrity tag length: %zu", n).c_str());
  // Leaves no packet bytes in the shared buffer after the call; the allocated capacity is kept for
  // the next caller.
  s.buf.clear();
  return tag;
}

}  // namespace quic::handshake
