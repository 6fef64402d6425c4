// A doubly linked list with stable element handles; every operation is constant time.
#pragma once

#include <cstddef>
#include <iterator>
#include <list>

#include "quic/internal/protocol/connection_id.h"
#include "quic/internal/protocol/protocol.h"

namespace quic::utils {

template <class T>
class LinkedList {
 public:
  using Element = typename std::list<T>::iterator;
  using ConstElement = typename std::list<T>::const_iterator;

  size_t Len() const noexcept { return l_.size(); }
  bool Empty() const noexcept { return l_.empty(); }
  // Front and back of an empty list are End().
  Element Front() noexcept { return l_.begin(); }
  Element Back() noexcept { return l_.empty() ? l_.end() : std::prev(l_.end()); }
  Element End() noexcept { return l_.end(); }

  Element PushFront(T v) { return l_.insert(l_.begin(), std::move(v)); }
  Element PushBack(T v) { return l_.insert(l_.end(), std::move(v)); }
  Element InsertBefore(T v, Element mark) { return l_.insert(mark, std::move(v)); }
  Element InsertAfter(T v, Element mark) { return l_.insert(std::next(mark), std::move(v)); }
  // Removes e and returns the element that followed it.
  Element Remove(Element e) { return l_.erase(e); }
  void MoveToFront(Element e) { l_.splice(l_.begin(), l_, e); }
  void MoveToBack(Element e) { l_.splice(l_.end(), l_, e); }
  void MoveBefore(Element e, Element mark) {
    if (e != mark) l_.splice(mark, l_, e);
  }
  void MoveAfter(Element e, Element mark) {
    if (e != mark) l_.splice(std::next(mark), l_, e);
  }
  void Clear() noexcept { l_.clear(); }

  Element begin() noexcept { return l_.begin(); }
  Element end() noexcept { return l_.end(); }
  ConstElement begin() const noexcept { return l_.begin(); }
  ConstElement end() const noexcept { return l_.end(); }

 private:
  std::list<T> l_;
};

// Inclusive range of packet numbers.
struct PacketInterval {
  protocol::PacketNumber Start = 0;
  protocol::PacketNumber End = 0;
  friend bool operator==(const PacketInterval&, const PacketInterval&) = default;
};
using PacketIntervalList = LinkedList<PacketInterval>;

// Range of byte offsets.
struct ByteInterval {
  protocol::ByteCount Start = 0;
  protocol::ByteCount End = 0;
  friend bool operator==(const ByteInterval&, const ByteInterval&) = default;
};
using ByteIntervalList = LinkedList<ByteInterval>;

// A connection ID announced by the peer.
struct NewConnectionID {
  uint64_t SequenceNumber = 0;
  protocol::ConnectionID ConnectionID;
  protocol::StatelessResetToken StatelessResetToken{};
};
using NewConnectionIDList = LinkedList<NewConnectionID>;

}  // namespace quic::utils
