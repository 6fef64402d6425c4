// Random integers from the cryptographically secure source.
#pragma once

#include <cstdint>

namespace quic::utils {

class Rand {
 public:
  // A uniform value in [0, 2^31).
  int32_t Int31();
  // A uniform value in [0, n); n must be positive.
  int32_t Int31n(int32_t n);

 private:
  uint8_t buf_[4] = {};
};

}  // namespace quic::utils
