// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The thread that follows a leader, around TSyncStep: it reads what the port to other programs
// heard (ILeaderInput) and the clock, steps, and does what the step says on the engine (takes
// the ticks from the timer, runs each at its moment as the timer's thread would, stops playback,
// gives the ticks back) and for the window; then it sleeps until the step's moment or the next
// event. The tick never runs in the process callback: it may wait for the recording lock and
// allocate. What the window shows of it (source, tempo, the followed period) is read with
// State().

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/sync_step.h"
#include "engine/tick_engine.h"
#include "platform/jack/leader_input.h"

// Told whenever State() changes as the window shows it. The follower's thread: must post, never
// wait for the window thread.
class ISyncView {
 public:
  virtual ~ISyncView() = default;
  virtual void SyncChanged() = 0;
};

class TSyncDriver {
 public:
  // SCHED_FIFO priority of the thread: the timer thread's, so that ticks keep their moments.
  static constexpr int ThreadPriority = 10;

  // Follows what `input` brings for `engine`, whose output is `midi`; `view` (may be null) hears
  // of changes. Starts nothing. Window thread.
  TSyncDriver(TEngine& engine, IMidiOutApi& midi, ILeaderInput& input, ISyncView* view);
  // Stops (see Stop).
  ~TSyncDriver();
  TSyncDriver(const TSyncDriver&) = delete;
  TSyncDriver& operator=(const TSyncDriver&) = delete;

  // Starts the thread, with real-time scheduling where the system allows it. Window thread,
  // after the engine's timer has started.
  void Start();
  // Ends the thread after the tick it runs, if any; the ticks stay where they are (the teardown
  // stops the timer next). Window thread.
  void Stop();
  // What the window shows. Any thread.
  TSyncState State() const;

 private:
  void Run();
  // Publishes `state` and tells the view when what it shows has changed.
  void Publish(const TSyncState& state);

  TEngine& Engine;
  IMidiOutApi& Midi;
  ILeaderInput& Input;
  ISyncView* View;
  mutable std::mutex Lock;  // guards Shown and Stopping
  TSyncState Shown;
  bool Stopping = false;
  std::thread Thread;
  // The follower's thread only.
  TSyncStep Step;
};
