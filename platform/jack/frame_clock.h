// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The relation between an audio server's frame count and CLOCK_MONOTONIC that MIDI events are
// placed by: a straight line, fitted slowly to what each process cycle shows, so that events due
// at even moments land on evenly spaced frames. The line follows a slow drift between the two
// clocks without steps; a break in the server's clock (frames skipped, a stretch of time lost, a
// new server) starts a new line. Why not the synthesizer's TStampClock: JACK hands every cycle's
// first frame, so a line fitted slowly to many cycles can put even moments on an even frame grid.

#include <cstdint>

class TFrameClock {
 public:
  // How fast the line follows the cycles while they stay near it, Hz. The earliest wake-up of a
  // process callback is not a steady mark: on a busy or virtual machine it wanders by a tenth of
  // a millisecond for seconds at a time, and a line that followed that would bend the grid by a
  // few frames. So near the line it moves very slowly, over minutes.
  static constexpr double QuietBandwidthHz = 0.001;
  // How far the cycles may lie from the line, ns, and still count as that wander. Beyond it the
  // server's clock really runs apart from the system's (a sound card's crystal off by tens of
  // ppm), and the line follows faster, with the cube of the distance, up to FastestBandwidthHz:
  // a drift of 50 ppm is taken into the slope within half a minute, and the line stays within
  // a quarter of a millisecond of the server's clock.
  static constexpr double WanderNs = 150000;
  static constexpr double FastestBandwidthHz = 0.05;
  // The time over which the distance from the line is averaged to choose the speed, s: one late
  // window does not speed the line up.
  static constexpr double DistanceAveragingS = 2;
  // For this long after it begins, ns, the line only moves earlier, to the earliest start seen,
  // at the nominal rate: a first cycle seen late must not leave its mark on the slope.
  static constexpr int64_t SettleNs = 2000000000;
  // The line follows the earliest start among the last Window cycles: a process callback wakes
  // late, never early, and a late wake-up has no say at all.
  static constexpr int Window = 32;
  // A cycle this far off the line, ns, is taken as a stall of the machine; JumpCycles such
  // cycles in a row mean the server's clock has jumped, and a new line starts.
  static constexpr int64_t JumpNs = 2000000;
  static constexpr int JumpCycles = 8;

  // Takes one cycle: its first frame, its length in frames, the time it started (ns on
  // CLOCK_MONOTONIC, as far as the caller can tell; late at times) and the server's rate. The
  // first cycle after a Reset, one that does not follow on from the last cycle's frames, or one
  // that changes the rate starts a new line. The process callback's thread.
  void Observe(uint32_t firstFrame, uint32_t frames, int64_t startNs, uint32_t rate);
  // Forgets the line; the next cycle starts a new one. Only while no Observe runs.
  void Reset() { HaveLine = false; }
  // The time at which `frame` (JACK's frame count, as passed to Observe) falls on the line, ns.
  // Only after an Observe.
  int64_t TimeOf(uint32_t frame) const;
  // The number of lines begun since construction, the first included. Same thread.
  int64_t Lines() const { return LineCount; }

 private:
  // Begins a new line through (frame, ns) at the nominal rate.
  void Start(int64_t frame, int64_t ns, uint32_t rate);
  // `frame` as a frame count that does not wrap, near the last one seen.
  int64_t Unwrap(uint32_t frame) const;
  // How far `ns` lies after the line's time of `frame`, ns.
  double ErrorOf(int64_t frame, int64_t ns) const;

  bool HaveLine = false;
  uint32_t Rate = 0;          // frames per second
  int64_t LastFrame = 0;      // unwrapped first frame of the last cycle
  uint32_t LastFrames = 0;    // length of the last cycle
  int64_t AnchorFrame = 0;    // the line passes through (AnchorFrame, AnchorNs + AnchorFraction)
  int64_t AnchorNs = 0;       // ns
  double AnchorFraction = 0;  // ns, kept apart so that tiny corrections are not lost to rounding
  double FrameNs = 0;         // the line's slope, ns per frame
  int64_t BornNs = 0;         // when the line began
  // The last Window cycles: first frame (unwrapped) and start, a ring from Seen % Window.
  int64_t WindowFrame[Window] = {};
  int64_t WindowNs[Window] = {};
  int64_t Seen = 0;     // cycles taken into the window since the line began
  int Jumps = 0;        // cycles in a row too far off the line
  double Distance = 0;  // the earliest starts' distance from the line, averaged, ns
  int64_t LineCount = 0;
};
