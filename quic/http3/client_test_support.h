// In-memory QUIC streams and connection for the HTTP/3 client tests, and helpers that
// build the frames a server would send.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/async.h"
#include "quic/connection.h"
#include "quic/http3/frames.h"
#include "quic/http3/header.h"
#include "quic/quicvarint/varint.h"
#include "quic/stream_interface.h"

namespace quic::http3::testing {

// A QUIC stream whose receive side is fed by the test and whose send side records what
// was written. Reads wait for data, the end (fin) or a cancellation.
class fakeQuicStream final : public quic::Stream {
 public:
  // The id is only reported by StreamID; nothing else in the stream depends on it.
  explicit fakeQuicStream(protocol::StreamID id = 0) : id_(id) {}

  // Each Feed is one received piece: Peek lends the pieces as separate views.
  void Feed(std::span<const uint8_t> b, bool fin) {
    std::lock_guard lk(mu_);
    in_.insert(in_.end(), b.begin(), b.end());
    // Empty pieces leave no boundary, so Peek never lends a zero-length view; fin stays set once
    // any call has passed it.
    if (!b.empty()) pieceEnds_.push_back(in_.size());
    fin_ = fin_ || fin;
    // Wakes a parked Read or Peek so it checks its condition again.
    net::wake(slot_);
  }

  protocol::StreamID StreamID() const override { return id_; }

  boost::asio::awaitable<quic::IOResult> Read(std::span<uint8_t> p) override {
    co_await net::parkUntil(mu_, slot_, [&] { return pos_ < in_.size() || fin_ || cancelRead; });
    std::lock_guard lk(mu_);
    // Cancellation wins even over buffered bytes, and the result reports no bytes.
    if (cancelRead) co_return quic::IOResult{0, net::Error::msg("read canceled")};
    const size_t n = std::min(p.size(), in_.size() - pos_);
    if (n) std::memcpy(p.data(), in_.data() + pos_, n);
    pos_ += n;
    quic::IOResult r{n, {}};
    // The last bytes and the EOF come in one result: after Feed of "abc" with fin, a Read into an
    // 8-byte buffer returns n = 3 together with ErrEOF, and every later Read returns 0 with
    // ErrEOF.
    if (fin_ && pos_ == in_.size()) r.err = net::ErrEOF();
    co_return r;
  }
  boost::asio::awaitable<net::Error> Peek(std::vector<std::span<const uint8_t>>& views, size_t max) override {
    views.clear();
    co_await net::parkUntil(mu_, slot_, [&] { return pos_ < in_.size() || fin_ || cancelRead; });
    std::lock_guard lk(mu_);
    if (cancelRead) co_return net::Error::msg("read canceled");
    // With fin fed and everything consumed, Peek reports EOF instead of returning no views.
    if (pos_ == in_.size()) co_return net::ErrEOF();
    // in_ does not grow while views are out: the tests feed between reads.
    size_t at = pos_;
    // One view per fed piece from pos_ on, the first possibly partial, until max bytes are lent:
    // with pieces ending at 3 and 7, pos_ 2 and max 4, the views are 1 byte at 2 and 3 bytes at 3.
    // Peek moves nothing; the caller advances with Consume.
    for (size_t end : pieceEnds_) {
      if (end <= at || max == 0) continue;
      const size_t n = std::min(end - at, max);
      views.emplace_back(in_.data() + at, n);
      at += n;
      max -= n;
    }
    co_return net::Error();
  }
  void Consume(size_t n) override {
    std::lock_guard lk(mu_);
    // pos_ is clamped to the buffered bytes, but consumed counts the n asked for, so a test can
    // see a consume past the data.
    pos_ += std::min(n, in_.size() - pos_);
    consumed += n;
  }
  void CancelRead(qerr::StreamErrorCode code) override {
    std::lock_guard lk(mu_);
    // Only the first nonzero code is kept, and once one is set every later Read and Peek fails.
    if (!cancelRead) cancelRead = code;
    net::wake(slot_);
  }
  void SetReadDeadline(quic::Time) override {}

  boost::asio::awaitable<quic::IOResult> Write(std::span<const uint8_t> p) override {
    std::lock_guard lk(mu_);
    // An injected writeErr is reported before the closed check; a failed write records nothing and
    // is not counted in writes.
    if (writeErr) co_return quic::IOResult{0, writeErr};
    if (closed) co_return quic::IOResult{0, net::Error::msg("write on closed stream")};
    written.insert(written.end(), p.begin(), p.end());
    ++writes;
    co_return quic::IOResult{p.size(), {}};
  }
  net::Error Close() override {
    std::lock_guard lk(mu_);
    // Closing only blocks later writes; the receive side is untouched.
    closed = true;
    return {};
  }
  void CancelWrite(qerr::StreamErrorCode code) override {
    std::lock_guard lk(mu_);
    // Keeps the first nonzero code; later writes are not affected by it.
    if (!cancelWrite) cancelWrite = code;
  }
  void SetWriteDeadline(quic::Time) override {}
  void SetDeadline(quic::Time) override {}

  // Copies the bytes under the lock, unlike direct reads of the field.
  std::vector<uint8_t> Written() {
    std::lock_guard lk(mu_);
    return written;
  }

  // Test-visible state (read under the test's own sequencing).
  std::vector<uint8_t> written;
  size_t writes = 0;
  size_t consumed = 0;  // by Consume
  bool closed = false;
  qerr::StreamErrorCode cancelRead = 0;
  qerr::StreamErrorCode cancelWrite = 0;
  // Set by the test to make every Write fail with it.
  net::Error writeErr;

 private:
  protocol::StreamID id_;
  std::mutex mu_;
  net::Resumer slot_;
  std::vector<uint8_t> in_;
  std::vector<size_t> pieceEnds_;  // where each fed piece ends in in_
  size_t pos_ = 0;
  bool fin_ = false;
};

// A connection that hands out fake streams: request streams come from the test's
// queue (or are made empty), unidirectional streams from the server are pushed by the
// test, and a close is recorded.
class fakeConn final : public quic::EarlyConnection {
 public:
  boost::asio::awaitable<net::Result<std::shared_ptr<quic::Stream>>> AcceptStream() override {
    // No bidirectional stream is ever offered here: this waits for CloseWithError and then fails.
    co_await net::parkUntil(mu_, bidiSlot_, [&] { return closed_.has_value(); });
    co_return net::fail("connection closed");
  }
  boost::asio::awaitable<net::Result<std::shared_ptr<quic::ReceiveStream>>> AcceptUniStream() override {
    co_await net::parkUntil(mu_, uniSlot_, [&] { return !uniIn_.empty() || closed_.has_value(); });
    std::lock_guard lk(mu_);
    // Queued streams are still delivered after a close; only an empty queue reports the close.
    if (!uniIn_.empty()) {
      auto s = uniIn_.front();
      uniIn_.pop_front();
      co_return std::shared_ptr<quic::ReceiveStream>(s);
    }
    co_return net::fail("connection closed");
  }
  boost::asio::awaitable<net::Error> CloseWithError(qerr::ApplicationErrorCode code, std::string desc) override {
    std::lock_guard lk(mu_);
    // The first close's code and text are kept; both kinds of waiting accept are woken to see it.
    if (!closed_) closed_ = std::make_pair(code, std::move(desc));
    net::wake(uniSlot_);
    net::wake(bidiSlot_);
    co_return net::Error();
  }
  quic::ConnectionState ConnectionState() const override { return state; }
  boost::asio::awaitable<void> Context() override { co_return; }
  UDPAddr LocalAddr() const override { return {}; }
  net::Result<std::shared_ptr<quic::Stream>> OpenStream() override { return nextStream(); }
  boost::asio::awaitable<net::Result<std::shared_ptr<quic::Stream>>> OpenStreamSync() override {
    co_return nextStream();
  }
  net::Result<std::shared_ptr<quic::SendStream>> OpenUniStream() override {
    // Ids 2, 6, 10, ... follow QUIC's numbering of client-initiated unidirectional streams; the
    // third stream opened gets 2 + 4 * 2 = 10.
    auto s = std::make_shared<fakeQuicStream>(2 + 4 * uniOut.size());
    uniOut.push_back(s);
    return std::shared_ptr<quic::SendStream>(s);
  }
  boost::asio::awaitable<net::Result<std::shared_ptr<quic::SendStream>>> OpenUniStreamSync() override {
    co_return OpenUniStream();
  }
  boost::asio::awaitable<net::Result<std::vector<uint8_t>>> ReceiveMessage() override {
    co_return net::fail("no datagrams");
  }
  UDPAddr RemoteAddr() const override { return {}; }
  boost::asio::awaitable<net::Error> SendMessage(std::span<const uint8_t>) override { co_return net::Error(); }
  boost::asio::awaitable<net::Error> HandshakeComplete() override { co_return net::Error(); }
  std::shared_ptr<quic::Connection> NextConnection() override { return nullptr; }

  void PushUniStream(std::shared_ptr<fakeQuicStream> s) {
    std::lock_guard lk(mu_);
    uniIn_.push_back(std::move(s));
    net::wake(uniSlot_);
  }
  std::optional<std::pair<qerr::ApplicationErrorCode, std::string>> Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

  // Returned as is by ConnectionState; the test sets it.
  quic::ConnectionState state;
  std::deque<std::shared_ptr<fakeQuicStream>> requestStreams;  // handed out in order
  std::vector<std::shared_ptr<fakeQuicStream>> opened;         // every request stream
  std::vector<std::shared_ptr<fakeQuicStream>> uniOut;         // our unidirectional streams

 private:
  net::Result<std::shared_ptr<quic::Stream>> nextStream() {
    std::shared_ptr<fakeQuicStream> s;
    // Streams queued by the test come first and keep their own ids; otherwise a new empty stream
    // gets 4 times the number already opened, so 0, 4, 8, ... when nothing is queued.
    if (!requestStreams.empty()) {
      s = requestStreams.front();
      requestStreams.pop_front();
    } else {
      s = std::make_shared<fakeQuicStream>(4 * opened.size());
    }
    // Every handed-out stream, queued or new, is recorded in opened.
    opened.push_back(s);
    return std::shared_ptr<quic::Stream>(s);
  }

  std::mutex mu_;
  net::Resumer uniSlot_, bidiSlot_;
  std::deque<std::shared_ptr<fakeQuicStream>> uniIn_;
  std::optional<std::pair<qerr::ApplicationErrorCode, std::string>> closed_;
};

// Writes v as a prefixed integer: a value below 2^prefixBits - 1 fits in the low bits of one byte
// beside flags; otherwise those bits are all set and v - max follows in 7-bit groups, low group
// first, each but the last with 0x80 set. With prefixBits 3 (max 7) and v 10: flags | 7, then 3. A
// v equal to max takes the long form: flags | 7, then 0.
inline void appendPrefixInt(std::vector<uint8_t>& b, uint8_t flags, int prefixBits, uint64_t v) {
  const uint64_t max = (uint64_t{1} << prefixBits) - 1;
  if (v < max) {
    b.push_back(static_cast<uint8_t>(flags | v));
    return;
  }
  b.push_back(static_cast<uint8_t>(flags | max));
  v -= max;
  while (v >= 128) {
    b.push_back(static_cast<uint8_t>((v % 128) | 0x80));
    v /= 128;
  }
  b.push_back(static_cast<uint8_t>(v));
}

// A header block of literal field lines with literal names (no table references).
inline std::vector<uint8_t> qpackBlock(const std::vector<HeaderField>& fields) {
  // Two zero bytes open the QPACK block: no dynamic table entries are required and the base is
  // zero.
  std::vector<uint8_t> b{0x00, 0x00};
  for (const auto& f : fields) {
    // 0x20 marks a literal field line with a literal name, its 3-bit prefix holding the name
    // length with the Huffman bit clear; the value length follows with a 7-bit prefix, also
    // without Huffman coding.
    appendPrefixInt(b, 0x20, 3, f.Name.size());
    b.insert(b.end(), f.Name.begin(), f.Name.end());
    appendPrefixInt(b, 0x00, 7, f.Value.size());
    b.insert(b.end(), f.Value.begin(), f.Value.end());
  }
  return b;
}

// Type and length are QUIC varints, followed by the payload as given.
inline std::vector<uint8_t> frame(uint64_t type, std::span<const uint8_t> payload) {
  std::vector<uint8_t> b;
  quicvarint::Append(b, type);
  quicvarint::Append(b, payload.size());
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

inline std::vector<uint8_t> headersFrameOf(const std::vector<HeaderField>& fields) {
  // Type 0x01 is HEADERS here and 0x00 in dataFrameOf is DATA, the values the frame parser
  // recognises.
  return frame(0x01, qpackBlock(fields));
}

inline std::vector<uint8_t> dataFrameOf(std::string_view s) {
  return frame(0x00, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

// Joins the parts in the given order into one buffer.
inline std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace quic::http3::testing
