// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The one clock every moment the program takes is read from: the timer's deadlines, the ticks'
// due times, the follower's, the outputs' stamps. Header-only, so that the window-free core reads
// it too. (Link keeps its own clock, CLOCK_MONOTONIC_RAW, and JACK its server's.)

#include <time.h>

#include <cstdint>

// Now on CLOCK_MONOTONIC, ns: the clock std::chrono::steady_clock, the timer and the timed
// delivery wait on. Any thread.
inline int64_t MonotonicNs() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}
