// SPDX-License-Identifier: GPL-2.0-or-later
// The follower against scripted leaders: MIDI clock and transports whose every message and
// cycle is placed by hand on a simulated time line, as the port's process callback would bring
// them, and ticks played at their planned moment one lead latency early, as the follower's
// thread plays them.

#include "engine/follower.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <numeric>
#include <random>
#include <vector>

namespace {

using TKind = TLeaderEvent::TKind;

constexpr int64_t Ms = 1000000;
constexpr int64_t Sec = 1000000000;
constexpr double Rate = 48000;
constexpr int64_t CycleFrames = 1024;
constexpr int64_t CycleNs = int64_t(CycleFrames * 1e9 / Rate);
// The server's frames as the port's frame clock measures them: a cycle's frames fill it exactly.
constexpr double FrameNs = double(CycleNs) / CycleFrames;
constexpr int64_t Lead = 41 * Ms;

// The length of one clock at `bpm` quarter notes per minute, ns.
constexpr double ClockAt(double bpm) {
  return 60e9 / bpm / 24;
}

// A simulated leader: MIDI messages at given moments and, once a cycle, the transport as a
// function of the cycle's start. Each process cycle brings the messages of its own frames at its
// start; the follower's thread plays every tick at its moment minus Lead.
class TSim {
 public:
  TFollower Follower;
  int64_t Now = 0;
  int32_t Connections = 1;
  // Fills the transport fields of a cycle that starts at `at`; none: no transport master.
  std::function<void(int64_t at, TLeaderEvent& cycle)> Transport;
  std::vector<TTickPlan> Played;
  std::vector<int64_t> PlayedAt;  // when each was played
  std::vector<int64_t> Stopped;   // moments at which playback was found stopped

  void Send(int64_t at, TKind kind, int32_t value = 0) {
    TLeaderEvent e;
    e.Kind = kind;
    e.AtNs = at;
    e.Value = value;
    Pending.emplace(at, e);
  }
  // `count` clocks from `from` apart by `clockNs`, each moved by `jitter` (ns) when given.
  void Clocks(int64_t from, double clockNs, int count,
              const std::function<double()>& jitter = nullptr) {
    for (int i = 0; i < count; ++i)
      Send(from + std::llround(i * clockNs + (jitter ? jitter() : 0)), TKind::Clock);
  }

  void Run(int64_t until) {
    bool playing = false;
    while (Now < until) {
      const std::optional<TTickPlan> plan = Follower.NextTick(Now, Lead);
      const bool now = Follower.Playing(Now, Lead);
      if (playing && !now) Stopped.push_back(Now);
      playing = now;
      if (plan && plan->LeaderNs - Lead <= Now) {
        Played.push_back(*plan);
        PlayedAt.push_back(Now);
        Follower.Played(*plan);
        continue;
      }
      const int64_t cycle = (Now / CycleNs + 1) * CycleNs;
      int64_t next = std::min(cycle, until);
      if (plan) next = std::min(next, std::max(plan->LeaderNs - Lead, Now + 1));
      Now = next;
      if (Now == cycle) Deliver(cycle);
    }
  }

  // The moments the ticks stand for, by index.
  std::map<int64_t, int64_t> Moments() const {
    std::map<int64_t, int64_t> m;
    for (const TTickPlan& p : Played) m[p.Index] = p.LeaderNs;
    return m;
  }

 private:
  void Deliver(int64_t start) {
    auto end = Pending.lower_bound(start + CycleNs);
    for (auto it = Pending.begin(); it != end; ++it) Follower.Take(it->second);
    Pending.erase(Pending.begin(), end);
    TLeaderEvent cycle;
    cycle.AtNs = start;
    cycle.Connections = Connections;
    cycle.CycleNs = CycleNs;
    cycle.CycleFrames = CycleFrames;
    cycle.NsPerFrame = FrameNs;
    cycle.FrameRate = Rate;
    if (Transport) Transport(start, cycle);
    Follower.Take(cycle);
  }

  std::multimap<int64_t, TLeaderEvent> Pending;
};

// A transport that starts rolling from frame 0 at `startNs` (a cycle's start) at `bpm`, its bar,
// beat and tick counted from the frames as jack_transport does on a new position.
auto RollingTransport(int64_t startNs, double bpm) {
  return [=](int64_t at, TLeaderEvent& cycle) {
    cycle.TransportLeads = true;
    cycle.Bpm = bpm;
    cycle.TickResolution = 4.0 / 1920;
    cycle.Rolling = at >= startNs;
    const int64_t frame = cycle.Rolling ? (at - startNs) / CycleNs * CycleFrames : 0;
    cycle.TransportFrame = uint32_t(frame);
    const double ticks = std::floor(double(frame) / Rate / 60 * bpm * 1920);
    cycle.Position = ticks / 1920 * 4;
  };
}

TEST(FoldTest, FoldsByPowersOfTwoIntoTheTickRange) {
  struct TCase {
    double Bpm, Current, Fold;
  };
  const TCase cases[] = {
      {133, 0, 1},
      {53.58, 0, 1},
      {187.5, 0, 1},
      {187.6, 0, 2},
      {200, 0, 2},
      {375, 0, 2},
      {376, 0, 4},
      {2500, 0, 16},
      {53.5, 0, 0.5},
      {40, 0, 0.5},
      {0.25, 0, 1.0 / 256},
      // The fold in use stays while it still brings the tempo into range...
      {120, 2, 2},
      {60, 0.5, 0.5},
      {60, 1, 1},
      // ...and gives way when it does not.
      {100, 2, 1},
      {200, 1, 2},
      {0, 0, 1},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(FoldFor(c.Bpm, c.Current), c.Fold) << c.Bpm << " " << c.Current;
}

TEST(FollowerTest, NoLeaderNoTicks) {
  TSim sim;
  sim.Connections = 0;
  sim.Run(2 * Sec);
  EXPECT_EQ(sim.Follower.Source(), TLeaderSource::None);
  EXPECT_TRUE(sim.Played.empty());
}

// Start, then even clocks: the first tick stands on the first clock at the top, every later one
// six clocks on (at 133 BPM), or twelve for a leader followed at half its tempo (200 BPM at 100),
// each planned at the moment of its clock.
TEST(FollowerTest, MidiClockStartsAtTheTopAndTicksOnItsClocks) {
  struct TCase {
    double Bpm;
    int ClocksPerTick;
    size_t Ticks;  // at least, in fifteen bars
  };
  for (const TCase& c : {TCase{133, 6, 50}, TCase{200, 12, 21}}) {
    SCOPED_TRACE(c.Bpm);
    TSim sim;
    const int64_t t0 = Sec;
    const double clock = ClockAt(c.Bpm);
    sim.Send(t0, TKind::Start);
    sim.Clocks(t0, clock, 24 * 16);
    sim.Run(t0 + int64_t(clock * 24 * 15));
    EXPECT_EQ(sim.Follower.Source(), TLeaderSource::MidiClock);
    EXPECT_NEAR(sim.Follower.LeaderBpm(), c.Bpm, 1e-3);
    EXPECT_NEAR(double(sim.Follower.PeriodNs()), c.ClocksPerTick * clock, 10);
    ASSERT_GE(sim.Played.size(), c.Ticks);
    EXPECT_EQ(sim.Played[0].Cue, TTickCue::Start);
    for (size_t i = 0; i < sim.Played.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(sim.Played[i].Index, int64_t(i));
      if (i == 0) continue;
      EXPECT_EQ(sim.Played[i].Cue, TTickCue::None);
      const double ideal = double(t0) + std::llround(double(c.ClocksPerTick) * double(i) * clock);
      // The first tick's clock and the tempo are known only once they came; from the second on
      // every tick is planned on its clock.
      EXPECT_NEAR(double(sim.Played[i].LeaderNs), ideal, 1000);
      EXPECT_LE(sim.PlayedAt[i], sim.Played[i].LeaderNs - Lead + 1);
    }
  }
}

// Clocks that wobble: the tick moments stay near the leader's even grid and their intervals near
// its tempo, since the line goes through many clocks.
TEST(FollowerTest, JitteredClocksGiveSteadyTicks) {
  for (const double percent : {5.0, 15.0}) {
    SCOPED_TRACE(percent);
    TSim sim;
    const int64_t t0 = Sec;
    const double clock = ClockAt(133);
    std::mt19937 random(7);
    std::uniform_real_distribution<double> jitter(-percent / 100 * clock, percent / 100 * clock);
    sim.Send(t0 - 5 * Ms, TKind::Start);
    sim.Clocks(t0, clock, 24 * 60, [&] { return jitter(random); });
    sim.Run(t0 + int64_t(clock * 24 * 58));
    const std::map<int64_t, int64_t> moments = sim.Moments();
    std::vector<double> errors, bpms;
    for (const auto& [index, at] : moments) {
      if (index < 16) continue;  // the first bar: the line still learns the tempo
      errors.push_back(std::abs(double(at) - (double(t0) + double(index) * 6 * clock)));
      if (moments.count(index - 1))
        bpms.push_back(15000.0 / (double(at - moments.at(index - 1)) / 1e6));
    }
    ASSERT_GT(errors.size(), 100u);
    std::sort(errors.begin(), errors.end());
    EXPECT_LT(errors[errors.size() * 99 / 100], (percent < 10 ? 1.0 : 2.0) * Ms);
    const double mean = std::accumulate(bpms.begin(), bpms.end(), 0.0) / double(bpms.size());
    double var = 0;
    for (double b : bpms) var += (b - mean) * (b - mean);
    EXPECT_NEAR(mean, 133, 0.1);
    if (percent < 10) {
      EXPECT_LT(std::sqrt(var / double(bpms.size())), 0.1);
    }
  }
}

// Stop ends playback; a Song Position Pointer while stopped and Continue start again there; a
// Continue with none goes on from where LUMIGRID stood.
TEST(FollowerTest, StopPositionAndContinue) {
  TSim sim;
  const double clock = ClockAt(120);
  int64_t t = Sec;
  sim.Send(t, TKind::Start);
  // Ten sixteenths and a half: the Stop comes before the next tick's moment less the lead (an
  // instruction that comes later than that is heard from the tick after).
  sim.Clocks(t, clock, 6 * 9 + 4);
  t += int64_t(clock * (6 * 9 + 3)) + 1000;
  sim.Send(t, TKind::Stop);
  sim.Run(t + Sec);
  ASSERT_EQ(sim.Stopped.size(), 1u);
  EXPECT_EQ(sim.Played.back().Index, 9);
  EXPECT_FALSE(sim.Follower.Playing(sim.Now, Lead));

  // Continue with no position: the next tick is the one after the last played.
  t = sim.Now + 100 * Ms;
  sim.Send(t, TKind::Continue);
  sim.Clocks(t, clock, 6 * 4);
  t += int64_t(clock * 6 * 3) + 1000;
  sim.Send(t, TKind::Stop);
  const size_t before = sim.Played.size();
  sim.Run(t + Sec);
  ASSERT_GT(sim.Played.size(), before);
  EXPECT_EQ(sim.Played[before].Index, 10);
  EXPECT_EQ(sim.Played[before].Cue, TTickCue::Locate);
  EXPECT_EQ(sim.Played[before + 1].Cue, TTickCue::None);

  // A position while stopped, then Continue: the next tick stands at that position.
  t = sim.Now + 100 * Ms;
  sim.Send(t, TKind::SongPosition, 37);
  sim.Send(t + 50 * Ms, TKind::Continue);
  sim.Clocks(t + 50 * Ms, clock, 12);
  const size_t located = sim.Played.size();
  sim.Run(t + Sec);
  ASSERT_GT(sim.Played.size(), located);
  EXPECT_EQ(sim.Played[located].Index, 37);
  EXPECT_EQ(sim.Played[located].Cue, TTickCue::Locate);
  EXPECT_EQ(sim.Played[located].LeaderNs, t + 50 * Ms);
}

// A Stop that comes after a tick was already played for a moment after it (a lead ahead, as
// Ardour's clock stops 5.5 ms before the next tick): the follower tells the Stop's moment, takes
// that tick back, and a Continue plays it then, so nothing is skipped.
TEST(FollowerTest, AStopAfterATickPlayedAheadTakesItBack) {
  TSim sim;
  const double clock = ClockAt(120);
  int64_t t = Sec;
  sim.Send(t, TKind::Start);
  sim.Clocks(t, clock, 6 * 9 + 6);
  const int64_t stop = t + int64_t(clock * (6 * 10)) - 5500000;
  sim.Send(stop, TKind::Stop);
  sim.Run(stop + Sec);
  ASSERT_EQ(sim.Stopped.size(), 1u);
  ASSERT_GE(sim.Played.back().LeaderNs, stop);  // played ahead, before the Stop came
  EXPECT_EQ(sim.Follower.StopNs(), stop);
  const int64_t taken = sim.Played.back().Index;
  sim.Follower.CutFrom(sim.Follower.StopNs());
  t = sim.Now + 100 * Ms;
  sim.Send(t, TKind::Continue);
  sim.Clocks(t, clock, 12);
  const size_t before = sim.Played.size();
  sim.Run(t + Sec);
  ASSERT_GT(sim.Played.size(), before);
  EXPECT_EQ(sim.Played[before].Index, taken);
  EXPECT_EQ(sim.Played[before].LeaderNs, t);
}

// A Song Position Pointer while running moves the next clock's position; Start goes back to
// the top. The largest position lies far beyond the board and is still a place to play from.
TEST(FollowerTest, PositionWhileRunningAndStartAgain) {
  TSim sim;
  const double clock = ClockAt(100);
  int64_t t = Sec;
  // Each move comes more than the lead before the tick it would otherwise have played.
  sim.Send(t, TKind::Start);
  sim.Clocks(t, clock, 22);
  t += int64_t(22 * clock);
  sim.Send(t - 1000, TKind::SongPosition, 16383);
  sim.Clocks(t, clock, 22);
  t += int64_t(22 * clock);
  sim.Send(t - 1000, TKind::Start);
  sim.Clocks(t, clock, 24);
  sim.Run(t + int64_t(20 * clock));
  std::vector<int64_t> indices;
  for (const TTickPlan& p : sim.Played) indices.push_back(p.Index);
  const std::vector<int64_t> want = {0, 1, 2, 3, 16383, 16384, 16385, 16386, 0, 1, 2, 3};
  EXPECT_EQ(indices, want);
  EXPECT_EQ(sim.Played[4].Cue, TTickCue::Locate);
  EXPECT_EQ(sim.Played[8].Cue, TTickCue::Start);
}

// A tempo step: the line begins again and the ticks are back on the new clocks within a beat.
TEST(FollowerTest, TempoStepIsFollowedWithinABeat) {
  TSim sim;
  int64_t t = Sec;
  sim.Send(t, TKind::Start);
  const double fast = ClockAt(133), slow = ClockAt(90);
  sim.Clocks(t, fast, 24 * 8);
  const int64_t step = t + std::llround(24 * 8 * fast);
  sim.Clocks(step, slow, 24 * 8);
  sim.Run(step + int64_t(24 * 7 * slow));
  EXPECT_NEAR(sim.Follower.LeaderBpm(), 90, 0.01);
  const std::map<int64_t, int64_t> moments = sim.Moments();
  // Ticks from one beat after the step on stand on the slow clocks.
  for (const auto& [index, at] : moments) {
    if (index < 32 + 4) continue;
    EXPECT_NEAR(double(at), double(step) + double(index - 32) * 6 * slow, 1000) << index;
  }
}

// Clocks that come with no Start make a leader (LUMIGRID stops), but nothing plays until Start;
// a Start with no clocks plays nothing either.
TEST(FollowerTest, ClocksWithoutStartAndStartWithoutClocks) {
  TSim sim;
  sim.Clocks(Sec, ClockAt(133), 100);
  sim.Run(3 * Sec);
  EXPECT_EQ(sim.Follower.Source(), TLeaderSource::MidiClock);
  EXPECT_NEAR(sim.Follower.LeaderBpm(), 133, 0.01);
  EXPECT_TRUE(sim.Played.empty());

  TSim alone;
  alone.Send(Sec, TKind::Start);
  alone.Run(5 * Sec);
  EXPECT_EQ(alone.Follower.Source(), TLeaderSource::MidiClock);
  EXPECT_TRUE(alone.Played.empty());
  EXPECT_FALSE(alone.Follower.Playing(alone.Now, Lead));
}

// Clocks that stop coming with no Stop, and a leader whose connection goes: playback stops
// within a few cycles of the last clock, and no tick is planned past it.
TEST(FollowerTest, ClocksThatStopAndALeaderThatGoes) {
  TSim sim;
  const double clock = ClockAt(133);
  sim.Send(Sec, TKind::Start);
  sim.Clocks(Sec, clock, 6 * 8 + 3);  // stops mid-sixteenth
  const int64_t last = Sec + std::llround((6 * 8 + 2) * clock);
  sim.Run(3 * Sec);
  ASSERT_EQ(sim.Stopped.size(), 1u);
  EXPECT_LT(sim.Stopped[0] - last, Lead + 6 * CycleNs);
  for (const TTickPlan& p : sim.Played) EXPECT_LE(p.LeaderNs, last + Lead + 3 * CycleNs);

  sim.Connections = 0;
  sim.Run(4 * Sec);
  EXPECT_EQ(sim.Follower.Source(), TLeaderSource::None);
  // A new connection leads only once it sends something.
  sim.Connections = 1;
  sim.Run(5 * Sec);
  EXPECT_EQ(sim.Follower.Source(), TLeaderSource::None);
}

// Clocks that pause with no Stop and come again: no tick is played more than a lead and a little
// past the last clock, playback stops during the pause and goes on from where it stood, one step
// a tick, on the clocks that came again (the line begins anew once they show the step).
TEST(FollowerTest, ClocksThatPauseAndComeAgainGoOnFromWhereTheyStood) {
  TSim sim;
  const double clock = ClockAt(120);
  sim.Send(Sec, TKind::Start);
  sim.Clocks(Sec, clock, 6 * 8);
  const int64_t again = Sec + std::llround(6 * 8 * clock) + 2 * Sec;
  sim.Clocks(again, clock, 6 * 8);
  sim.Run(again + std::llround(6 * 7 * clock));
  ASSERT_EQ(sim.Stopped.size(), 1u);
  for (size_t i = 0; i < sim.Played.size(); ++i) {
    EXPECT_EQ(sim.Played[i].Index, int64_t(i));
    EXPECT_EQ(sim.Played[i].Cue, i == 0 ? TTickCue::Start : TTickCue::None) << i;
  }
  // Tick 8 went out before the pause, on the moment its clock was due; from the first tick after
  // the pause on, every tick stands on its clock.
  const std::map<int64_t, int64_t> moments = sim.Moments();
  for (const auto& [index, at] : moments) {
    if (index < 9) continue;
    EXPECT_NEAR(double(at), double(again) + double(index - 8) * 6 * clock, 1000) << index;
  }
  EXPECT_GE(moments.rbegin()->first, 14);
}

// Absurd rates: a clock every millisecond is folded to a tick every 96 clocks; a clock every ten
// seconds to many ticks a clock. Neither hangs nor floods.
TEST(FollowerTest, AbsurdClockRates) {
  {
    TSim sim;
    sim.Send(Sec, TKind::Start);
    sim.Clocks(Sec, 1e6, 3000);
    sim.Run(Sec + 2900 * Ms);
    EXPECT_NEAR(sim.Follower.LeaderBpm(), 2500, 1);
    EXPECT_NEAR(double(sim.Follower.PeriodNs()), 96.0 * Ms, 1000);
    EXPECT_NEAR(double(sim.Played.size()), 2900.0 / 96, 2);
  }
  {
    TSim sim;
    sim.Send(Sec, TKind::Start);
    sim.Clocks(Sec, 10e9, 4);
    sim.Run(35 * Sec);
    EXPECT_NEAR(sim.Follower.LeaderBpm(), 0.25, 1e-6);
    EXPECT_NEAR(double(sim.Follower.PeriodNs()), 10e9 * 6 / 256, 1000);
    // The first tick on the first clock; then none until the second clock tells the tempo.
    // From the second clock (11 s) to the end of the run: ticks of 234 ms.
    EXPECT_NEAR(double(sim.Played.size()), 24e9 / (10e9 * 6 / 256), 3);
  }
}

// A burst of clocks in one moment is no tempo.
TEST(FollowerTest, ClocksAllAtOneMomentGiveNoTempo) {
  TSim sim;
  sim.Send(Sec, TKind::Start);
  for (int i = 0; i < 200; ++i) sim.Send(Sec, TKind::Clock);
  sim.Run(3 * Sec);
  EXPECT_EQ(sim.Follower.LeaderBpm(), 0);
  EXPECT_LE(sim.Played.size(), 1u);
}

// JACK transport rolling from the top: the ticks stand exactly on its sixteenths, taken from the
// frames at the master's tempo.
TEST(FollowerTest, TransportFromTheTopIsFollowedOnItsFrames) {
  TSim sim;
  sim.Connections = 0;
  const int64_t start = 10 * CycleNs;
  sim.Transport = RollingTransport(start, 133);
  sim.Run(start + 4 * Sec);
  EXPECT_EQ(sim.Follower.Source(), TLeaderSource::JackTransport);
  EXPECT_DOUBLE_EQ(sim.Follower.LeaderBpm(), 133);
  const double sixteenth = Rate * 15 / 133 * FrameNs;
  ASSERT_GT(sim.Played.size(), 20u);
  EXPECT_EQ(sim.Played[0].Cue, TTickCue::Start);
  for (size_t i = 0; i < sim.Played.size(); ++i) {
    EXPECT_EQ(sim.Played[i].Index, int64_t(i));
    EXPECT_NEAR(double(sim.Played[i].LeaderNs), double(start) + double(i) * sixteenth, 1) << i;
  }
}

// The port's frame clock still settling as the transport starts (under load): the first cycles'
// moments lie up to three frames late, coming onto the frames' grid over a second. Once they are
// on it, so are the ticks: the line follows the frames as the clock puts them now.
TEST(FollowerTest, TransportOnItsFramesFollowsAFrameClockThatSettles) {
  for (double bpm : {133.0, 90.0}) {
    TSim sim;
    sim.Connections = 0;
    const int64_t start = 10 * CycleNs;
    const auto rolling = RollingTransport(start, bpm);
    sim.Transport = [&](int64_t at, TLeaderEvent& cycle) {
      rolling(at, cycle);
      const double settled = std::min(1.0, double(std::max<int64_t>(at - start, 0)) / Sec);
      cycle.AtNs += std::llround(3 * FrameNs * (1 - settled));
    };
    sim.Run(start + 4 * Sec);
    const double sixteenth = Rate * 15 / bpm * FrameNs;
    size_t judged = 0;
    for (const TTickPlan& p : sim.Played) {
      if (p.LeaderNs < start + 2 * Sec) continue;
      EXPECT_NEAR(double(p.LeaderNs), double(start) + double(p.Index) * sixteenth, FrameNs)
          << bpm << " BPM, tick " << p.Index;
      ++judged;
    }
    EXPECT_GT(judged, 10u) << bpm;
  }
}

// A 4/4 master's own fields at `bpm`, 1920 ticks a beat, for the position `ticks` from its bar 1;
// a position before bar 1 as jackd shows it (the last beat of bar 0) or, with `negativeTick`, as
// PipeWire does (bar 1 with a negative tick).
void ShowBarBeatTick(TLeaderEvent& c, int64_t ticks, double bpm, bool negativeTick = false) {
  c.Bpm = bpm;
  c.Position = double(ticks) / 1920 * 4;
  c.TickResolution = 4.0 / 1920;
  c.HaveFields = true;
  c.TicksPerBeat = 1920;
  c.BeatsPerBar = 4;
  c.BeatType = 4;
  c.BeatsPerMinute = bpm;
  if (ticks < 0 && negativeTick) {
    c.Bar = 1;
    c.Beat = 1;
    c.Tick = int32_t(ticks);
    return;
  }
  const int64_t fromBar0 = ticks + 4 * 1920;
  c.Bar = int32_t(fromBar0 / (4 * 1920));
  c.Beat = int32_t(fromBar0 / 1920 % 4 + 1);
  c.Tick = int32_t(fromBar0 % 1920);
}

// A master that rolls from a little before bar 1, so that the bar falls inside its first rolling
// cycle (lumigrid-link waiting for a Link session's bar): it stands there, then rolls on; jackd
// shows that moment as the last beat of bar 0, PipeWire as a negative tick of bar 1. Column 0
// plays on the bar, not a sixteenth late.
TEST(FollowerTest, ATransportRollingFromJustBeforeBarOneStartsOnTheBar) {
  for (const bool negativeTick : {false, true}) {
    SCOPED_TRACE(negativeTick ? "bar 1, a negative tick" : "bar 0, its last beat");
    TSim sim;
    sim.Connections = 0;
    const double bpm = 120;
    const int64_t roll = 20 * CycleNs;
    const double early = 300;  // frames from the first rolling cycle's start to bar 1
    sim.Transport = [&](int64_t at, TLeaderEvent& c) {
      c.TransportLeads = true;
      c.Rolling = at >= roll;
      const int64_t frame = c.Rolling ? (at - roll) / CycleNs * CycleFrames : 0;
      c.TransportFrame = uint32_t(frame);
      const int64_t ticks = int64_t(std::floor((double(frame) - early) / Rate / 60 * bpm * 1920));
      ShowBarBeatTick(c, ticks, bpm, negativeTick);
    };
    sim.Run(roll + 3 * Sec);
    ASSERT_GT(sim.Played.size(), 16u);
    EXPECT_EQ(sim.Played[0].Cue, TTickCue::Start);
    const double bar1 = double(roll) + early * FrameNs;
    const double sixteenth = Rate * 15 / bpm * FrameNs;
    for (size_t i = 0; i < sim.Played.size(); ++i) {
      EXPECT_EQ(sim.Played[i].Index, int64_t(i));
      EXPECT_NEAR(double(sim.Played[i].LeaderNs), bar1 + double(i) * sixteenth, FrameNs) << i;
    }
  }
}

// The same master stopped after a few bars and started again at a new bar 1 without moving its
// frames (lumigrid-link counts each start of a Link session from bar 1, shown from the moment
// the start is asked for): a start, not a continue.
TEST(FollowerTest, ANewBarOneWhereTheFramesStoodIsAStart) {
  TSim sim;
  sim.Connections = 0;
  const double bpm = 120;
  const int64_t stop = 100 * CycleNs, ask = 130 * CycleNs, again = 160 * CycleNs;
  const int64_t stood = 100 * CycleFrames;
  const double early = 300;  // frames from the restart's first cycle to its bar 1
  sim.Transport = [&](int64_t at, TLeaderEvent& c) {
    c.TransportLeads = true;
    c.Rolling = at < stop || at >= again;
    const int64_t frame = at < stop
                              ? at / CycleNs * CycleFrames
                              : stood + (at >= again ? (at - again) / CycleNs * CycleFrames : 0);
    c.TransportFrame = uint32_t(frame);
    // The new bar 1 is shown from the start's ask on, while the transport still stands.
    const double from = at < ask ? 0 : double(stood) + early;
    const int64_t ticks = int64_t(std::floor((double(frame) - from) / Rate / 60 * bpm * 1920));
    ShowBarBeatTick(c, ticks, bpm);
  };
  sim.Run(again + 2 * Sec);
  size_t first = 0;
  while (first < sim.Played.size() && sim.Played[first].LeaderNs < stop) ++first;
  ASSERT_LT(first + 8, sim.Played.size());
  EXPECT_EQ(sim.Played[first].Cue, TTickCue::Start);
  EXPECT_EQ(sim.Played[first].Index, 0);
  const double bar1 = double(again) + early * FrameNs;
  const double sixteenth = Rate * 15 / bpm * FrameNs;
  for (size_t i = first; i < sim.Played.size(); ++i)
    EXPECT_NEAR(double(sim.Played[i].LeaderNs), bar1 + double(i - first) * sixteenth, FrameNs) << i;
}

// A master whose position is not its frames' at its tempo field (Ardour after a tempo marker:
// its positions advance at 100 BPM, the field says 133) stops and rolls on from the frame where it
// stood: showing its first cycles three cycles ahead and then holding its position until its
// frames catch up (Ardour), from a little before where it stood, or from just where it stood.
// Every tick from the roll on stands on the master's sixteenth, within the master's tick (15
// frames) from a beat after it, and the tempo followed stays 100, so no tick is folded in between.
TEST(FollowerTest, ATransportRollingOnFromNearWhereItStoodKeepsItsSixteenths) {
  struct TCase {
    const char* Name;
    double Shift;     // sixteenths the master's grid moves at the roll on
    int AheadCycles;  // its first cycles show its position this many cycles ahead, then hold
  };
  for (const TCase& tc : {TCase{"ahead, then holding", 0, 3}, TCase{"a little earlier", -0.2, 0},
                          TCase{"where it stood", 0, 0}}) {
    for (const double stood : {209.36, 209.9, 210.05}) {
      SCOPED_TRACE(std::string(tc.Name) + ", stood at " + std::to_string(stood));
      TSim sim;
      sim.Connections = 0;
      const double bpm = 100, rate = bpm / 15 / Rate;  // sixteenths a frame
      const int64_t stop = 100 * CycleNs, again = 150 * CycleNs, end = 300 * CycleNs;
      const double from = stood - 100 * CycleFrames * rate;  // the position at frame 0
      auto frameAt = [&](int64_t at) {
        return (std::min(at, stop) + std::max<int64_t>(0, at - again)) / CycleNs * CycleFrames;
      };
      // The master's grid: its position at the transport's frame.
      auto truth = [&](int64_t at) {
        return from + double(frameAt(at)) * rate + (at >= again ? tc.Shift : 0);
      };
      sim.Transport = [&](int64_t at, TLeaderEvent& c) {
        c.TransportLeads = true;
        c.Rolling = at < stop || at >= again;
        c.TransportFrame = uint32_t(frameAt(at));
        // Ahead in the first two cycles, then held there until the frames catch up.
        const double ahead = double(tc.AheadCycles * CycleFrames) * rate;
        const double shown =
            at < again ? truth(at)
                       : std::max(truth(at), truth(std::min(at, again + CycleNs)) + ahead);
        ShowBarBeatTick(c, int64_t(std::floor(shown / 4 * 1920)), 133);
        c.BeatsPerMinute = 133;
        c.Bpm = 133;
      };
      sim.Run(end);
      auto first = std::find_if(sim.Played.begin(), sim.Played.end(),
                                [&](const TTickPlan& p) { return p.LeaderNs >= again; });
      ASSERT_NE(first, sim.Played.end());
      EXPECT_EQ(first->Index, int64_t(std::ceil(std::max(stood, truth(again)) - 1e-9)));
      for (auto p = first; p != sim.Played.end(); ++p) {
        const int64_t cycle = p->LeaderNs / CycleNs * CycleNs;
        const double at = truth(cycle) + double(p->LeaderNs - cycle) / FrameNs * rate;
        EXPECT_EQ(p->Index, std::llround(at)) << p - first;
        if (p->LeaderNs >= again + int64_t(4 / rate * FrameNs)) {
          EXPECT_NEAR(at, double(p->Index), 4.0 / 1920) << p - first;
        }
        if (p != first) {
          EXPECT_EQ(p->Index, (p - 1)->Index + 1);
        }
      }
      EXPECT_NEAR(sim.Follower.LeaderBpm(), bpm, 0.5);
    }
  }
}

// A master that rolls from a fraction of a sixteenth past bar 1: Ardour's first cycle at 1|1|68
// or at 1|1|272 (three cycles ahead, then holding until its frames catch up), and a master whose
// bar 1 lies 194 ticks before its first rolling cycle (what LUMIGRID's Link bridge showed). Column
// 0 plays for the bar it starts, at the first rolling cycle, then every sixteenth on the master's.
TEST(FollowerTest, ATransportRollingFromJustPastBarOnePlaysColumnZero) {
  struct TCase {
    const char* Name;
    int64_t Ticks;  // what the first rolling cycle shows
    int Held;       // cycles it holds that position (Ardour); -1: the whole grid is that far on
  };
  for (const TCase& tc :
       {TCase{"1|1|68 in the first cycle", 68, 0}, TCase{"1|1|272, then holding", 272, 2},
        TCase{"bar 1 194 ticks before", 194, -1}}) {
    SCOPED_TRACE(tc.Name);
    TSim sim;
    sim.Connections = 0;
    const double bpm = 133;
    const int64_t roll = 20 * CycleNs;
    const double perFrame = bpm * 1920 / 60 / Rate;  // ticks a frame
    sim.Transport = [&](int64_t at, TLeaderEvent& c) {
      c.TransportLeads = true;
      c.Rolling = at >= roll;
      const int64_t k = c.Rolling ? (at - roll) / CycleNs : 0;
      const int64_t frame = k * CycleFrames;
      c.TransportFrame = uint32_t(frame);
      int64_t ticks = int64_t(std::floor(double(frame) * perFrame));
      if (tc.Held < 0)
        ticks += tc.Ticks;
      else if (c.Rolling && k == 0)
        ticks = tc.Ticks;
      else if (c.Rolling && k <= tc.Held + 1)
        ticks = std::max(ticks, tc.Ticks + int64_t(std::floor(double(CycleFrames) * perFrame)));
      ShowBarBeatTick(c, ticks, bpm);
    };
    sim.Run(roll + 3 * Sec);
    ASSERT_GT(sim.Played.size(), 16u);
    EXPECT_EQ(sim.Played[0].Index, 0);
    EXPECT_EQ(sim.Played[0].Cue, TTickCue::Start);
    EXPECT_GE(sim.Played[0].LeaderNs, roll);
    const double sixteenth = Rate * 15 / bpm * FrameNs;
    const double bar1 = double(roll) - (tc.Held < 0 ? double(tc.Ticks) / 480 * sixteenth : 0);
    for (size_t i = 0; i < sim.Played.size(); ++i) {
      EXPECT_EQ(sim.Played[i].Index, int64_t(i));
      if (i >= 4) {
        EXPECT_NEAR(double(sim.Played[i].LeaderNs), bar1 + double(i) * sixteenth, FrameNs) << i;
      }
    }
  }
}

// A transport that relocates while rolling, and one that changes tempo and with it (counted from
// the frames) its position: the next tick stands at the new sixteenth. Also as PipeWire shows it:
// the master's bar, beat and tick a cycle late, and a tick less through its floating point.
TEST(FollowerTest, TransportLocateAndTempoChange) {
  for (const int64_t lag : {int64_t(0), int64_t(CycleFrames)}) {
    SCOPED_TRACE(lag == 0 ? "bar, beat and tick of the cycle" : "a cycle late");
    TSim sim;
    sim.Connections = 0;
    const int64_t start = 10 * CycleNs;
    double bpm = 133;
    const int64_t jumpAt = start + 94 * CycleNs;
    const int64_t jumpFrames = 480000;  // ten seconds on
    sim.Transport = [&](int64_t at, TLeaderEvent& cycle) {
      RollingTransport(start, bpm)(at, cycle);
      if (at >= jumpAt) cycle.TransportFrame += uint32_t(jumpFrames);
      // What the master worked out, from the frame it saw; in the cycle of the locate that is
      // the new frame itself.
      const int64_t seen = std::max<int64_t>(at >= jumpAt + CycleNs || at < jumpAt
                                                 ? int64_t(cycle.TransportFrame) - lag
                                                 : int64_t(cycle.TransportFrame),
                                             at >= jumpAt ? jumpFrames : 0);
      const double ticks =
          std::max(0.0, std::floor(double(seen) / Rate / 60 * bpm * 1920) - (lag > 0 ? 1 : 0));
      cycle.Position = ticks / 1920 * 4;
    };
    sim.Run(jumpAt + Sec);
    const double sixteenthFrames = Rate * 15 / 133;
    auto located = std::find_if(sim.Played.begin(), sim.Played.end(),
                                [](const TTickPlan& p) { return p.Cue == TTickCue::Locate; });
    ASSERT_NE(located, sim.Played.end());
    const int64_t frameAtJump = 94 * CycleFrames + jumpFrames;
    EXPECT_EQ(located->Index, int64_t(std::ceil(double(frameAtJump) / sixteenthFrames)));
    EXPECT_NEAR(
        double(located->LeaderNs),
        double(jumpAt) + (double(located->Index) * sixteenthFrames - double(frameAtJump)) * FrameNs,
        1);

    // The tempo changes: jack_transport counts bar, beat and tick from the frames again.
    const size_t before = sim.Played.size();
    bpm = 90;
    sim.Run(sim.Now + 2 * Sec);
    EXPECT_DOUBLE_EQ(sim.Follower.LeaderBpm(), 90);
    auto moved = std::find_if(sim.Played.begin() + long(before), sim.Played.end(),
                              [](const TTickPlan& p) { return p.Cue == TTickCue::Locate; });
    ASSERT_NE(moved, sim.Played.end());
    const double slow = Rate * 15 / 90;
    for (auto p = moved; p != sim.Played.end(); ++p) {
      // Every tick from there on stands on a sixteenth of the new tempo counted from frame 0.
      const double frames = double(frameAtJump) + double(p->LeaderNs - jumpAt) / FrameNs;
      EXPECT_NEAR(frames / slow, double(p->Index), 1e-3);
    }
  }
}

// jack_transport as it counts: at a start, a tempo change and a continue it works its bar, beat
// and tick out of the frame it sees, in between it adds each cycle's ticks to a whole number. On
// PipeWire it sees the frame of the cycle before there (of two before, as a client later in the
// order of clients reads it), and the round trip of its position through a floating beat count
// may lose a tick more a cycle, so that at 60 BPM its position gains 39 ticks a cycle where the
// frames gain 40.96. It is followed on its frames at its tempo throughout, and that tempo is the
// one shown: from a beat after the start, the tempo change and the continue every tick on its
// sixteenth of the frames within a frame, and the playhead runs back only at the tempo change.
TEST(FollowerTest, JackTransportIsFollowedOnItsFramesWhateverItsTicksLose) {
  struct TCase {
    const char* Name;
    double Slow;   // the tempo after the change
    int64_t Lag;   // frames behind the cycle's frame that the master works out from
    int64_t Lost;  // ticks lost a cycle beyond cutting off
  };
  for (const TCase& tc :
       {TCase{"jackd, 133 to 90", 90, 0, 0}, TCase{"PipeWire, 133 to 90", 90, CycleFrames, 1},
        TCase{"PipeWire, 133 to 60", 60, CycleFrames, 1},
        TCase{"PipeWire, two cycles late", 90, 2 * CycleFrames, 1}}) {
    SCOPED_TRACE(tc.Name);
    TSim sim;
    sim.Connections = 0;
    const int64_t start = 10 * CycleNs, change = start + 141 * CycleNs;
    const int64_t stop = change + 141 * CycleNs, again = stop + 47 * CycleNs;
    const int64_t end = again + 141 * CycleNs;
    auto bpmAt = [&](int64_t at) { return at < change ? 133.0 : tc.Slow; };
    auto frameAt = [&](int64_t at) {
      const int64_t rolled = std::min(at, stop) - start + std::max<int64_t>(0, at - again);
      return std::max<int64_t>(0, rolled) / CycleNs * CycleFrames;
    };
    int64_t ticks = 0;
    sim.Transport = [&](int64_t at, TLeaderEvent& c) {
      const double bpm = bpmAt(at);
      c.TransportLeads = true;
      c.Rolling = at >= start && (at < stop || at >= again);
      c.TransportFrame = uint32_t(frameAt(at));
      const double perFrame = bpm * 1920 / (Rate * 60);
      const bool fresh = at == start || at == change || at == again;
      if (fresh)
        ticks = int64_t(std::floor(double(std::max<int64_t>(0, frameAt(at) - tc.Lag)) * perFrame));
      else if (c.Rolling)
        ticks += int64_t(std::floor(double(CycleFrames) * perFrame)) - tc.Lost;
      ShowBarBeatTick(c, ticks, bpm);
    };
    sim.Run(end);
    EXPECT_DOUBLE_EQ(sim.Follower.LeaderBpm(), tc.Slow);
    size_t judged = 0;
    for (size_t i = 0; i < sim.Played.size(); ++i) {
      const TTickPlan& p = sim.Played[i];
      if (i > 0 && p.Cue == TTickCue::None) {
        EXPECT_EQ(p.Index, sim.Played[i - 1].Index + 1) << i;
      }
      const int64_t cycle = p.LeaderNs / CycleNs * CycleNs;
      const int64_t since = p.LeaderNs - std::max({start, cycle >= change ? change : start,
                                                   cycle >= again ? again : start});
      const double sixteenth = Rate * 15 / bpmAt(cycle);
      if ((cycle >= stop && cycle < again) || double(since) < 4 * sixteenth * FrameNs) continue;
      const double frame = double(frameAt(cycle)) + double(p.LeaderNs - cycle) / FrameNs;
      EXPECT_EQ(p.Index, std::llround(frame / sixteenth)) << i;
      EXPECT_NEAR(frame, double(p.Index) * sixteenth, 1) << i;
      ++judged;
    }
    EXPECT_GT(judged, sim.Played.size() / 2);
  }
}

// Both lead: MIDI clock wins; when it goes, the transport leads again.
TEST(FollowerTest, MidiClockWinsOverTheTransport) {
  TSim sim;
  sim.Transport = RollingTransport(0, 100);
  sim.Connections = 0;
  sim.Run(Sec);
  EXPECT_EQ(sim.Follower.Source(), TLeaderSource::JackTransport);
  sim.Connections = 1;
  sim.Send(sim.Now + 10 * Ms, TKind::Start);
  sim.Clocks(sim.Now + 10 * Ms, ClockAt(150), 24 * 4);
  sim.Run(sim.Now + Sec);
  EXPECT_EQ(sim.Follower.Source(), TLeaderSource::MidiClock);
  EXPECT_NEAR(sim.Follower.LeaderBpm(), 150, 0.01);
  sim.Connections = 0;
  sim.Run(sim.Now + Sec);
  EXPECT_EQ(sim.Follower.Source(), TLeaderSource::JackTransport);
  EXPECT_EQ(sim.Played.back().Cue == TTickCue::None ||
                std::any_of(sim.Played.end() - 20, sim.Played.end(),
                            [](const TTickPlan& p) { return p.Cue == TTickCue::Locate; }),
            true);
}

// A follower that fell far behind (the machine stalled) moves on to where the leader is, as a
// locate, rather than playing every tick it missed.
TEST(FollowerTest, FarBehindMovesOnToTheLeader) {
  TSim sim;
  sim.Connections = 0;
  sim.Transport = RollingTransport(0, 120);
  sim.Run(Sec);
  const int64_t last = sim.Played.back().Index;
  // No ticks for two seconds: the next one planned is the leader's present sixteenth.
  sim.Follower.Take([&] {
    TLeaderEvent cycle;
    cycle.AtNs = sim.Now + 2 * Sec;
    cycle.Connections = 0;
    cycle.CycleNs = CycleNs;
    cycle.CycleFrames = CycleFrames;
    cycle.NsPerFrame = FrameNs;
    cycle.FrameRate = Rate;
    RollingTransport(0, 120)(cycle.AtNs, cycle);
    cycle.TransportFrame = uint32_t(sim.Now / CycleNs * CycleFrames);  // no jump: the same line
    return cycle;
  }());
  const std::optional<TTickPlan> plan = sim.Follower.NextTick(sim.Now + 2 * Sec, Lead);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->Cue, TTickCue::Locate);
  EXPECT_GT(plan->Index, last + 10);
  EXPECT_GE(plan->LeaderNs, sim.Now + 2 * Sec - 125 * Ms);
}

// A master that publishes what no master means, for a second in the middle of a roll at 120 BPM
// or from its first cycle on: nothing crashes or hangs, the playhead never runs back, the ticks
// stay finite; a master that was readable holds its last good grid (said by Held) and is followed
// on it again afterwards, one that never was is not followed at all.
TEST(FollowerTest, BadTransportFields) {
  struct TBad {
    const char* Name;
    std::function<void(TLeaderEvent&)> Spoil;
    bool Held;  // the last good grid holds (else the cycles count as no master's)
  };
  const TBad cases[] = {
      {"no bar, beat and tick", [](TLeaderEvent& c) { c.TransportLeads = false; }, false},
      {"ticks per beat 0", [](TLeaderEvent& c) { c.TicksPerBeat = 0; }, true},
      {"ticks per beat negative", [](TLeaderEvent& c) { c.TicksPerBeat = -1920; }, true},
      {"beats per bar 0", [](TLeaderEvent& c) { c.BeatsPerBar = 0; }, true},
      {"bar 0", [](TLeaderEvent& c) { c.Bar = 0; }, true},
      {"bar -1610612735", [](TLeaderEvent& c) { c.Bar = -1610612735; }, true},
      {"tempo 0", [](TLeaderEvent& c) { c.BeatsPerMinute = 0; }, true},
      {"tempo NaN", [](TLeaderEvent& c) { c.BeatsPerMinute = std::nan(""); }, true},
      {"tempo 10000", [](TLeaderEvent& c) { c.BeatsPerMinute = 10000; }, true},
      {"tick past the beat", [](TLeaderEvent& c) { c.Tick = 5000; }, true},
      {"a jump forward", [](TLeaderEvent& c) { c.Bar += 7; }, false},
      {"running backwards", [](TLeaderEvent& c) { c.Bar -= 1; }, false},
  };
  for (const TBad& bad : cases) {
    for (const bool fromTheStart : {false, true}) {
      SCOPED_TRACE(std::string(bad.Name) + (fromTheStart ? ", from the start" : ", mid-roll"));
      TSim sim;
      sim.Connections = 0;
      const int64_t badFrom = fromTheStart ? 0 : 2 * Sec, badTo = 3 * Sec;
      bool heldSeen = false;
      sim.Transport = [&](int64_t at, TLeaderEvent& c) {
        RollingTransport(0, 120)(at, c);
        // The master's own fields for that position: 4/4, 1920 ticks a beat.
        const int64_t ticks = std::llround(c.Position / 4 * 1920);
        c.HaveFields = true;
        c.Bar = int32_t(ticks / (4 * 1920) + 1);
        c.Beat = int32_t(ticks / 1920 % 4 + 1);
        c.Tick = int32_t(ticks % 1920);
        c.TicksPerBeat = 1920;
        c.BeatsPerBar = 4;
        c.BeatType = 4;
        c.BeatsPerMinute = 120;
        if (at >= badFrom && at < badTo) bad.Spoil(c);
      };
      for (int64_t t = 0; t < 5 * Sec; t += 100 * Ms) {
        sim.Run(t + 100 * Ms);
        heldSeen = heldSeen || sim.Follower.Held();
        EXPECT_TRUE(std::isfinite(sim.Follower.LeaderBpm()));
      }
      ASSERT_FALSE(sim.Played.empty());
      for (size_t i = 1; i < sim.Played.size(); ++i) {
        const TTickPlan& p = sim.Played[i];
        if (p.Cue == TTickCue::None) {
          EXPECT_EQ(p.Index, sim.Played[i - 1].Index + 1) << i;
        }
        if (p.Cue == TTickCue::Locate && bad.Held) {
          EXPECT_GE(p.Index, sim.Played[i - 1].Index);
        }
        EXPECT_GE(p.LeaderNs, sim.Played[i - 1].LeaderNs - 200 * Ms) << i;
      }
      if (bad.Held) {
        EXPECT_EQ(heldSeen, !fromTheStart);
      }
      // Good again: followed on the master's sixteenths.
      const TTickPlan& last = sim.Played.back();
      EXPECT_NEAR(double(last.LeaderNs), double(last.Index) * Rate * 15 / 120 * FrameNs, 1);
    }
  }
}

TEST(FollowerTest, SixteenthsOfBarBeatAndTick) {
  EXPECT_DOUBLE_EQ(SixteenthsOf(1, 1, 0, 1920, 4, 4), 0);
  EXPECT_DOUBLE_EQ(SixteenthsOf(2, 3, 960, 1920, 4, 4), 16 + 8 + 2);
  EXPECT_DOUBLE_EQ(SixteenthsOf(1, 2, 0, 1920, 6, 8), 2);
}

}  // namespace
