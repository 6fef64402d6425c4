/*
 * Derives the keys of the Initial encryption level from the client's Destination Connection ID.
 * computeSecrets runs HKDF-Extract with a version-specific salt and expands the result into a
 * client secret and a server secret. NewInitialAEAD turns the endpoint's own secret into a sealer
 * and the peer's secret into an opener, each with AES-128-GCM packet protection and long-header
 * protection. Intermediate secrets are wiped with OPENSSL_cleanse once the objects built from them
 * exist.
 */
#include "quic/internal/handshake/initial_aead.h"

#include <openssl/crypto.h>

#include <array>

#include "quic/internal/handshake/aead.h"
#include "quic/internal/handshake/labels.h"

namespace quic::handshake {

namespace {

// RFC 9001, section 5.2.
constexpr std::array<uint8_t, 20> quicSaltV1 = {0x38, 0x76, 0x2c, 0xf7, 0xf5, 0x59, 0x34, 0xb3, 0x4d, 0x17,
                                                0x9a, 0xe6, 0xa4, 0xc8, 0x0c, 0xad, 0xcc, 0xbb, 0x7f, 0x0a};
// The QUIC version 2 draft that uses version 0x709a50c4.
constexpr std::array<uint8_t, 20> quicSaltV2 = {0xa7, 0x07, 0xc2, 0x03, 0xa5, 0x9b, 0x47, 0x18, 0x4a, 0x1d,
                                                0x62, 0xca, 0x57, 0x04, 0x06, 0xea, 0x7a, 0xe3, 0xe5, 0xd3};
// Draft 29 of QUIC-TLS.
constexpr std::array<uint8_t, 20> quicSaltOld = {0xaf, 0xbf, 0xec, 0x28, 0x99, 0x93, 0xd2, 0x4c, 0x9e, 0x97,
                                                 0x86, 0xf1, 0x9c, 0x61, 0x11, 0xe0, 0x43, 0x90, 0xa8, 0x99};

// Any version other than Version2 and Version1 gets the draft 29 salt, unknown versions included.
std::span<const uint8_t> saltFor(protocol::VersionNumber v) {
  if (v == protocol::Version2) return quicSaltV2;
  if (v == protocol::Version1) return quicSaltV1;
  return quicSaltOld;
}

// TLS_AES_128_GCM_SHA256 protects every Initial packet.
const cipherSuite& initialSuite() {
  // Looked up on first use and cached for the rest of the process.
  static const cipherSuite* s = getCipherSuite(TLS_AES_128_GCM_SHA256);
  return *s;
}

}  // namespace

initialSecrets computeSecrets(const protocol::ConnectionID& connID, protocol::VersionNumber v) {
  // The connection ID is the input keying material and the version's salt is the HKDF salt; an
  // empty ID still yields a full 32-byte secret.
  auto initialSecret = hkdfExtract(HashFunction::SHA256, saltFor(v), connID.Bytes());
  const size_t len = hashSize(HashFunction::SHA256);
  // Each secret is one SHA-256 digest, 32 bytes long.
  initialSecrets s{
      hkdfExpandLabel(HashFunction::SHA256, initialSecret, {}, "client in", len),
      hkdfExpandLabel(HashFunction::SHA256, initialSecret, {}, "server in", len),
  };
  OPENSSL_cleanse(initialSecret.data(), initialSecret.size());
  return s;
}

keyAndIV computeInitialKeyAndIV(std::span<const uint8_t> secret, protocol::VersionNumber v) {
  // The 16-byte key matches AES-128-GCM and the IV is AEAD::IVSize bytes; the labels are chosen by
  // version.
  return {
      hkdfExpandLabel(HashFunction::SHA256, secret, {}, keyLabel(v), 16),
      hkdfExpandLabel(HashFunction::SHA256, secret, {}, ivLabel(v), AEAD::IVSize),
  };
}

InitialAEAD NewInitialAEAD(const protocol::ConnectionID& connID, protocol::Perspective pers,
                           protocol::VersionNumber v) {
  auto secrets = computeSecrets(connID, v);
  // A client seals with the client secret and opens with the server secret, and a server does the
  // reverse, so the two ends of one connection ID pair up.
  auto& mySecret = pers == protocol::PerspectiveClient ? secrets.client : secrets.server;
  auto& otherSecret = pers == protocol::PerspectiveClient ? secrets.server : secrets.client;
  const cipherSuite& suite = initialSuite();

  // `true` selects long-header masking, which covers only the low 4 bits of the first byte.
  InitialAEAD out{
      std::make_unique<longHeaderSealer>(createAEAD(suite, mySecret, v),
                                         newHeaderProtector(suite, mySecret, true, v)),
      std::make_unique<longHeaderOpener>(createAEAD(suite, otherSecret, v),
                                         newHeaderProtector(suite, otherSecret, true, v)),
  };
  // Both AEADs and both protectors have been built by now, so the secrets are wiped before they go
  // out of scope.
  OPENSSL_cleanse(secrets.client.data(), secrets.client.size());
  OPENSSL_cleanse(secrets.server.data(), secrets.server.size());
  return out;
}

}  // namespace quic::handshake
