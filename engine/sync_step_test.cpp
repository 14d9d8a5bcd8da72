// SPDX-License-Identifier: GPL-2.0-or-later
// The follower's round against leaders fed by hand on a simulated time line: what it asks of
// the engine (take the ticks, run one at a time, stop playback, give them back) and what it
// shows, when a leader plays, stops, goes silent, goes with its server or just leaves.

#include "engine/sync_step.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using TKind = TLeaderEvent::TKind;

constexpr int64_t Ms = 1000000;
constexpr int64_t Sec = 1000000000;
constexpr int64_t Lead = 30 * Ms;
constexpr int64_t Slider = 180 * Ms;
constexpr double Rate = 48000;
constexpr uint32_t CycleFrames = 480;
constexpr int64_t CycleNs = 10 * Ms;

// The length of one clock at `bpm` quarter notes per minute, ns.
constexpr double ClockAt(double bpm) {
  return 60e9 / bpm / 24;
}

// The round run on a simulated clock, as the follower's thread runs it: the input's cycles, one
// every 10 ms, and MIDI messages at their moments come in before the round of their moment; what
// the round asks is done on a record of the engine, whose ticks stand at `StandAt` when taken.
class TStepSim {
 public:
  TSyncStep Step{0};
  int64_t Now = 0;
  int64_t Losses = 0;
  int64_t StandAt = 5;
  // Whether cycles come; Connections and the transport (none: no master) of each.
  bool Cycles = true;
  int32_t Connections = 0;
  std::function<void(int64_t at, TLeaderEvent& cycle)> Transport;

  // What was done, in order.
  int Taken = 0;
  int GivenBack = 0;
  std::vector<TTickTime> Ticks;
  std::vector<int64_t> Stops;  // StopFromNs of each stop
  std::vector<int64_t> GivenBackAt;
  TSyncState Shown;
  int64_t GoneAt = 0;  // the first round that showed no leader after one was shown

  void Send(int64_t at, TKind kind) {
    TLeaderEvent e;
    e.Kind = kind;
    e.AtNs = at;
    Pending.push_back(e);
  }
  void Clocks(int64_t from, double clockNs, int count) {
    for (int i = 0; i < count; ++i) Send(from + std::llround(i * clockNs), TKind::Clock);
  }

  void Run(int64_t until) {
    while (Now < until) {
      Deliver();
      TSyncInput in;
      in.NowNs = Now;
      in.LeadNs = Lead;
      in.SliderPeriodNs = Slider;
      in.Losses = Losses;
      const TSyncActions todo = Step.Round(in);
      if (todo.TakeTicks) {
        ++Taken;
        Step.TicksTaken(StandAt);
      }
      if (todo.StopFromNs) Stops.push_back(*todo.StopFromNs);
      if (todo.Tick) {
        // A tick is never run before it is due, nor a second time at once.
        EXPECT_LE(todo.Tick->DueNs, Now);
        Ticks.push_back(*todo.Tick);
      }
      if (todo.GiveTicksBack) {
        ++GivenBack;
        GivenBackAt.push_back(Now);
      }
      if (todo.Publish) {
        if (GoneAt == 0 && Shown.Source != TLeaderSource::None &&
            todo.Publish->Source == TLeaderSource::None)
          GoneAt = Now;
        Shown = *todo.Publish;
      }
      if (todo.WakeNs <= Now) continue;
      Now = std::min({todo.WakeNs, NextCycle, until});
    }
  }

 private:
  void Deliver() {
    for (auto it = Pending.begin(); it != Pending.end();) {
      if (it->AtNs > Now) {
        ++it;
        continue;
      }
      Step.Take(*it, Now);
      it = Pending.erase(it);
    }
    while (NextCycle <= Now) {
      if (Cycles) {
        TLeaderEvent c;
        c.AtNs = NextCycle;
        c.Connections = Connections;
        c.CycleNs = CycleNs;
        c.CycleFrames = CycleFrames;
        c.NsPerFrame = 1e9 / Rate;
        c.FrameRate = Rate;
        if (Transport) Transport(NextCycle, c);
        Step.Take(c, Now);
      }
      NextCycle += CycleNs;
    }
  }

  std::vector<TLeaderEvent> Pending;
  int64_t NextCycle = 0;
};

// A transport master at 150 BPM (a sixteenth of 100 ms) that rolls from frame 0 at `start`
// until `stop`.
auto Rolling(int64_t start, int64_t stop = INT64_MAX) {
  return [=](int64_t at, TLeaderEvent& c) {
    c.TransportLeads = true;
    c.Bpm = 150;
    c.TickResolution = 4.0 / 1920;
    c.Rolling = at >= start && at < stop;
    const int64_t frames = (std::min(at, stop) - std::min(start, at)) / CycleNs * CycleFrames;
    c.TransportFrame = uint32_t(frames);
    c.Position = double(frames) / (Rate * 15 / 150);
  };
}

TEST(SyncStepTest, NoLeaderLeavesTheTicksToTheTimer) {
  TStepSim sim;
  sim.Run(2 * Sec);
  EXPECT_EQ(sim.Taken, 0);
  EXPECT_TRUE(sim.Ticks.empty());
  EXPECT_EQ(sim.Shown.Source, TLeaderSource::None);
}

// A master that rolls: the ticks are taken once, each runs the lead before its sixteenth from
// the top, and what the window shows follows; a master that stops stops playback from its stop
// on, and one that rolls again plays again.
TEST(SyncStepTest, TakesTheTicksFollowsAndStops) {
  TStepSim sim;
  const int64_t start = Sec, stop = Sec + 1005 * Ms;
  sim.Transport = Rolling(start, stop);
  sim.Run(start);
  // The master stands: the ticks are ours, and the timer's playback stops now.
  EXPECT_EQ(sim.Taken, 1);
  EXPECT_TRUE(sim.Ticks.empty());
  EXPECT_EQ(sim.Stops, std::vector<int64_t>{0});
  EXPECT_EQ(sim.Shown.Source, TLeaderSource::JackTransport);
  EXPECT_FALSE(sim.Shown.Playing);
  sim.Run(stop);
  EXPECT_TRUE(sim.Shown.Playing);
  EXPECT_DOUBLE_EQ(sim.Shown.Bpm, 150);
  EXPECT_EQ(sim.Shown.PeriodNs, 100 * Ms);
  ASSERT_EQ(sim.Ticks.size(), 11u);  // sixteenths 0..10, the last one's before the stop
  for (size_t i = 0; i < sim.Ticks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sim.Ticks[i].Index, int64_t(i));
    EXPECT_EQ(sim.Ticks[i].Cue, i == 0 ? TTickCue::Start : TTickCue::None);
    EXPECT_EQ(sim.Ticks[i].DueNs, start + int64_t(i) * 100 * Ms - Lead);
    EXPECT_EQ(sim.Ticks[i].PeriodNs, 100 * Ms);
  }
  sim.Run(stop + Sec);
  EXPECT_EQ(sim.Taken, 1);
  // The first cycle that stood is the stop's moment: what was sent for after it is cut.
  ASSERT_EQ(sim.Stops.size(), 2u);
  EXPECT_EQ(sim.Stops[1], stop + 5 * Ms - Lead);
  EXPECT_FALSE(sim.Shown.Playing);
  EXPECT_EQ(sim.Ticks.size(), 11u);
  EXPECT_EQ(sim.GivenBack, 0);  // the master is still there
}

// A MIDI clock whose Stop comes after a tick already ran for a moment after it: playback stops
// from the Stop's moment, and a Continue plays that tick again, so nothing is skipped.
TEST(SyncStepTest, AStopCutsWhatWasPlannedAfterIt) {
  TStepSim sim;
  sim.Connections = 1;
  const double clock = ClockAt(120);
  const int64_t t = Sec;
  sim.Send(t, TKind::Start);
  sim.Clocks(t, clock, 6 * 9 + 6);
  const int64_t stop = t + std::llround(clock * 6 * 10) - 5500000;
  sim.Send(stop, TKind::Stop);
  sim.Run(stop + Sec);
  ASSERT_EQ(sim.Stops.size(), 1u);
  EXPECT_EQ(sim.Stops[0], stop - Lead);
  ASSERT_EQ(sim.Ticks.size(), 11u);
  EXPECT_GT(sim.Ticks.back().DueNs + Lead, stop);  // ran ahead, before the Stop came
  const int64_t again = sim.Now + 100 * Ms;
  sim.Send(again, TKind::Continue);
  sim.Clocks(again, clock, 12);
  sim.Run(again + Sec);
  ASSERT_GT(sim.Ticks.size(), 11u);
  EXPECT_EQ(sim.Ticks[11].Index, 10);
  EXPECT_EQ(sim.Ticks[11].Cue, TTickCue::Locate);
  EXPECT_EQ(sim.Ticks[11].DueNs, again - Lead);
  EXPECT_EQ(sim.Taken, 1);
}

// However the leader goes, the tick that was coming runs when it was due, at the slider's
// period, and the ticks go back to the timer with it; a leader that had stopped gives them back
// at once. The source lost goes at once, no more master after a few cycles, and the cycles going
// silent counts as the source lost after SilenceNs and a few cycles.
TEST(SyncStepTest, TheTicksGoBackWhenTheLeaderGoes) {
  auto lost = [](TStepSim& s) {
    ++s.Losses;
    s.Cycles = false;
  };
  auto silent = [](TStepSim& s) { s.Cycles = false; };
  struct TCase {
    const char* Name;
    bool Stopped;  // the master stopped before it went
    std::function<void(TStepSim&)> Go;
    int64_t HeardFor;  // how long after going the leader is still there, to a cycle
  };
  const TCase cases[] = {
      {"its server went", false, lost, 0},
      {"no more master", false, [](TStepSim& s) { s.Transport = nullptr; },
       TTransportLeader::GoneCycles * CycleNs},
      {"the cycles stopped", false, silent, TSyncStep::SilenceNs + 4 * CycleNs},
      {"stopped, then its server went", true, lost, 0},
      {"stopped, then the cycles stopped", true, silent, TSyncStep::SilenceNs + 4 * CycleNs},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TStepSim sim;
    const int64_t start = Sec;
    sim.Transport = Rolling(start, c.Stopped ? start + 505 * Ms : INT64_MAX);
    const int64_t goes = start + 855 * Ms;
    sim.Run(goes);
    ASSERT_EQ(sim.Taken, 1);
    ASSERT_FALSE(sim.Ticks.empty());
    // One stop as the ticks were taken from the timer while the master stood, one for its stop.
    const size_t stops = c.Stopped ? 2 : 1;
    EXPECT_EQ(sim.Stops.size(), stops);
    const size_t played = sim.Ticks.size();
    c.Go(sim);
    sim.Run(goes + Sec);
    EXPECT_GE(sim.GoneAt, goes + c.HeardFor - CycleNs);
    EXPECT_LE(sim.GoneAt, goes + c.HeardFor + CycleNs);
    ASSERT_EQ(sim.GivenBack, 1);
    EXPECT_EQ(sim.Shown.Source, TLeaderSource::None);
    EXPECT_FALSE(sim.Shown.Playing);
    // Ticks run while the leader was still there, then the one handed over.
    ASSERT_GE(sim.Ticks.size(), played + 1);
    const TTickTime& handed = sim.Ticks.back();
    const TTickTime& last = sim.Ticks[sim.Ticks.size() - 2];
    EXPECT_LT(last.DueNs, sim.GoneAt);
    EXPECT_EQ(handed.Cue, TTickCue::None);
    EXPECT_EQ(handed.PeriodNs, Slider);
    EXPECT_EQ(handed.Index, last.Index + 1);
    // Nothing was coming after a stop: playback starts again as soon as the leader is gone.
    EXPECT_EQ(handed.DueNs,
              c.Stopped ? sim.GoneAt : std::max(last.DueNs + last.PeriodNs, sim.GoneAt));
    EXPECT_EQ(sim.GivenBackAt[0], handed.DueNs);
    EXPECT_EQ(sim.Stops.size(), stops);
    // A leader that comes again takes the ticks again.
    sim.Transport = Rolling(sim.Now);
    sim.Cycles = true;
    sim.Run(sim.Now + Sec);
    EXPECT_EQ(sim.Taken, 2);
    EXPECT_GT(sim.Ticks.size(), played + 1);
  }
}

}  // namespace
