#include "quic/frame_sorter.h"

#include <iterator>

#include "quic/internal/protocol/params.h"

namespace quic {

using Gap = utils::ByteIntervalList::Element;

const net::Error& errDuplicateStreamData() {
  static const net::Error e = net::Error::msg("duplicate stream data");
  return e;
}

frameSorter::frameSorter() { gaps.PushFront(utils::ByteInterval{0, protocol::MaxByteCount}); }

frameSorter::~frameSorter() {
  for (auto& [offset, entry] : queue) {
    if (entry.DoneCb) entry.DoneCb();
  }
}

net::Error frameSorter::Push(std::span<const uint8_t> data, ByteCount offset, std::function<void()> doneCb) {
  net::Error err = push(data, offset, doneCb);
  if (err.is(errDuplicateStreamData())) {
    if (doneCb) doneCb();
    return {};
  }
  return err;
}

// Releases and removes the entries that follow each other from pos on.
void frameSorter::deleteChain(ByteCount pos) {
  for (auto it = queue.find(pos); it != queue.end(); it = queue.find(pos)) {
    pos += it->second.Len();
    if (it->second.DoneCb) it->second.DoneCb();
    erase(it);
  }
}

net::Error frameSorter::push(std::span<const uint8_t> data, ByteCount offset, std::function<void()>& doneCb) {
  if (data.empty()) return errDuplicateStreamData();
  ByteCount start = offset;
  ByteCount end = offset + static_cast<ByteCount>(data.size());
  if (end <= gaps.Front()->Start) return errDuplicateStreamData();

  // The gap the range starts in (a range starting right at a gap's end counts), or else
  // the first gap after its start.
  Gap startGap = gaps.End();
  bool startsInGap = false;
  for (Gap g = gaps.Front(); g != gaps.End(); ++g) {
    if (g->Start <= start && start <= g->End) {
      startGap = g;
      startsInGap = true;
      break;
    }
    if (g->Start > start) {
      startGap = g;
      break;
    }
  }
  if (startGap == gaps.End()) BUG_ABORT("no gap found");

  // The gap the range ends in, or else the last gap starting at or before its end.
  Gap endGap = gaps.End();
  bool endsInGap = false;
  for (Gap g = startGap; g != gaps.End(); ++g) {
    if (g->Start <= end && end < g->End) {
      endGap = g;
      endsInGap = true;
      break;
    }
    if (g->Start > end) {
      endGap = std::prev(g);
      break;
    }
  }
  if (endGap == gaps.End()) BUG_ABORT("no gap found");

  if (startGap == endGap) {
    if (end <= startGap->Start) return errDuplicateStreamData();
  } else if (startGap->End >= endGap->Start && end <= startGap->Start) {
    // Entirely inside received data that lies before the start gap.
    return errDuplicateStreamData();
  }

  const bool sameGap = startGap == endGap;
  const ByteCount startGapEnd = startGap->End;
  const ByteCount endGapEnd = endGap->End;
  const Gap startGapNext = std::next(startGap);
  bool startGapEndAdjusted = false;
  bool wasCut = false;

  // Entries starting exactly where the range (or a replaced entry) starts: the new range
  // replaces those it covers; one it does not cover ends the new range.
  bool replaced = false;
  for (ByteCount pos = start;;) {
    auto it = queue.find(pos);
    if (it == queue.end()) break;
    const ByteCount oldLen = it->second.Len();
    if (end - pos > oldLen || (replaced && end - pos == oldLen)) {
      if (it->second.DoneCb) it->second.DoneCb();
      erase(it);
      pos += oldLen;
      replaced = true;
      continue;
    }
    if (!replaced) return errDuplicateStreamData();
    data = data.first(static_cast<size_t>(pos - start));
    end = pos;
    wasCut = true;
    break;
  }

  // A range starting inside received data keeps only what lies in the gap.
  if (!startsInGap && !replaced) {
    data = data.subspan(static_cast<size_t>(startGap->Start - start));
    start = startGap->Start;
    wasCut = true;
  }

  if (start <= startGap->Start) {
    if (end >= startGap->End) {
      gaps.Remove(startGap);  // not used below when it was also the end gap
    } else {
      startGap->Start = end;
    }
  } else if (!replaced) {
    startGap->End = start;
    startGapEndAdjusted = true;
  }

  if (!sameGap) {
    // Everything between the two gaps is covered by the new range.
    deleteChain(startGapEnd);
    for (Gap g = startGapNext; g != endGap;) {
      const ByteCount gEnd = g->End;
      g = gaps.Remove(g);
      deleteChain(gEnd);
    }
  }

  if (!endsInGap && start != endGapEnd && end > endGapEnd) {
    data = data.first(static_cast<size_t>(endGapEnd - start));
    end = endGapEnd;
    wasCut = true;
  }

  if (end == endGapEnd) {
    if (!sameGap) gaps.Remove(endGap);
  } else if (sameGap) {
    if (startGapEndAdjusted) {
      // The range split its gap in two.
      gaps.InsertAfter(utils::ByteInterval{end, startGapEnd}, startGap);
    }
  } else {
    endGap->Start = end;
  }

  frameSorterEntry entry;
  if (wasCut && static_cast<ByteCount>(data.size()) < protocol::MinStreamFrameBufferSize) {
    // Keep a small piece in a buffer of its own so the large one can go back at once.
    entry.owned.assign(data.begin(), data.end());
    entry.Data = entry.owned;
    if (doneCb) doneCb();
    doneCb = nullptr;
  } else {
    entry.Data = data;
    entry.DoneCb = std::move(doneCb);
    doneCb = nullptr;
  }

  if (gaps.Len() > static_cast<size_t>(protocol::MaxStreamFrameSorterGaps)) {
    if (entry.DoneCb) entry.DoneCb();
    return net::Error::msg("too many gaps in received data");
  }
  if (spareNodes.empty()) {
    queue.emplace(start, std::move(entry));
  } else {
    queueMap::node_type node = std::move(spareNodes.back());
    spareNodes.pop_back();
    node.key() = start;
    node.mapped() = std::move(entry);
    queue.insert(std::move(node));
  }
  return {};
}

void frameSorter::erase(queueMap::iterator it) {
  // Enough spare nodes for the ranges one batch of datagrams brings (the reader takes
  // them all at once): in-order data then costs no allocation; more would only hold memory.
  constexpr size_t maxSpareNodes = 128;
  if (spareNodes.size() >= maxSpareNodes) {
    queue.erase(it);
    return;
  }
  queueMap::node_type node = queue.extract(it);
  node.mapped() = frameSorterEntry{};
  spareNodes.push_back(std::move(node));
}

std::optional<frameSorterPopped> frameSorter::Pop() {
  auto it = queue.find(readPos);
  if (it == queue.end()) return std::nullopt;
  frameSorterPopped out{readPos, std::move(it->second)};
  erase(it);
  readPos += out.Entry.Len();
  if (readPos >= gaps.Front()->End) BUG_ABORT("frame sorter BUG: read position higher than a gap");
  return out;
}

}  // namespace quic
