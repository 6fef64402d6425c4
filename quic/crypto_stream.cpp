/*
 * Reassembles the CRYPTO bytes of one encryption level, cuts them into TLS handshake messages and
 * frames outgoing handshake bytes; the manager routes each incoming frame to its level's stream.
 * Incoming bytes pass through the frame sorter into msgBuf, and GetCryptoData takes whole messages
 * off the front of msgBuf. Once the driver reports a level complete, Finish sets finished, and
 * after that only bytes at or below highestOffset are accepted, as retransmissions. Written bytes
 * wait in writeBuf, and PopCryptoFrame takes them from the front at a running writeOffset.
 */
#include "quic/crypto_stream.h"

#include <algorithm>
#include <memory>

#include "quic/internal/protocol/params.h"
#include "quic/internal/qerr/errors.h"

namespace quic {

namespace {
net::Error transportError(qerr::TransportErrorCode code, std::string msg) {
  return qerr::ToError(qerr::TransportError(false, 0, code, std::move(msg)));
}
}  // namespace

net::Error cryptoStreamImpl::HandleCryptoFrame(wire::CryptoFrame frame) {
  const ByteCount end = frame.Offset + static_cast<ByteCount>(frame.Data.size());
  // The offset limit applies to the frame's end, so a frame that starts below the limit but runs
  // past it is still rejected.
  if (end > protocol::MaxCryptoStreamOffset) {
    return transportError(qerr::CryptoBufferExceeded,
                          net::sprintf("received invalid offset %lld on crypto stream, maximum allowed %lld",
                                       static_cast<long long>(end),
                                       static_cast<long long>(protocol::MaxCryptoStreamOffset)));
  }
  if (finished) {
    // After Finish, the sorter holds no waiting data, so a frame ending at or below highestOffset
    // can only repeat bytes already taken; anything beyond it is new data on a closed level.
    if (end > highestOffset) {
      return transportError(qerr::ProtocolViolation, "received crypto data after change of encryption level");
    }
    return {};  // a retransmission of data already received
  }
  highestOffset = std::max(highestOffset, end);
  // The sorter keeps out-of-order bytes without copying; the callback owns their buffer.
  auto buf = std::make_shared<std::vector<uint8_t>>(std::move(frame.Data));
  if (net::Error err = queue.Push(*buf, frame.Offset, [buf] {}); err) return err;
  // Pop yields only the bytes that continue the contiguous prefix, in order. Calling DoneCb after
  // copying into msgBuf lets the sorter release the shared buffer.
  while (auto p = queue.Pop()) {
    msgBuf.insert(msgBuf.end(), p->Data().begin(), p->Data().end());
    if (p->Entry.DoneCb) p->Entry.DoneCb();
  }
  return {};
}

std::optional<std::vector<uint8_t>> cryptoStreamImpl::GetCryptoData() {
  // A TLS handshake message: one type byte, a 24-bit length, the body.
  if (msgBuf.size() < 4) return std::nullopt;
  // The three length bytes are big-endian. For example, 00 01 2C gives a body of 300 bytes, so
  // msgLen is 304.
  const size_t msgLen = 4 + ((size_t{msgBuf[1]} << 16) | (size_t{msgBuf[2]} << 8) | size_t{msgBuf[3]});
  // A partial message stays in msgBuf until later frames complete it.
  if (msgBuf.size() < msgLen) return std::nullopt;
  std::vector<uint8_t> msg(msgBuf.begin(), msgBuf.begin() + static_cast<std::ptrdiff_t>(msgLen));
  msgBuf.erase(msgBuf.begin(), msgBuf.begin() + static_cast<std::ptrdiff_t>(msgLen));
  return msg;
}

net::Error cryptoStreamImpl::Finish() {
  // The sorter still holds bytes behind a gap, so the level cannot close with them unread.
  if (queue.HasMoreData()) {
    return transportError(qerr::ProtocolViolation, "encryption level changed, but crypto stream has more data to read");
  }
  finished = true;
  return {};
}

wire::CryptoFrame cryptoStreamImpl::PopCryptoFrame(ByteCount maxLen) {
  wire::CryptoFrame f;
  f.Offset = writeOffset;
  // MaxDataLen(maxLen) leaves room for the frame header, so the encoded frame stays within maxLen;
  // a short writeBuf gives a shorter frame.
  const size_t n = static_cast<size_t>(std::min<ByteCount>(f.MaxDataLen(maxLen), static_cast<ByteCount>(writeBuf.size())));
  f.Data.assign(writeBuf.begin(), writeBuf.begin() + static_cast<std::ptrdiff_t>(n));
  writeBuf.erase(writeBuf.begin(), writeBuf.begin() + static_cast<std::ptrdiff_t>(n));
  // The next frame starts where this one ended, so the frames cover the written bytes without
  // gaps.
  writeOffset += static_cast<ByteCount>(n);
  return f;
}

net::Result<bool> cryptoStreamManager::HandleCryptoFrame(wire::CryptoFrame frame, protocol::EncryptionLevel encLevel) {
  cryptoStream* str = nullptr;
  switch (encLevel) {
    case protocol::EncryptionInitial:
      str = initialStream;
      break;
    case protocol::EncryptionHandshake:
      str = handshakeStream;
      break;
    case protocol::Encryption1RTT:
      str = oneRTTStream;
      break;
    // Any other level, such as 0-RTT, fails as a plain error rather than a transport error.
    default:
      return net::fail(net::sprintf("received CRYPTO frame with unexpected encryption level: %s",
                                    protocol::String(encLevel).c_str()));
  }
  if (net::Error err = str->HandleCryptoFrame(std::move(frame)); err) return net::fail(std::move(err));
  for (;;) {
    std::optional<std::vector<uint8_t>> msg = str->GetCryptoData();
    if (!msg) return false;
    // The loop stops at the first message the driver reports as completing the level; it finishes
    // that stream, and any bytes after that message stay in msgBuf.
    if (cryptoHandler->HandleMessage(*msg, encLevel)) {
      if (net::Error err = str->Finish(); err) return net::fail(std::move(err));
      return true;
    }
  }
}

}  // namespace quic
