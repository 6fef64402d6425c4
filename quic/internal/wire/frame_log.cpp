/*
 * Turns each decoded frame into one readable log text of the form &wire.Name{Field: value, ...}.
 * The render visitor has one overload per frame alternative, and FrameString applies it with
 * std::visit. LogFrame adds a direction arrow and sends the line to the logger's debug output.
 * Peer-supplied bytes go through hexBytes or quoted, and tokens are shown only by size.
 */
#include <cinttypes>

#include "quic/internal/wire/frame_parser.h"

namespace quic::wire {

namespace {

using ll = long long;
using ull = unsigned long long;

// Writes a single 0x prefix, then two lowercase hex digits per byte, high nibble first. Bytes
// {0xab, 0x01} give 0xab01, and an empty span gives just 0x.
std::string hexBytes(std::span<const uint8_t> b) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string s = "0x";
  for (uint8_t c : b) {
    s += hex[c >> 4];
    s += hex[c & 0xf];
  }
  return s;
}

// A quoted text with quotes, backslashes and non-printable bytes escaped (the reason
// phrase comes from the peer and must not break the log line).
std::string quoted(std::string_view t) {
  std::string s = "\"";
  // Reading as unsigned char keeps bytes 0x80 and above positive, so the range test below catches
  // them.
  for (unsigned char c : t) {
    if (c == '"' || c == '\\') {
      s += '\\';
      s += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      s += net::sprintf("\\x%02x", c);
    } else {
      s += static_cast<char>(c);
    }
  }
  return s + "\"";
}

// Any value other than StreamTypeBidi prints as uni.
const char* typeName(protocol::StreamType t) { return t == protocol::StreamTypeBidi ? "bidi" : "uni"; }

struct render {
  std::string operator()(const PingFrame&) const { return "&wire.PingFrame{}"; }
  std::string operator()(const HandshakeDoneFrame&) const { return "&wire.HandshakeDoneFrame{}"; }
  std::string operator()(const AckFrame& f) const {
    std::string s;
    // With no ranges, LargestAcked and LowestAcked are not called and only the empty form is
    // printed.
    if (f.AckRanges.empty()) return "&wire.AckFrame{}";
    s = net::sprintf("&wire.AckFrame{LargestAcked: %lld, LowestAcked: %lld, AckRanges: {", ll(f.LargestAcked()),
                     ll(f.LowestAcked()));
    for (size_t i = 0; i < f.AckRanges.size(); ++i) {
      if (i) s += ", ";
      // Ranges print in stored order, each as its largest and smallest packet number.
      s += net::sprintf("{Largest: %lld, Smallest: %lld}", ll(f.AckRanges[i].Largest), ll(f.AckRanges[i].Smallest));
    }
    s += "}, DelayTime: " + logutils::DurationString(f.DelayTime);
    // The ECN part appears only when at least one of the three counts is nonzero.
    if (f.ECT0 || f.ECT1 || f.ECNCE) s += net::sprintf(", ECT0: %llu, ECT1: %llu, CE: %llu", ull(f.ECT0), ull(f.ECT1), ull(f.ECNCE));
    return s + "}";
  }
  std::string operator()(const ResetStreamFrame& f) const {
    return net::sprintf("&wire.ResetStreamFrame{StreamID: %lld, ErrorCode: 0x%llx, FinalSize: %lld}", ll(f.StreamID),
                        ull(f.ErrorCode), ll(f.FinalSize));
  }
  std::string operator()(const StopSendingFrame& f) const {
    return net::sprintf("&wire.StopSendingFrame{StreamID: %lld, ErrorCode: 0x%llx}", ll(f.StreamID), ull(f.ErrorCode));
  }
  std::string operator()(const CryptoFrame& f) const {
    // The end offset is summed as signed long long, the same type the offset prints as.
    const auto n = static_cast<ll>(f.Data.size());
    return net::sprintf("&wire.CryptoFrame{Offset: %lld, Data length: %lld, Offset + Data length: %lld}", ll(f.Offset),
                        n, ll(f.Offset) + n);
  }
  // Tokens and stateless reset tokens are credentials: only their size is logged.
  std::string operator()(const NewTokenFrame& f) const {
    return net::sprintf("&wire.NewTokenFrame{Token: (%zu bytes, redacted)}", f.Token.size());
  }
  std::string operator()(const StreamFrame& f) const {
    return net::sprintf(
        "&wire.StreamFrame{StreamID: %lld, Fin: %s, Offset: %lld, Data length: %lld, Offset + Data length: %lld}",
        ll(f.StreamID), f.Fin ? "true" : "false", ll(f.Offset), ll(f.DataLen()), ll(f.Offset + f.DataLen()));
  }
  std::string operator()(const MaxDataFrame& f) const {
    return net::sprintf("&wire.MaxDataFrame{MaximumData: %lld}", ll(f.MaximumData));
  }
  std::string operator()(const MaxStreamDataFrame& f) const {
    return net::sprintf("&wire.MaxStreamDataFrame{StreamID: %lld, MaximumStreamData: %lld}", ll(f.StreamID),
                        ll(f.MaximumStreamData));
  }
  std::string operator()(const MaxStreamsFrame& f) const {
    return net::sprintf("&wire.MaxStreamsFrame{Type: %s, MaxStreamNum: %lld}", typeName(f.Type), ll(f.MaxStreamNum));
  }
  std::string operator()(const DataBlockedFrame& f) const {
    return net::sprintf("&wire.DataBlockedFrame{MaximumData: %lld}", ll(f.MaximumData));
  }
  std::string operator()(const StreamDataBlockedFrame& f) const {
    return net::sprintf("&wire.StreamDataBlockedFrame{StreamID: %lld, MaximumStreamData: %lld}", ll(f.StreamID),
                        ll(f.MaximumStreamData));
  }
  std::string operator()(const StreamsBlockedFrame& f) const {
    return net::sprintf("&wire.StreamsBlockedFrame{Type: %s, StreamLimit: %lld}", typeName(f.Type), ll(f.StreamLimit));
  }
  std::string operator()(const NewConnectionIDFrame& f) const {
    // The connection ID is printed through its String(), and the stateless reset token never is.
    return net::sprintf("&wire.NewConnectionIDFrame{SequenceNumber: %llu, RetirePriorTo: %llu, ConnectionID: %s, "
                        "StatelessResetToken: (redacted)}",
                        ull(f.SequenceNumber), ull(f.RetirePriorTo), f.ConnectionID.String().c_str());
  }
  std::string operator()(const RetireConnectionIDFrame& f) const {
    return net::sprintf("&wire.RetireConnectionIDFrame{SequenceNumber: %llu}", ull(f.SequenceNumber));
  }
  std::string operator()(const PathChallengeFrame& f) const {
    // Path data is the eight bytes copied from the packet, shown in hex.
    return "&wire.PathChallengeFrame{Data: " + hexBytes(f.Data) + "}";
  }
  std::string operator()(const PathResponseFrame& f) const {
    return "&wire.PathResponseFrame{Data: " + hexBytes(f.Data) + "}";
  }
  std::string operator()(const ConnectionCloseFrame& f) const {
    // The error code prints in hex and the frame type in decimal. The reason phrase comes from the
    // peer unchecked, so it goes through quoted.
    return net::sprintf("&wire.ConnectionCloseFrame{IsApplicationError: %s, ErrorCode: 0x%llx, FrameType: %llu, "
                        "ReasonPhrase: %s}",
                        f.IsApplicationError ? "true" : "false", ull(f.ErrorCode), ull(f.FrameType),
                        quoted(f.ReasonPhrase).c_str());
  }
  std::string operator()(const DatagramFrame& f) const {
    // Only the payload length is logged, never the payload.
    return net::sprintf("&wire.DatagramFrame{DataLenPresent: %s, Length: %zu}", f.DataLenPresent ? "true" : "false",
                        f.Data.size());
  }
};

}  // namespace

// std::visit needs an overload for every Frame alternative, so a new frame type does not compile
// until render handles it.
std::string FrameString(const Frame& f) { return std::visit(render{}, f); }

void LogFrame(logutils::Logger& logger, const Frame& f, bool sent) {
  // This check comes first so no text is built when debug output is off.
  if (!logger.Debug()) return;
  // -> marks a frame we sent, <- one we received.
  logger.Debugf("\t%s %s", sent ? "->" : "<-", FrameString(f).c_str());
}

}  // namespace quic::wire
