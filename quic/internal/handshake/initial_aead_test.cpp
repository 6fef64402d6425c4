// Known answers for Initial secrets and Initial packet protection: RFC 9001 Appendix A
// (version 1), the appendix of the QUIC version 2 draft that uses 0x709a50c4, and the
// appendix of draft 29 of QUIC-TLS (0xff00001d).
#include "quic/internal/handshake/initial_aead.h"

#include <gtest/gtest.h>

#include "quic/internal/handshake/hex_test_util.h"

namespace quic::handshake {
namespace {

using protocol::ConnectionID;
using testutil::hex;
using testutil::unhex;

// Every vector in this file is derived from this connection ID, so changing it breaks all the
// expected values below.
const ConnectionID kDCID{0x83, 0x94, 0xc8, 0xf0, 0x3e, 0x51, 0x57, 0x08};

// Expected derivation output for one version. Each field is compared with testutil::hex output, so
// it must be lowercase hex with no blanks.
struct KeyVector {
  const char* name;
  protocol::VersionNumber version;
  const char* clientSecret;
  const char* clientKey;
  const char* clientIV;
  const char* serverSecret;
  const char* serverKey;
  const char* serverIV;
};

// Secrets are 32 bytes (64 hex digits), keys 16 bytes (32 digits) and IVs 12 bytes (24 digits).
const KeyVector kKeyVectors[] = {
    {"v1", protocol::Version1,
     "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
     "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c",
     "3c199828fd139efd216c155ad844cc81fb82fa8d7446fa7d78be803acdda951b",
     "cf3a5331653c364c88f0f379b6067e37", "0ac1493ca1905853b0bba03e"},
    {"v2draft", protocol::Version2,
     "9fe72e1452e91f551b770005054034e47575d4a0fb4c27b7c6cb303a338423ae",
     "95df2be2e8d549c82e996fc9339f4563", "ea5e3c95f933db14b7020ad8",
     "3c9bf6a9c1c8c71819876967bd8b979efd98ec665edf27f22c06e9845ba0ae2f",
     "15d5b4d9a2b8916aa39b1bfe574d2aad", "a85e7ac31cd275cbb095c626"},
    {"draft29", protocol::VersionDraft29,
     "0088119288f1d866733ceeed15ff9d50902cf82952eee27e9d4d4918ea371d87",
     "175257a31eb09dea9366d8bb79ad80ba", "6b26114b9cba2b63a9e8dd4f",
     "006f881359244dd9ad1acf85f595bad67c13f9f5586f5e64e1acae1d9ea8f616",
     "149d0b1662ab871fbe63c49b5e655a5d", "bab2b12a4c76016ace47856d"},
};

TEST(InitialSecrets, MatchPublishedKeysForEveryVersion) {
  for (const auto& v : kKeyVectors) {
    // The loop runs every version in a single test, so the trace labels each failure with the row
    // name.
    SCOPED_TRACE(v.name);
    // Checking secrets and keys separately tells an error in the salt or the secret labels apart
    // from an error in the key or IV labels.
    auto s = computeSecrets(kDCID, v.version);
    EXPECT_EQ(hex(s.client), v.clientSecret);
    EXPECT_EQ(hex(s.server), v.serverSecret);
    // Keys and IVs come from the freshly computed secrets, not the printed ones, so a wrong secret
    // shows up here as well.
    auto c = computeInitialKeyAndIV(s.client, v.version);
    EXPECT_EQ(hex(c.key), v.clientKey);
    EXPECT_EQ(hex(c.iv), v.clientIV);
    auto sv = computeInitialKeyAndIV(s.server, v.version);
    EXPECT_EQ(hex(sv.key), v.serverKey);
    EXPECT_EQ(hex(sv.iv), v.serverIV);
  }
}

TEST(InitialSecrets, EmptyConnectionIDIsUsable) {
  // A zero-length Destination Connection ID is legal input for the derivation.
  auto s = computeSecrets(ConnectionID{}, protocol::Version1);
  // Even with no input keying material, extract followed by expand still gives a secret the size
  // of a SHA-256 digest.
  EXPECT_EQ(s.client.size(), 32u);
  // The connection ID must really feed the derivation: the empty ID and kDCID have to give
  // different client secrets.
  EXPECT_NE(s.client, computeSecrets(kDCID, protocol::Version1).client);
}

// The client Initial of the appendices: a CRYPTO frame padded to 1162 bytes, packet number 2.
std::vector<uint8_t> clientPayload(std::string_view cryptoFrame) {
  // unhex skips the blanks and line breaks of the raw string literals.
  auto p = unhex(cryptoFrame);
  // Zero bytes fill the rest; 1162 payload bytes plus a 22-byte header and a 16-byte tag make the
  // 1200 bytes checked below.
  p.resize(1162, 0);
  return p;
}

// The leading newline and indentation of the raw string are ignored by unhex.
constexpr std::string_view kClientCryptoV1 = R"(
   060040f1010000ed0303ebf8fa56f129 39b9584a3896472ec40bb863cfd3e868
   04fe3a47f06a2b69484c000004130113 02010000c000000010000e00000b6578
   616d706c652e636f6dff01000100000a 00080006001d00170018001000070005
   04616c706e0005000501000000000033 00260024001d00209370b2c9caa47fba
   baf4559fedba753de171fa71f50f1ce1 5d43e994ec74d748002b000302030400
   0d0010000e0403050306030203080408 050806002d00020101001c0002400100
   3900320408ffffffffffffffff050480 00ffff07048000ffff08011001048000
   75300901100f088394c8f03e51570806 048000ffff)";

// Draft 29 carried the transport parameters under the provisional extension 0xffa5.
constexpr std::string_view kClientCryptoDraft29 = R"(
   060040f1010000ed0303ebf8fa56f129 39b9584a3896472ec40bb863cfd3e868
   04fe3a47f06a2b69484c000004130113 02010000c000000010000e00000b6578
   616d706c652e636f6dff01000100000a 00080006001d00170018001000070005
   04616c706e0005000501000000000033 00260024001d00209370b2c9caa47fba
   baf4559fedba753de171fa71f50f1ce1 5d43e994ec74d748002b000302030400
   0d0010000e0403050306030203080408 050806002d00020101001c00024001ff
   a500320408ffffffffffffffff050480 00ffff07048000ffff08011001048000
   75300901100f088394c8f03e51570806 048000ffff)";

// The expected protected packet is 1200 bytes; its first byte and packet number bytes differ from
// the plain header because header protection has been applied.
constexpr std::string_view kClientProtectedV1 = R"(
   c000000001088394c8f03e5157080000 449e7b9aec34d1b1c98dd7689fb8ec11
   d242b123dc9bd8bab936b47d92ec356c 0bab7df5976d27cd449f63300099f399
   1c260ec4c60d17b31f8429157bb35a12 82a643a8d2262cad67500cadb8e7378c
   8eb7539ec4d4905fed1bee1fc8aafba1 7c750e2c7ace01e6005f80fcb7df6212
   30c83711b39343fa028cea7f7fb5ff89 eac2308249a02252155e2347b63d58c5
   457afd84d05dfffdb20392844ae81215 4682e9cf012f9021a6f0be17ddd0c208
   4dce25ff9b06cde535d0f920a2db1bf3 62c23e596d11a4f5a6cf3948838a3aec
   4e15daf8500a6ef69ec4e3feb6b1d98e 610ac8b7ec3faf6ad760b7bad1db4ba3
   485e8a94dc250ae3fdb41ed15fb6a8e5 eba0fc3dd60bc8e30c5c4287e53805db
   059ae0648db2f64264ed5e39be2e20d8 2df566da8dd5998ccabdae053060ae6c
   7b4378e846d29f37ed7b4ea9ec5d82e7 961b7f25a9323851f681d582363aa5f8
   9937f5a67258bf63ad6f1a0b1d96dbd4 faddfcefc5266ba6611722395c906556
   be52afe3f565636ad1b17d508b73d874 3eeb524be22b3dcbc2c7468d54119c74
   68449a13d8e3b95811a198f3491de3e7 fe942b330407abf82a4ed7c1b311663a
   c69890f4157015853d91e923037c227a 33cdd5ec281ca3f79c44546b9d90ca00
   f064c99e3dd97911d39fe9c5d0b23a22 9a234cb36186c4819e8b9c5927726632
   291d6a418211cc2962e20fe47feb3edf 330f2c603a9d48c0fcb5699dbfe58964
   25c5bac4aee82e57a85aaf4e2513e4f0 5796b07ba2ee47d80506f8d2c25e50fd
   14de71e6c418559302f939b0e1abd576 f279c4b2e0feb85c1f28ff18f58891ff
   ef132eef2fa09346aee33c28eb130ff2 8f5b766953334113211996d20011a198
   e3fc433f9f2541010ae17c1bf202580f 6047472fb36857fe843b19f5984009dd
   c324044e847a4f4a0ab34f719595de37 252d6235365e9b84392b061085349d73
   203a4a13e96f5432ec0fd4a1ee65accd d5e3904df54c1da510b0ff20dcc0c77f
   cb2c0e0eb605cb0504db87632cf3d8b4 dae6e705769d1de354270123cb11450e
   fc60ac47683d7b8d0f811365565fd98c 4c8eb936bcab8d069fc33bd801b03ade
   a2e1fbc5aa463d08ca19896d2bf59a07 1b851e6c239052172f296bfb5e724047
   90a2181014f3b94a4e97d117b4381303 68cc39dbb2d198065ae3986547926cd2
   162f40a29f0c3c8745c0f50fba3852e5 66d44575c29d39a03f0cda721984b6f4
   40591f355e12d439ff150aab7613499d bd49adabc8676eef023b15b65bfc5ca0
   6948109f23f350db82123535eb8a7433 bdabcb909271a6ecbcb58b936a88cd4e
   8f2e6ff5800175f113253d8fa9ca8885 c2f552e657dc603f252e1a8e308f76f0
   be79e2fb8f5d5fbbe2e30ecadd220723 c8c0aea8078cdfcb3868263ff8f09400
   54da48781893a7e49ad5aff4af300cd8 04a6b6279ab3ff3afb64491c85194aab
   760d58a606654f9f4400e8b38591356f bf6425aca26dc85244259ff2b19c41b9
   f96f3ca9ec1dde434da7d2d392b905dd f3d1f9af93d1af5950bd493f5aa731b4
   056df31bd267b6b90a079831aaf579be 0a39013137aac6d404f518cfd4684064
   7e78bfe706ca4cf5e9c5453e9f7cfd2b 8b4c8d169a44e55c88d4a9a7f9474241
   e221af44860018ab0856972e194cd934
)";

// Sealed from the same plaintext as kClientProtectedV1, but with the version 2 draft's keys and
// header.
constexpr std::string_view kClientProtectedV2 = R"(
   dd709a50c4088394c8f03e5157080000 449e4391d84823b8e610589c83c92d0e
   97eb7a6e5003f57764c5c7f0095ba54b 90818f1bfeecc1c97c54fc731edbd2a2
   44e3b1e639a9bc75ed545b98649343b2 53615ec6b3e4df0fd2e7fe9d691a09e6
   a144b436d8a2c088a404262340dfd995 ec3865694e3026ecd8c6d2561a5a3667
   2a1005018168c0f081c10e2bf14d550c 977e28bb9a759c57d0f7ffb1cdfb40bd
   774dec589657542047dffefa56fc8089 a4d1ef379c81ba3df71a05ddc7928340
   775910feb3ce4cbcfd8d253edd05f161 458f9dc44bea017c3117cca7065a315d
   eda9464e672ec80c3f79ac993437b441 ef74227ecc4dc9d597f66ab0ab8d214b
   55840c70349d7616cbe38e5e1d052d07 f1fedb3dd3c4d8ce295724945e67ed2e
   efcd9fb52472387f318e3d9d233be7df c79d6bf6080dcbbb41feb180d7858849
   7c3e439d38c334748d2b56fd19ab364d 057a9bd5a699ae145d7fdbc8f5777518
   1b0a97c3bdedc91a555d6c9b8634e106 d8c9ca45a9d5450a7679edc545da9102
   5bc93a7cf9a023a066ffadb9717ffaf3 414c3b646b5738b3cc4116502d18d79d
   8227436306d9b2b3afc6c785ce3c817f eb703a42b9c83b59f0dcef1245d0b3e4
   0299821ec19549ce489714fe2611e72c d882f4f70dce7d3671296fc045af5c9f
   630d7b49a3eb821bbca60f1984dce664 91713bfe06001a56f51bb3abe92f7960
   547c4d0a70f4a962b3f05dc25a34bbe8 30a7ea4736d3b0161723500d82beda9b
   e3327af2aa413821ff678b2a876ec4b0 0bb605ffcc3917ffdc279f187daa2fce
   8cde121980bba8ec8f44ca562b0f1319 14c901cfbd847408b778e6738c7bb5b1
   b3f97d01b0a24dcca40e3bed29411b1b a8f60843c4a241021b23132b9500509b
   9a3516d4a9dd41d3bacbcd426b451393 521828afedcf20fa46ac24f44a8e2973
   30b16705d5d5f798eff9e9134a065979 87a1db4617caa2d93837730829d4d89e
   16413be4d8a8a38a7e6226623b64a820 178ec3a66954e10710e043ae73dd3fb2
   715a0525a46343fb7590e5eac7ee55fc 810e0d8b4b8f7be82cd5a214575a1b99
   629d47a9b281b61348c8627cab38e2a6 4db6626e97bb8f77bdcb0fee476aedd7
   ba8f5441acaab00f4432edab3791047d 9091b2a753f035648431f6d12f7d6a68
   1e64c861f4ac911a0f7d6ec0491a78c9 f192f96b3a5e7560a3f056bc1ca85983
   67ad6acb6f2e034c7f37beeb9ed470c4 304af0107f0eb919be36a86f68f37fa6
   1dae7aff14decd67ec3157a11488a14f ed0142828348f5f608b0fe03e1f3c0af
   3acca0ce36852ed42e220ae9abf8f890 6f00f1b86bff8504c8f16c784fd52d25
   e013ff4fda903e9e1eb453c1464b1196 6db9b28e8f26a3fc419e6a60a48d4c72
   14ee9c6c6a12b68a32cac8f61580c64f 29cb6922408783c6d12e725b014fe485
   cd17e484c5952bf99bc94941d4b1919d 04317b8aa1bd3754ecbaa10ec227de85
   40695bf2fb8ee56f6dc526ef366625b9 1aa4970b6ffa5c8284b9b5ab852b905f
   9d83f5669c0535bc377bcc05ad5e48e2 81ec0e1917ca3c6a471f8da0894bc82a
   c2a8965405d6eef3b5e293a88fda203f 09bdc72757b107ab14880eaa3ef7045b
   580f4821ce6dd325b5a90655d8c5b55f 76fb846279a9b518c5e9b9a21165c509
   3ed49baaacadf1f21873266c767f6769
)";

// The draft 29 keys as printed in the QUIC-TLS drafts that share them (29 to 32); this
// sample carries the version field 0xff00001f, so it is protected with that header.
constexpr std::string_view kClientProtectedDraft29 = R"(
cdff00001f088394c8f03e5157080000 449e9cdb990bfb66bc6a93032b50dd89
73972d149421874d3849e3708d71354e a33bcdc356f3ea6e2a1a1bd7c3d14003
8d3e784d04c30a2cdb40c32523aba2da fe1c1bf3d27a6be38fe38ae033fbb071
3c1c73661bb6639795b42b97f77068ea d51f11fbf9489af2501d09481e6c64d4
b8551cd3cea70d830ce2aeeec789ef55 1a7fbe36b3f7e1549a9f8d8e153b3fac
3fb7b7812c9ed7c20b4be190ebd89956 26e7f0fc887925ec6f0606c5d36aa81b
ebb7aacdc4a31bb5f23d55faef5c5190 5783384f375a43235b5c742c78ab1bae
0a188b75efbde6b3774ed61282f9670a 9dea19e1566103ce675ab4e21081fb58
60340a1e88e4f10e39eae25cd685b109 29636d4f02e7fad2a5a458249f5c0298
a6d53acbe41a7fc83fa7cc01973f7a74 d1237a51974e097636b6203997f921d0
7bc1940a6f2d0de9f5a11432946159ed 6cc21df65c4ddd1115f86427259a196c
7148b25b6478b0dc7766e1c4d1b1f515 9f90eabc61636226244642ee148b464c
9e619ee50a5e3ddc836227cad938987c 4ea3c1fa7c75bbf88d89e9ada642b2b8
8fe8107b7ea375b1b64889a4e9e5c38a 1c896ce275a5658d250e2d76e1ed3a34
ce7e3a3f383d0c996d0bed106c2899ca 6fc263ef0455e74bb6ac1640ea7bfedc
59f03fee0e1725ea150ff4d69a7660c5 542119c71de270ae7c3ecfd1af2c4ce5
51986949cc34a66b3e216bfe18b347e6 c05fd050f85912db303a8f054ec23e38
f44d1c725ab641ae929fecc8e3cefa56 19df4231f5b4c009fa0c0bbc60bc75f7
6d06ef154fc8577077d9d6a1d2bd9bf0 81dc783ece60111bea7da9e5a9748069
d078b2bef48de04cabe3755b197d52b3 2046949ecaa310274b4aac0d008b1948
c1082cdfe2083e386d4fd84c0ed0666d 3ee26c4515c4fee73433ac703b690a9f
7bf278a77486ace44c489a0c7ac8dfe4 d1a58fb3a730b993ff0f0d61b4d89557
831eb4c752ffd39c10f6b9f46d8db278 da624fd800e4af85548a294c1518893a
8778c4f6d6d73c93df200960104e062b 388ea97dcf4016bced7f62b4f062cb6c
04c20693d9a0e3b74ba8fe74cc012378 84f40d765ae56a51688d985cf0ceaef4
3045ed8c3f0c33bced08537f6882613a cd3b08d665fce9dd8aa73171e2d3771a
61dba2790e491d413d93d987e2745af2 9418e428be34941485c93447520ffe23
1da2304d6a0fd5d07d08372202369661 59bef3cf904d722324dd852513df39ae
030d8173908da6364786d3c1bfcb19ea 77a63b25f1e7fc661def480c5d00d444
56269ebd84efd8e3a8b2c257eec76060 682848cbf5194bc99e49ee75e4d0d254
bad4bfd74970c30e44b65511d4ad0e6e c7398e08e01307eeeea14e46ccd87cf3
6b285221254d8fc6a6765c524ded0085 dca5bd688ddf722e2c0faf9d0fb2ce7a
0c3f2cee19ca0ffba461ca8dc5d2c817 8b0762cf67135558494d2a96f1a139f0
edb42d2af89a9c9122b07acbc29e5e72 2df8615c343702491098478a389c9872
a10b0c9875125e257c7bfdf27eef4060 bd3d00f4c14fd3e3496c38d3c5d1a566
8c39350effbc2d16ca17be4ce29f02ed 969504dda2a8c6b9ff919e693ee79e09
089316e7d1d89ec099db3b2b268725d8 88536a4b8bf9aee8fb43e82a4d919d48
395781bc0a3e8125b4dd506ca025eb37
)";

// Protects a long-header packet in place the way the packer does: seal the payload after
// the header, then mask the header with the sample that starts 4 bytes after the packet
// number offset.
std::vector<uint8_t> protect(LongHeaderSealer& sealer, std::span<const uint8_t> header,
                             size_t pnLen, protocol::PacketNumber pn,
                             std::span<const uint8_t> payload) {
  // Copies the header, appends the plaintext, and grows the buffer by the tag size so that the
  // body span covers the payload plus the tag.
  std::vector<uint8_t> pkt(header.begin(), header.end());
  pkt.insert(pkt.end(), payload.begin(), payload.end());
  pkt.resize(pkt.size() + sealer.Overhead());
  // body starts right after the header and spans payload.size() + Overhead() bytes.
  std::span<uint8_t> body(pkt.data() + header.size(), payload.size() + sealer.Overhead());
  // Seals in place, with the unprotected header as associated data; header protection therefore
  // has to come after sealing.
  sealer.Seal(body, body.first(payload.size()), pn, header);
  // With a 22-byte header and a 4-byte packet number, pnOffset is 18 and the sample covers bytes
  // 22 to 37.
  const size_t pnOffset = header.size() - pnLen;
  // The sample always starts 4 bytes after pnOffset, whatever pnLen is, so it lies in the
  // ciphertext for any packet number length.
  sealer.EncryptHeader(std::span(pkt).subspan(pnOffset + 4, 16), &pkt[0],
                       std::span(pkt).subspan(pnOffset, pnLen));
  return pkt;
}

// Removes the protection of a long-header packet whose packet number length is known.
std::vector<uint8_t> unprotect(LongHeaderOpener& opener, std::vector<uint8_t> pkt, size_t hdrLen,
                               size_t pnLen, protocol::PacketNumber wantPN) {
  // hdrLen includes the packet number bytes, so pnOffset marks where they start.
  const size_t pnOffset = hdrLen - pnLen;
  // Unmasks the header in the local copy, taking the sample from the same offset the sealer used.
  opener.DecryptHeader(std::span(pkt).subspan(pnOffset + 4, 16), &pkt[0],
                       std::span(pkt).subspan(pnOffset, pnLen));
  protocol::PacketNumber wire = 0;
  // Rebuilds the truncated packet number big-endian from the unmasked bytes; in the client case 00
  // 00 00 02 gives 2.
  for (size_t i = 0; i < pnLen; ++i) wire = wire << 8 | pkt[pnOffset + i];
  // Decoding depends on the opener's record of packets it has already opened, so it runs before
  // Open.
  auto pn = opener.DecodePacketNumber(wire, static_cast<protocol::PacketNumberLen>(pnLen));
  EXPECT_EQ(pn, wantPN);
  std::span<uint8_t> body(pkt.data() + hdrLen, pkt.size() - hdrLen);
  // Opens in place with the now-unmasked header as associated data, which must match the bytes the
  // sealer saw.
  auto plain = opener.Open(body, body, pn, std::span(pkt).first(hdrLen));
  if (!plain) {
    // ADD_FAILURE records the failure without returning from the caller, which then compares an
    // empty result.
    ADD_FAILURE() << plain.error().message();
    return {};
  }
  // Returns the header followed by the plaintext, the same layout the tests build as wantPlain.
  std::vector<uint8_t> out(pkt.begin(), pkt.begin() + hdrLen);
  out.insert(out.end(), plain->begin(), plain->end());
  return out;
}

// Each version must reproduce the published protected client Initial exactly, and the server side
// of the same connection ID must open it again.
TEST(InitialAEAD, ClientInitialMatchesPublishedPacket) {
  struct Case {
    const char* name;
    protocol::VersionNumber version;
    const char* header;
    std::string_view crypto;
    std::string_view protectedPacket;
  } cases[] = {
      {"v1", protocol::Version1, "c300000001088394c8f03e5157080000449e00000002", kClientCryptoV1,
       kClientProtectedV1},
      {"v2draft", protocol::Version2, "d3709a50c4088394c8f03e5157080000449e00000002",
       kClientCryptoV1, kClientProtectedV2},
      {"draft29", protocol::VersionDraft29, "c3ff00001f088394c8f03e5157080000449e00000002",
       kClientCryptoDraft29, kClientProtectedDraft29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = unhex(c.header);
    auto payload = clientPayload(c.crypto);
    auto want = unhex(c.protectedPacket);
    // The client perspective seals with the client secret.
    auto client = NewInitialAEAD(kDCID, protocol::PerspectiveClient, c.version);
    // pnLen 4 and packet number 2 match the last four bytes of the header.
    auto got = protect(*client.sealer, header, 4, 2, payload);
    // 22 + 1162 + 16 = 1200, the size of the padded client Initial.
    ASSERT_EQ(got.size(), 1200u);
    // Comparing hex strings makes a failure print a readable difference.
    EXPECT_EQ(hex(got), hex(want));

    // The server side of the same connection ID opens it back.
    auto server = NewInitialAEAD(kDCID, protocol::PerspectiveServer, c.version);
    // got is passed by value, so it is unmasked and opened in a copy.
    auto plain = unprotect(*server.opener, got, header.size(), 4, 2);
    std::vector<uint8_t> wantPlain = header;
    wantPlain.insert(wantPlain.end(), payload.begin(), payload.end());
    EXPECT_EQ(hex(plain), hex(wantPlain));
  }
}

// The server payload is used unpadded in every server case.
constexpr std::string_view kServerPayload = R"(
   02000000000600405a020000560303ee fce7f7b37ba1d1632e96677825ddf739
   88cfc79825df566dc5430b9a045a1200 130100002e00330024001d00209d3c94
   0d89690b84d08a60993c144eca684d10 81287c834d5311bcf32bb9da1a002b00
   020304)";

// The server's Initial must match the published packets, and a client object must open them with
// the server secret.
TEST(InitialAEAD, ServerInitialMatchesPublishedPacket) {
  struct Case {
    const char* name;
    protocol::VersionNumber version;
    const char* header;
    const char* protectedPacket;
  } cases[] = {
      {"v1", protocol::Version1, "c1000000010008f067a5502a4262b50040750001",
       R"(cf000000010008f067a5502a4262b500 4075c0d95a482cd0991cd25b0aac406a
          5816b6394100f37a1c69797554780bb3 8cc5a99f5ede4cf73c3ec2493a1839b3
          dbcba3f6ea46c5b7684df3548e7ddeb9 c3bf9c73cc3f3bded74b562bfb19fb84
          022f8ef4cdd93795d77d06edbb7aaf2f 58891850abbdca3d20398c276456cbc4
          2158407dd074ee)"},
      {"v2draft", protocol::Version2, "d1709a50c40008f067a5502a4262b50040750001",
       R"(d0709a50c40008f067a5502a4262b500 4075103e63b4ebb7972fdce59d50e7e4
          9ff2a7e8de76b0cd8c10100a1f13d549 dd6fe801588fb14d279bef8d7c53ef62
          66a9a7a1a5f2fa026c236a5bf8df5aa0 f9d74773aeccfffe910b0f76814b5e33
          f7b7f8ec278d23fd8c7a9e66856b8bbe 72558135bca27c54d63fcc902253461c
          fc089d4e6b9b19)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = unhex(c.header);
    auto payload = unhex(kServerPayload);
    auto server = NewInitialAEAD(kDCID, protocol::PerspectiveServer, c.version);
    // This time pnLen is 2 and the packet number is 1, so only mask bytes 1 and 2 touch the packet
    // number; with the 20-byte header, pnOffset is 18 and the sample still starts at byte 22.
    auto got = protect(*server.sealer, header, 2, 1, payload);
    EXPECT_EQ(hex(got), hex(unhex(c.protectedPacket)));

    // The client opens it with the server's secret.
    auto client = NewInitialAEAD(kDCID, protocol::PerspectiveClient, c.version);
    // The opener works on the published bytes rather than on got, so opening is tested even if
    // sealing produced something else.
    auto plain = unprotect(*client.opener, unhex(c.protectedPacket), header.size(), 2, 1);
    std::vector<uint8_t> wantPlain = header;
    wantPlain.insert(wantPlain.end(), payload.begin(), payload.end());
    EXPECT_EQ(hex(plain), hex(wantPlain));
  }
}

// Any change to the tag, the packet number, the header or the key must make Open fail, and only a
// successful open may move the packet number decoding.
TEST(InitialAEAD, OpenerRejectsTamperingAndOtherKeys) {
  auto client = NewInitialAEAD(kDCID, protocol::PerspectiveClient, protocol::Version1);
  auto header = unhex("c300000001088394c8f03e5157080000449e00000002");
  std::vector<uint8_t> payload(100, 0x42);
  // Room for the 100 payload bytes plus the 16-byte tag.
  std::vector<uint8_t> sealed(payload.size() + 16);
  // Seals into a separate buffer with packet number 300 and no header protection; the Open calls
  // below bypass header protection entirely.
  client.sealer->Seal(sealed, payload, 300, header);

  // A client cannot open its own packets: it opens with the server's keys.
  std::vector<uint8_t> out(payload.size());
  // The client's opener holds the server secret, so the tag cannot verify.
  auto r = client.opener->Open(out, sealed, 300, header);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrDecryptionFailed()));

  auto server = NewInitialAEAD(kDCID, protocol::PerspectiveServer, protocol::Version1);
  auto flipped = sealed;
  // Flips one bit inside the ciphertext, which the tag check must catch.
  flipped[10] ^= 1;
  EXPECT_TRUE(server.opener->Open(out, flipped, 300, header).error().is(ErrDecryptionFailed()));
  // The packet number feeds the nonce, so 301 fails where 300 succeeds.
  EXPECT_FALSE(server.opener->Open(out, sealed, 301, header));  // wrong packet number
  auto otherHeader = header;
  // The header is associated data, so a single flipped bit in it makes the open fail.
  otherHeader[0] ^= 1;
  EXPECT_FALSE(server.opener->Open(out, sealed, 300, otherHeader));
  EXPECT_FALSE(server.opener->Open(out, std::span(sealed).first(15), 300, header));  // shorter than a tag
  // Failed opens leave the packet number decoding alone; a good one moves it.
  EXPECT_EQ(server.opener->DecodePacketNumber(0x2d, 1), 0x2d);
  // Only this call uses the right key, packet number, header and length, so only this one
  // succeeds.
  ASSERT_TRUE(server.opener->Open(out, sealed, 300, header));
  EXPECT_EQ(hex(out), hex(payload));
  // Once 300 is accepted, 301 (0x12d) is the next expected number; its low byte is 0x2d, so a
  // 1-byte 0x2d now decodes to 301.
  EXPECT_EQ(server.opener->DecodePacketNumber(0x2d, 1), 301);
}

}  // namespace
}  // namespace quic::handshake
