// Seal and open of 1350-byte 1-RTT packets (header protection included) against the raw
// libcrypto AEAD doing the same AEAD work on pre-keyed contexts, in the same binary.
// Prints one summary line per figure: MB/s of both and their ratio.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quic/internal/congestion/rtt_stats.h"
#include "quic/internal/handshake/cipher_suite.h"
#include "quic/internal/handshake/updatable_aead.h"
#include "quic/internal/logutils/logger.h"

namespace {

using namespace quic;
using handshake::TLS_AES_128_GCM_SHA256;
using handshake::TLS_CHACHA20_POLY1305_SHA256;

// kPayload = 1350 − 11 − 16 = 1323 plaintext bytes, with the tag following them.
constexpr size_t kPacketSize = 1350;
constexpr size_t kHeaderSize = 11;  // first byte, 8-byte connection ID, 2-byte packet number
// The packet number takes bytes 9 and 10, after the first byte and the 8-byte connection ID.
constexpr size_t kPNOffset = 9;
constexpr size_t kTag = 16;
constexpr size_t kPayload = kPacketSize - kHeaderSize - kTag;

const std::vector<uint8_t> kSecret(32, 0x5c);
// 32 bytes cover ChaCha20-Poly1305's key length; AES-128-GCM reads only the first 16.
const uint8_t kKey[32] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Any id other than AES-128-GCM maps to ChaCha20-Poly1305; main passes only these two.
const char* suiteName(uint16_t id) { return id == TLS_AES_128_GCM_SHA256 ? "AES-128-GCM" : "ChaCha20-Poly1305"; }
const EVP_CIPHER* rawCipher(uint16_t id) {
  return id == TLS_AES_128_GCM_SHA256 ? EVP_aes_128_gcm() : EVP_chacha20_poly1305();
}

// The content is deterministic (i × 7, truncated to a byte), with the first byte overwritten
// afterwards.
std::vector<uint8_t> freshPacket() {
  std::vector<uint8_t> p(kPacketSize);
  for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(i * 7);
  p[0] = 0x41;
  return p;
}

// rtt is declared before aead, so it is already constructed when aead's constructor receives it.
struct OneRTT {
  explicit OneRTT(uint16_t id)
      : aead(rtt, std::make_shared<logutils::defaultLogger>(), protocol::Version1) {
    // The same secret is used for both directions, so the object opens what it sealed, which
    // BM_Open1RTT relies on.
    aead.SetWriteKey(*handshake::getCipherSuite(id), kSecret);
    aead.SetReadKey(*handshake::getCipherSuite(id), kSecret);
  }
  congestion::RTTStats rtt;
  handshake::updatableAEAD aead;
};

// The packer's work for one packet: key phase, seal in place, header protection.
void sealPacket(handshake::updatableAEAD& a, std::vector<uint8_t>& pkt, protocol::PacketNumber pn) {
  // The key phase is read as the packer would; DoNotOptimize keeps the call from being removed.
  benchmark::DoNotOptimize(a.KeyPhase());
  // Truncates pn to two big-endian bytes, e.g. 300 becomes 0x01, 0x2C.
  pkt[kPNOffset] = static_cast<uint8_t>(pn >> 8);
  pkt[kPNOffset + 1] = static_cast<uint8_t>(pn);
  // body spans payload and tag: Seal encrypts the first 1323 bytes in place, writes the tag after
  // them, and uses the header as associated data.
  std::span<uint8_t> body(pkt.data() + kHeaderSize, kPayload + kTag);
  a.Seal(body, body.first(kPayload), pn, std::span(pkt).first(kHeaderSize));
  // The 16-byte sample starts at kPNOffset + 4 = 13, inside the ciphertext, so this must follow
  // Seal; the mask covers the first byte and the two packet number bytes.
  a.EncryptHeader(std::span(pkt).subspan(kPNOffset + 4, 16), &pkt[0], std::span(pkt).subspan(kPNOffset, 2));
}

void BM_Seal1RTT(benchmark::State& state, uint16_t id) {
  OneRTT o(id);
  auto pkt = freshPacket();
  protocol::PacketNumber pn = 0;
  // pn grows each round, so every seal uses a new nonce while resealing the previous round's
  // output in place.
  for (auto _ : state) {
    sealPacket(o.aead, pkt, pn++);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

void BM_Open1RTT(benchmark::State& state, uint16_t id) {
  OneRTT o(id);
  auto sealed = freshPacket();
  // Sealed once with packet number 77 outside the loop; the loop never modifies `sealed`.
  sealPacket(o.aead, sealed, 77);
  std::vector<uint8_t> pkt(kPacketSize);
  std::vector<uint8_t> out(kPayload);
  for (auto _ : state) {
    // The unpacker's work: unmask the header (on a copy, so every round starts protected),
    // decode the packet number, open the payload.
    std::memcpy(pkt.data(), sealed.data(), kHeaderSize);
    // The sample is read from the protected packet and the unmasked bytes go into pkt's copy of
    // the header.
    o.aead.DecryptHeader(std::span(sealed).subspan(kPNOffset + 4, 16), &pkt[0], std::span(pkt).subspan(kPNOffset, 2));
    // Expands the 2-byte truncated number, expected here to give 77.
    auto pn = o.aead.DecodePacketNumber(pkt[kPNOffset] << 8 | pkt[kPNOffset + 1], 2);
    // The unmasked header is the associated data, as it was when sealing; KeyPhaseZero matches the
    // keys set in the constructor.
    auto r = o.aead.Open(out, std::span(sealed).subspan(kHeaderSize), handshake::Time{}, pn, protocol::KeyPhaseZero,
                         std::span(pkt).first(kHeaderSize));
    if (!r) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

// The same AEAD work straight on libcrypto: a context keyed once, a new nonce per packet.
void BM_RawSeal(benchmark::State& state, uint16_t id) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The key is set once here; each round afterwards changes only the nonce.
  EVP_EncryptInit_ex(ctx, rawCipher(id), nullptr, kKey, nullptr);
  auto pkt = freshPacket();
  uint8_t nonce[12] = {};
  uint64_t pn = 0;
  for (auto _ : state) {
    // The packet number goes into nonce bytes 4 to 11 in host byte order, leaving the first four
    // bytes as initialised.
    std::memcpy(nonce + 4, &pn, 8);
    ++pn;
    int n = 0;
    EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    // A null output pointer makes this call feed the header as associated data.
    EVP_EncryptUpdate(ctx, nullptr, &n, pkt.data(), kHeaderSize);
    EVP_EncryptUpdate(ctx, pkt.data() + kHeaderSize, &n, pkt.data() + kHeaderSize, kPayload);
    EVP_EncryptFinal_ex(ctx, pkt.data() + kHeaderSize + n, &n);
    // The tag is written straight after the payload, matching the 1-RTT layout that sealPacket
    // produces.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTag, pkt.data() + kHeaderSize + kPayload);
    benchmark::ClobberMemory();
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

void BM_RawOpen(benchmark::State& state, uint16_t id) {
  // enc seals a single packet up front with the nonce as initialised; the loop then decrypts that
  // same packet every round with ctx.
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, rawCipher(id), nullptr, kKey, nullptr);
  EVP_DecryptInit_ex(ctx, rawCipher(id), nullptr, kKey, nullptr);
  auto pkt = freshPacket();
  uint8_t nonce[12] = {};
  int n = 0;
  EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
  EVP_EncryptUpdate(enc, nullptr, &n, pkt.data(), kHeaderSize);
  EVP_EncryptUpdate(enc, pkt.data() + kHeaderSize, &n, pkt.data() + kHeaderSize, kPayload);
  EVP_EncryptFinal_ex(enc, pkt.data() + kHeaderSize + n, &n);
  EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, kTag, pkt.data() + kHeaderSize + kPayload);
  std::vector<uint8_t> out(kPayload);
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce);
    EVP_DecryptUpdate(ctx, nullptr, &n, pkt.data(), kHeaderSize);
    EVP_DecryptUpdate(ctx, out.data(), &n, pkt.data() + kHeaderSize, kPayload);
    // The expected tag must be set before DecryptFinal, which checks it and returns ≤ 0 on a
    // mismatch.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTag, pkt.data() + kHeaderSize + kPayload);
    if (EVP_DecryptFinal_ex(ctx, out.data() + n, &n) <= 0) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(enc);
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketSize));
}

// Console output plus a record of each benchmark's throughput for the summary.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  // Prints through the console reporter, then records MB/s per benchmark name for the summary in
  // main.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the median is kept; a single run is kept as is.
    for (const auto& r : runs) {
      if (r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end()) continue;
      const std::string name = r.run_name.str();
      // A plain run writes only while no median has been seen for that name; a median always
      // writes and marks the name, so with repetitions the stored value ends up as the median.
      if (r.run_type == Run::RT_Aggregate || !median.count(name)) mbps[name] = it->second.value / 1e6;
      if (r.run_type == Run::RT_Aggregate) median.insert(name);
    }
  }
  // Keyed by run name, such as "seal/1rtt/AES-128-GCM", in MB/s (bytes_per_second / 1e6).
  std::map<std::string, double> mbps;
  std::set<std::string> median;
};

}  // namespace

int main(int argc, char** argv) {
  // The names registered here must match the strings main builds for its lookups below.
  for (uint16_t id : {TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256}) {
    const std::string s = suiteName(id);
    benchmark::RegisterBenchmark(("seal/1rtt/" + s).c_str(), BM_Seal1RTT, id);
    benchmark::RegisterBenchmark(("seal/raw/" + s).c_str(), BM_RawSeal, id);
    benchmark::RegisterBenchmark(("open/1rtt/" + s).c_str(), BM_Open1RTT, id);
    benchmark::RegisterBenchmark(("open/raw/" + s).c_str(), BM_RawOpen, id);
  }
  benchmark::Initialize(&argc, argv);
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  for (const char* op : {"seal", "open"}) {
    for (uint16_t id : {TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256}) {
      const std::string s = suiteName(id);
      auto ours = reporter.mbps.find(std::string(op) + "/1rtt/" + s);
      auto raw = reporter.mbps.find(std::string(op) + "/raw/" + s);
      // A pair is skipped when either side was filtered out or failed.
      if (ours == reporter.mbps.end() || raw == reporter.mbps.end()) continue;
      std::printf("%s %s 1350-byte 1-RTT packets: %.0f MB/s (header protection included), raw EVP AEAD %.0f MB/s, ratio %.2f\n",
                  op, s.c_str(), ours->second, raw->second, ours->second / raw->second);
    }
  }
  return 0;
}
