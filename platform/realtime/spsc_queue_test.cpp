// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/realtime/spsc_queue.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

namespace {

// A full ring refuses without losing what it holds, and its slots are reused in order across
// many turns of the counters.
TEST(SpscQueue, RefusesWhenFullAndKeepsOrderAcrossTurns) {
  TSpscQueue<int, 4> queue;
  EXPECT_EQ(queue.Peek(), nullptr);
  int next = 0, expected = 0;
  for (int turn = 0; turn < 10; ++turn) {
    while (!queue.Full()) ASSERT_TRUE(queue.Push(next++));
    EXPECT_FALSE(queue.Push(-1));
    EXPECT_EQ(queue.Size(), 4u);
    for (int i = 0; i < 3; ++i) {
      ASSERT_NE(queue.Peek(), nullptr);
      EXPECT_EQ(*queue.Peek(), expected++);
      queue.Pop();
    }
    EXPECT_EQ(queue.Size(), 1u);
  }
  queue.Clear();
  EXPECT_EQ(queue.Peek(), nullptr);
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_TRUE(queue.Push(7));
  EXPECT_EQ(*queue.Peek(), 7);
}

// One thread pushes while another pops: every entry arrives once, whole and in order, however
// often the ring runs full or empty (ThreadSanitizer watches the hand-over).
TEST(SpscQueue, HandsEveryEntryOverBetweenTwoThreads) {
  struct TItem {
    uint64_t Index = 0;
    uint64_t Check = 0;  // ~Index, so that a torn entry shows
  };
  constexpr uint64_t Count = 200000;
  TSpscQueue<TItem, 64> queue;
  std::thread producer([&] {
    for (uint64_t i = 0; i < Count;)
      if (queue.Push(TItem{i, ~i})) ++i;
  });
  std::vector<uint64_t> wrong;
  for (uint64_t expected = 0; expected < Count;) {
    const TItem* item = queue.Peek();
    if (item == nullptr) continue;
    if (item->Index != expected || item->Check != ~expected) wrong.push_back(expected);
    queue.Pop();
    ++expected;
  }
  producer.join();
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " entries out of order or torn, first at "
                             << wrong.front();
  EXPECT_EQ(queue.Peek(), nullptr);
}

}  // namespace
