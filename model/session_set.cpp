// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/session_set.h"

// Fills every slot, because operator[] dereferences its pointer without a check.
TSessionSet::TSessionSet() {
  for (auto& g : Grids) g = std::make_unique<TGridItem>(GridColumns, GridRows);
}
