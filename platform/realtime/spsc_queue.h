// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A bounded ring from one producer thread to one consumer thread, for handing messages to a
// real-time thread: the producer never blocks (a full ring refuses), the consumer never waits,
// locks or allocates. Several producers share it only under a lock of their own.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

template <typename T, size_t N>
class TSpscQueue {
  static_assert(N > 0 && (N & (N - 1)) == 0, "the capacity is a power of two");

 public:
  static constexpr size_t Capacity = N;

  // Whether a Push would be refused now; only the consumer can make room meanwhile. Producer's
  // thread.
  bool Full() const {
    return Head.load(std::memory_order_relaxed) - Tail.load(std::memory_order_acquire) >= N;
  }
  // Appends; false when full. Producer's thread.
  bool Push(const T& item) {
    const uint64_t head = Head.load(std::memory_order_relaxed);
    if (head - Tail.load(std::memory_order_acquire) >= N) return false;
    Items[head % N] = item;
    Head.store(head + 1, std::memory_order_release);
    return true;
  }
  // The oldest entry, or null when empty; valid until Pop. Consumer's thread.
  const T* Peek() const {
    const uint64_t tail = Tail.load(std::memory_order_relaxed);
    if (tail == Head.load(std::memory_order_acquire)) return nullptr;
    return &Items[tail % N];
  }
  // Removes the oldest entry. Consumer's thread, after a Peek that found one.
  void Pop() { Tail.store(Tail.load(std::memory_order_relaxed) + 1, std::memory_order_release); }
  // Drops every entry. Only while no consumer runs (a new one is about to start).
  void Clear() { Tail.store(Head.load(std::memory_order_acquire), std::memory_order_release); }
  // Entries pushed and not yet popped; a moment's view when called beside the two threads. Any
  // thread.
  size_t Size() const {
    return size_t(Head.load(std::memory_order_acquire) - Tail.load(std::memory_order_acquire));
  }

 private:
  std::array<T, N> Items{};
  std::atomic<uint64_t> Head{0};  // next slot written
  std::atomic<uint64_t> Tail{0};  // next slot read
};
