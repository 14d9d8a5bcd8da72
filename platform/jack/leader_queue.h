// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The way from the process callback of the port to other programs, which reads the leader, to
// the follower's thread, which plays the ticks: a bounded queue of TLeaderEvent the callback
// fills without waiting or allocating, and a semaphore it posts once a cycle to wake the thread.
// The queue outlives the ports that fill it; a port whose server goes away says so, from
// whatever thread learns it.

#include <semaphore.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/jack/leader_input.h"
#include "platform/realtime/spsc_queue.h"

class TLeaderQueue final : public ILeaderInput {
 public:
  // Room for a second of cycles and the clocks of a fast leader.
  static constexpr size_t Capacity = 4096;
  TLeaderQueue();
  ~TLeaderQueue() override;
  TLeaderQueue(const TLeaderQueue&) = delete;
  TLeaderQueue& operator=(const TLeaderQueue&) = delete;

  // Appends one event; a full queue drops it and counts it. The process callback.
  void Push(const TLeaderEvent& e);
  // Wakes the follower to read what was pushed. The process callback, once a cycle.
  void Notify();
  // The source went away: the follower forgets the leader. Any thread.
  void Lost();
  // Events dropped for want of room. Any thread.
  int64_t Dropped() const { return DroppedCount.load(std::memory_order_relaxed); }

  bool Read(TLeaderEvent* e) override;
  void WaitUntil(int64_t untilNs) override;
  void Wake() override { sem_post(&Signal); }
  int64_t Losses() const override { return LossCount.load(std::memory_order_acquire); }

 private:
  TSpscQueue<TLeaderEvent, Capacity> Queue;
  sem_t Signal;
  std::atomic<int64_t> DroppedCount{0};
  std::atomic<int64_t> LossCount{0};
};
