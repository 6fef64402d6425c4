// The CRYPTO data of one encryption level: received bytes are reassembled and cut into
// TLS handshake messages; bytes the TLS driver writes go out as CRYPTO frames.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "net/error.h"
#include "quic/frame_sorter.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/wire/frames.h"

namespace quic {

class cryptoStream {
 public:
  virtual ~cryptoStream() = default;
  // The level is complete; fails when out-of-order data is still waiting.
  virtual net::Error Finish() = 0;
  // One complete handshake message, or none.
  virtual std::optional<std::vector<uint8_t>> GetCryptoData() = 0;
  virtual net::Error HandleCryptoFrame(wire::CryptoFrame frame) = 0;
  virtual bool HasData() const = 0;
  // A CRYPTO frame of at most maxLen bytes with the oldest bytes waiting to be sent.
  virtual wire::CryptoFrame PopCryptoFrame(ByteCount maxLen) = 0;
  virtual void Write(std::span<const uint8_t> p) = 0;
};

class cryptoStreamImpl final : public cryptoStream {
 public:
  net::Error Finish() override;
  std::optional<std::vector<uint8_t>> GetCryptoData() override;
  net::Error HandleCryptoFrame(wire::CryptoFrame frame) override;
  bool HasData() const override { return !writeBuf.empty(); }
  wire::CryptoFrame PopCryptoFrame(ByteCount maxLen) override;
  void Write(std::span<const uint8_t> p) override { writeBuf.insert(writeBuf.end(), p.begin(), p.end()); }

 private:
  frameSorter queue;
  std::vector<uint8_t> msgBuf;
  ByteCount highestOffset = 0;
  bool finished = false;
  ByteCount writeOffset = 0;
  std::vector<uint8_t> writeBuf;
};

// Implemented by the TLS driver: takes one complete handshake message of a level and
// returns true when that level's handshake data is complete.
class cryptoDataHandler {
 public:
  virtual ~cryptoDataHandler() = default;
  virtual bool HandleMessage(std::span<const uint8_t> data, protocol::EncryptionLevel encLevel) = 0;
};

// Routes CRYPTO frames to the stream of their level and feeds complete messages to the
// TLS driver. The handler and streams are not owned and must outlive the manager.
class cryptoStreamManager {
 public:
  cryptoStreamManager(cryptoDataHandler* cryptoHandler, cryptoStream* initialStream, cryptoStream* handshakeStream,
                      cryptoStream* oneRTTStream)
      : cryptoHandler(cryptoHandler),
        initialStream(initialStream),
        handshakeStream(handshakeStream),
        oneRTTStream(oneRTTStream) {}

  // True when the TLS driver reported the level complete while handling this frame.
  net::Result<bool> HandleCryptoFrame(wire::CryptoFrame frame, protocol::EncryptionLevel encLevel);

 private:
  cryptoDataHandler* cryptoHandler;
  cryptoStream* initialStream;
  cryptoStream* handshakeStream;
  cryptoStream* oneRTTStream;
};

}  // namespace quic
