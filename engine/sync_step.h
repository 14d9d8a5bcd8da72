// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// One round of following a leader, clock-free: the leader's events and the moment in, what the
// follower's thread is to do out. While a leader is there the thread runs the engine's ticks
// itself: it takes them over from the timer and runs each at its moment, planned one lead
// latency ahead of the leader; a stopped leader stops playback, and cuts what was planned for
// after its stop; a source that is lost, or whose cycles stop coming, leaves no leader, and the
// ticks go back to the timer, after the tick that was coming, from where they stand. Every
// moment is passed in, ns on CLOCK_MONOTONIC. The follower's thread.

#include <cstdint>
#include <optional>

#include "engine/follower.h"
#include "platform/jack/leader_event.h"
#include "platform/midi/midi_out.h"

// What a leader looks like from the window.
struct TSyncState {
  TLeaderSource Source = TLeaderSource::None;
  double Bpm = 0;        // the leader's quarter notes per minute; 0 unknown
  int64_t PeriodNs = 0;  // a tick at the followed tempo; 0 unknown
  bool Playing = false;  // the leader plays and so does LUMIGRID
  bool Held = false;     // the leader's position cannot be read: its last good grid holds
};

// What the thread reads for a round, beside the leader's events.
struct TSyncInput {
  int64_t NowNs = 0;           // the round's moment
  int64_t LeadNs = 0;          // the output's lead latency: ticks run this long before the leader
  int64_t SliderPeriodNs = 0;  // the slider's tick period, for the tick handed back to the timer
  int64_t Losses = 0;          // the input's count of the times its source went away
};

// What the thread does after a round, in this order.
struct TSyncActions {
  // Take the ticks from the timer, tell TicksTaken where they stand, and step again at once.
  bool TakeTicks = false;
  // Stop playback: what ticks sent for their due time at or after this moment (0: now) does not
  // sound.
  std::optional<int64_t> StopFromNs;
  // Run a tick at this time.
  std::optional<TTickTime> Tick;
  // After that tick, give the ticks back to the timer.
  bool GiveTicksBack = false;
  // Show this state.
  std::optional<TSyncState> Publish;
  // The next round at this moment, or once an event comes; at or before this round's: at once.
  int64_t WakeNs = 0;
};

class TSyncStep {
 public:
  // How long the input may stay silent, ns, on top of a few cycles, before the leader counts as
  // gone with its server: the process callback reports every cycle.
  static constexpr int64_t SilenceNs = 100000000;

  // Starts with no leader, the input having lost its source `losses` times.
  explicit TSyncStep(int64_t losses) : Losses(losses) {}

  // Takes one event of the leader, read at `nowNs`, in the order they happened.
  void Take(const TLeaderEvent& e, int64_t nowNs);
  // One round at `in.NowNs`, after the events read for it.
  TSyncActions Round(const TSyncInput& in);
  // The ticks are taken (as TakeTicks asked): `index` is the engine's next tick.
  void TicksTaken(int64_t index);

 private:
  TFollower Follower;
  int64_t Losses;
  bool Driving = false;      // the ticks are the follower's thread's
  bool Sounding = false;     // playback has not been stopped since the ticks were taken
  int64_t LastCycleNs = 0;   // when the last cycle was read; 0: none since the source was lost
  int64_t CycleNs = 0;       // its length
  int64_t LastDueNs = 0;     // the due moment of the last tick run; 0: none since taking them
  int64_t LastPeriodNs = 0;  // and its period
  int64_t NextIndex = 0;     // the engine's next tick, as the ticks run here leave it
  int64_t HandOverNs = 0;    // when the ticks go back, once no leader is left; 0: not yet
};
