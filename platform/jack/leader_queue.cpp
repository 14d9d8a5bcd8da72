// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/jack/leader_queue.h"

#include <time.h>

#include <cerrno>

TLeaderQueue::TLeaderQueue() {
  sem_init(&Signal, 0, 0);
}

TLeaderQueue::~TLeaderQueue() {
  sem_destroy(&Signal);
}

void TLeaderQueue::Push(const TLeaderEvent& e) {
  if (!Queue.Push(e)) DroppedCount.fetch_add(1, std::memory_order_relaxed);
}

void TLeaderQueue::Notify() {
  // One post is enough to wake the reader, who then reads all; more would only make it spin.
  int value = 0;
  if (sem_getvalue(&Signal, &value) == 0 && value > 0) return;
  sem_post(&Signal);
}

void TLeaderQueue::Lost() {
  LossCount.fetch_add(1, std::memory_order_acq_rel);
  sem_post(&Signal);
}

bool TLeaderQueue::Read(TLeaderEvent* e) {
  const TLeaderEvent* next = Queue.Peek();
  if (next == nullptr) return false;
  *e = *next;
  Queue.Pop();
  return true;
}

void TLeaderQueue::WaitUntil(int64_t untilNs) {
  const timespec until{time_t(untilNs / 1000000000), long(untilNs % 1000000000)};
  while (sem_clockwait(&Signal, CLOCK_MONOTONIC, &until) != 0 && errno == EINTR) {
  }
}
