// The transport parameters block each endpoint sends in the TLS handshake: encoding
// (with one random reserved parameter), decoding with validation, the compact form kept
// in session tickets, and the check whether remembered values still allow 0-RTT.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net/error.h"
#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/params.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/quicvarint/reader.h"

namespace quic::wire {

enum TransportParameterID : uint64_t {
  originalDestinationConnectionIDParameterID = 0x00,
  maxIdleTimeoutParameterID = 0x01,
  statelessResetTokenParameterID = 0x02,
  maxUDPPayloadSizeParameterID = 0x03,
  initialMaxDataParameterID = 0x04,
  initialMaxStreamDataBidiLocalParameterID = 0x05,
  initialMaxStreamDataBidiRemoteParameterID = 0x06,
  initialMaxStreamDataUniParameterID = 0x07,
  initialMaxStreamsBidiParameterID = 0x08,
  initialMaxStreamsUniParameterID = 0x09,
  ackDelayExponentParameterID = 0x0a,
  maxAckDelayParameterID = 0x0b,
  disableActiveMigrationParameterID = 0x0c,
  preferredAddressParameterID = 0x0d,
  activeConnectionIDLimitParameterID = 0x0e,
  initialSourceConnectionIDParameterID = 0x0f,
  retrySourceConnectionIDParameterID = 0x10,
  maxDatagramFrameSizeParameterID = 0x20,
};

// Version of the session-ticket form.
inline constexpr uint64_t transportParameterMarshalingVersion = 1;

struct PreferredAddress {
  std::array<uint8_t, 4> IPv4{};
  uint16_t IPv4Port = 0;
  std::array<uint8_t, 16> IPv6{};
  uint16_t IPv6Port = 0;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};
  friend bool operator==(const PreferredAddress&, const PreferredAddress&) = default;
};

struct TransportParameters {
  protocol::ByteCount InitialMaxStreamDataBidiLocal = 0;
  protocol::ByteCount InitialMaxStreamDataBidiRemote = 0;
  protocol::ByteCount InitialMaxStreamDataUni = 0;
  protocol::ByteCount InitialMaxData = 0;
  std::chrono::nanoseconds MaxAckDelay{0};
  uint8_t AckDelayExponent = 0;
  bool DisableActiveMigration = false;
  protocol::ByteCount MaxUDPPayloadSize = 0;
  protocol::StreamNum MaxUniStreamNum = 0;
  protocol::StreamNum MaxBidiStreamNum = 0;
  std::chrono::nanoseconds MaxIdleTimeout{0};
  std::optional<wire::PreferredAddress> PreferredAddress;
  protocol::ConnectionID OriginalDestinationConnectionID;
  protocol::ConnectionID InitialSourceConnectionID;
  std::optional<protocol::ConnectionID> RetrySourceConnectionID;
  std::optional<protocol::StatelessResetToken> StatelessResetToken;
  uint64_t ActiveConnectionIDLimit = protocol::DefaultActiveConnectionIDLimit;
  protocol::ByteCount MaxDatagramFrameSize = protocol::InvalidByteCount;

  // Encodes the parameters as sent by perspective (server-only parameters are written
  // only for PerspectiveServer).
  std::vector<uint8_t> Marshal(protocol::Perspective perspective) const;
  // Decodes and validates a received block; failures are qerr::TransportError with
  // TRANSPORT_PARAMETER_ERROR. A failure leaves the record partly filled.
  net::Error Unmarshal(std::span<const uint8_t> data, protocol::Perspective sentBy);
  // The compact form kept in session tickets.
  void MarshalForSessionTicket(std::vector<uint8_t>& b) const;
  // Reads the session-ticket form; failures are plain errors.
  net::Error UnmarshalFromSessionTicket(quicvarint::Reader& r);
  // Whether these (new) parameters still allow data sent under the saved ones.
  bool ValidFor0RTT(const TransportParameters& saved) const noexcept;
  std::string String() const;

 private:
  net::Error unmarshal(quicvarint::Reader& r, protocol::Perspective sentBy, bool fromSessionTicket);
  net::Error readNumericTransportParameter(quicvarint::Reader& r, uint64_t id, uint64_t expectedLen);
  net::Error readPreferredAddress(quicvarint::Reader& r, uint64_t expectedLen);
};

}  // namespace quic::wire
