/*
 * Checks GetRetryIntegrityTag against Retry packets whose tags are known. Each test packet is hex
 * that tagOf decodes, strips of its last 16 bytes and re-tags, while printedTag takes those last
 * 16 bytes as the expected answer. Other tests show that the key depends on the version and that
 * the tag depends on the original connection ID. A threaded test alternates versions to exercise
 * the shared buffer under the lock.
 */
#include "quic/internal/handshake/retry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quic/internal/handshake/hex_test_util.h"

namespace quic::handshake {
namespace {

using protocol::ConnectionID;
using testutil::hex;
using testutil::unhex;

// The original Destination Connection ID the sample tags were computed for; tagOf uses it unless
// another is passed.
const ConnectionID kODCID{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

// Retry packets of the appendices, tag included (the last 16 bytes).
constexpr const char* kRetryV1 =
    "ff000000010008f067a5502a4262b5746f6b656e04a265ba2eff4d829058fb3f0f2496ba";
// Printed for draft version 0xff00001f, which shares the draft 29 Retry key and nonce.
constexpr const char* kRetryDraft = "ffff00001f0008f067a5502a4262b5746f6b656ec70ce5de430b4bdb7df1a3833a75f986";
// The version 2 draft's sample, whose tag uses that draft's own Retry key.
constexpr const char* kRetryV2Draft =
    "cf709a50c40008f067a5502a4262b5746f6b656e1dc71130cd1ed39d6efcee5c85806501";

// The tag is computed over every byte except the trailing 16, so a packet shorter than 16 bytes
// would be out of range for first().
std::string tagOf(const char* packet, protocol::VersionNumber v, const ConnectionID& odcid = kODCID) {
  auto p = unhex(packet);
  return hex(GetRetryIntegrityTag(std::span(p).first(p.size() - 16), odcid, v));
}

// The expected tag is the last 16 bytes of the same hex packet, in the same hex form tagOf
// returns, so the strings compare directly.
std::string printedTag(const char* packet) {
  auto p = unhex(packet);
  return hex(std::span(p).last(16));
}

TEST(RetryIntegrityTag, MatchesPublishedPackets) {
  EXPECT_EQ(tagOf(kRetryV1, protocol::Version1), printedTag(kRetryV1));
  EXPECT_EQ(tagOf(kRetryDraft, protocol::VersionDraft29), printedTag(kRetryDraft));
  EXPECT_EQ(tagOf(kRetryV2Draft, protocol::Version2), printedTag(kRetryV2Draft));
}

// The packet bytes are fixed and only the version changes, so any equal pair of tags would mean
// two versions shared a key.
TEST(RetryIntegrityTag, EachVersionHasItsOwnKey) {
  // The same bytes get three different tags under the three versions.
  for (const char* packet : {kRetryV1, kRetryDraft, kRetryV2Draft}) {
    const auto v1 = tagOf(packet, protocol::Version1);
    const auto v2 = tagOf(packet, protocol::Version2);
    const auto draft = tagOf(packet, protocol::VersionDraft29);
    EXPECT_NE(v1, v2);
    EXPECT_NE(v1, draft);
    EXPECT_NE(v2, draft);
  }
}

TEST(RetryIntegrityTag, DependsOnTheOriginalConnectionID) {
  const auto withID = tagOf(kRetryV1, protocol::Version1);
  // An empty ID still adds a zero length byte to the pseudo-packet, so its tag differs from that
  // of the 8-byte ID.
  const auto empty = tagOf(kRetryV1, protocol::Version1, ConnectionID{});
  EXPECT_NE(empty, withID);
  // Two calls with the same input give the same tag, since the nonce and the per-packet input are
  // fixed.
  EXPECT_EQ(empty, tagOf(kRetryV1, protocol::Version1, ConnectionID{}));
  // {0x83} is the first byte of kODCID. The differing length prefix and the missing bytes must
  // change the tag.
  EXPECT_NE(tagOf(kRetryV1, protocol::Version1, ConnectionID{0x83}), withID);
}

TEST(RetryIntegrityTag, ConcurrentCallersGetTheirOwnTags) {
  const auto wantV1 = printedTag(kRetryV1);
  const auto wantDraft = printedTag(kRetryDraft);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  // Four threads make 500 calls each, 2000 in all. Each counts mismatches in an atomic so that the
  // result is read only after join.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        // (t + i) % 2 alternates the version per call and is offset per thread, so at any moment
        // threads are likely to be computing tags for different versions.
        bool v1 = (t + i) % 2 == 0;
        auto got = v1 ? tagOf(kRetryV1, protocol::Version1) : tagOf(kRetryDraft, protocol::VersionDraft29);
        if (got != (v1 ? wantV1 : wantDraft)) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
}  // namespace quic::handshake
