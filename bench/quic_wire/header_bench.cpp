/*
 * Measures the two-stage parse that packet reception runs, for a long-header Initial packet and
 * for a short-header packet, and measures writing a short header into a reused buffer. packet
 * builds each input once, outside the timed loop, and parse and BM_HeaderWriteShort repeat only
 * the work under test.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "quic/internal/wire/header.h"

using namespace quic;
using namespace quic::protocol;

namespace {

std::vector<uint8_t> packet(bool isLong) {
  wire::ExtendedHeader h;
  h.IsLongHeader = isLong;
  h.Type = PacketTypeInitial;
  h.Version = Version1;
  h.DestConnectionID = ConnectionID{1, 2, 3, 4, 5, 6, 7, 8};
  h.SrcConnectionID = ConnectionID{9, 10, 11, 12};
  h.Length = 1200;
  h.PacketNumber = 0x1234;
  h.PacketNumberLen = 2;
  std::vector<uint8_t> b;
  (void)h.Write(b, Version1);
  // The long header's Length of 1200 counts the 2 packet-number bytes already written, so 1198
  // payload bytes follow them; the short packet is simply padded to a 1200-byte datagram.
  b.resize(isLong ? b.size() + 1198 : 1200, 0);
  return b;
}

// Both stages, as packet reception runs them.
void parse(benchmark::State& state, bool isLong) {
  const auto b = packet(isLong);
  for (auto _ : state) {
    wire::ParsedPacket p;
    // 8 is the short-header destination connection ID length, matching the 8-byte ID written
    // above.
    net::Error err = wire::ParsePacket(b, 8, p);
    quicvarint::Reader r(p.data);
    wire::ExtendedHeader eh;
    err = p.hdr.ParseExtended(r, Version1, eh);
    benchmark::DoNotOptimize(eh.PacketNumber);
    benchmark::DoNotOptimize(err);
  }
}
void BM_HeaderParseLong(benchmark::State& state) { parse(state, true); }
void BM_HeaderParseShort(benchmark::State& state) { parse(state, false); }
BENCHMARK(BM_HeaderParseLong);
BENCHMARK(BM_HeaderParseShort);

void BM_HeaderWriteShort(benchmark::State& state) {
  wire::ExtendedHeader h;
  h.DestConnectionID = ConnectionID{1, 2, 3, 4, 5, 6, 7, 8};
  h.PacketNumber = 0x1234;
  h.PacketNumberLen = 2;
  std::vector<uint8_t> b;
  // Reserving up front keeps reallocation out of the timed loop.
  b.reserve(64);
  for (auto _ : state) {
    b.clear();
    (void)h.Write(b, Version1);
    benchmark::DoNotOptimize(b.data());
  }
}
BENCHMARK(BM_HeaderWriteShort);

}  // namespace
