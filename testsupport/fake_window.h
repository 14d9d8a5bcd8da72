// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The window's end of the tick's column notification, for tests that drive the tick by hand:
// records the columns and the time each came with. Single-threaded.

#include <cstdint>
#include <vector>

#include "engine/tick_engine.h"

class TFakeWindow : public IColumnSink {
 public:
  std::vector<int32_t> Columns;  // in the order posted
  std::vector<TTickTime> Times;  // the time each of Columns came with
  void PostColumn(int32_t column, const TTickTime& time) override {
    Columns.push_back(column);
    Times.push_back(time);
  }
};
