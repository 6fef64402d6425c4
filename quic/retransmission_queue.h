// Frames of lost packets waiting to be sent again, per packet number space. CRYPTO frames
// of the Initial and Handshake spaces are kept apart from their other frames so that
// handshake data goes first. Lost STREAM frames never come here: they go back to their
// stream. Only the connection's run loop touches the queue (lost callbacks run there too).
#pragma once

#include <deque>
#include <optional>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/protocol/version.h"
#include "quic/internal/wire/frames.h"

namespace quic {

class retransmissionQueue {
 public:
  explicit retransmissionQueue(protocol::VersionNumber v) : version(v) {}

  // Lost callbacks of the frames sent at each level.
  void AddInitial(wire::Frame f);
  void AddHandshake(wire::Frame f);
  // Frames of 0-RTT and 1-RTT packets; a STREAM frame here aborts.
  void AddAppData(wire::Frame f);

  bool HasInitialData() const { return !initialCryptoData.empty() || !initial.empty(); }
  bool HasHandshakeData() const { return !handshakeCryptoData.empty() || !handshake.empty(); }
  bool HasAppData() const { return !appData.empty(); }

  // The next frame of at most maxLen bytes: CRYPTO data first (split to fit when it must),
  // then the oldest other frame if it fits.
  std::optional<wire::Frame> GetInitialFrame(protocol::ByteCount maxLen);
  std::optional<wire::Frame> GetHandshakeFrame(protocol::ByteCount maxLen);
  // The oldest frame if it fits in maxLen.
  std::optional<wire::Frame> GetAppDataFrame(protocol::ByteCount maxLen);

  // Clears the lists of the Initial or Handshake level; other levels abort.
  void DropPackets(protocol::EncryptionLevel level);

 private:
  std::optional<wire::Frame> getCryptoLevelFrame(std::deque<wire::CryptoFrame>& crypto, std::deque<wire::Frame>& other,
                                                 protocol::ByteCount maxLen);

  std::deque<wire::Frame> initial;
  std::deque<wire::CryptoFrame> initialCryptoData;
  std::deque<wire::Frame> handshake;
  std::deque<wire::CryptoFrame> handshakeCryptoData;
  std::deque<wire::Frame> appData;
  protocol::VersionNumber version;
};

}  // namespace quic
