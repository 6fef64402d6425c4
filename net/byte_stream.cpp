/*
 * Gives ByteStream default write_gather and copy_to built only on the virtual read_some and
 * write_some, so a stream overrides them only when it can skip per-piece writes or the scratch
 * copy.
 */
#include "net/byte_stream.h"

namespace net {

boost::asio::awaitable<Result<size_t>> ByteStream::write_gather(std::span<const std::span<const char>> pieces) {
  size_t total = 0;
  for (auto piece : pieces) {
    // Empty pieces are skipped, so write_some never gets a zero-length write.
    if (piece.empty()) continue;
    auto w = co_await write_some(piece);
    if (!w) co_return fail(w.error());
    total += piece.size();
  }
  co_return total;
}

boost::asio::awaitable<Result<size_t>> ByteStream::copy_to(ByteStream& dst, std::span<char> scratch) {
  auto n = co_await read_some(scratch);
  if (!n) co_return fail(n.error());
  auto w = co_await dst.write_some(scratch.first(*n));
  if (!w) co_return fail(w.error());
  co_return *n;
}

}  // namespace net
