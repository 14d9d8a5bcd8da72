// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Runs actions at given moments on CLOCK_MONOTONIC, strictly in the order they were handed over:
// each one when its moment has come and never before the one handed over ahead of it. A thread of
// its own sleeps until the first action is due; an action already due when it is handed over to
// an idle carrier runs at once on the caller's thread.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

// The clock the carrier reads and sleeps on, so that tests can drive time by hand.
class IDeliveryClock {
 public:
  virtual ~IDeliveryClock() = default;
  // Now, ns. Any thread.
  virtual int64_t NowNs() = 0;
  // Sleeps on `wake` with `lock` held until `dueNs` has come or `wake` is notified; may return
  // early, callers look again. Delivery thread.
  virtual void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                         int64_t dueNs) = 0;
};

// CLOCK_MONOTONIC (MonotonicNs(), the timer's clock); waits are absolute, so they do not drift.
IDeliveryClock& MonotonicDeliveryClock();

class TTimedDelivery {
 public:
  // Starts the delivery thread, with real-time scheduling where the system allows it, so that
  // the moments hold while other programs load the processors. The clock must outlive the
  // carrier. Any thread.
  explicit TTimedDelivery(IDeliveryClock& clock = MonotonicDeliveryClock());
  // Stops (see Stop).
  ~TTimedDelivery();
  TTimedDelivery(const TTimedDelivery&) = delete;
  TTimedDelivery& operator=(const TTimedDelivery&) = delete;

  // Hands over `action` to run at `atNs`, but never before an action handed over earlier: one
  // set for an earlier moment than its predecessor runs right after it. Several due together
  // run one after another, each once. Dropped after Stop. Actions must not call
  // back into the carrier. Any thread; the actions of one sender keep its order.
  void Post(int64_t atNs, std::function<void()> action);
  // Drops every action not yet run, waits for one that is running, and ends the thread: once
  // this returns no action runs again, and later Posts are dropped. One thread, never from
  // inside an action.
  void Stop();

 private:
  struct TItem {
    int64_t At;  // ns on the clock
    std::function<void()> Action;
  };
  // Runs each action when it is due, until Stop.
  void Run();

  IDeliveryClock& Clock;
  std::mutex Lock;               // guards every field below
  std::condition_variable Wake;  // a new action, or Stop
  std::deque<TItem> Queue;       // in the order handed over
  bool Stopping = false;
  bool Running = false;  // an action runs on the delivery thread now (Lock released)
  std::thread Thread;
};
