/*
 * Builds streamError messages and rewrites their stream numbers as stream IDs. fill replaces each
 * "%d" in turn. convertStreamError maps each number through ToStreamID before filling and returns
 * any other error unchanged.
 */
#include "quic/stream_error.h"

namespace quic {

namespace {

// Replaces each "%d" of format with the next value.
std::string fill(const std::string& format, const std::vector<int64_t>& values) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    // A "%" not followed by "d", or a "%d" beyond the last value, is copied as plain text.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 'd' && next < values.size()) {
      out += std::to_string(values[next++]);
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

}  // namespace

// Shows the raw stream numbers, not IDs.
std::string streamError::message() const { return fill(message_, {nums_.begin(), nums_.end()}); }

net::Error convertStreamError(const net::Error& err, protocol::StreamType t, protocol::Perspective p) {
  auto* se = dynamic_cast<const streamError*>(err.detail());
  // Not a streamError: returned as it is.
  if (!se) return err;
  std::vector<int64_t> ids;
  ids.reserve(se->nums().size());
  for (protocol::StreamNum n : se->nums()) ids.push_back(protocol::ToStreamID(n, t, p));
  return net::Error::msg(fill(se->format(), ids));
}

}  // namespace quic
