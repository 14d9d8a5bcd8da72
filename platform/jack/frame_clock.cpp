// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/jack/frame_clock.h"

#include <algorithm>
#include <cmath>
#include <numbers>

void TFrameClock::Start(int64_t frame, int64_t ns, uint32_t rate) {
  HaveLine = true;
  Rate = rate;
  AnchorFrame = frame;
  AnchorNs = ns;
  AnchorFraction = 0;
  FrameNs = 1e9 / double(rate);
  BornNs = ns;
  Seen = 0;
  Jumps = 0;
  Distance = 0;
  ++LineCount;
}

int64_t TFrameClock::Unwrap(uint32_t frame) const {
  return LastFrame + int64_t(int32_t(frame - uint32_t(LastFrame)));
}

double TFrameClock::ErrorOf(int64_t frame, int64_t ns) const {
  return double(ns - AnchorNs) - (AnchorFraction + double(frame - AnchorFrame) * FrameNs);
}

// A second-order loop (a delay-locked loop) fed each cycle with the earliest start of the window
// against the line: the line settles on the earliest starts and takes a drift of the server's
// clock into its slope, slowly while the starts stay within their usual wander of the line and
// faster the further they move away.
void TFrameClock::Observe(uint32_t firstFrame, uint32_t frames, int64_t startNs, uint32_t rate) {
  const int64_t frame = HaveLine ? Unwrap(firstFrame) : int64_t(firstFrame);
  const bool follows = HaveLine && rate == Rate && frame == LastFrame + LastFrames;
  LastFrame = frame;
  LastFrames = frames;
  if (!follows || rate == 0) Start(frame, startNs, rate == 0 ? 1 : rate);
  if (std::abs(ErrorOf(frame, startNs)) > double(JumpNs)) {
    if (++Jumps >= JumpCycles) Start(frame, startNs, Rate);
    return;
  }
  Jumps = 0;
  WindowFrame[Seen % Window] = frame;
  WindowNs[Seen % Window] = startNs;
  ++Seen;
  // The line's time at this cycle's first frame, relative to AnchorNs, before this cycle's say.
  const double onLine = AnchorFraction + double(frame - AnchorFrame) * FrameNs;
  double error = ErrorOf(frame, startNs);
  double correction = 0;
  if (startNs - BornNs < SettleNs) {
    correction = std::min(error, 0.0);
  } else {
    for (int64_t i = 0; i < std::min<int64_t>(Seen, Window); ++i)
      error = std::min(error, ErrorOf(WindowFrame[i], WindowNs[i]));
    const double cycleS = double(frames) * FrameNs * 1e-9;
    Distance += (error - Distance) * std::min(1.0, cycleS / DistanceAveragingS);
    const double beyond = std::max(1.0, std::abs(Distance) / WanderNs);
    const double bandwidthHz =
        std::min(FastestBandwidthHz, QuietBandwidthHz * beyond * beyond * beyond);
    const double w = 2 * std::numbers::pi * bandwidthHz * cycleS;
    correction = std::numbers::sqrt2 * w * error;
    FrameNs += w * w * error / double(frames);
  }
  const double moved = onLine + correction;
  const double whole = std::floor(moved);
  AnchorFrame = frame;
  AnchorNs += int64_t(whole);
  AnchorFraction = moved - whole;
}

int64_t TFrameClock::TimeOf(uint32_t frame) const {
  const int64_t f = Unwrap(frame);
  return AnchorNs + std::llround(AnchorFraction + double(f - AnchorFrame) * FrameNs);
}
