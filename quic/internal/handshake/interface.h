// The sealers and openers that protect and unprotect QUIC packets once keys exist, and the
// errors they report.
//
// Buffers: Seal writes ciphertext plus tag into `dst`, which needs room for
// src.size() + Overhead() bytes and may begin at src.data() (sealing in place on a packet
// buffer); Open writes the plaintext into `dst`, which needs src.size() - Overhead() bytes
// and may likewise begin at src.data(). Both return the written part of `dst`.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/error.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::handshake {

using Time = std::chrono::steady_clock::time_point;

// "CryptoSetup: keys at this encryption level not yet available"
const net::Error& ErrKeysNotYetAvailable();
// "CryptoSetup: keys were already dropped"
const net::Error& ErrKeysDropped();
// "decryption failed"
const net::Error& ErrDecryptionFailed();

// Sealer of Initial, Handshake and 0-RTT packets.
class LongHeaderSealer {
 public:
  virtual ~LongHeaderSealer() = default;
  virtual std::span<uint8_t> Seal(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                  protocol::PacketNumber pn, std::span<const uint8_t> ad) = 0;
  virtual void EncryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte,
                             std::span<uint8_t> pnBytes) = 0;
  virtual size_t Overhead() const = 0;
};

// Opener of Initial, Handshake and 0-RTT packets.
class LongHeaderOpener {
 public:
  virtual ~LongHeaderOpener() = default;
  // The full packet number closest to the highest one opened so far.
  virtual protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                                    protocol::PacketNumberLen wirePNLen) const = 0;
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte,
                             std::span<uint8_t> pnBytes) = 0;
  // ErrDecryptionFailed when the packet does not authenticate.
  virtual net::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                               protocol::PacketNumber pn,
                                               std::span<const uint8_t> ad) = 0;
};

// Sealer of 1-RTT packets.
class ShortHeaderSealer : public LongHeaderSealer {
 public:
  // The key phase bit for the next short header; may start a key update.
  virtual protocol::KeyPhaseBit KeyPhase() = 0;
};

// Opener of 1-RTT packets.
class ShortHeaderOpener {
 public:
  virtual ~ShortHeaderOpener() = default;
  virtual protocol::PacketNumber DecodePacketNumber(protocol::PacketNumber wirePN,
                                                    protocol::PacketNumberLen wirePNLen) const = 0;
  virtual void DecryptHeader(std::span<const uint8_t> sample, uint8_t* firstByte,
                             std::span<uint8_t> pnBytes) = 0;
  virtual net::Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t> src,
                                               Time rcvTime, protocol::PacketNumber pn,
                                               protocol::KeyPhaseBit kp,
                                               std::span<const uint8_t> ad) = 0;
};

}  // namespace quic::handshake
