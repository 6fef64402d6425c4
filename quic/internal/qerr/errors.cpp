/*
 * Text forms of the QUIC error types: transport error codes, TLS alert names, and the Error()
 * strings of transport, application, version-negotiation and stateless-reset errors. A crypto
 * error code is a TLS alert offset by 0x100; NewCryptoError builds one and Message turns it back
 * into an alert name. Shared sentinel errors are function-local statics, so every call returns the
 * same object for is() comparisons.
 */
#include "quic/internal/qerr/errors.h"

namespace quic::qerr {

std::string String(TransportErrorCode c) {
  switch (c) {
    case NoError: return "NO_ERROR";
    case InternalError: return "INTERNAL_ERROR";
    case ConnectionRefused: return "CONNECTION_REFUSED";
    case FlowControlError: return "FLOW_CONTROL_ERROR";
    case StreamLimitError: return "STREAM_LIMIT_ERROR";
    case StreamStateError: return "STREAM_STATE_ERROR";
    case FinalSizeError: return "FINAL_SIZE_ERROR";
    case FrameEncodingError: return "FRAME_ENCODING_ERROR";
    case TransportParameterError: return "TRANSPORT_PARAMETER_ERROR";
    case ConnectionIDLimitError: return "CONNECTION_ID_LIMIT_ERROR";
    case ProtocolViolation: return "PROTOCOL_VIOLATION";
    case InvalidToken: return "INVALID_TOKEN";
    case ApplicationErrorErrorCode: return "APPLICATION_ERROR";
    case CryptoBufferExceeded: return "CRYPTO_BUFFER_EXCEEDED";
    case KeyUpdateError: return "KEY_UPDATE_ERROR";
    case AEADLimitReached: return "AEAD_LIMIT_REACHED";
    case NoViablePathError: return "NO_VIABLE_PATH";
  }
  // Only the low 16 bits are printed, so a code of 0x10128 shows as 0x128.
  const unsigned low16 = static_cast<uint16_t>(c);
  if (IsCryptoError(c)) return net::sprintf("CRYPTO_ERROR (0x%x)", low16);
  return net::sprintf("unknown error code: 0x%x", low16);
}

std::string AlertString(uint8_t alert) {
  const char* name = nullptr;
  switch (alert) {
    case 0: name = "close notify"; break;
    case 10: name = "unexpected message"; break;
    case 20: name = "bad record MAC"; break;
    case 21: name = "decryption failed"; break;
    case 22: name = "record overflow"; break;
    case 30: name = "decompression failure"; break;
    case 40: name = "handshake failure"; break;
    case 42: name = "bad certificate"; break;
    case 43: name = "unsupported certificate"; break;
    case 44: name = "revoked certificate"; break;
    case 45: name = "expired certificate"; break;
    case 46: name = "unknown certificate"; break;
    case 47: name = "illegal parameter"; break;
    case 48: name = "unknown certificate authority"; break;
    case 49: name = "access denied"; break;
    case 50: name = "error decoding message"; break;
    case 51: name = "error decrypting message"; break;
    case 60: name = "export restriction"; break;
    case 70: name = "protocol version not supported"; break;
    case 71: name = "insufficient security level"; break;
    case 80: name = "internal error"; break;
    case 86: name = "inappropriate fallback"; break;
    case 90: name = "user canceled"; break;
    case 100: name = "no renegotiation"; break;
    case 109: name = "missing extension"; break;
    case 110: name = "unsupported extension"; break;
    case 111: name = "certificate unobtainable"; break;
    case 112: name = "unrecognized name"; break;
    case 113: name = "bad certificate status response"; break;
    case 114: name = "bad certificate hash value"; break;
    case 115: name = "unknown PSK identity"; break;
    case 116: name = "certificate required"; break;
    case 120: name = "no application protocol"; break;
    default: break;
  }
  // Every result starts with "tls: "; an unlisted alert such as 255 gives "tls: alert(255)".
  if (name) return std::string("tls: ") + name;
  return net::sprintf("tls: alert(%d)", static_cast<int>(alert));
}

std::string Message(TransportErrorCode c) {
  if (!IsCryptoError(c)) return {};
  // Subtracting 0x100 undoes NewCryptoError's offset, e.g. code 0x128 gives alert 40, "tls:
  // handshake failure".
  return AlertString(static_cast<uint8_t>(c - 0x100));
}

const net::Error& ErrNetClosing() {
  // Built once on first call and returned by reference, so is() can match this exact object.
  static const net::Error e = net::Error::msg("use of closed network connection");
  return e;
}

std::string TransportError::Error() const {
  std::string s = String(ErrorCode);
  // A frame type of 0 is left out of the text.
  if (FrameType != 0) s += net::sprintf(" (frame type: 0x%llx)", static_cast<unsigned long long>(FrameType));
  // The error's own message wins; without one, a crypto code falls back to its alert name, and
  // otherwise only the code and frame type are printed.
  std::string msg = ErrorMessage.empty() ? Message(ErrorCode) : ErrorMessage;
  if (msg.empty()) return s;
  return s + ": " + msg;
}

std::string ApplicationError::Error() const {
  // %#x of 0 prints "0" in C, so the prefix is written by hand to keep "0x0".
  const std::string code = net::sprintf("0x%llx", static_cast<unsigned long long>(ErrorCode));
  if (ErrorMessage.empty()) return "Application error " + code;
  return "Application error " + code + ": " + ErrorMessage;
}

namespace {
// Names are separated by single spaces inside brackets, e.g. "[v1 v2 draft-29]".
std::string versionList(const std::vector<protocol::VersionNumber>& vs) {
  std::string s = "[";
  for (size_t i = 0; i < vs.size(); ++i) {
    if (i) s += ' ';
    s += protocol::String(vs[i]);
  }
  return s + "]";
}
}  // namespace

std::string VersionNegotiationError::Error() const {
  return "no compatible QUIC version found (we support " + versionList(Ours) + ", server offered " +
         versionList(Theirs) + ")";
}

std::string StatelessResetError::Error() const {
  static constexpr char hex[] = "0123456789abcdef";
  std::string t;
  // Each token byte becomes two hex digits, so 16 bytes give 32 characters.
  t.reserve(32);
  for (uint8_t b : Token) {
    t += hex[b >> 4];
    t += hex[b & 0xf];
  }
  return "received a stateless reset with token " + t;
}

const net::Error& ErrIdleTimeout() {
  static const net::Error e = net::Error::make<IdleTimeoutError>();
  return e;
}

const net::Error& ErrHandshakeTimeout() {
  static const net::Error e = net::Error::make<HandshakeTimeoutError>();
  return e;
}

TransportError NewCryptoError(uint8_t alert, std::string message) {
  // The alert is offset by 0x100, e.g. alert 40 gives code 0x128, which Message maps back to the
  // alert name.
  return TransportError(false, 0, static_cast<TransportErrorCode>(0x100 + alert), std::move(message));
}

bool IsNetClosing(const net::Error& err) {
  // Matches the closed-connection sentinel itself or any error carrying a Kind.
  return err.is(ErrNetClosing()) || err.as<Kind>() != nullptr;
}

}  // namespace quic::qerr
