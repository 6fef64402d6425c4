// Packet AEAD, header protection and long-header sealers: the short-header example of
// RFC 9001 A.5 (and of the version 2 draft), header bit masks, and the Initial key drop.
#include "quic/internal/handshake/aead.h"

#include <gtest/gtest.h>

#include "quic/internal/handshake/hex_test_util.h"
#include "quic/internal/handshake/labels.h"

namespace quic::handshake {
namespace {

using testutil::hex;
using testutil::unhex;

// Traffic secret shared by both rows of the ChaCha20 case. Each row's expected key, IV and
// header-protection key come from expanding it with that version's labels.
const auto kChaChaSecret = unhex("9ac4f4f22615332042d6502614826c1a4790c5e18f2d44d01703159bc6ce7ff1");

// Derives the keys, seals a one-byte PING payload in place, adds header protection and compares
// the bytes with the published packet. It then undoes each step to check the round trip.
TEST(ChaCha20ShortHeader, MatchesPublishedPacket) {
  struct Case {
    const char* name;
    protocol::VersionNumber version;
    const char* key;
    const char* iv;
    const char* hp;
    const char* packet;
  } cases[] = {
      {"v1", protocol::Version1, "c6d98ff3441c3fe1b2182094f69caa2ed4b716b65488960a7a984979fb23e1c8",
       "e0459b3474bdd0e44a41c144", "25a282b9e82f06f21f488917a4fc8f1b73573685608597d0efcb076b0ab7a7a4",
       "4cfe4189655e5cd55c41f69080575d7999c25a5bfb"},
      {"v2draft", protocol::Version2, "3bfcddd72bcf02541d7fa0dd1f5f9eeea817e09a6963a0e6c7df0f9a1bab90f2",
       "a6b5bc6ab7dafce30ffff5dd", "d659760d2ba434a226fd37b35c69e2da8211d10c4f12538787d65645d5d1b8e2",
       "5558b1c60ae7b6b932bc27d786f4bc2bb20f2162ba"},
  };
  const auto* suite = getCipherSuite(TLS_CHACHA20_POLY1305_SHA256);
  ASSERT_NE(suite, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(hkdfExpandLabel(suite->Hash, kChaChaSecret, {}, keyLabel(c.version), 32)), c.key);
    EXPECT_EQ(hex(hkdfExpandLabel(suite->Hash, kChaChaSecret, {}, ivLabel(c.version), 12)), c.iv);
    EXPECT_EQ(hex(hkdfExpandLabel(suite->Hash, kChaChaSecret, {}, hpLabel(c.version), 32)), c.hp);

    auto aead = createAEAD(*suite, kChaChaSecret, c.version);
    auto hp = newHeaderProtector(*suite, kChaChaSecret, false, c.version);
    // PING in a packet with an empty connection ID, 3-byte packet number, pn 654360564.
    std::vector<uint8_t> pkt = unhex("4200bff4");
    // The payload is the single PING frame byte. Overhead() more bytes are reserved so Seal can
    // write ciphertext and tag in place.
    pkt.push_back(0x01);
    pkt.resize(pkt.size() + AEAD::Overhead());
    // body starts after the 4-byte header (first byte plus 3 packet-number bytes), and that header
    // is the associated data.
    std::span<uint8_t> body = std::span(pkt).subspan(4);
    aead->Seal(body, body.first(1), 654360564, std::span(pkt).first(4));
    // The 16-byte sample starts 4 bytes after the packet-number offset (1 + 4 = 5). With a 1-byte
    // payload it covers exactly the tag, bytes 5 to 20 of the 21.
    hp->EncryptHeader(std::span(pkt).subspan(5, 16), &pkt[0], std::span(pkt).subspan(1, 3));
    EXPECT_EQ(hex(pkt), c.packet);

    // Header protection must come off before Open, because the unprotected header is the
    // associated data.
    hp->DecryptHeader(std::span(pkt).subspan(5, 16), &pkt[0], std::span(pkt).subspan(1, 3));
    EXPECT_EQ(hex(std::span(pkt).first(4)), "4200bff4");
    std::vector<uint8_t> out(1);
    // out needs only one byte: Open writes 17 - 16 = 1 plaintext byte.
    ASSERT_TRUE(aead->Open(out, body, 654360564, std::span(pkt).first(4)));
    EXPECT_EQ(out[0], 0x01);
  }
  // The key update secret of the same example.
  EXPECT_EQ(hex(hkdfExpandLabel(suite->Hash, kChaChaSecret, {}, keyUpdateLabel, 32)),
            "1223504755036d556342ee9361d253421a826c9ecdf3c7148684b36b714881f9");
}

TEST(HeaderProtection, MasksOnlyTheProtectedBitsForEverySuite) {
  // 48 bytes, so that a prefix of hashSize() bytes fits every suite's hash (32 for SHA-256, 48 for
  // SHA-384).
  const std::vector<uint8_t> secret(48, 0x11);
  const std::vector<uint8_t> sample(16, 0x5a);
  for (uint16_t id : {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256}) {
    SCOPED_TRACE(id);
    const auto* suite = getCipherSuite(id);
    std::span<const uint8_t> s(secret.data(), hashSize(suite->Hash));
    for (bool longHeader : {true, false}) {
      auto hp = newHeaderProtector(*suite, s, longHeader, protocol::Version1);
      // Over many samples the mask must reach every protected bit and never another one.
      uint8_t changed = 0;
      for (int i = 0; i < 64; ++i) {
        std::vector<uint8_t> smp = sample;
        // Only the first sample byte varies, which is enough to change the mask between
        // iterations.
        smp[0] = static_cast<uint8_t>(i);
        uint8_t first = 0;
        uint8_t pn[4] = {};
        hp->EncryptHeader(smp, &first, pn);
        // first starts at 0, so after encryption it holds exactly the mask bits applied. OR-ing
        // them collects every bit any mask touched.
        changed |= first;
        hp->DecryptHeader(smp, &first, pn);
        EXPECT_EQ(first, 0);
        EXPECT_EQ(pn[0] | pn[1] | pn[2] | pn[3], 0);
      }
      // Long headers protect the low 4 bits of the first byte (0x0f) and short headers the low 5
      // (0x1f).
      EXPECT_EQ(changed, longHeader ? 0x0f : 0x1f);
    }
  }
}

// The sample must be exactly 16 bytes; 15 and 17 must both abort with this message.
TEST(HeaderProtectionDeathTest, WrongSampleSizeAborts) {
  const std::vector<uint8_t> secret(32, 0x22);
  for (uint16_t id : {TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256}) {
    auto hp = newHeaderProtector(*getCipherSuite(id), secret, true, protocol::Version1);
    uint8_t first = 0;
    uint8_t pn[4] = {};
    std::vector<uint8_t> s15(15), s17(17);
    EXPECT_DEATH(hp->EncryptHeader(s15, &first, pn), "invalid sample size");
    EXPECT_DEATH(hp->DecryptHeader(s17, &first, pn), "invalid sample size");
  }
}

TEST(AEAD, SealsInPlaceAndRoundTripsEverySuite) {
  const std::vector<uint8_t> secret(48, 0x33);
  // Any fixed associated data works, as long as Seal and Open get the same bytes.
  const auto ad = unhex("4300bff4");
  for (uint16_t id : {TLS_AES_128_GCM_SHA256, TLS_AES_256_GCM_SHA384, TLS_CHACHA20_POLY1305_SHA256}) {
    SCOPED_TRACE(id);
    const auto* suite = getCipherSuite(id);
    std::span<const uint8_t> s(secret.data(), hashSize(suite->Hash));
    auto sealer = createAEAD(*suite, s, protocol::Version1);
    auto opener = createAEAD(*suite, s, protocol::Version1);
    std::vector<uint8_t> msg(1300);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<uint8_t>(i);
    // Out of place and in place give the same bytes.
    std::vector<uint8_t> outOfPlace(msg.size() + 16);
    sealer->Seal(outOfPlace, msg, 99, ad);
    std::vector<uint8_t> buf = msg;
    buf.resize(msg.size() + 16);
    // In place: dst starts at the plaintext, the one aliasing Seal permits.
    sealer->Seal(buf, std::span(buf).first(msg.size()), 99, ad);
    EXPECT_EQ(buf, outOfPlace);
    // Repeated use of the same contexts keeps working; the nonce differs per packet.
    std::vector<uint8_t> other(msg.size() + 16);
    sealer->Seal(other, msg, 100, ad);
    EXPECT_NE(other, outOfPlace);
    // Opens in place at packet number 99. buf holds 1300 ciphertext bytes plus the 16-byte tag.
    ASSERT_TRUE(opener->Open(buf, buf, 99, ad));
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buf.begin()));
    // A packet sealed with nonce 100 must fail authentication when opened with 99.
    EXPECT_FALSE(opener->Open(msg, other, 99, ad));
    std::vector<uint8_t> plain(msg.size());
    // The open context stays usable after a failed Open.
    EXPECT_TRUE(opener->Open(plain, other, 100, ad));
  }
  EXPECT_EQ(getCipherSuite(0x1304), nullptr);  // TLS_AES_128_CCM_SHA256 is not offered
}

TEST(HandshakeSealer, ClientDropsInitialKeysOnFirstSealOnly) {
  const std::vector<uint8_t> secret(32, 0x44);
  const auto* suite = getCipherSuite(TLS_AES_128_GCM_SHA256);
  // Builds a Handshake sealer keyed from the shared secret. Its drop callback counts into the
  // caller's counter.
  auto make = [&](protocol::Perspective p, int& drops) {
    return newHandshakeSealer(createAEAD(*suite, secret, protocol::Version1),
                              newHeaderProtector(*suite, secret, true, protocol::Version1),
                              [&drops] { ++drops; }, p);
  };
  int clientDrops = 0;
  int serverDrops = 0;
  auto client = make(protocol::PerspectiveClient, clientDrops);
  auto server = make(protocol::PerspectiveServer, serverDrops);
  // out is 36 bytes: 20 payload bytes plus the 16-byte tag.
  std::vector<uint8_t> payload(20, 1), out(36);
  for (int pn = 0; pn < 3; ++pn) {
    client->Seal(out, payload, pn, {});
    server->Seal(out, payload, pn, {});
  }
  // Three seals give the client one drop; the server sealer never drops.
  EXPECT_EQ(clientDrops, 1);
  EXPECT_EQ(serverDrops, 0);

  int openerDrops = 0;
  // Even an opener given a drop callback must never call it while opening.
  auto opener = newHandshakeOpener(createAEAD(*suite, secret, protocol::Version1),
                                   newHeaderProtector(*suite, secret, true, protocol::Version1),
                                   [&openerDrops] { ++openerDrops; }, protocol::PerspectiveClient);
  client->Seal(out, payload, 5, {});
  std::vector<uint8_t> plain(20);
  // The sealer and the opener share the secret, so the packet sealed at pn 5 with empty associated
  // data opens.
  ASSERT_TRUE(opener->Open(plain, out, 5, {}));
  EXPECT_EQ(openerDrops, 0);
}

}  // namespace
}  // namespace quic::handshake
