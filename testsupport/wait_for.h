// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Waiting in a test for what it needs to see, however busy the machine: the condition is polled,
// and only a hang reaches the bound.

#include <chrono>
#include <functional>
#include <thread>

// Polls `done` every `poll` until it holds or `bound` has passed; whether it came. Caller's
// thread.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(60),
                    std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}
