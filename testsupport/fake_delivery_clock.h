// SPDX-License-Identifier: GPL-2.0-or-later
// A delivery clock that moves only when the test says so, and that tells the test when the
// delivery thread sleeps and until when.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/timer/timed_delivery.h"

// Bounds every wait of a test for the carrier, so that a fault fails the test instead of hanging
// it; never reached when the carrier works.
inline constexpr auto ClockPatience = std::chrono::seconds(20);

// A clock that moves only when the test says so. It tells the test what moment the delivery
// thread sleeps for, so the test knows the thread has looked at the clock and is waiting.
class TFakeDeliveryClock : public IDeliveryClock {
 public:
  int64_t NowNs() override {
    std::lock_guard lock(M);
    return Now;
  }
  void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 int64_t dueNs) override {
    {
      std::lock_guard g(M);
      SleepingFor = dueNs;
      Sleeper = &wake;
      SleeperLock = lock.mutex();
      Changed.notify_all();
    }
    wake.wait(lock);
    std::lock_guard g(M);
    SleepingFor = -1;
  }

  // Moves the clock to `ns` and wakes the delivery thread to look at it.
  void Advance(int64_t ns) {
    std::condition_variable* sleeper;
    std::mutex* sleeperLock;
    {
      std::lock_guard g(M);
      Now = ns;
      sleeper = Sleeper;
      sleeperLock = SleeperLock;
    }
    if (sleeper == nullptr) return;
    std::lock_guard g(*sleeperLock);
    sleeper->notify_all();
  }
  // True once the delivery thread sleeps until `dueNs`.
  bool AwaitSleepUntil(int64_t dueNs) {
    std::unique_lock lock(M);
    return Changed.wait_for(lock, ClockPatience, [&] { return SleepingFor == dueNs; });
  }
  // Whether the delivery thread sleeps until a moment now.
  bool Sleeping() {
    std::lock_guard lock(M);
    return SleepingFor != -1;
  }
  // The moment the delivery thread sleeps until, once it sleeps; -1 if it never does.
  int64_t AwaitSleep() {
    std::unique_lock lock(M);
    Changed.wait_for(lock, ClockPatience, [&] { return SleepingFor != -1; });
    return SleepingFor;
  }

 private:
  std::mutex M;
  std::condition_variable Changed;
  int64_t Now = 0;
  int64_t SleepingFor = -1;  // the moment the delivery thread sleeps until; -1 when awake
  std::condition_variable* Sleeper = nullptr;  // the carrier's, once it has slept
  std::mutex* SleeperLock = nullptr;
};
