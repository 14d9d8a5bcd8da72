// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/realtime/monotonic_clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdint>

namespace {

// A moment on CLOCK_MONOTONIC read by hand, and one on std::chrono::steady_clock (the clock the
// timed delivery and the follower's queue wait on, with deadlines taken from MonotonicNs), each
// lies between two readings of MonotonicNs: all three are one clock, in ns.
TEST(MonotonicClock, IsTheClockTheWaitsAreOn) {
  for (int k = 0; k < 1000; ++k) {
    const int64_t before = MonotonicNs();
    timespec raw;
    clock_gettime(CLOCK_MONOTONIC, &raw);
    const int64_t steady = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now().time_since_epoch())
                               .count();
    const int64_t after = MonotonicNs();
    const int64_t byHand = int64_t(raw.tv_sec) * 1000000000 + raw.tv_nsec;
    ASSERT_LE(before, byHand);
    ASSERT_LE(byHand, steady);
    ASSERT_LE(steady, after);
  }
}

}  // namespace
