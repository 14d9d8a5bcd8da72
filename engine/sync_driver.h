// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The thread that follows a leader. It reads what the port to other programs heard (ILeaderInput),
// and while a leader is there it runs the engine's ticks itself: it takes them over from the
// timer, wakes at each tick's moment, planned one lead latency ahead of the leader, and runs the
// tick there, as the timer's thread would; a stopped leader stops playback, and once no leader
// is left the timer takes the ticks back at the slider's speed, from where they stand. The tick
// never runs in the process callback: it may wait for the recording lock and allocate. What the
// window shows of it (source, tempo, the followed period) is read with State().

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "engine/follower.h"
#include "engine/tick_engine.h"
#include "platform/jack/leader_input.h"

// What a leader looks like from the window.
struct TSyncState {
  TLeaderSource Source = TLeaderSource::None;
  double Bpm = 0;        // the leader's quarter notes per minute; 0 unknown
  int64_t PeriodNs = 0;  // a tick at the followed tempo; 0 unknown
  bool Playing = false;  // the leader plays and so does LUMIGRID
  bool Held = false;     // the leader's position cannot be read: its last good grid holds
};

// Told whenever State() changes as the window shows it. The follower's thread: must post, never
// wait for the window thread.
class ISyncView {
 public:
  virtual ~ISyncView() = default;
  virtual void SyncChanged() = 0;
};

class TSyncDriver {
 public:
  // How long the input may stay silent, ns, on top of a few cycles, before the leader counts as
  // gone with its server: the process callback reports every cycle.
  static constexpr int64_t SilenceNs = 100000000;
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
  TFollower Follower;
};
