/*
 * Holds frames from lost packets in per-level deques and hands them back one at a time within a
 * byte budget. Initial and Handshake each keep a CRYPTO deque and a deque for all other frames:
 * addTo fills them, and getCryptoLevelFrame drains the CRYPTO deque before the other. Application
 * data uses one deque. DropPackets empties both deques of a level.
 */
#include "quic/retransmission_queue.h"

#include <utility>

#include "net/error.h"

namespace quic {

namespace {

// A CRYPTO frame goes to crypto and any other variant goes to other, whole; the frame is moved out
// of f.
void addTo(wire::Frame f, std::deque<wire::CryptoFrame>& crypto, std::deque<wire::Frame>& other) {
  if (auto* cf = std::get_if<wire::CryptoFrame>(&f)) {
    crypto.push_back(std::move(*cf));
  } else {
    other.push_back(std::move(f));
  }
}

}  // namespace

void retransmissionQueue::AddInitial(wire::Frame f) { addTo(std::move(f), initialCryptoData, initial); }

void retransmissionQueue::AddHandshake(wire::Frame f) { addTo(std::move(f), handshakeCryptoData, handshake); }

void retransmissionQueue::AddAppData(wire::Frame f) {
  if (std::holds_alternative<wire::StreamFrame>(f)) {
    BUG_ABORT("STREAM frames are handled with their respective streams.");
  }
  appData.push_back(std::move(f));
}

std::optional<wire::Frame> retransmissionQueue::GetInitialFrame(protocol::ByteCount maxLen) {
  return getCryptoLevelFrame(initialCryptoData, initial, maxLen);
}

std::optional<wire::Frame> retransmissionQueue::GetHandshakeFrame(protocol::ByteCount maxLen) {
  return getCryptoLevelFrame(handshakeCryptoData, handshake, maxLen);
}

std::optional<wire::Frame> retransmissionQueue::getCryptoLevelFrame(std::deque<wire::CryptoFrame>& crypto,
                                                                    std::deque<wire::Frame>& other,
                                                                    protocol::ByteCount maxLen) {
  if (!crypto.empty()) {
    // If split is false, the whole front frame fits and leaves the deque. If a piece comes back,
    // only that piece is returned and the front frame stays queued. If split is true with no
    // piece, nothing fits and the other deque is tried.
    auto [piece, split] = crypto.front().MaybeSplitOffFrame(maxLen, version);
    if (!split) {
      wire::Frame f = std::move(crypto.front());
      crypto.pop_front();
      return f;
    }
    if (piece) return wire::Frame(std::move(*piece));
  }
  // Other frames are never split, so an oversized front frame holds back the frames behind it.
  // Example: with a 30-byte front frame and maxLen 20, this returns nullopt even if the next frame
  // is only 5 bytes.
  if (other.empty() || wire::Length(other.front(), version) > maxLen) return std::nullopt;
  wire::Frame f = std::move(other.front());
  other.pop_front();
  return f;
}

std::optional<wire::Frame> retransmissionQueue::GetAppDataFrame(protocol::ByteCount maxLen) {
  if (appData.empty() || wire::Length(appData.front(), version) > maxLen) return std::nullopt;
  wire::Frame f = std::move(appData.front());
  appData.pop_front();
  return f;
}

void retransmissionQueue::DropPackets(protocol::EncryptionLevel level) {
  switch (level) {
    case protocol::EncryptionInitial:
      initial.clear();
      initialCryptoData.clear();
      return;
    case protocol::EncryptionHandshake:
      handshake.clear();
      handshakeCryptoData.clear();
      return;
    default:
      BUG_ABORT(("unexpected encryption level: " + protocol::String(level)).c_str());
  }
}

}  // namespace quic
