// Errors of the stream maps. A map reports stream numbers (it does not know the stream
// IDs' initiator); convertStreamError turns them into IDs before the error leaves.
#pragma once

#include <string>
#include <vector>

#include "net/error.h"
#include "quic/internal/protocol/protocol.h"

namespace quic {

// An error about streams, with one "%d" in message per entry of nums.
class streamError final : public net::ErrorDetail {
 public:
  streamError(std::string message, std::vector<protocol::StreamNum> nums)
      : format(std::move(message)), nums(std::move(nums)) {}
  std::string message() const override;

  std::string format;
  std::vector<protocol::StreamNum> nums;
};

// A streamError becomes a plain error whose numbers are the stream IDs of the given type
// and initiator; any other error passes through unchanged.
net::Error convertStreamError(const net::Error& err, protocol::StreamType t, protocol::Perspective pers);

// Wraps the error of a failed open; temporary exactly when it wraps errTooManyOpenStreams.
class streamOpenErr final : public net::ErrorDetail {
 public:
  explicit streamOpenErr(net::Error e) : err(std::move(e)) {}
  std::string message() const override { return err.message(); }
  const net::Error* cause() const override { return &err; }
  bool Temporary() const;
  bool Timeout() const { return false; }

  net::Error err;
};

// "too many open streams": the peer's limit is reached (or not yet known).
const net::Error& errTooManyOpenStreams();
// "0-RTT rejected": the streams of the rejected 0-RTT phase are gone.
const net::Error& Err0RTTRejected();
// "context canceled": a blocking open or accept was cancelled by its caller.
const net::Error& errContextCanceled();

}  // namespace quic
