// HTTP/3 frames (Type varint, Length varint, payload): the DATA, HEADERS and SETTINGS
// frames this client understands, and the reader that finds the next of them on a stream,
// skipping every other frame type.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "net/error.h"
#include "quic/http3/io.h"
#include "quic/quicvarint/reader.h"

namespace quic::http3 {

using FrameType = uint64_t;
using StreamType = uint64_t;

// The SETTINGS identifier with which both sides announce HTTP/3 datagram support.
inline constexpr uint64_t settingDatagram = 0x276;
// Largest SETTINGS payload accepted; a longer one is refused before it is read.
inline constexpr uint64_t maxSettingsFrameSize = 8192;

// DATA and HEADERS: only the header is parsed; the caller reads Length payload bytes.
struct dataFrame {
  static constexpr const char* Name = "dataFrame";
  uint64_t Length = 0;
  // Appends Type and Length only.
  void Write(std::vector<uint8_t>& b) const;
  friend bool operator==(const dataFrame&, const dataFrame&) = default;
};

struct headersFrame {
  static constexpr const char* Name = "headersFrame";
  uint64_t Length = 0;
  void Write(std::vector<uint8_t>& b) const;
  friend bool operator==(const headersFrame&, const headersFrame&) = default;
};

struct settingsFrame {
  static constexpr const char* Name = "settingsFrame";
  bool Datagram = false;
  std::map<uint64_t, uint64_t> Other;
  // Appends the complete frame; the datagram setting is written only when set.
  void Write(std::vector<uint8_t>& b) const;
  friend bool operator==(const settingsFrame&, const settingsFrame&) = default;
};

using Frame = std::variant<dataFrame, headersFrame, settingsFrame>;

// The record type name of a frame, for "%T" in error texts.
const char* FrameTypeName(const Frame& f);

// Offered frame types this reader does not define (and a failed type read, as type 0 with
// the error). Returns whether the caller took over the stream, or an error to fail with.
using unknownFrameHandlerFunc = std::function<std::pair<bool, net::Error>(FrameType, net::Error)>;

// "hijacked": the unknown-frame handler took over the stream.
const net::Error& errHijacked();

// Parses a SETTINGS payload of the given length from r. A length above
// maxSettingsFrameSize fails before anything is read.
net::Result<settingsFrame> parseSettingsFrame(quicvarint::Reader& r, uint64_t length);

// Incremental frame reader without I/O. Want() says how many bytes it needs next and never
// asks past the end of the frame header it returns, so the payload of a DATA or HEADERS
// frame stays on the stream for the caller. Payloads of skipped frames are discarded as
// they arrive and the SETTINGS payload is buffered only after its length was checked, so
// a peer's length never turns into an allocation.
class frameParser {
 public:
  explicit frameParser(unknownFrameHandlerFunc handler = nullptr) : handler_(std::move(handler)) {}

  // Bytes needed next (at least 1 until a frame or an error was returned).
  uint64_t Want() const noexcept;
  // Takes at most Want() bytes. Returns the frame or the error once there is one.
  std::optional<net::Result<Frame>> Feed(std::span<const uint8_t> b);
  // The stream failed (or ended) before a frame was complete: the error to return.
  net::Error Fail(net::Error readErr);

 private:
  enum class state { type, length, skip, settings };

  std::optional<net::Result<Frame>> varintDone(uint64_t v);
  void startVarint(state s) noexcept;

  unknownFrameHandlerFunc handler_;
  state state_ = state::type;
  uint8_t varint_[8] = {};
  size_t varintHave_ = 0;
  size_t varintLen_ = 0;  // 0 until the first byte is known
  FrameType type_ = 0;
  uint64_t remaining_ = 0;  // payload bytes still to skip or buffer
  std::vector<uint8_t> payload_;
};

// Reads from r until a DATA, HEADERS or SETTINGS frame is found; other frames are
// skipped. Reads never go past the returned frame's header.
boost::asio::awaitable<net::Result<Frame>> parseNextFrame(Reader& r, unknownFrameHandlerFunc handler = nullptr);

}  // namespace quic::http3
