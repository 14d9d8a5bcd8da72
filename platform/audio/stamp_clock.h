// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The clock that places the synthesizer's messages: wall-clock stamps onto the frames an audio
// output pulls. Why not the JACK port's TFrameClock: an output shows its clock only by when it
// pulls renders, and a grown buffer or a stretch the server lost must be followed at once.

#include <cstdint>

// Maps the wall-clock stamps of messages to the frames at which they play. It is anchored at the
// first render and then follows the earliest renders seen, which are the ones that come closest
// to the device's own clock. Renders are placed by their end, the last frame they hand over: an
// output that asks for more at a time (a grown buffer, a server that drains in large pieces)
// then moves every frame by exactly the time its buffer adds, and a message is in time as long
// as it is sent within the latency of its stamp, whatever the size of the renders. The mapping
// drifts down slowly so that a device clock running slower than the wall clock is followed too,
// and moves down to the device when it has stayed far behind for a quarter of a second (a stall
// that lost time), but not for one late callback. When the output itself reports a gap, the
// mapping starts again from the next render at once.
class TStampClock {
 public:
  // `latency`: frames between a message's stamp and its frame. Audio thread.
  // `rate`: the device's frames per second.
  TStampClock(int64_t latency, int rate) : Latency(latency), Rate(rate) {}
  // A new rate for the device. Before the first Observe.
  void SetRate(int rate) { Rate = rate; }
  // Notes that a render of `frames` frames ending at frame `end` (exclusive) was made at wall
  // time `nowNs` (CLOCK_MONOTONIC, ns). Audio thread.
  void Observe(int64_t nowNs, int64_t end, int frames);
  // The output reported a gap in its sound: the next Observe takes the device's lead as it is
  // then, and later ones raise it as before, so notes after the gap keep their stamps. Audio
  // thread.
  void Resync() { Resyncing = true; }
  // The frame at which a message stamped `stampNs` plays. Audio thread, after one Observe.
  int64_t DueFrame(int64_t stampNs) const;
  // Frames between a message's stamp and its frame. Any thread.
  int64_t LatencyFrames() const { return Latency; }

 private:
  const int64_t Latency;  // frames
  int Rate;               // frames per second
  bool Anchored = false;
  int64_t AnchorNs = 0;      // wall time of the first render
  double Offset = 0;         // frames the device runs ahead of the wall clock since the anchor
  int64_t BehindFrames = 0;  // frames rendered since the device fell more than Latency behind
  double BehindBest = 0;     // the largest lead seen since then
  bool Resyncing = false;    // a gap was reported since the last Observe
};
