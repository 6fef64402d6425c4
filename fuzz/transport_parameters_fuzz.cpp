// Transport parameter decoder: whatever decodes is encoded again and decodes to the same
// values; the session-ticket form likewise.
#include <span>
#include <vector>

#include "fuzz/fuzz_entry.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/wire/transport_parameters.h"

using namespace quic;
using namespace quic::protocol;

namespace {

// Compares a decoded set with the result of encoding and decoding it again; full is false for the
// session-ticket round trip, which compares only the limits above the early return and the 0-RTT
// check.
void checkSame(const wire::TransportParameters& a, const wire::TransportParameters& b, bool full) {
  FUZZ_CHECK(a.InitialMaxStreamDataBidiLocal == b.InitialMaxStreamDataBidiLocal);
  FUZZ_CHECK(a.InitialMaxStreamDataBidiRemote == b.InitialMaxStreamDataBidiRemote);
  FUZZ_CHECK(a.InitialMaxStreamDataUni == b.InitialMaxStreamDataUni);
  FUZZ_CHECK(a.InitialMaxData == b.InitialMaxData);
  FUZZ_CHECK(a.MaxBidiStreamNum == b.MaxBidiStreamNum);
  FUZZ_CHECK(a.MaxUniStreamNum == b.MaxUniStreamNum);
  FUZZ_CHECK(a.ActiveConnectionIDLimit == b.ActiveConnectionIDLimit);
  // ValidFor0RTT is asked in both directions, so neither set may reject the other as a remembered
  // state.
  FUZZ_CHECK(a.ValidFor0RTT(b) && b.ValidFor0RTT(a));
  if (!full) return;
  // An absent idle timeout is written as 0, which reads back as the floor.
  FUZZ_CHECK(a.MaxIdleTimeout == b.MaxIdleTimeout ||
             (a.MaxIdleTimeout == std::chrono::nanoseconds(0) && b.MaxIdleTimeout == MinRemoteIdleTimeout));
  FUZZ_CHECK(a.MaxAckDelay == b.MaxAckDelay);
  FUZZ_CHECK(a.AckDelayExponent == b.AckDelayExponent);
  FUZZ_CHECK(a.DisableActiveMigration == b.DisableActiveMigration);
  FUZZ_CHECK(a.PreferredAddress == b.PreferredAddress);
  FUZZ_CHECK(a.OriginalDestinationConnectionID == b.OriginalDestinationConnectionID);
  FUZZ_CHECK(a.InitialSourceConnectionID == b.InitialSourceConnectionID);
  FUZZ_CHECK(a.RetrySourceConnectionID == b.RetrySourceConnectionID);
  FUZZ_CHECK(a.StatelessResetToken == b.StatelessResetToken);
  FUZZ_CHECK(a.MaxDatagramFrameSize == b.MaxDatagramFrameSize);
  FUZZ_CHECK(b.MaxUDPPayloadSize == MaxPacketBufferSize);  // what Marshal always announces
  // A copy with the idle timeout taken from b lets String() compare every remaining field at once,
  // without tripping on the 0-versus-floor difference checked above.
  wire::TransportParameters a2 = a;
  a2.MaxIdleTimeout = b.MaxIdleTimeout;  // checked above
  FUZZ_CHECK(a2.String() == b.String());
}

}  // namespace

extern "C" int FUZZ_ENTRY(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::span<const uint8_t> in(data + 1, size - 1);
  // Bit 0 of the first byte picks the sending side, and the same perspective is used to decode,
  // encode and decode again.
  const auto sentBy = (data[0] & 1) ? PerspectiveServer : PerspectiveClient;

  // Bit 1 selects the session-ticket form; a nonzero result from its decoder counts as rejected
  // input and ends the run.
  if (data[0] & 2) {
    quicvarint::Reader r(in);
    wire::TransportParameters t;
    if (t.UnmarshalFromSessionTicket(r)) return 0;
    std::vector<uint8_t> b;
    t.MarshalForSessionTicket(b);
    quicvarint::Reader rb(b);
    wire::TransportParameters back;
    FUZZ_CHECK(!back.UnmarshalFromSessionTicket(rb));
    checkSame(t, back, false);
    return 0;
  }

  wire::TransportParameters t;
  net::Error err = t.Unmarshal(in, sentBy);
  if (err) {
    // Rejected input must fail with a transport error and not any other error kind.
    FUZZ_CHECK(err.as<qerr::TransportError>() != nullptr);
    return 0;
  }
  // Decoding enforces floors: the payload size is at least MinInitialPacketSize, and the idle
  // timeout is either 0 for absent or at least MinRemoteIdleTimeout.
  FUZZ_CHECK(t.MaxUDPPayloadSize >= MinInitialPacketSize);
  FUZZ_CHECK(t.MaxIdleTimeout == std::chrono::nanoseconds(0) || t.MaxIdleTimeout >= MinRemoteIdleTimeout);
  const std::vector<uint8_t> b = t.Marshal(sentBy);
  wire::TransportParameters back;
  err = back.Unmarshal(b, sentBy);
  FUZZ_CHECK(!err);
  checkSame(t, back, true);
  return 0;
}
