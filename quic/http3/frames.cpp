/*
 * Encodes DATA, HEADERS and SETTINGS frames and decodes frames incrementally. frameParser is a
 * state machine fed at most Want() bytes at a time: it reads the type varint, then the length
 * varint, and then returns a DATA or HEADERS header, buffers a SETTINGS payload for
 * parseSettingsFrame, or skips the payload of any other type. parseNextFrame drives it from a
 * Reader through a fixed buffer, and Fail turns a read error into the result, letting the
 * unknown-frame handler have a say when the stream ends between frames.
 */
#include "quic/http3/frames.h"

#include <algorithm>
#include <array>

#include "quic/quicvarint/varint.h"

namespace quic::http3 {

namespace {

constexpr FrameType frameTypeData = 0x00;
constexpr FrameType frameTypeHeaders = 0x01;
constexpr FrameType frameTypeSettings = 0x04;
// Types up to this one are defined by HTTP/3 itself; only later ones go to the handler.
constexpr FrameType lastDefinedFrameType = 0x0d;

}  // namespace

void dataFrame::Write(std::vector<uint8_t>& b) const {
  quicvarint::Append(b, frameTypeData);
  quicvarint::Append(b, Length);
}

void headersFrame::Write(std::vector<uint8_t>& b) const {
  quicvarint::Append(b, frameTypeHeaders);
  quicvarint::Append(b, Length);
}

void settingsFrame::Write(std::vector<uint8_t>& b) const {
  uint64_t l = 0;
  // The payload length precedes the payload, so it is summed first from varint sizes; datagram
  // alone gives Len(0x276) 2 + Len(1) 1 = 3. The datagram setting is written first, then Other in
  // ascending id order.
  for (const auto& [id, val] : Other) l += quicvarint::Len(id) + quicvarint::Len(val);
  if (Datagram) l += quicvarint::Len(settingDatagram) + quicvarint::Len(1);
  quicvarint::Append(b, frameTypeSettings);
  quicvarint::Append(b, l);
  if (Datagram) {
    quicvarint::Append(b, settingDatagram);
    quicvarint::Append(b, 1);
  }
  for (const auto& [id, val] : Other) {
    quicvarint::Append(b, id);
    quicvarint::Append(b, val);
  }
}

const char* FrameTypeName(const Frame& f) {
  return std::visit([](const auto& x) { return std::decay_t<decltype(x)>::Name; }, f);
}

const net::Error& errHijacked() {
  static const net::Error e = net::Error::msg("hijacked");
  return e;
}

net::Result<settingsFrame> parseSettingsFrame(quicvarint::Reader& r, uint64_t length) {
  if (length > maxSettingsFrameSize) {
    return net::fail(net::sprintf("unexpected size for SETTINGS frame: %llu", static_cast<unsigned long long>(length)));
  }
  // Fewer than length bytes left in r is reported as EOF.
  auto payload = r.ReadN(static_cast<size_t>(length));
  if (!payload) return net::fail(net::ErrEOF());
  quicvarint::Reader pr(*payload);
  settingsFrame f;
  bool seenDatagram = false;
  while (pr.Len() > 0) {
    auto id = quicvarint::Read(pr);
    if (!id) return net::fail(id.error());
    auto val = quicvarint::Read(pr);
    if (!val) return net::fail(val.error());
    // The datagram setting gets its own field and may appear once, with 0 or 1; every other id
    // lands in Other, and a repeated id fails.
    if (*id == settingDatagram) {
      if (seenDatagram) return net::fail(net::sprintf("duplicate setting: %llu", static_cast<unsigned long long>(*id)));
      seenDatagram = true;
      if (*val != 0 && *val != 1) {
        return net::fail(net::sprintf("invalid value for H3_DATAGRAM: %llu", static_cast<unsigned long long>(*val)));
      }
      f.Datagram = *val == 1;
      continue;
    }
    if (!f.Other.emplace(*id, *val).second) {
      return net::fail(net::sprintf("duplicate setting: %llu", static_cast<unsigned long long>(*id)));
    }
  }
  return f;
}

uint64_t frameParser::Want() const noexcept {
  switch (state_) {
    case state::type:
    case state::length:
      // The first byte's top two bits give the varint's length, so one byte is asked for first and
      // then exactly the rest: after a first byte 0x40, a two-byte varint, Want is 1.
      return varintLen_ == 0 ? 1 : varintLen_ - varintHave_;
    case state::skip:
    case state::settings:
      // skip and settings are entered only with a nonzero length, so this is at least 1.
      return remaining_;
  }
  return 1;
}

void frameParser::startVarint(state s) noexcept {
  state_ = s;
  varintHave_ = 0;
  varintLen_ = 0;
}

std::optional<net::Result<Frame>> frameParser::Feed(std::span<const uint8_t> b) {
  if (b.size() > Want()) BUG_ABORT("http3: frame reader fed more bytes than it asked for");
  if (b.empty()) return std::nullopt;
  switch (state_) {
    case state::type:
    case state::length: {
      // Top bits 00, 01, 10 and 11 mean 1, 2, 4 and 8 bytes.
      if (varintLen_ == 0) varintLen_ = size_t{1} << (b[0] >> 6);
      std::copy(b.begin(), b.end(), varint_ + varintHave_);
      varintHave_ += b.size();
      if (varintHave_ < varintLen_) return std::nullopt;
      // Bytes are gathered in varint_ first, so a varint split over any number of reads parses the
      // same as one read whole.
      return varintDone(quicvarint::Parse(std::span<const uint8_t>(varint_, varintLen_)).value);
    }
    case state::skip:
      remaining_ -= b.size();
      if (remaining_ == 0) startVarint(state::type);
      return std::nullopt;
    case state::settings: {
      payload_.insert(payload_.end(), b.begin(), b.end());
      remaining_ -= b.size();
      if (remaining_ > 0) return std::nullopt;
      quicvarint::Reader r(payload_);
      // The state is reset before the result is checked, so the parser starts a new frame whether
      // parsing failed or not.
      auto f = parseSettingsFrame(r, payload_.size());
      payload_.clear();
      startVarint(state::type);
      if (!f) return net::Result<Frame>(net::fail(f.error()));
      return net::Result<Frame>(std::move(*f));
    }
  }
  return std::nullopt;
}

std::optional<net::Result<Frame>> frameParser::varintDone(uint64_t v) {
  if (state_ == state::type) {
    type_ = v;
    // Only types above those HTTP/3 defines are offered, and before their length is read, so a
    // handler that takes over finds the stream right after the type varint.
    if (type_ > lastDefinedFrameType && handler_) {
      auto [hijacked, err] = handler_(type_, net::Error());
      if (err || hijacked) {
        startVarint(state::type);
        return net::Result<Frame>(net::fail(err ? err : errHijacked()));
      }
    }
    startVarint(state::length);
    return std::nullopt;
  }
  startVarint(state::type);
  switch (type_) {
    case frameTypeData:
      return net::Result<Frame>(dataFrame{v});
    case frameTypeHeaders:
      return net::Result<Frame>(headersFrame{v});
    case frameTypeSettings: {
      // A zero length is already complete and a too-large one is refused, both through
      // parseSettingsFrame on an empty reader since no Feed would follow: length 0 yields an empty
      // frame, 8193 the size error.
      if (v > maxSettingsFrameSize || v == 0) {
        // Refused (or complete) without reading a payload byte.
        quicvarint::Reader empty;
        auto f = parseSettingsFrame(empty, v);
        if (!f) return net::Result<Frame>(net::fail(f.error()));
        return net::Result<Frame>(std::move(*f));
      }
      state_ = state::settings;
      remaining_ = v;
      payload_.reserve(static_cast<size_t>(v));
      return std::nullopt;
    }
    default:
      // A zero-length frame leaves the parser waiting for the next type, as set by startVarint
      // above.
      if (v > 0) {
        state_ = state::skip;
        remaining_ = v;
      }
      return std::nullopt;
  }
}

net::Error frameParser::Fail(net::Error readErr) {
  // Captured before the reset below, since only a stream that ended between frames is offered to
  // the handler.
  const bool readingType = state_ == state::type;
  startVarint(state::type);
  payload_.clear();
  if (readingType && handler_) {
    // Offered as type 0 with the read error; the handler's error wins, then a hijack, else readErr
    // is returned unchanged.
    auto [hijacked, err] = handler_(0, readErr);
    if (err) return err;
    if (hijacked) return errHijacked();
  }
  return readErr;
}

boost::asio::awaitable<net::Result<Frame>> parseNextFrame(Reader& r, unknownFrameHandlerFunc handler) {
  frameParser p(std::move(handler));
  std::array<uint8_t, 2048> buf;
  for (;;) {
    // Capped at the buffer, so a skipped payload of any length is read in pieces of at most 2048
    // bytes.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(p.Want(), buf.size()));
    IOResult res = co_await r.Read(std::span<uint8_t>(buf.data(), want));
    if (res.n > want) res.n = want;
    if (res.n > 0) {
      // Bytes are fed before the error is looked at, so a read that brings a frame's last bytes
      // together with EOF still returns the frame.
      if (auto f = p.Feed(std::span<const uint8_t>(buf.data(), res.n))) co_return std::move(*f);
    }
    if (res.err) co_return net::fail(p.Fail(std::move(res.err)));
  }
}

}  // namespace quic::http3
