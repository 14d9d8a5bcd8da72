// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/sync_driver.h"

#include <algorithm>
#include <cmath>

#include "platform/realtime/monotonic_clock.h"
#include "platform/realtime/realtime_thread.h"

namespace {

// What the window shows of a state: the source, the tempo to a tenth, the slider's position
// nearest the followed period, and whether playback runs.
bool ShowsAlike(const TSyncState& a, const TSyncState& b) {
  auto tenth = [](double bpm) { return std::llround(bpm * 10); };
  auto ms = [](int64_t ns) { return std::llround(double(ns) / 1e6); };
  return a.Source == b.Source && tenth(a.Bpm) == tenth(b.Bpm) && ms(a.PeriodNs) == ms(b.PeriodNs) &&
         a.Playing == b.Playing && a.Held == b.Held;
}

}  // namespace

TSyncDriver::TSyncDriver(TEngine& engine, IMidiOutApi& midi, ILeaderInput& input, ISyncView* view)
    : Engine(engine), Midi(midi), Input(input), View(view) {}

TSyncDriver::~TSyncDriver() {
  Stop();
}

void TSyncDriver::Start() {
  if (Thread.joinable()) return;
  {
    std::lock_guard lock(Lock);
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
  Input.Wake();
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
  if (changed && View != nullptr) View->SyncChanged();
}

void TSyncDriver::Run() {
  bool driving = false;   // the ticks are this thread's
  bool sounding = false;  // playback has not been stopped since the ticks became ours
  int64_t losses = Input.Losses();
  int64_t lastCycle = 0;  // when the last cycle was read; 0 = none since the source was lost
  int64_t cycleNs = 0;
  int64_t lastDue = 0;     // due time of the last tick this thread ran
  int64_t lastPeriod = 0;  // and its period
  int64_t handOverAt =
      0;  // when the ticks go back to the timer, once no leader is left; 0 = not yet
  for (;;) {
    {
      std::lock_guard lock(Lock);
      if (Stopping) return;
    }
    const int64_t now = MonotonicNs();
    TLeaderEvent e;
    while (Input.Read(&e)) {
      Follower.Take(e);
      if (e.Kind == TLeaderEvent::TKind::Cycle) {
        lastCycle = now;
        cycleNs = e.CycleNs;
      }
    }
    // A source that went away, or stopped reporting: no leader is left.
    if (Input.Losses() != losses) {
      losses = Input.Losses();
      Follower.LeaderGone();
      lastCycle = 0;
    }
    if (lastCycle != 0 && now - lastCycle > SilenceNs + 4 * cycleNs) {
      Follower.LeaderGone();
      lastCycle = 0;
    }

    const int64_t lead = Midi.LeadLatencyNs();
    const TLeaderSource source = Follower.Source();
    if (source != TLeaderSource::None && !driving) {
      Engine.TakeTicks();
      driving = true;
      sounding = true;
      lastDue = 0;
      // The timer's last tick has returned: its count is where playback stands.
      Follower.StandAt(Engine.TickIndex);
    }
    if (source != TLeaderSource::None) handOverAt = 0;
    if (source == TLeaderSource::None && driving) {
      // The tick that was coming is played here, when it was due, and the timer goes on one
      // slider period after it: playback goes on within a tick of the leader going. Playback
      // that had stopped starts again at once.
      if (handOverAt == 0)
        handOverAt = sounding && lastDue > 0 ? std::max(lastDue + lastPeriod, now) : now;
      if (handOverAt > now) {
        Publish(TSyncState{});
        Input.WaitUntil(handOverAt);
        continue;
      }
      TTickTime time;
      time.DueNs = handOverAt;
      time.PeriodNs = int64_t(Engine.SliderPeriod()) * 1000000;
      time.Index = Engine.TickIndex;
      Engine.TickAt(time);
      Engine.GiveTicksBack();
      driving = false;
      handOverAt = 0;
    }

    TSyncState state;
    state.Source = source;
    state.Bpm = Follower.LeaderBpm();
    state.PeriodNs = Follower.PeriodNs();
    state.Held = Follower.Held();
    int64_t wakeAt = now + SilenceNs;
    bool ticked = false;
    if (driving) {
      const bool playing = Follower.Playing(now, lead);
      if (!playing && sounding) {
        // What was sent for after the leader's stop does not sound, and playback stands there.
        const int64_t stop = Follower.StopNs();
        Engine.StopPlayback(stop > 0 ? stop - lead : 0);
        if (stop > 0) Follower.CutFrom(stop);
        sounding = false;
      }
      if (playing) {
        if (const std::optional<TTickPlan> plan = Follower.NextTick(now, lead)) {
          const int64_t due = plan->LeaderNs - lead;
          if (due <= now) {
            TTickTime time;
            time.DueNs = due;
            time.PeriodNs =
                plan->PeriodNs > 0 ? plan->PeriodNs : int64_t(Engine.SliderPeriod()) * 1000000;
            time.Index = plan->Index;
            time.Cue = plan->Cue;
            Engine.TickAt(time);
            Follower.Played(*plan);
            lastDue = time.DueNs;
            lastPeriod = time.PeriodNs;
            sounding = true;
            ticked = true;
          } else {
            wakeAt = std::min(wakeAt, due);
          }
        }
      }
      state.Playing = playing && sounding;
    }
    Publish(state);
    if (ticked) continue;  // the next tick may be due already
    Input.WaitUntil(wakeAt);
  }
}
