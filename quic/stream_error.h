// Errors of the stream maps that name streams by number; converted to stream IDs before
// they reach the application.
#pragma once

#include <string>
#include <vector>

#include "net/error.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

// message has one "%d" per entry of nums.
class streamError final : public net::ErrorDetail {
 public:
  streamError(std::string message, std::vector<protocol::StreamNum> nums)
      : message_(std::move(message)), nums_(std::move(nums)) {}
  std::string message() const override;

  const std::string& format() const { return message_; }
  const std::vector<protocol::StreamNum>& nums() const { return nums_; }

 private:
  std::string message_;
  std::vector<protocol::StreamNum> nums_;
};

// A streamError becomes a plain error naming stream IDs of the given type and initiator
// (stream number 0 becomes -1); any other error is returned unchanged.
net::Error convertStreamError(const net::Error& err, protocol::StreamType t, protocol::Perspective p);

}  // namespace quic
