// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/timer/timed_delivery.h"

#include <chrono>

#include "platform/realtime/monotonic_clock.h"
#include "platform/realtime/realtime_thread.h"

namespace {

// SCHED_FIFO priority of the delivery thread: that of the timer thread, whose moments it carries
// on; its actions are short, so it cannot starve the system.
constexpr int DeliveryThreadPriority = 10;

// Waits on a condition variable rather than in clock_nanosleep so that Stop can wake it; the
// standard library waits on CLOCK_MONOTONIC for steady_clock, with the same precision.
class TMonotonicClock final : public IDeliveryClock {
 public:
  int64_t NowNs() override { return MonotonicNs(); }
  void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 int64_t dueNs) override {
    wake.wait_until(lock, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(dueNs)));
  }
};

}  // namespace

IDeliveryClock& MonotonicDeliveryClock() {
  static TMonotonicClock clock;
  return clock;
}

TTimedDelivery::TTimedDelivery(IDeliveryClock& clock) : Clock(clock) {
  Thread = std::thread([this] { Run(); });
  MakeRealtime(DeliveryThreadPriority, Thread.native_handle());
}

TTimedDelivery::~TTimedDelivery() {
  Stop();
}

// An action due at once runs on the caller's thread only when nothing runs or waits before it;
// it runs under the lock so that Stop cannot return while it runs.
void TTimedDelivery::Post(int64_t atNs, std::function<void()> action) {
  std::lock_guard lock(Lock);
  if (Stopping) return;
  if (Queue.empty() && !Running && atNs <= Clock.NowNs()) {
    action();
    return;
  }
  Queue.push_back(TItem{atNs, std::move(action)});
  Wake.notify_all();
}

void TTimedDelivery::Stop() {
  {
    std::lock_guard lock(Lock);
    Stopping = true;
    Queue.clear();
    Wake.notify_all();
  }
  if (Thread.joinable()) Thread.join();
}

void TTimedDelivery::Run() {
  std::unique_lock lock(Lock);
  while (!Stopping) {
    if (Queue.empty()) {
      Wake.wait(lock);
      continue;
    }
    const int64_t due = Queue.front().At;
    if (Clock.NowNs() < due) {
      Clock.WaitUntil(Wake, lock, due);
      continue;
    }
    const std::function<void()> action = std::move(Queue.front().Action);
    Queue.pop_front();
    Running = true;
    lock.unlock();
    action();
    lock.lock();
    Running = false;
  }
}
