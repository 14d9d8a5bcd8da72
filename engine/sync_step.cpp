// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/sync_step.h"

#include <algorithm>

void TSyncStep::Take(const TLeaderEvent& e, int64_t nowNs) {
  Follower.Take(e);
  if (e.Kind != TLeaderEvent::TKind::Cycle) return;
  LastCycleNs = nowNs;
  CycleNs = e.CycleNs;
}

void TSyncStep::TicksTaken(int64_t index) {
  Driving = true;
  Sounding = true;
  LastDueNs = 0;
  NextIndex = index;
  // The timer's last tick has returned: its count is where playback stands.
  Follower.StandAt(index);
}

TSyncActions TSyncStep::Round(const TSyncInput& in) {
  const int64_t now = in.NowNs;
  TSyncActions out;
  // A source that went away, or stopped reporting: no leader is left.
  if (in.Losses != Losses) {
    Losses = in.Losses;
    Follower.LeaderGone();
    LastCycleNs = 0;
  }
  if (LastCycleNs != 0 && now - LastCycleNs > SilenceNs + 4 * CycleNs) {
    Follower.LeaderGone();
    LastCycleNs = 0;
  }

  const TLeaderSource source = Follower.Source();
  if (source != TLeaderSource::None && !Driving) {
    out.TakeTicks = true;
    out.WakeNs = now;
    return out;
  }
  if (source != TLeaderSource::None) HandOverNs = 0;
  if (source == TLeaderSource::None && Driving) {
    // The tick that was coming is played here, when it was due, and the timer goes on one
    // slider period after it: playback goes on within a tick of the leader going. Playback
    // that had stopped starts again at once.
    if (HandOverNs == 0)
      HandOverNs = Sounding && LastDueNs > 0 ? std::max(LastDueNs + LastPeriodNs, now) : now;
    if (HandOverNs > now) {
      out.Publish = TSyncState{};
      out.WakeNs = HandOverNs;
      return out;
    }
    TTickTime time;
    time.DueNs = HandOverNs;
    time.PeriodNs = in.SliderPeriodNs;
    time.Index = NextIndex;
    out.Tick = time;
    out.GiveTicksBack = true;
    Driving = false;
    HandOverNs = 0;
  }

  TSyncState state;
  state.Source = source;
  state.Bpm = Follower.LeaderBpm();
  state.PeriodNs = Follower.PeriodNs();
  state.Held = Follower.Held();
  out.WakeNs = now + SilenceNs;
  if (Driving) {
    const bool playing = Follower.Playing(now, in.LeadNs);
    if (!playing && Sounding) {
      // What was sent for after the leader's stop does not sound, and playback stands there.
      const int64_t stop = Follower.StopNs();
      out.StopFromNs = stop > 0 ? stop - in.LeadNs : 0;
      if (stop > 0) Follower.CutFrom(stop);
      Sounding = false;
    }
    if (playing) {
      if (const std::optional<TTickPlan> plan = Follower.NextTick(now, in.LeadNs)) {
        const int64_t due = plan->LeaderNs - in.LeadNs;
        if (due <= now) {
          TTickTime time;
          time.DueNs = due;
          time.PeriodNs = plan->PeriodNs > 0 ? plan->PeriodNs : in.SliderPeriodNs;
          time.Index = plan->Index;
          time.Cue = plan->Cue;
          out.Tick = time;
          Follower.Played(*plan);
          LastDueNs = time.DueNs;
          LastPeriodNs = time.PeriodNs;
          NextIndex = plan->Index + 1;
          Sounding = true;
          // The next tick may be due already.
          out.WakeNs = now;
        } else {
          out.WakeNs = std::min(out.WakeNs, due);
        }
      }
    }
    state.Playing = playing && Sounding;
  }
  out.Publish = state;
  return out;
}
