// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The eight sessions (patterns) and which one is current. The window owns the set, shows and
// edits it; the tick reads the current session's cells on the timer thread without a lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "model/grid_item.h"

class TSessionSet {
 public:
  // Eight empty GridColumns × GridRows sessions, session 0 current. Window thread.
  TSessionSet();
  TSessionSet(const TSessionSet&) = delete;
  TSessionSet& operator=(const TSessionSet&) = delete;

  // Session k, 0..SessionCount − 1. Any thread.
  TGridItem& operator[](int32_t k) { return *Grids[size_t(k)]; }
  const TGridItem& operator[](int32_t k) const { return *Grids[size_t(k)]; }

  // The session shown, edited and played, 0..7. Any thread.
  int32_t CurrentSession() const { return Current.load(std::memory_order_relaxed); }
  TGridItem& CurrentGrid() { return (*this)[CurrentSession()]; }
  const TGridItem& CurrentGrid() const { return (*this)[CurrentSession()]; }
  // Makes session k (0..7) current; the tick plays it from its next note tick. Window thread.
  void SelectSession(int32_t k) { Current.store(k, std::memory_order_relaxed); }

 private:
  std::array<std::unique_ptr<TGridItem>, SessionCount> Grids;
  std::atomic<int32_t> Current{0};
};
