// Packet number generators. The application data space skips a random number now and
// then: a peer that acknowledges a number never sent is caught as an optimistic ACK attacker.
#pragma once

#include <cstdint>

#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/rand.h"

namespace quic::ackhandler {

class packetNumberGenerator {
 public:
  virtual ~packetNumberGenerator() = default;
  // The next number, not used yet.
  virtual protocol::PacketNumber Peek() const = 0;
  // The next number; the following call returns a higher one.
  virtual protocol::PacketNumber Pop() = 0;
};

class sequentialPacketNumberGenerator final : public packetNumberGenerator {
 public:
  explicit sequentialPacketNumberGenerator(protocol::PacketNumber initial) : next_(initial) {}
  protocol::PacketNumber Peek() const override { return next_; }
  protocol::PacketNumber Pop() override { return next_++; }

 private:
  protocol::PacketNumber next_;
};

class skippingPacketNumberGenerator final : public packetNumberGenerator {
 public:
  skippingPacketNumberGenerator(protocol::PacketNumber initial, int64_t initialPeriod, int64_t maxPeriod);
  protocol::PacketNumber Peek() const override { return next_; }
  protocol::PacketNumber Pop() override;

 private:
  void generateNewSkip();

  int64_t period_;
  int64_t maxPeriod_;
  protocol::PacketNumber next_;
  protocol::PacketNumber nextToSkip_ = 0;
  utils::Rand rng_;
};

}  // namespace quic::ackhandler
