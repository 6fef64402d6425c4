/*
 * Exercises TransportParameters only through its public calls: encoding for each perspective and
 * decoding the result, decoding hand-built blocks to reach each validation rule, the
 * session-ticket form, the 0-RTT comparison and String. Raw blocks are built with param and
 * bytesParam, usually appended to minimalServerBlock so that only the appended parameter decides
 * the outcome. unmarshalError turns a decode into one comparable string. On failure it also checks
 * that the error is a TransportError with code TRANSPORT_PARAMETER_ERROR, whose message is that
 * code's name followed by its text.
 */
#include "quic/internal/wire/transport_parameters.h"

#include <gtest/gtest.h>

#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {
namespace {

using namespace quic::protocol;
using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;
namespace qv = quic::quicvarint;

// Every field gets a non-default value, server-only ones included, so a round trip shows each one
// survives. MaxUniStreamNum and AckDelayExponent sit at the largest values decoding accepts (see
// ValueLimits). MaxUDPPayloadSize is left at 0.
TransportParameters serverParams() {
  TransportParameters p;
  p.InitialMaxStreamDataBidiLocal = 1000;
  p.InitialMaxStreamDataBidiRemote = 2000;
  p.InitialMaxStreamDataUni = 3000;
  p.InitialMaxData = 4000;
  p.MaxBidiStreamNum = 100;
  p.MaxUniStreamNum = MaxStreamCount;
  p.MaxIdleTimeout = 30s;
  p.MaxAckDelay = 26ms;
  p.AckDelayExponent = 20;
  p.DisableActiveMigration = true;
  p.OriginalDestinationConnectionID = ConnectionID{1, 2, 3, 4, 5, 6, 7, 8};
  p.InitialSourceConnectionID = ConnectionID{9, 9};
  p.RetrySourceConnectionID = ConnectionID{7};
  StatelessResetToken t;
  t.fill(0x5a);
  p.StatelessResetToken = t;
  PreferredAddress pa;
  pa.IPv4 = {127, 0, 0, 1};
  pa.IPv4Port = 443;
  pa.IPv6[15] = 1;
  pa.IPv6Port = 8443;
  pa.ConnectionID = ConnectionID{0xaa, 0xbb, 0xcc};
  pa.StatelessResetToken.fill(0x11);
  p.PreferredAddress = pa;
  p.ActiveConnectionIDLimit = 4;
  p.MaxDatagramFrameSize = 1400;
  return p;
}

// A varint parameter: id, length, value.
void param(Bytes& b, uint64_t id, uint64_t v) {
  qv::Append(b, id);
  // The declared length is the encoded size of v, so the value fills the parameter exactly: for
  // 1199 the parameter reads id, 2, then the two value bytes.
  qv::Append(b, static_cast<uint64_t>(qv::Len(v)));
  qv::Append(b, v);
}
// Writes v verbatim with its size as the length; used for connection IDs, tokens and deliberately
// wrong payloads.
void bytesParam(Bytes& b, uint64_t id, const Bytes& v) {
  qv::Append(b, id);
  qv::Append(b, v.size());
  b.insert(b.end(), v.begin(), v.end());
}
// The smallest valid block from a server: both required connection IDs.
Bytes minimalServerBlock() {
  Bytes b;
  // 0x00 is original_destination_connection_id and 0x0f is initial_source_connection_id; a server
  // block missing either is rejected (see MalformedBlocks).
  bytesParam(b, 0x00, {1, 2, 3, 4});
  bytesParam(b, 0x0f, {5, 6});
  return b;
}

// Returns "(ok)" on success, the bare error text for a TransportError, and a marked message
// otherwise, so a wrong error type shows up as a mismatch in the caller's comparison. sentBy
// defaults to the server, the side whose blocks minimalServerBlock imitates.
std::string unmarshalError(const Bytes& b, Perspective sentBy = PerspectiveServer) {
  TransportParameters p;
  net::Error err = p.Unmarshal(b, sentBy);
  if (!err) return "(ok)";
  auto* te = err.as<qerr::TransportError>();
  if (!te) return "(not a TransportError) " + err.message();
  EXPECT_EQ(te->ErrorCode, qerr::TransportParameterError);
  EXPECT_EQ(err.message(), "TRANSPORT_PARAMETER_ERROR: " + te->ErrorMessage);
  return te->ErrorMessage;
}

TEST(TransportParameters, ServerRoundTrip) {
  const TransportParameters in = serverParams();
  const Bytes b = in.Marshal(PerspectiveServer);
  TransportParameters out;
  net::Error err = out.Unmarshal(b, PerspectiveServer);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(out.InitialMaxStreamDataBidiLocal, 1000);
  EXPECT_EQ(out.InitialMaxStreamDataBidiRemote, 2000);
  EXPECT_EQ(out.InitialMaxStreamDataUni, 3000);
  EXPECT_EQ(out.InitialMaxData, 4000);
  EXPECT_EQ(out.MaxBidiStreamNum, 100);
  EXPECT_EQ(out.MaxUniStreamNum, MaxStreamCount);
  EXPECT_EQ(out.MaxIdleTimeout, 30s);
  EXPECT_EQ(out.MaxAckDelay, 26ms);
  EXPECT_EQ(out.AckDelayExponent, 20);
  EXPECT_TRUE(out.DisableActiveMigration);
  // serverParams leaves MaxUDPPayloadSize at 0, yet decoding yields MaxPacketBufferSize: the block
  // carries that size, not the field's 0.
  EXPECT_EQ(out.MaxUDPPayloadSize, MaxPacketBufferSize);
  EXPECT_EQ(out.OriginalDestinationConnectionID, in.OriginalDestinationConnectionID);
  EXPECT_EQ(out.InitialSourceConnectionID, in.InitialSourceConnectionID);
  EXPECT_EQ(out.RetrySourceConnectionID, in.RetrySourceConnectionID);
  EXPECT_EQ(out.StatelessResetToken, in.StatelessResetToken);
  EXPECT_EQ(out.PreferredAddress, in.PreferredAddress);
  EXPECT_EQ(out.ActiveConnectionIDLimit, 4u);
  EXPECT_EQ(out.MaxDatagramFrameSize, 1400);
  // Equal String output also covers fields not compared one by one above.
  EXPECT_EQ(out.String(), in.String());
}

TEST(TransportParameters, ClientBlockLeavesOutServerOnlyParameters) {
  const TransportParameters in = serverParams();
  const Bytes b = in.Marshal(PerspectiveClient);
  // Walk the block: the first parameter is the reserved one, and 0x00, 0x02, 0x0d, 0x10 never appear.
  qv::Reader r(b);
  bool first = true;
  while (r.Len() > 0) {
    const uint64_t id = *qv::Read(r);
    const uint64_t len = *qv::Read(r);
    if (first) {
      // Reserved parameter IDs have the form 31 * N + 27, and the reserved one's payload is at
      // most 15 bytes.
      EXPECT_EQ(id % 31, 27u);
      EXPECT_LE(len, 15u);
      first = false;
    }
    EXPECT_NE(id, 0x00u);
    EXPECT_NE(id, 0x02u);
    EXPECT_NE(id, 0x0du);
    EXPECT_NE(id, 0x10u);
    // Skipping by the declared length works for any parameter, known or not, so the walk needs no
    // knowledge of payload formats.
    r.Skip(len);
  }
  TransportParameters out;
  // A server accepts this block, and the server-only values of the input record are absent,
  // because Marshal left them out for a client.
  ASSERT_FALSE(out.Unmarshal(b, PerspectiveClient));
  EXPECT_FALSE(out.RetrySourceConnectionID);
  EXPECT_FALSE(out.PreferredAddress);
  EXPECT_EQ(out.InitialSourceConnectionID, in.InitialSourceConnectionID);
}

TEST(TransportParameters, DefaultsAreNotWritten) {
  TransportParameters p;
  // Both are set to their defaults so that Marshal skips them; fields left at 0 are still written.
  p.MaxAckDelay = DefaultMaxAckDelay;
  p.AckDelayExponent = DefaultAckDelayExponent;
  Bytes b = p.Marshal(PerspectiveClient);
  qv::Reader r(b);
  std::vector<uint64_t> ids;
  while (r.Len() > 0) {
    ids.push_back(*qv::Read(r));
    r.Skip(*qv::Read(r));
  }
  ids.erase(ids.begin());  // reserved
  // The remaining IDs show the fixed order Marshal writes. 0x0a and 0x0b are absent because they
  // hold defaults, and 0x0c because migration is allowed. 0x20 is absent because
  // MaxDatagramFrameSize is InvalidByteCount, and 0x00 because the block is a client's.
  // Zero-valued limits are still present.
  EXPECT_EQ(ids, (std::vector<uint64_t>{0x05, 0x06, 0x07, 0x04, 0x08, 0x09, 0x01, 0x03, 0x0e, 0x0f}));

  // Decoding our own block as a server does skips the reserved parameter and fills defaults.
  TransportParameters out;
  ASSERT_FALSE(out.Unmarshal(b, PerspectiveClient));
  EXPECT_EQ(out.MaxAckDelay, DefaultMaxAckDelay);
  EXPECT_EQ(out.AckDelayExponent, DefaultAckDelayExponent);
  EXPECT_EQ(out.MaxDatagramFrameSize, InvalidByteCount);
  // MaxIdleTimeout was written as 0, which decodes to MinRemoteIdleTimeout rather than to zero.
  EXPECT_EQ(out.MaxIdleTimeout, MinRemoteIdleTimeout);
}

TEST(TransportParameters, ValueLimits) {
  struct Case {
    uint64_t id, value;
    const char* err;  // nullptr: accepted
  };
  // Each pair of neighbouring values straddles a limit. max_udp_payload_size must be at least
  // 1200, ack_delay_exponent at most 20, and max_ack_delay, counted in milliseconds, at most
  // 16383. Stream counts may reach MaxStreamCount, printed as 1152921504606846976 (2^60), and
  // active_connection_id_limit must be at least 2.
  const Case cases[] = {
      {0x03, 1199, "invalid value for max_packet_size: 1199 (minimum 1200)"},
      {0x03, 1200, nullptr},
      {0x0a, 20, nullptr},
      {0x0a, 21, "invalid value for ack_delay_exponent: 21 (maximum 20)"},
      {0x0b, 16383, nullptr},
      {0x0b, 16384, "invalid value for max_ack_delay: 16384ms (maximum 16383ms)"},
      {0x08, uint64_t(MaxStreamCount), nullptr},
      {0x08, uint64_t(MaxStreamCount) + 1,
       "initial_max_streams_bidi too large: 1152921504606846977 (maximum 1152921504606846976)"},
      {0x09, uint64_t(MaxStreamCount) + 1,
       "initial_max_streams_uni too large: 1152921504606846977 (maximum 1152921504606846976)"},
      {0x01, uint64_t(MaxByteCount), nullptr},
      {0x0e, 0, "invalid value for active_connection_id_limit: 0 (minimum 2)"},
      {0x0e, 1, "invalid value for active_connection_id_limit: 1 (minimum 2)"},
      {0x0e, 2, nullptr},
  };
  for (const auto& c : cases) {
    Bytes b = minimalServerBlock();
    // Appended after both required connection IDs, so the tested parameter is the only possible
    // cause of a failure.
    param(b, c.id, c.value);
    EXPECT_EQ(unmarshalError(b), c.err ? c.err : "(ok)") << c.id << " = " << c.value;
  }

  auto idle = [](uint64_t ms) {
    Bytes b = minimalServerBlock();
    param(b, 0x01, ms);
    TransportParameters p;
    EXPECT_FALSE(p.Unmarshal(b, PerspectiveServer));
    return p.MaxIdleTimeout;
  };
  // The value counts milliseconds, so 10000 gives 10 s. A value of 0 gives 5 s rather than no
  // timeout. MaxByteCount still gives more than a year, so the conversion does not wrap to a short
  // timeout.
  EXPECT_EQ(idle(0), 5s);
  EXPECT_EQ(idle(10000), 10s);
  EXPECT_GT(idle(uint64_t(MaxByteCount)), 24h * 365);

  // Absent parameters take their defaults, also in a record that held other values.
  TransportParameters p = serverParams();
  // Decoding resets absent parameters to their defaults instead of keeping the record's old
  // values. MaxUDPPayloadSize becomes MaxByteCount and ActiveConnectionIDLimit becomes 2, the same
  // as in a default-constructed record.
  ASSERT_FALSE(p.Unmarshal(minimalServerBlock(), PerspectiveServer));
  EXPECT_EQ(p.MaxUDPPayloadSize, MaxByteCount);
  EXPECT_EQ(p.ActiveConnectionIDLimit, 2u);
  EXPECT_EQ(TransportParameters{}.ActiveConnectionIDLimit, 2u);
}

TEST(TransportParameters, MalformedBlocks) {
  struct Case {
    const char* name;
    Bytes block;
    Perspective sentBy;
    const char* err;
  };
  // Appends raw bytes after a valid minimal server block, so each case tests only the appended
  // bytes.
  auto with = [](std::initializer_list<uint8_t> extra) {
    Bytes b = minimalServerBlock();
    b.insert(b.end(), extra);
    return b;
  };
  Bytes noODCID;
  bytesParam(noODCID, 0x0f, {5});
  Bytes noISCID;
  bytesParam(noISCID, 0x00, {5});
  // The same ID twice is rejected even when the two values differ.
  Bytes dup = minimalServerBlock();
  param(dup, 0x04, 1);
  param(dup, 0x04, 2);
  // 20 bytes cannot hold even the 24 bytes of IPv4 and IPv6 addresses and ports, so the read runs
  // out.
  Bytes shortPA = minimalServerBlock();
  bytesParam(shortPA, 0x0d, Bytes(20, 0));
  Bytes badPALen = minimalServerBlock();
  {
    // 24 bytes of addresses and ports, the ID length, a 4-byte ID and a 16-byte reset token make
    // 45 bytes. The extra byte makes the declared length 46, and the error reports both figures.
    Bytes pa(4 + 2 + 16 + 2, 0);
    pa.push_back(4);  // ID length 4
    pa.insert(pa.end(), {1, 2, 3, 4});
    pa.resize(pa.size() + 16, 0);
    pa.push_back(0);  // one byte more than the address holds
    bytesParam(badPALen, 0x0d, pa);
  }
  Bytes zeroPAID = minimalServerBlock();
  {
    // A preferred address whose connection ID length is 0, followed by its 16-byte token.
    Bytes pa(4 + 2 + 16 + 2, 0);
    pa.push_back(0);
    pa.resize(pa.size() + 16, 0);
    bytesParam(zeroPAID, 0x0d, pa);
  }
  // Byte arithmetic of the short cases: {0x04, 5, 1} declares 5 bytes with 1 left, and {0x04, 2,
  // 1, 0} declares 2 bytes but the varint 1 ends after one byte. 0x40 starts a two-byte varint
  // with only one byte present. 0x40 0x40 encodes ID 64, which is unknown and skipped. 0x1b is 27,
  // a reserved ID, also skipped whatever its payload. "client odcid" is the minimal block
  // attributed to a client.
  const Case cases[] = {
      {"missing odcid", noODCID, PerspectiveServer, "missing original_destination_connection_id"},
      {"missing odcid from a client is fine", noODCID, PerspectiveClient, "(ok)"},
      {"missing iscid", noISCID, PerspectiveServer, "missing initial_source_connection_id"},
      {"duplicate", dup, PerspectiveServer, "received duplicate transport parameter 0x4"},
      {"length beyond block", with({0x04, 5, 1}), PerspectiveServer,
       "remaining length (1) smaller than parameter length (5)"},
      {"inconsistent length", with({0x04, 2, 1, 0}), PerspectiveServer,
       "inconsistent transport parameter length for transport parameter 0x4"},
      {"varint cut", with({0x04, 1, 0x40}), PerspectiveServer, "error while reading transport parameter 4: EOF"},
      {"reset token length", with({0x02, 3, 1, 2, 3}), PerspectiveServer,
       "wrong length for stateless_reset_token: 3 (expected 16)"},
      {"migration with value", with({0x0c, 1, 0}), PerspectiveServer,
       "wrong length for disable_active_migration: 1 (expected empty)"},
      {"client odcid", with({}), PerspectiveClient, "client sent an original_destination_connection_id"},
      {"preferred address cut", shortPA, PerspectiveServer, "EOF"},
      {"preferred address length", badPALen, PerspectiveServer,
       "expected preferred_address to be 46 long, read 45 bytes"},
      {"preferred address empty id", zeroPAID, PerspectiveServer, "invalid connection ID length: 0"},
      {"reserved id skipped", with({0x1b, 2, 0xff, 0xff}), PerspectiveServer, "(ok)"},
      {"unknown id skipped", with({0x40, 0x40, 1, 0x25}), PerspectiveServer, "(ok)"},
  };
  for (const auto& c : cases) EXPECT_EQ(unmarshalError(c.block, c.sentBy), c.err) << c.name;

  // A client block carrying any server-only parameter is rejected by name, whatever the payload;
  // 0x0f keeps the block otherwise complete, so the server-only ID is what fails.
  for (uint64_t id : {0x02, 0x0d, 0x10}) {
    Bytes b;
    bytesParam(b, 0x0f, {1});
    bytesParam(b, id, Bytes(16, 0));
    const char* names[] = {"stateless_reset_token", "preferred_address", "retry_source_connection_id"};
    const int i = id == 0x02 ? 0 : id == 0x0d ? 1 : 2;
    EXPECT_EQ(unmarshalError(b, PerspectiveClient), std::string("client sent a ") + names[i]);
  }
}

TEST(TransportParameters, SessionTicketForm) {
  const TransportParameters in = serverParams();
  Bytes b;
  in.MarshalForSessionTicket(b);
  // The first byte is transportParameterMarshalingVersion.
  EXPECT_EQ(b[0], 1);
  TransportParameters out;
  qv::Reader r(b);
  ASSERT_FALSE(out.UnmarshalFromSessionTicket(r));
  EXPECT_EQ(out.InitialMaxStreamDataBidiLocal, in.InitialMaxStreamDataBidiLocal);
  EXPECT_EQ(out.InitialMaxStreamDataBidiRemote, in.InitialMaxStreamDataBidiRemote);
  EXPECT_EQ(out.InitialMaxStreamDataUni, in.InitialMaxStreamDataUni);
  EXPECT_EQ(out.InitialMaxData, in.InitialMaxData);
  EXPECT_EQ(out.MaxBidiStreamNum, in.MaxBidiStreamNum);
  EXPECT_EQ(out.MaxUniStreamNum, in.MaxUniStreamNum);
  EXPECT_EQ(out.ActiveConnectionIDLimit, in.ActiveConnectionIDLimit);
  // MaxUDPPayloadSize is not part of the ticket form, so the fresh record keeps 0.
  EXPECT_EQ(out.MaxUDPPayloadSize, 0);
  // The restored values alone pass the 0-RTT check against the full original record.
  EXPECT_TRUE(out.ValidFor0RTT(in));

  Bytes v2 = {2};
  qv::Reader r2(v2);
  net::Error err = out.UnmarshalFromSessionTicket(r2);
  EXPECT_EQ(err.message(), "unknown transport parameter marshaling version: 2");
  // Version 2 is refused with a plain error, not a TransportError.
  EXPECT_EQ(err.as<qerr::TransportError>(), nullptr);
}

TEST(TransportParameters, ValidFor0RTT) {
  const TransportParameters saved = serverParams();
  TransportParameters p = saved;
  EXPECT_TRUE(p.ValidFor0RTT(saved));
  p.InitialMaxData += 1;
  p.MaxBidiStreamNum += 1;
  // Limits may grow after the ticket was saved, since data sent under the saved ones still fits.
  EXPECT_TRUE(p.ValidFor0RTT(saved));
  p.InitialMaxData = saved.InitialMaxData - 1;
  // A smaller limit fails the check.
  EXPECT_FALSE(p.ValidFor0RTT(saved));
  for (int d : {-1, 1}) {
    p = saved;
    p.ActiveConnectionIDLimit = saved.ActiveConnectionIDLimit + d;
    // ActiveConnectionIDLimit must match exactly: one more fails as well as one less.
    EXPECT_FALSE(p.ValidFor0RTT(saved));
  }
  p = saved;
  // Per-stream limits are checked too, not only the connection-wide ones.
  p.InitialMaxStreamDataUni -= 1;
  EXPECT_FALSE(p.ValidFor0RTT(saved));
}

TEST(TransportParameters, String) {
  TransportParameters p;
  p.InitialSourceConnectionID = ConnectionID{0xde, 0xad};
  p.MaxIdleTimeout = 30s;
  p.MaxAckDelay = 25ms;
  p.AckDelayExponent = 3;
  p.ActiveConnectionIDLimit = 4;
  // Unset optional fields are left out entirely. An empty connection ID prints as (empty), IDs
  // print in hex, and durations print as 30s and 25ms.
  EXPECT_EQ(p.String(),
            "&wire.TransportParameters{OriginalDestinationConnectionID: (empty), InitialSourceConnectionID: dead, "
            "InitialMaxStreamDataBidiLocal: 0, InitialMaxStreamDataBidiRemote: 0, InitialMaxStreamDataUni: 0, "
            "InitialMaxData: 0, MaxBidiStreamNum: 0, MaxUniStreamNum: 0, MaxIdleTimeout: 30s, AckDelayExponent: 3, "
            "MaxAckDelay: 25ms, ActiveConnectionIDLimit: 4}");
  p.RetrySourceConnectionID = ConnectionID{1};
  p.StatelessResetToken = StatelessResetToken{};
  p.MaxDatagramFrameSize = 1400;
  const std::string s = p.String();
  // Once set, RetrySourceConnectionID follows InitialSourceConnectionID. The reset token shows as
  // (redacted), and MaxDatagramFrameSize comes last.
  EXPECT_NE(s.find("InitialSourceConnectionID: dead, RetrySourceConnectionID: 01, InitialMaxStreamDataBidiLocal"),
            std::string::npos);
  EXPECT_NE(s.find(", StatelessResetToken: (redacted), MaxDatagramFrameSize: 1400}"),
            std::string::npos);
}

}  // namespace
}  // namespace quic::wire
