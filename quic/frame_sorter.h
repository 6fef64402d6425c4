// Reassembles byte ranges that arrive out of order, overlapping or duplicated, and hands
// them out strictly in order. Received buffers are kept without copying; each comes with a
// callback that releases it once the sorter or its reader is done with it.
//
// Not thread-safe: the owner serialises access.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "net/error.h"
#include "quic/internal/protocol/protocol.h"
#include "quic/internal/utils/linked_list.h"

namespace quic {

using protocol::ByteCount;

// One queued range. Data points into the caller's buffer, released by DoneCb, or into
// `owned` when the sorter had to copy a small cut piece (DoneCb is then empty).
// Move-only: Data may point into `owned`.
struct frameSorterEntry {
  std::span<const uint8_t> Data;
  std::function<void()> DoneCb;
  std::vector<uint8_t> owned;

  frameSorterEntry() = default;
  frameSorterEntry(const frameSorterEntry&) = delete;
  frameSorterEntry& operator=(const frameSorterEntry&) = delete;
  frameSorterEntry(frameSorterEntry&&) noexcept = default;
  frameSorterEntry& operator=(frameSorterEntry&&) noexcept = default;

  ByteCount Len() const noexcept { return static_cast<ByteCount>(Data.size()); }
};

// What Pop hands out: the bytes at Offset and the callback that releases their buffer
// (call it when done with Data; may be empty).
struct frameSorterPopped {
  ByteCount Offset = 0;
  frameSorterEntry Entry;

  std::span<const uint8_t> Data() const noexcept { return Entry.Data; }
};

// Returned internally for a range that adds nothing; Push turns it into success.
const net::Error& errDuplicateStreamData();  // "duplicate stream data"

class frameSorter {
 public:
  frameSorter();
  // Releases what is still queued (runs the callbacks).
  ~frameSorter();
  frameSorter(const frameSorter&) = delete;
  frameSorter& operator=(const frameSorter&) = delete;

  // Adds data at offset. doneCb (may be empty) releases the buffer holding data; it runs
  // at once when the data adds nothing or was copied, else when the range is dropped or
  // the sorter destroyed; Pop hands it to its caller instead. Fails with "too many gaps in
  // received data" when the received ranges leave more than MaxStreamFrameSorterGaps holes.
  net::Error Push(std::span<const uint8_t> data, ByteCount offset, std::function<void()> doneCb);

  // The range starting at the read position, or none.
  std::optional<frameSorterPopped> Pop();

  // Whether any range is queued, in order or not.
  bool HasMoreData() const noexcept { return !queue.empty(); }

  ByteCount ReadPos() const noexcept { return readPos; }
  // Every byte below this offset has been received (read or still queued).
  ByteCount ContiguousEnd() const noexcept { return gaps.Empty() ? protocol::MaxByteCount : gaps.begin()->Start; }
  size_t NumGaps() const noexcept { return gaps.Len(); }

 private:
  using queueMap = std::map<ByteCount, frameSorterEntry>;

  net::Error push(std::span<const uint8_t> data, ByteCount offset, std::function<void()>& doneCb);
  void deleteChain(ByteCount pos);
  // Removes an entry and keeps its map node for the next insertion: data that streams in
  // order then costs no allocation per frame.
  void erase(queueMap::iterator it);

  queueMap queue;
  std::vector<queueMap::node_type> spareNodes;
  ByteCount readPos = 0;
  utils::ByteIntervalList gaps;
};

}  // namespace quic
