// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/timer/timer_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

constexpr int64_t Ms = 1000000;

// Runs a grid on a made-up clock stepped by 1 ms from `from` to `to`, taking each call as soon as
// it is due; the due times of the calls.
std::vector<int64_t> RunUntil(TTimerGrid& grid, int64_t from, int64_t to) {
  std::vector<int64_t> due;
  for (int64_t now = from; now <= to; now += Ms)
    if (now >= grid.Deadline()) due.push_back(grid.Take(now));
  return due;
}

TEST(TimerGridTest, CallsFallOnTheGridAndALateCallSkipsWhatItMissed) {
  TTimerGrid grid = TTimerGrid::At(1000 * Ms, 180 * Ms);
  EXPECT_EQ(grid.Deadline(), 1180 * Ms);
  EXPECT_EQ(grid.Take(1181 * Ms), 1180 * Ms);
  EXPECT_EQ(grid.Deadline(), 1360 * Ms);
  // Woken 2.5 periods late: one call, for the last grid point passed.
  EXPECT_EQ(grid.Take(1810 * Ms), 1720 * Ms);
  EXPECT_EQ(grid.Deadline(), 1900 * Ms);
}

// A tick at 0 of period `Old`; at `ChangeAt` the period becomes `New`.
TEST(TimerGridTest, AChangeOfPeriodKeepsThePhaseOfTheLastCall) {
  struct TCase {
    int64_t Old, New, ChangeAt, NextDue;
  };
  for (const TCase c : {
           TCase{180, 100, 50, 100},   // faster, before the new period has passed
           TCase{180, 80, 120, 120},   // faster, the new period has passed: at once
           TCase{180, 80, 80, 80},     // exactly at the new period
           TCase{100, 280, 90, 280},   // slower: one new period after the last call
           TCase{180, 180, 170, 180},  // the same period: nothing moves
       }) {
    SCOPED_TRACE(c.ChangeAt);
    TTimerGrid grid = TTimerGrid::At(-c.Old * Ms, c.Old * Ms);
    ASSERT_EQ(grid.Take(0), 0);
    TTimerGrid next = TTimerGrid::After(grid, c.ChangeAt * Ms, c.New * Ms);
    EXPECT_EQ(next.Deadline(), c.NextDue * Ms);
    EXPECT_EQ(next.Take(std::max(next.Deadline(), c.ChangeAt * Ms)), c.NextDue * Ms);
    EXPECT_EQ(next.Deadline(), (c.NextDue + c.New) * Ms);
  }
}

// Changes faster than the ticks, as a held arrow key or a drag of the slider gives: each new grid
// goes on from the last call of the grid before, never from the moment of the change.
TEST(TimerGridTest, ADragOfManyChangesKeepsTicking) {
  struct TCase {
    const char* Name;
    int64_t From, Step, Every, Changes;  // ms: period at the start, change per step, its spacing
  };
  for (const TCase c : {
           TCase{"one key", 180, -5, 30, 1},
           TCase{"eleven keys 30 ms apart", 180, -5, 30, 11},
           TCase{"slower, 2 s drag", 80, 2, 20, 100},
           TCase{"faster, 2 s drag", 280, -2, 20, 100},
           TCase{"changes every millisecond", 200, -1, 1, 100},
       }) {
    SCOPED_TRACE(c.Name);
    TTimerGrid grid = TTimerGrid::At(0, c.From * Ms);
    std::vector<int64_t> due = RunUntil(grid, 0, 500 * Ms);
    int64_t period = c.From;
    int64_t now = 500 * Ms;
    std::vector<std::pair<int64_t, int64_t>> changes;  // (when, new period)
    for (int64_t k = 0; k < c.Changes; ++k) {
      const std::vector<int64_t> more = RunUntil(grid, now, now + c.Every * Ms - Ms);
      due.insert(due.end(), more.begin(), more.end());
      now += c.Every * Ms;
      period += c.Step;
      grid = TTimerGrid::After(grid, now, period * Ms);
      changes.emplace_back(now, period);
    }
    const std::vector<int64_t> rest = RunUntil(grid, now, now + 1000 * Ms);
    due.insert(due.end(), rest.begin(), rest.end());
    ASSERT_GT(due.size(), 6u);
    // Every interval is the period in force at its end, or shorter when a faster period
    // came in the middle of it; never longer than the longer of the periods around it.
    for (size_t i = 1; i < due.size(); ++i) {
      int64_t before = c.From, after = c.From;
      for (const auto& [when, p] : changes) {
        if (when <= due[i - 1]) before = p;
        if (when <= due[i]) after = p;
      }
      const int64_t interval = due[i] - due[i - 1];
      EXPECT_LE(interval, std::max(before, after) * Ms) << i;
      EXPECT_GE(interval, std::min(before, after) * Ms) << i;
    }
    EXPECT_EQ(due.back() - due[due.size() - 2], period * Ms);
  }
}

}  // namespace
