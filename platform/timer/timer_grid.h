// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The moments one periodic timer's calls are due, as plain arithmetic on ns of CLOCK_MONOTONIC,
// so that the timer service and its tests share it and tests can drive it with made-up times.

#include <algorithm>
#include <cstdint>

// Calls due at Start + k × Period (k = Index, Index + 1, ...). Owned by one timer entry.
struct TTimerGrid {
  int64_t Start = 0;   // ns, one period before the first call
  int64_t Period = 1;  // ns, > 0
  int64_t Index = 1;   // grid index of the next call
  int64_t Last = 0;  // ns, when the last call was due; before the first, the moment it counts from

  // A grid set at `now`: its first call one period later.
  static TTimerGrid At(int64_t now, int64_t period) { return {now, period, 1, now}; }
  // A grid that goes on from `before` at a new period: its first call one new period after the
  // last call of `before` (or the moment `before` counted from, if it never called), or at `now`
  // when that moment has passed. So a change of period never delays a tick beyond the longer of
  // the two periods, and a run of changes faster than the ticks does not hold them back.
  static TTimerGrid After(const TTimerGrid& before, int64_t now, int64_t period) {
    const int64_t first = std::max(before.Last + period, now);
    return {first - period, period, 1, before.Last};
  }
  // When the next call is due.
  int64_t Deadline() const { return Start + Index * Period; }
  // The call made at `now`, at or after Deadline(): it stands for the latest grid point that has
  // passed, so whole missed periods are skipped and lateness never turns into a burst of
  // catch-up calls. Returns that point's due time, which becomes Last.
  int64_t Take(int64_t now) {
    Index = std::max(Index, (now - Start) / Period) + 1;
    Last = Start + (Index - 1) * Period;
    return Last;
  }
};
