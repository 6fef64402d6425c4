// Decodes complete QPACK header blocks that use the static table only (this client
// announces no dynamic table capacity, so a conforming peer never references one).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "net/error.h"
#include "quic/http3/header.h"

struct nghttp3_qpack_decoder;

namespace quic::http3 {

class qpackDecoder {
 public:
  qpackDecoder();
  ~qpackDecoder();
  qpackDecoder(const qpackDecoder&) = delete;
  qpackDecoder& operator=(const qpackDecoder&) = delete;

  // The fields of one whole header block, in order. A block that is malformed, cut short,
  // or refers to a dynamic table fails.
  net::Result<std::vector<HeaderField>> DecodeFull(std::span<const uint8_t> block);

 private:
  nghttp3_qpack_decoder* dec_ = nullptr;
};

}  // namespace quic::http3
