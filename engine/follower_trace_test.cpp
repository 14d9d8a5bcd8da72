// SPDX-License-Identifier: GPL-2.0-or-later
// The follower against real masters: per-cycle transport traces recorded beside Ardour and
// Hydrogen (testdata/*.trace, made with testsupport's transport_trace), replayed cycle by cycle
// as the port's process callback hands them over, with ticks played at their planned moment one
// lead latency early. Each tick is judged against the master's own musical grid: the frame at
// which the master's published position reaches the tick's sixteenth, between the two cycles
// around it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/follower.h"
#include "testsupport/transport_trace.h"

namespace {

constexpr int64_t Lead = 41000000;

// How the master means its fields: sixteenths from the top.
using TMeaning = std::function<double(const TTraceCycle&)>;

double BeatCounted(const TTraceCycle& c) {
  return SixteenthsOf(c.Bar, c.Beat, c.Tick, c.TicksPerBeat, c.BeatsPerBar, c.BeatType);
}

// Hydrogen 1.2: the tick counts the whole bar.
double BarCounted(const TTraceCycle& c) {
  const double perTick = c.BeatsPerBar * 16 / c.BeatType / c.TicksPerBeat;
  return (double(c.Bar - 1) * c.TicksPerBeat + c.Tick) * perTick;
}

struct TReplay {
  std::vector<TTickPlan> Played;
  std::vector<double> Bpm;  // the follower's tempo after each cycle
  double NsPerFrame = 0;
};

TReplay Replay(const TTransportTrace& trace) {
  TReplay r;
  TFollower f;
  r.NsPerFrame = 1e9 / trace.Cycles.front().FrameRate;
  for (size_t i = 0; i < trace.Cycles.size(); ++i) {
    const TLeaderEvent e = TraceCycleEvent(trace.Cycles[i], r.NsPerFrame);
    f.Take(e);
    r.Bpm.push_back(f.LeaderBpm());
    const int64_t end = i + 1 < trace.Cycles.size()
                            ? TraceCycleEvent(trace.Cycles[i + 1], r.NsPerFrame).AtNs
                            : e.AtNs + e.CycleNs;
    // The follower's thread between this cycle and the next.
    int64_t now = e.AtNs;
    while (now < end) {
      const std::optional<TTickPlan> plan = f.NextTick(now, Lead);
      if (!plan) break;
      if (plan->LeaderNs - Lead > now) {
        now = plan->LeaderNs - Lead;
        continue;
      }
      r.Played.push_back(*plan);
      f.Played(*plan);
    }
  }
  return r;
}

// The master's grid: for each stretch of rolling cycles with no jump of frames, its positions
// against the cycles' first frames.
struct TStretch {
  std::vector<double> Frame, Position;
  double FieldRate = 0;  // sixteenths a frame at the tempo field
};

std::vector<TStretch> GridOf(const TTransportTrace& trace, const TMeaning& meaning) {
  std::vector<TStretch> grid;
  uint32_t next = 0;
  bool rolling = false;
  double bpm = 0;
  for (const TTraceCycle& c : trace.Cycles) {
    const bool on = c.State == TraceRolling && (c.Valid & TracePositionBbt) != 0;
    if (on) {
      if (!rolling || c.Frame != next || c.BeatsPerMinute != bpm) grid.emplace_back();
      bpm = c.BeatsPerMinute;
      grid.back().FieldRate = bpm * 16 / c.BeatType / 60 / c.FrameRate;
      grid.back().Frame.push_back(c.FrameTime);
      grid.back().Position.push_back(meaning(c));
    }
    rolling = on;
    next = c.Frame + c.Frames;
  }
  return grid;
}

// The frame at which the master reaches `sixteenth`: on the line through the positions of the
// stretch at the rate around it (a bar and more at one rate) that keeps every one of them within
// the master's tick of it, as it comes to its tick (`rounds`, or cutting off), the middle of the
// lines that do; at its tempo field's rate where they all allow that (a master advances at its
// tempo), else at the rates around their least-squares line; and whether that is a beat or more
// past the stretch's start and past any change of the rate; nullopt when no stretch holds it.
struct TGridPoint {
  double Frame;
  bool Settled;  // a beat or more past the stretch's start and any change of its rate
  double Doubt;  // frames either side the master's ticks leave it open
};

std::optional<TGridPoint> GridFrame(const std::vector<TStretch>& grid, double sixteenth,
                                    double playedFrame, double tick, bool rounds, double lost) {
  for (const TStretch& s : grid) {
    if (s.Frame.size() < 3 || sixteenth < s.Position.front() || sixteenth >= s.Position.back())
      continue;
    // The cycles at one rate around the sixteenth.
    auto rate = [&](size_t k) { return s.Position[k + 1] - s.Position[k]; };
    size_t at = 0;
    while (at + 1 < s.Frame.size() && s.Position[at + 1] <= sixteenth) ++at;
    if (at + 1 >= s.Frame.size()) continue;
    auto same = [&](size_t k) {
      return std::abs(rate(k) - rate(at)) <= 0.02 * rate(at) + 2.5 * tick;
    };
    size_t from = at, to = at;
    while (from > 0 && same(from - 1)) --from;
    while (to + 2 < s.Frame.size() && same(to + 1)) ++to;
    // Least squares for the rate, then the rates around it that leave room for an offset
    // (positions against frames): the middle one, and the middle of its room.
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const double n = double(to + 2 - from);
    for (size_t k = from; k <= to + 1; ++k) {
      const double x = s.Frame[k] - s.Frame[from], y = s.Position[k];
      sx += x;
      sy += y;
      sxx += x * x;
      sxy += x * y;
    }
    const double fitted = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double low = rounds ? -tick / 2 : 0;
    auto room = [&](double r, double* offset) {
      double lo = -1e300, hi = 1e300;
      for (size_t k = from; k <= to + 1; ++k) {
        const double x = s.Frame[k] - s.Frame[from];
        lo = std::max(lo, s.Position[k] + low - r * x);
        hi = std::min(hi, s.Position[k] + low + tick * (1 + lost) - r * x);
      }
      *offset = (lo + hi) / 2;
      return hi - lo;
    };
    const bool settled = sixteenth >= s.Position[from] + 4 && to + 2 - from >= 16;
    double offset = 0;
    const double width = room(s.FieldRate, &offset);
    if (width >= 0) {
      const double frame = s.Frame[from] + (sixteenth - offset) / s.FieldRate;
      if (std::abs(frame - playedFrame) > 48000) continue;  // another pass over that place
      return TGridPoint{frame, settled, width / 2 / s.FieldRate};
    }
    std::vector<int> allowed;
    for (int step = -3000; step <= 3000; ++step)
      if (room(fitted * (1 + step * 1e-6), &offset) >= 0) allowed.push_back(step);
    double bestRate = fitted, bestOffset = (sy - fitted * sx) / n;
    double doubt = 0;  // half the spread of the frames the allowed lines give, in frames
    if (!allowed.empty()) {
      bestRate = fitted * (1 + allowed[allowed.size() / 2] * 1e-6);
      room(bestRate, &bestOffset);
      double first = 1e300, last = -1e300;
      for (int step : {allowed.front(), allowed.back()}) {
        const double r = fitted * (1 + step * 1e-6);
        double o = 0;
        const double width = room(r, &o);
        for (double edge : {o - width / 2, o + width / 2}) {
          const double f = (sixteenth - edge) / r;
          first = std::min(first, f);
          last = std::max(last, f);
        }
      }
      doubt = (last - first) / 2;
    }
    const double frame = s.Frame[from] + (sixteenth - bestOffset) / bestRate;
    if (std::abs(frame - playedFrame) > 48000) continue;  // another pass over that place
    return TGridPoint{frame, settled, doubt};
  }
  return std::nullopt;
}

struct TTraceCase {
  const char* Name;
  const char* File;
  TMeaning Meaning;
  double Tick;  // sixteenths a tick of the master stands for
  bool Rounds;  // it rounds its frames to the tick (else it cuts them off)
  // Frames the ticks may lie off the grid, beyond what the master's ticks leave open.
  double Limit;
  std::function<void(TTransportTrace&)> Change;  // a variation of what was recorded
  // Ticks the server may have taken off each position the master published (PipeWire: one).
  double Lost = 0;
};

// Ardour's first rolling cycle as it sometimes is: 1|1|68 at frame 0, the later ones on the grid.
void FirstCycleAhead(TTransportTrace& t) {
  for (TTraceCycle& c : t.Cycles) {
    if (c.State != TraceRolling) continue;
    c.Tick = 68;
    return;
  }
}

// Hydrogen's trace as a master would publish it whose new tempo runs from the frame of the first
// cycle that shows it (not from the cycle before, as Hydrogen's does): every position from the
// tempo change on, stopped and rolling on included, worked out again from the transport's frame.
void TempoFromItsOwnCycle(TTransportTrace& t) {
  double from = -1;       // the transport's frame where the new tempo begins; -1 before it
  double fromTick = 0;    // the tick there (before it the master counts from frame 0)
  double newFrames = 0;   // frames a tick at the new tempo
  double lastFrames = 0;  // frames a tick at the last cycle's tempo
  for (TTraceCycle& c : t.Cycles) {
    const double barTicks = c.TicksPerBeat;  // the tick counts the bar
    const double frames = c.FrameRate * 60 / c.BeatsPerMinute * c.BeatsPerBar / barTicks;
    if (from < 0 && lastFrames > 0 && frames != lastFrames) {
      from = c.Frame;
      fromTick = c.Frame / lastFrames;
      newFrames = frames;
    }
    lastFrames = frames;
    if (from < 0) continue;
    const auto tick = int64_t(std::floor(fromTick + (double(c.Frame) - from) / newFrames));
    c.Bar = int32_t(tick / int64_t(barTicks)) + 1;
    c.Tick = int32_t(tick % int64_t(barTicks));
  }
}

class FollowerTraceTest : public ::testing::TestWithParam<TTraceCase> {};

// Every tick from a beat after a start, a locate or a tempo change on, near the master's grid
// (Ardour: within a frame and a half; Hydrogen, whose tick is 450 frames long, on jackd and on
// PipeWire: within a frame of the lines its ticks leave open, after its tempo change and its
// continue too; Ardour on PipeWire, which takes a tick off its position in some cycles, within
// its tick at 100 BPM, 15 frames, and within a beat of its tempo marker), on the sixteenth it
// stands for (so column c on sixteenth 2c, the bass line on the master's bars); the playhead only
// runs back where the master started or located.
TEST_P(FollowerTraceTest, TicksOnTheMastersGrid) {
  const TTraceCase& tc = GetParam();
  TTransportTrace trace = ReadTransportTrace(std::string(LUMIGRID_TESTDATA) + "/" + tc.File);
  ASSERT_FALSE(trace.Cycles.empty()) << tc.File;
  if (tc.Change) tc.Change(trace);
  const TReplay r = Replay(trace);
  const std::vector<TStretch> grid = GridOf(trace, tc.Meaning);
  ASSERT_GT(r.Played.size(), 50u);
  // A roll from within bar 1's first sixteenth starts from the top: column 0 first, not before the
  // roll's first cycle.
  const auto rolled =
      std::find_if(trace.Cycles.begin(), trace.Cycles.end(), [](const TTraceCycle& c) {
        return c.State == TraceRolling && (c.Valid & TracePositionBbt) != 0;
      });
  ASSERT_NE(rolled, trace.Cycles.end());
  if (tc.Meaning(*rolled) < 1) {
    EXPECT_EQ(r.Played.front().Index, 0);
    EXPECT_EQ(r.Played.front().Cue, TTickCue::Start);
    EXPECT_GE(double(r.Played.front().LeaderNs) / r.NsPerFrame, double(rolled->FrameTime) - 1);
  }
  std::vector<double> off;
  for (size_t i = 0; i < r.Played.size(); ++i) {
    const TTickPlan& p = r.Played[i];
    if (i > 0 && p.Cue == TTickCue::None) {
      EXPECT_EQ(p.Index, r.Played[i - 1].Index + 1) << i;
    }
    const double frame = double(p.LeaderNs) / r.NsPerFrame;
    const auto at = GridFrame(grid, double(p.Index), frame, tc.Tick, tc.Rounds, tc.Lost);
    if (!at || !at->Settled) continue;
    // Off the grid by more than the master's ticks leave open.
    off.push_back(std::max(0.0, std::abs(frame - at->Frame) - at->Doubt));
    EXPECT_LE(off.back(), tc.Limit)
        << "tick " << i << ", sixteenth " << p.Index << ", doubt " << at->Doubt;
  }
  ASSERT_GT(off.size(), r.Played.size() / 2);
  std::sort(off.begin(), off.end());
  EXPECT_LE(off[off.size() * 99 / 100], tc.Limit) << "p99, frames";
  RecordProperty("max_frames", std::to_string(off.back()));
}

INSTANTIATE_TEST_SUITE_P(
    Masters, FollowerTraceTest,
    ::testing::Values(
        TTraceCase{"Ardour", "ardour7-roll.trace", BeatCounted, 4.0 / 1920, true, 1.5, nullptr},
        TTraceCase{"ArdourFirstCycleAhead", "ardour7-roll.trace", BeatCounted, 4.0 / 1920, true,
                   1.5, FirstCycleAhead},
        // Ahead for a few cycles after each roll, then holding: on its sixteenths after the roll
        // on in bar 14 too, at 100 BPM where its frames do not count.
        TTraceCase{"ArdourAheadAfterItsRolls", "ardour7-ahead.trace", BeatCounted, 4.0 / 1920, true,
                   1.5, nullptr},
        TTraceCase{"Hydrogen", "hydrogen12-song.trace", BarCounted, 16.0 / 192, false, 1, nullptr},
        // A carried line the positions do not allow is left for theirs: followed as finely as
        // the 450-frame ticks of a beat tell (under 5 frames here).
        TTraceCase{"HydrogenTempoFromItsOwnCycle", "hydrogen12-song.trace", BarCounted, 16.0 / 192,
                   false, 6, TempoFromItsOwnCycle},
        // PipeWire's 1920 ticks a beat may lose one of them, a tenth of Hydrogen's.
        TTraceCase{"HydrogenPipeWire", "hydrogen12-pipewire.trace", BarCounted, 16.0 / 192, false,
                   1, nullptr, 0.1},
        TTraceCase{"ArdourOnPipeWire", "ardour7-pipewire.trace", BeatCounted, 4.0 / 1920, true, 15,
                   nullptr, 1}),
    [](const ::testing::TestParamInfo<TTraceCase>& info) { return std::string(info.param.Name); });

// jack_transport counts from its frames at its tempo field (its bar, beat and tick fall behind
// them), so its grid is its frames: sixteenth n at frame n × 15 × rate / BPM. Recorded on
// PipeWire as LUMIGRID's own client reads it, where after a tempo change or a continue the bar,
// beat and tick lag a cycle behind the frames: every tick from a beat after the roll, the tempo
// change or the continue within a frame of its sixteenth on the frames, and the playhead only runs
// back where the master started or changed its tempo.
class FollowerFramesTraceTest : public ::testing::TestWithParam<const char*> {};

TEST_P(FollowerFramesTraceTest, TicksOnTheFrames) {
  const TTransportTrace trace =
      ReadTransportTrace(std::string(LUMIGRID_TESTDATA) + "/" + GetParam());
  ASSERT_FALSE(trace.Cycles.empty()) << GetParam();
  const TReplay r = Replay(trace);
  // Where each stretch at one tempo began to roll, in the server's frames.
  std::vector<double> changes;
  bool rolling = false;
  double bpm = 0;
  for (const TTraceCycle& c : trace.Cycles) {
    const bool on = c.State == TraceRolling && (c.Valid & TracePositionBbt) != 0;
    if (on && (!rolling || c.BeatsPerMinute != bpm)) changes.push_back(c.FrameTime);
    rolling = on;
    bpm = c.BeatsPerMinute;
  }
  ASSERT_GE(changes.size(), 2u);
  size_t judged = 0;
  for (size_t i = 0; i < r.Played.size(); ++i) {
    const TTickPlan& p = r.Played[i];
    if (i > 0 && p.Cue == TTickCue::None) {
      EXPECT_EQ(p.Index, r.Played[i - 1].Index + 1) << i;
    }
    const double frame = double(p.LeaderNs) / r.NsPerFrame;
    auto c = std::find_if(trace.Cycles.begin(), trace.Cycles.end(), [&](const TTraceCycle& c) {
      return frame >= c.FrameTime && frame < double(c.FrameTime) + c.Frames;
    });
    if (c == trace.Cycles.end() || c->State != TraceRolling) continue;
    const double sixteenth = 15.0 * c->FrameRate / c->BeatsPerMinute;
    const double since =
        frame - *std::prev(std::upper_bound(changes.begin(), changes.end(), frame));
    if (since < 4 * sixteenth) continue;
    const double at = double(c->Frame) + (frame - c->FrameTime);
    EXPECT_EQ(p.Index, std::llround(at / sixteenth)) << "tick " << i;
    EXPECT_LE(std::abs(at - double(p.Index) * sixteenth), 1.0)
        << "tick " << i << ", sixteenth " << p.Index << ", frames";
    ++judged;
  }
  EXPECT_GT(judged, r.Played.size() / 2);
}

INSTANTIATE_TEST_SUITE_P(JackTransportOnPipeWire, FollowerFramesTraceTest,
                         ::testing::Values("jack-transport-pipewire-tempo.trace",
                                           "jack-transport-pipewire-continue.trace"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param).find("tempo") != std::string::npos
                                      ? std::string("TempoChange")
                                      : std::string("Continue");
                         });

// Ardour after its tempo marker: the field stays at 133 while the position advances at 100; the
// tempo followed (and shown) is 100.
TEST(FollowerTraceTest, TempoFromHowThePositionAdvances) {
  const TTransportTrace trace =
      ReadTransportTrace(std::string(LUMIGRID_TESTDATA) + "/ardour7-roll.trace");
  ASSERT_FALSE(trace.Cycles.empty());
  const TReplay r = Replay(trace);
  bool seen100 = false, seen133 = false;
  double rolledAt = -1;  // where the transport last began to roll
  for (size_t i = 0; i < trace.Cycles.size(); ++i) {
    const TTraceCycle& c = trace.Cycles[i];
    if (c.State != TraceRolling) {
      rolledAt = -1;
      continue;
    }
    const double at = BeatCounted(c);
    if (rolledAt < 0) rolledAt = at;
    if (at < rolledAt + 4) continue;
    if (at >= 16 * 12 + 4 && at < 16 * 14) {
      EXPECT_NEAR(r.Bpm[i], 100, 0.1) << "bar " << c.Bar;
      seen100 = true;
    }
    if (at >= 16 * 2 && at < 16 * 11) {
      EXPECT_NEAR(r.Bpm[i], 133, 0.01) << "bar " << c.Bar;
      seen133 = true;
    }
  }
  EXPECT_TRUE(seen100 && seen133);
}

}  // namespace
