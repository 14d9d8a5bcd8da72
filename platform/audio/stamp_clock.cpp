// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/audio/stamp_clock.h"

#include <algorithm>
#include <cmath>

// e = how far the device's frame count runs ahead of the wall clock since the anchor. A render
// that comes late only makes e smaller, so the largest e seen is the truest; it decays by 1 frame
// in 2000 (500 ppm, far above real clock drift) so a slower device clock is still followed. A
// render more than the latency behind is a late callback, which the next ones make up for, or a
// stall that lost time for good; only when the device stays that far behind for a quarter of a
// second does the mapping move down to it.
void TStampClock::Observe(int64_t nowNs, int64_t end, int frames) {
  if (!Anchored) {
    Anchored = true;
    AnchorNs = nowNs;
    Offset = double(end);
    return;
  }
  const double e = double(end) - double(nowNs - AnchorNs) * Rate / 1e9;
  if (Resyncing) {
    Resyncing = false;
    Offset = e;
    BehindFrames = 0;
    return;
  }
  Offset -= frames / 2000.0;
  if (e >= Offset - double(Latency)) {
    Offset = std::max(Offset, e);
    BehindFrames = 0;
    return;
  }
  BehindBest = BehindFrames == 0 ? e : std::max(BehindBest, e);
  BehindFrames += frames;
  if (BehindFrames >= Rate / 4) {
    Offset = BehindBest;
    BehindFrames = 0;
  }
}

int64_t TStampClock::DueFrame(int64_t stampNs) const {
  return int64_t(std::floor(double(stampNs - AnchorNs) * Rate / 1e9 + Offset)) + Latency;
}
