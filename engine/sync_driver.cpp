// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/sync_driver.h"

#include <cmath>

#include "platform/realtime/monotonic_clock.h"
#include "platform/realtime/realtime_thread.h"

namespace {

// What the window shows of a state: the source, the tempo to a tenth, the slider's position
// nearest the followed period, and whether playback runs.
bool ShowsAlike(const TSyncState& a, const TSyncState& b) {
  // Tempos that round to the same tenth count as alike: 120.04 and 119.96 both give 1200, so such
  // jitter does not notify the view.
  auto tenth = [](double bpm) { return std::llround(bpm * 10); };
  auto ms = [](int64_t ns) { return std::llround(double(ns) / 1e6); };
  return a.Source == b.Source && tenth(a.Bpm) == tenth(b.Bpm) && ms(a.PeriodNs) == ms(b.PeriodNs) &&
         a.Playing == b.Playing && a.Held == b.Held;
}

}  // namespace

TSyncDriver::TSyncDriver(TEngine& engine, IMidiOutApi& midi, ILeaderInput& input, ISyncView* view)
    : Engine(engine), Midi(midi), Input(input), View(view), Step(input.Losses()) {}

TSyncDriver::~TSyncDriver() {
  // A std::thread destroyed while still joinable would end the program.
  Stop();
}

void TSyncDriver::Start() {
  if (Thread.joinable()) return;
  {
    std::lock_guard lock(Lock);
    // Cleared before the thread exists, so that a Start after a Stop does not return at once from
    // Run.
    Stopping = false;
  }
  Thread = std::thread([this] { Run(); });
  MakeRealtime(ThreadPriority, Thread.native_handle());
}

void TSyncDriver::Stop() {
  if (!Thread.joinable()) return;
  {
    std::lock_guard lock(Lock);
    Stopping = true;
  }
  // Run may be asleep in WaitUntil; Stopping is already set when it wakes to check it.
  Input.Wake();
  // Joined without Lock held, since Run takes Lock each round and would otherwise never finish.
  Thread.join();
}

TSyncState TSyncDriver::State() const {
  std::lock_guard lock(Lock);
  return Shown;
}

void TSyncDriver::Publish(const TSyncState& state) {
  bool changed = false;
  {
    std::lock_guard lock(Lock);
    changed = !ShowsAlike(Shown, state);
    Shown = state;
  }
  // Called after Lock is released, so a view that calls State() from here does not deadlock.
  if (changed && View != nullptr) View->SyncChanged();
}

void TSyncDriver::Run() {
  for (;;) {
    {
      std::lock_guard lock(Lock);
      if (Stopping) return;
    }
    TSyncInput in;
    in.NowNs = MonotonicNs();
    TLeaderEvent e;
    while (Input.Read(&e)) Step.Take(e, in.NowNs);
    in.LeadNs = Midi.LeadLatencyNs();
    in.SliderPeriodNs = int64_t(Engine.SliderPeriod()) * 1000000;
    in.Losses = Input.Losses();
    const TSyncActions todo = Step.Round(in);
    // The takeover comes first, so that the step learns the engine's tick index before a tick of
    // this round runs.
    if (todo.TakeTicks) {
      Engine.TakeTicks();
      Step.TicksTaken(Engine.TickIndex);
    }
    if (todo.StopFromNs) Engine.StopPlayback(*todo.StopFromNs);
    if (todo.Tick) Engine.TickAt(*todo.Tick);
    if (todo.GiveTicksBack) Engine.GiveTicksBack();
    if (todo.Publish) Publish(*todo.Publish);
    // A moment not later than this round's NowNs means no sleep: the next round begins at once.
    if (todo.WakeNs > in.NowNs) Input.WaitUntil(todo.WakeNs);
  }
}
