/*
 * Encodes and decodes the QUIC transport parameters block, a sequence of entries each made of a
 * varint ID, a varint length and a value. Marshal starts with a random reserved entry, writes the
 * limits both sides send, leaves out some values equal to the defaults that unmarshal restores,
 * and adds server-only entries for a server. Unmarshal runs the shared unmarshal loop, which hands
 * numeric IDs to readNumericTransportParameter and the preferred address to readPreferredAddress,
 * then checks required IDs and duplicates and wraps any failure as a TransportParameterError.
 * MarshalForSessionTicket and UnmarshalFromSessionTicket store a versioned subset of the limits
 * that ValidFor0RTT later compares.
 */
#include "quic/internal/wire/transport_parameters.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "quic/internal/logutils/logger.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"
#include "quic/internal/utils/byteorder.h"
#include "quic/quicvarint/varint.h"

namespace quic::wire {

namespace qv = quic::quicvarint;
using namespace std::chrono;
using protocol::ByteCount;
using ull = unsigned long long;

namespace {

// The process-wide generator for the reserved parameter (not secret: it only makes the
// block's layout unpredictable, as greasing asks).
struct greaseRand {
  // Serializes access to rng, which is shared by every caller in the process.
  std::mutex mu;
  // Seeded by mixing the tick counts of both clocks.
  std::mt19937_64 rng{static_cast<uint64_t>(steady_clock::now().time_since_epoch().count()) ^
                      static_cast<uint64_t>(system_clock::now().time_since_epoch().count())};
  // Returns a uniform value in [0, n-1]; every caller here passes n of at least 1, so next(16)
  // gives 0..15.
  uint64_t next(uint64_t n) {
    std::lock_guard<std::mutex> lk(mu);
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
  }
};
greaseRand& grease() {
  // Allocated once on first use and never freed, so it stays usable during static destruction;
  // initialization of a function-local static is thread-safe.
  static greaseRand* g = new greaseRand;
  return *g;
}

// The length field is the varint size of v itself: v = 100 needs two bytes, so the entry is id, 2,
// 0x40 0x64.
void putVarintParam(std::vector<uint8_t>& b, uint64_t id, uint64_t v) {
  qv::Append(b, id);
  qv::Append(b, static_cast<uint64_t>(qv::Len(v)));
  qv::Append(b, v);
}

// The length is the raw byte count, so an empty span writes the ID followed by 0.
void putBytesParam(std::vector<uint8_t>& b, uint64_t id, std::span<const uint8_t> v) {
  qv::Append(b, id);
  qv::Append(b, v.size());
  b.insert(b.end(), v.begin(), v.end());
}

}  // namespace

std::vector<uint8_t> TransportParameters::Marshal(protocol::Perspective perspective) const {
  std::vector<uint8_t> b;
  b.reserve(256);
  // A reserved parameter: ID 27 + 31 * N, up to 15 random bytes.
  {
    // N is 0..99, so the ID ranges from 27 to 3096 (27 + 31 * 99); each value byte is drawn
    // separately from 0..255.
    const uint64_t id = 27 + 31 * grease().next(100);
    const size_t len = grease().next(16);
    qv::Append(b, id);
    qv::Append(b, len);
    for (size_t i = 0; i < len; ++i) b.push_back(static_cast<uint8_t>(grease().next(256)));
  }
  putVarintParam(b, initialMaxStreamDataBidiLocalParameterID, static_cast<uint64_t>(InitialMaxStreamDataBidiLocal));
  putVarintParam(b, initialMaxStreamDataBidiRemoteParameterID, static_cast<uint64_t>(InitialMaxStreamDataBidiRemote));
  putVarintParam(b, initialMaxStreamDataUniParameterID, static_cast<uint64_t>(InitialMaxStreamDataUni));
  putVarintParam(b, initialMaxDataParameterID, static_cast<uint64_t>(InitialMaxData));
  putVarintParam(b, initialMaxStreamsBidiParameterID, static_cast<uint64_t>(MaxBidiStreamNum));
  putVarintParam(b, initialMaxStreamsUniParameterID, static_cast<uint64_t>(MaxUniStreamNum));
  // Durations go on the wire as whole milliseconds; duration_cast drops any sub-millisecond part.
  putVarintParam(b, maxIdleTimeoutParameterID, static_cast<uint64_t>(duration_cast<milliseconds>(MaxIdleTimeout).count()));
  putVarintParam(b, maxUDPPayloadSizeParameterID, static_cast<uint64_t>(protocol::MaxPacketBufferSize));
  // Left out when equal to the default, because unmarshal resets this field to that same default
  // before reading, so the receiver ends up with the same value.
  if (MaxAckDelay != protocol::DefaultMaxAckDelay) {
    putVarintParam(b, maxAckDelayParameterID, static_cast<uint64_t>(duration_cast<milliseconds>(MaxAckDelay).count()));
  }
  // Same reasoning: an absent exponent reads back as DefaultAckDelayExponent.
  if (AckDelayExponent != protocol::DefaultAckDelayExponent) {
    putVarintParam(b, ackDelayExponentParameterID, AckDelayExponent);
  }
  // A flag entry: present with an empty value means true, absent means false.
  if (DisableActiveMigration) {
    qv::Append(b, disableActiveMigrationParameterID);
    qv::Append(b, 0);
  }
  // Server-only entries: unmarshal rejects each of them when the sender is a client.
  if (perspective == protocol::PerspectiveServer) {
    if (StatelessResetToken) putBytesParam(b, statelessResetTokenParameterID, *StatelessResetToken);
    // Always written by a server, because unmarshal of server-sent parameters fails with missing
    // original_destination_connection_id when it is absent.
    putBytesParam(b, originalDestinationConnectionIDParameterID, OriginalDestinationConnectionID.Bytes());
    if (PreferredAddress) {
      const auto& pa = *PreferredAddress;
      qv::Append(b, preferredAddressParameterID);
      // Value length: 4 IPv4 + 2 port + 16 IPv6 + 2 port + 1 ID length + 16 token = 41, plus the
      // ID bytes, matching the expectedLen that readPreferredAddress checks.
      qv::Append(b, static_cast<uint64_t>(41 + pa.ConnectionID.Len()));
      b.insert(b.end(), pa.IPv4.begin(), pa.IPv4.end());
      utils::BigEndian::WriteUint16(b, pa.IPv4Port);
      b.insert(b.end(), pa.IPv6.begin(), pa.IPv6.end());
      utils::BigEndian::WriteUint16(b, pa.IPv6Port);
      b.push_back(static_cast<uint8_t>(pa.ConnectionID.Len()));
      auto id = pa.ConnectionID.Bytes();
      b.insert(b.end(), id.begin(), id.end());
      b.insert(b.end(), pa.StatelessResetToken.begin(), pa.StatelessResetToken.end());
    }
  }
  putVarintParam(b, activeConnectionIDLimitParameterID, ActiveConnectionIDLimit);
  // Written by both sides, since unmarshal requires it outside session tickets.
  putBytesParam(b, initialSourceConnectionIDParameterID, InitialSourceConnectionID.Bytes());
  if (perspective == protocol::PerspectiveServer && RetrySourceConnectionID) {
    putBytesParam(b, retrySourceConnectionIDParameterID, RetrySourceConnectionID->Bytes());
  }
  // InvalidByteCount is also what unmarshal assumes when the entry is absent, so leaving it out
  // keeps the value unchanged.
  if (MaxDatagramFrameSize != protocol::InvalidByteCount) {
    putVarintParam(b, maxDatagramFrameSizeParameterID, static_cast<uint64_t>(MaxDatagramFrameSize));
  }
  return b;
}

// Parses a full block as received in the handshake; the message of any failure becomes a
// TransportParameterError transport error.
net::Error TransportParameters::Unmarshal(std::span<const uint8_t> data, protocol::Perspective sentBy) {
  qv::Reader r(data);
  net::Error err = unmarshal(r, sentBy, false);
  if (!err) return {};
  return qerr::ToError(qerr::TransportError(false, 0, qerr::TransportParameterError, err.message()));
}

// Reads entries until r is empty, so the block must be the last data in r. Fields not reset below
// keep their previous values when the matching entry is absent.
net::Error TransportParameters::unmarshal(qv::Reader& r, protocol::Perspective sentBy, bool fromSessionTicket) {
  // Entries that Marshal omits when they hold defaults must read back as those defaults.
  AckDelayExponent = protocol::DefaultAckDelayExponent;
  MaxAckDelay = protocol::DefaultMaxAckDelay;
  MaxDatagramFrameSize = protocol::InvalidByteCount;
  ActiveConnectionIDLimit = protocol::DefaultActiveConnectionIDLimit;

  // Every ID seen, unknown ones included, for the duplicate check at the end.
  std::vector<uint64_t> ids;
  ids.reserve(24);
  bool readOriginalDestConnID = false, readInitialSourceConnID = false;
  const bool byClient = sentBy == protocol::PerspectiveClient;

  while (r.Len() > 0) {
    auto id = qv::Read(r);
    if (!id) return id.error();
    auto len = qv::Read(r);
    if (!len) return len.error();
    // Guarantees at least l bytes remain before any case reads or skips them; the stateless reset
    // token case relies on this.
    if (r.Len() < *len) {
      return net::Error::msg(net::sprintf("remaining length (%zu) smaller than parameter length (%llu)", r.Len(),
                                          ull(*len)));
    }
    ids.push_back(*id);
    const uint64_t l = *len;
    switch (*id) {
      case originalDestinationConnectionIDParameterID: {
        if (byClient) return net::Error::msg("client sent an original_destination_connection_id");
        // The declared entry length is used directly as the connection ID length.
        auto c = protocol::ReadConnectionID(r, static_cast<int>(l));
        if (!c) return c.error();
        OriginalDestinationConnectionID = *c;
        readOriginalDestConnID = true;
        break;
      }
      case maxIdleTimeoutParameterID:
      case maxUDPPayloadSizeParameterID:
      case initialMaxDataParameterID:
      case initialMaxStreamDataBidiLocalParameterID:
      case initialMaxStreamDataBidiRemoteParameterID:
      case initialMaxStreamDataUniParameterID:
      case initialMaxStreamsBidiParameterID:
      case initialMaxStreamsUniParameterID:
      case ackDelayExponentParameterID:
      case maxAckDelayParameterID:
      case activeConnectionIDLimitParameterID:
      case maxDatagramFrameSizeParameterID:
        // These IDs share one reader, which also checks that the value's varint size equals l.
        if (net::Error err = readNumericTransportParameter(r, *id, l)) return err;
        break;
      case statelessResetTokenParameterID: {
        if (byClient) return net::Error::msg("client sent a stateless_reset_token");
        if (l != 16) {
          return net::Error::msg(
              net::sprintf("wrong length for stateless_reset_token: %llu (expected 16)", ull(l)));
        }
        protocol::StatelessResetToken t;
        // The remaining-length check above ensures 16 bytes are there, so ReadN's result is used
        // without a check.
        std::memcpy(t.data(), r.ReadN(16)->data(), 16);
        StatelessResetToken = t;
        break;
      }
      case disableActiveMigrationParameterID:
        if (l != 0) {
          return net::Error::msg(
              net::sprintf("wrong length for disable_active_migration: %llu (expected empty)", ull(l)));
        }
        DisableActiveMigration = true;
        break;
      case preferredAddressParameterID:
        if (byClient) return net::Error::msg("client sent a preferred_address");
        if (net::Error err = readPreferredAddress(r, l)) return err;
        break;
      case initialSourceConnectionIDParameterID: {
        auto c = protocol::ReadConnectionID(r, static_cast<int>(l));
        if (!c) return c.error();
        InitialSourceConnectionID = *c;
        readInitialSourceConnID = true;
        break;
      }
      case retrySourceConnectionIDParameterID: {
        if (byClient) return net::Error::msg("client sent a retry_source_connection_id");
        auto c = protocol::ReadConnectionID(r, static_cast<int>(l));
        if (!c) return c.error();
        RetrySourceConnectionID = *c;
        break;
      }
      default:
        // Any ID not listed above is skipped by its declared length.
        r.Skip(static_cast<size_t>(l));
        break;
    }
  }

  // Session tickets carry no connection IDs, so the required-entry checks are skipped for them.
  if (!fromSessionTicket) {
    if (sentBy == protocol::PerspectiveServer && !readOriginalDestConnID) {
      return net::Error::msg("missing original_destination_connection_id");
    }
    // A received max_udp_payload_size is at least MinInitialPacketSize, so 0 here only happens
    // when the entry was absent and the field was 0; it is then set to MaxByteCount.
    if (MaxUDPPayloadSize == 0) MaxUDPPayloadSize = protocol::MaxByteCount;
    if (!readInitialSourceConnID) return net::Error::msg("missing initial_source_connection_id");
  }

  // Duplicates are found only after parsing, and after the missing-entry checks: a repeated entry
  // has already overwritten the first, but the block is still rejected. For IDs 4, 1, 4 the sorted
  // list 1, 4, 4 reports duplicate 0x4.
  std::sort(ids.begin(), ids.end());
  for (size_t i = 1; i < ids.size(); ++i) {
    if (ids[i] == ids[i - 1]) {
      return net::Error::msg(net::sprintf("received duplicate transport parameter 0x%llx", ull(ids[i])));
    }
  }
  return {};
}

net::Error TransportParameters::readNumericTransportParameter(qv::Reader& r, uint64_t id, uint64_t expectedLen) {
  // Remembers the offset so the varint's encoded size can be compared with the declared length.
  const size_t before = r.Pos();
  auto v = qv::Read(r);
  if (!v) {
    return net::Error::msg(
        net::sprintf("error while reading transport parameter %llu: %s", ull(id), v.error().message().c_str()));
  }
  // Rejects a declared length both longer and shorter than the varint: a length of 4 around a
  // value encoded in 2 bytes fails here.
  if (r.Pos() - before != expectedLen) {
    return net::Error::msg(
        net::sprintf("inconsistent transport parameter length for transport parameter 0x%llx", ull(id)));
  }
  const uint64_t val = *v;
  switch (id) {
    case initialMaxStreamDataBidiLocalParameterID: InitialMaxStreamDataBidiLocal = static_cast<ByteCount>(val); break;
    case initialMaxStreamDataBidiRemoteParameterID: InitialMaxStreamDataBidiRemote = static_cast<ByteCount>(val); break;
    case initialMaxStreamDataUniParameterID: InitialMaxStreamDataUni = static_cast<ByteCount>(val); break;
    case initialMaxDataParameterID: InitialMaxData = static_cast<ByteCount>(val); break;
    case initialMaxStreamsBidiParameterID:
      // Stream counts above MaxStreamCount are refused rather than clamped.
      if (val > static_cast<uint64_t>(protocol::MaxStreamCount)) {
        return net::Error::msg(net::sprintf("initial_max_streams_bidi too large: %llu (maximum %lld)", ull(val),
                                            static_cast<long long>(protocol::MaxStreamCount)));
      }
      MaxBidiStreamNum = static_cast<protocol::StreamNum>(val);
      break;
    case initialMaxStreamsUniParameterID:
      if (val > static_cast<uint64_t>(protocol::MaxStreamCount)) {
        return net::Error::msg(net::sprintf("initial_max_streams_uni too large: %llu (maximum %lld)", ull(val),
                                            static_cast<long long>(protocol::MaxStreamCount)));
      }
      MaxUniStreamNum = static_cast<protocol::StreamNum>(val);
      break;
    case maxIdleTimeoutParameterID:
      // A peer's 0 (no timeout) also becomes the floor; milliseconds cap well inside
      // the duration range.
      MaxIdleTimeout = std::max<nanoseconds>(
          protocol::MinRemoteIdleTimeout,
          milliseconds(static_cast<int64_t>(std::min<uint64_t>(val, uint64_t{1} << 40))));
      break;
    case maxUDPPayloadSizeParameterID:
      // Only a payload size below MinInitialPacketSize is an error; any larger value is taken as
      // is.
      if (val < static_cast<uint64_t>(protocol::MinInitialPacketSize)) {
        return net::Error::msg(net::sprintf("invalid value for max_packet_size: %llu (minimum 1200)", ull(val)));
      }
      MaxUDPPayloadSize = static_cast<ByteCount>(val);
      break;
    case ackDelayExponentParameterID:
      if (val > protocol::MaxAckDelayExponent) {
        return net::Error::msg(net::sprintf("invalid value for ack_delay_exponent: %llu (maximum %d)", ull(val),
                                            static_cast<int>(protocol::MaxAckDelayExponent)));
      }
      AckDelayExponent = static_cast<uint8_t>(val);
      break;
    case maxAckDelayParameterID: {
      // The limit is converted to milliseconds to compare with the wire value, which is in
      // milliseconds too.
      const auto maxMs = duration_cast<milliseconds>(protocol::MaxMaxAckDelay).count();
      if (val > static_cast<uint64_t>(maxMs)) {
        return net::Error::msg(net::sprintf("invalid value for max_ack_delay: %llums (maximum %lldms)", ull(val),
                                            static_cast<long long>(maxMs)));
      }
      MaxAckDelay = milliseconds(static_cast<int64_t>(val));
      break;
    }
    case activeConnectionIDLimitParameterID:
      // A limit below DefaultActiveConnectionIDLimit is refused; unmarshal also starts from that
      // default when the entry is absent.
      if (val < protocol::DefaultActiveConnectionIDLimit) {
        return net::Error::msg(
            net::sprintf("invalid value for active_connection_id_limit: %llu (minimum 2)", ull(val)));
      }
      ActiveConnectionIDLimit = val;
      break;
    case maxDatagramFrameSizeParameterID: MaxDatagramFrameSize = static_cast<ByteCount>(val); break;
    default:
      // Only reachable if unmarshal's list of numeric IDs and this switch disagree.
      return net::Error::msg(net::sprintf("TransportParameter BUG: transport parameter %llu not found", ull(id)));
  }
  return {};
}

// Reads the fields in the order Marshal writes them, then checks that the total equals the
// declared length, 41 plus the ID length; PreferredAddress is set only after every check passes.
net::Error TransportParameters::readPreferredAddress(qv::Reader& r, uint64_t expectedLen) {
  const size_t before = r.Pos();
  wire::PreferredAddress pa;
  auto v4 = r.ReadN(4);
  if (!v4) return v4.error();
  std::memcpy(pa.IPv4.data(), v4->data(), 4);
  auto p4 = utils::BigEndian::ReadUint16(r);
  if (!p4) return p4.error();
  pa.IPv4Port = *p4;
  auto v6 = r.ReadN(16);
  if (!v6) return v6.error();
  std::memcpy(pa.IPv6.data(), v6->data(), 16);
  auto p6 = utils::BigEndian::ReadUint16(r);
  if (!p6) return p6.error();
  pa.IPv6Port = *p6;
  auto idLen = r.ReadByte();
  if (!idLen) return idLen.error();
  // An empty ID or one longer than MaxConnIDLen is refused before the ID bytes are read.
  if (*idLen == 0 || *idLen > protocol::MaxConnIDLen) {
    return net::Error::msg(net::sprintf("invalid connection ID length: %d", *idLen));
  }
  auto id = protocol::ReadConnectionID(r, *idLen);
  if (!id) return id.error();
  pa.ConnectionID = *id;
  auto tok = r.ReadN(16);
  if (!tok) return tok.error();
  std::memcpy(pa.StatelessResetToken.data(), tok->data(), 16);
  // The reads above are not bounded by expectedLen, so a declared length that is too short only
  // shows up here, after the bytes were consumed.
  const size_t read = r.Pos() - before;
  if (read != expectedLen) {
    return net::Error::msg(
        net::sprintf("expected preferred_address to be %llu long, read %zu bytes", ull(expectedLen), read));
  }
  PreferredAddress = pa;
  return {};
}

// Appends a version prefix, then only the stream and data limits and the active connection ID
// limit, which are the fields ValidFor0RTT compares; no reserved entry and no connection IDs.
void TransportParameters::MarshalForSessionTicket(std::vector<uint8_t>& b) const {
  qv::Append(b, transportParameterMarshalingVersion);
  putVarintParam(b, initialMaxStreamDataBidiLocalParameterID, static_cast<uint64_t>(InitialMaxStreamDataBidiLocal));
  putVarintParam(b, initialMaxStreamDataBidiRemoteParameterID, static_cast<uint64_t>(InitialMaxStreamDataBidiRemote));
  putVarintParam(b, initialMaxStreamDataUniParameterID, static_cast<uint64_t>(InitialMaxStreamDataUni));
  putVarintParam(b, initialMaxDataParameterID, static_cast<uint64_t>(InitialMaxData));
  putVarintParam(b, initialMaxStreamsBidiParameterID, static_cast<uint64_t>(MaxBidiStreamNum));
  putVarintParam(b, initialMaxStreamsUniParameterID, static_cast<uint64_t>(MaxUniStreamNum));
  putVarintParam(b, activeConnectionIDLimitParameterID, ActiveConnectionIDLimit);
}

// Refuses any prefix other than transportParameterMarshalingVersion, then parses the rest as
// server-sent with the ticket flag set, which skips the required connection ID checks. Errors are
// returned as read, not wrapped as in Unmarshal.
net::Error TransportParameters::UnmarshalFromSessionTicket(qv::Reader& r) {
  auto version = qv::Read(r);
  if (!version) return version.error();
  if (*version != transportParameterMarshalingVersion) {
    return net::Error::msg(net::sprintf("unknown transport parameter marshaling version: %llu", ull(*version)));
  }
  return unmarshal(r, protocol::PerspectiveServer, true);
}

// True when each limit in this object is at least the one in saved and the active connection ID
// limit is equal: a saved InitialMaxData of 1000 passes against a current 2000 and fails against
// 500.
bool TransportParameters::ValidFor0RTT(const TransportParameters& saved) const noexcept {
  return InitialMaxStreamDataBidiLocal >= saved.InitialMaxStreamDataBidiLocal &&
         InitialMaxStreamDataBidiRemote >= saved.InitialMaxStreamDataBidiRemote &&
         InitialMaxStreamDataUni >= saved.InitialMaxStreamDataUni && InitialMaxData >= saved.InitialMaxData &&
         MaxBidiStreamNum >= saved.MaxBidiStreamNum && MaxUniStreamNum >= saved.MaxUniStreamNum &&
         ActiveConnectionIDLimit == saved.ActiveConnectionIDLimit;
}

// Connection IDs and limits are always printed; RetrySourceConnectionID and MaxDatagramFrameSize
// only when set, and the reset token only as a redaction marker.
std::string TransportParameters::String() const {
  std::string s = "&wire.TransportParameters{OriginalDestinationConnectionID: " +
                  OriginalDestinationConnectionID.String() +
                  ", InitialSourceConnectionID: " + InitialSourceConnectionID.String() + ", ";
  if (RetrySourceConnectionID) s += "RetrySourceConnectionID: " + RetrySourceConnectionID->String() + ", ";
  s += net::sprintf(
      "InitialMaxStreamDataBidiLocal: %lld, InitialMaxStreamDataBidiRemote: %lld, InitialMaxStreamDataUni: %lld, "
      "InitialMaxData: %lld, MaxBidiStreamNum: %lld, MaxUniStreamNum: %lld, MaxIdleTimeout: %s, "
      "AckDelayExponent: %d, MaxAckDelay: %s, ActiveConnectionIDLimit: %llu",
      static_cast<long long>(InitialMaxStreamDataBidiLocal), static_cast<long long>(InitialMaxStreamDataBidiRemote),
      static_cast<long long>(InitialMaxStreamDataUni), static_cast<long long>(InitialMaxData),
      static_cast<long long>(MaxBidiStreamNum), static_cast<long long>(MaxUniStreamNum),
      logutils::DurationString(MaxIdleTimeout).c_str(), static_cast<int>(AckDelayExponent),
      logutils::DurationString(MaxAckDelay).c_str(), ull(ActiveConnectionIDLimit));
  // The token lets whoever knows it end the connection: never print its value.
  if (StatelessResetToken) s += ", StatelessResetToken: (redacted)";
  if (MaxDatagramFrameSize != protocol::InvalidByteCount) {
    s += net::sprintf(", MaxDatagramFrameSize: %lld", static_cast<long long>(MaxDatagramFrameSize));
  }
  return s + "}";
}

}  // namespace quic::wire
