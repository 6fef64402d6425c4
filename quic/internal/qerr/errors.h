// Why a QUIC connection ended: transport and application errors, timeouts, failed
// version negotiation, stateless reset. Each kind is a net::ErrorDetail so that callers
// find it inside wrapped errors with err.as<Kind>().
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "net/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"

namespace quic::qerr {

enum TransportErrorCode : uint64_t {
  NoError = 0x0,
  InternalError = 0x1,
  ConnectionRefused = 0x2,
  FlowControlError = 0x3,
  StreamLimitError = 0x4,
  StreamStateError = 0x5,
  FinalSizeError = 0x6,
  FrameEncodingError = 0x7,
  TransportParameterError = 0x8,
  ConnectionIDLimitError = 0x9,
  ProtocolViolation = 0xa,
  InvalidToken = 0xb,
  ApplicationErrorErrorCode = 0xc,
  CryptoBufferExceeded = 0xd,
  KeyUpdateError = 0xe,
  AEADLimitReached = 0xf,
  NoViablePathError = 0x10,
};

// True for 0x100 to 0x1ff (a TLS alert carried as a transport error).
constexpr bool IsCryptoError(TransportErrorCode c) noexcept { return c >= 0x100 && c < 0x200; }
// The TLS alert's description for crypto errors, else empty.
std::string Message(TransportErrorCode c);
// The code's name ("FLOW_CONTROL_ERROR", "CRYPTO_ERROR (0x12a)", ...).
std::string String(TransportErrorCode c);
// Description of a TLS alert: "tls: " and its name, or "tls: alert(N)" when unnamed.
std::string AlertString(uint8_t alert);

using ApplicationErrorCode = uint64_t;
using StreamErrorCode = uint64_t;

// The generic "connection closed" error that every kind below also counts as.
const net::Error& ErrNetClosing();

// Common base: every QUIC error kind matches the generic closed-connection error.
class Kind : public net::ErrorDetail {
 public:
  std::string message() const override { return Error(); }
  virtual std::string Error() const = 0;
  // True only for ErrNetClosing().
  bool Is(const net::Error& target) const { return target.same(ErrNetClosing()); }
};

class TransportError final : public Kind {
 public:
  TransportError() = default;
  TransportError(bool remote, uint64_t frameType, TransportErrorCode code, std::string msg)
      : Remote(remote), FrameType(frameType), ErrorCode(code), ErrorMessage(std::move(msg)) {}
  std::string Error() const override;

  bool Remote = false;
  uint64_t FrameType = 0;  // 0 when no frame caused it
  TransportErrorCode ErrorCode = NoError;
  std::string ErrorMessage;
};

class ApplicationError final : public Kind {
 public:
  ApplicationError() = default;
  ApplicationError(bool remote, ApplicationErrorCode code, std::string msg)
      : Remote(remote), ErrorCode(code), ErrorMessage(std::move(msg)) {}
  std::string Error() const override;

  bool Remote = false;
  ApplicationErrorCode ErrorCode = 0;
  std::string ErrorMessage;
};

class IdleTimeoutError final : public Kind {
 public:
  std::string Error() const override { return "timeout: no recent network activity"; }
  bool Timeout() const { return true; }
  bool Temporary() const { return false; }
};

class HandshakeTimeoutError final : public Kind {
 public:
  std::string Error() const override { return "timeout: handshake did not complete in time"; }
  bool Timeout() const { return true; }
  bool Temporary() const { return false; }
};

// Nothing was heard from the peer for a while although packets of ours were waiting for
// its acknowledgement: the path is presumed dead (Config.DeadPathTimeout).
class DeadPathError final : public Kind {
 public:
  explicit DeadPathError(int64_t silentMs = 0) : SilentMs(silentMs) {}
  std::string Error() const override {
    return "timeout: no answer from the peer for " + std::to_string(SilentMs) + " ms, path presumed dead";
  }
  bool Timeout() const { return true; }
  bool Temporary() const { return false; }

  int64_t SilentMs = 0;
};

class VersionNegotiationError final : public Kind {
 public:
  VersionNegotiationError() = default;
  VersionNegotiationError(std::vector<protocol::VersionNumber> ours, std::vector<protocol::VersionNumber> theirs)
      : Ours(std::move(ours)), Theirs(std::move(theirs)) {}
  std::string Error() const override;

  std::vector<protocol::VersionNumber> Ours;
  std::vector<protocol::VersionNumber> Theirs;
};

class StatelessResetError final : public Kind {
 public:
  StatelessResetError() = default;
  explicit StatelessResetError(protocol::StatelessResetToken t) : Token(t) {}
  std::string Error() const override;
  bool Timeout() const { return false; }
  bool Temporary() const { return true; }

  protocol::StatelessResetToken Token{};
};

// The shared instances connections report.
const net::Error& ErrIdleTimeout();
const net::Error& ErrHandshakeTimeout();

// A TLS alert as a transport error: code 0x100 + alert.
TransportError NewCryptoError(uint8_t alert, std::string message);

// Wraps a kind into an error value.
template <class K>
  requires std::derived_from<K, Kind>
net::Error ToError(K k) {
  return net::Error::make<K>(std::move(k));
}

// True when err is the generic closed-connection error or holds any QUIC error kind.
bool IsNetClosing(const net::Error& err);

}  // namespace quic::qerr
