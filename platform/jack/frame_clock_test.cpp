// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/jack/frame_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "testsupport/line_fit.h"

namespace {

constexpr uint32_t Rate = 48000;        // frames per second
constexpr uint32_t CycleFrames = 1024;  // frames per cycle
constexpr int64_t Ms = 1000000;         // ns
constexpr int64_t Us = 1000;            // ns

// A small generator of its own, so that the figures do not depend on the standard library.
struct TRandom {
  uint64_t State = 0x9E3779B97F4A7C15ull;
  // Uniform in [0, 1).
  double Next() {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return double(State >> 11) / double(uint64_t(1) << 53);
  }
};

// A server whose cycles start on its own clock, which runs `ppm` (changing by `ppmPerMinute`)
// off CLOCK_MONOTONIC, and a process callback that sees each start `late(k)` ns late.
struct TServer {
  double Ppm = 0;
  double PpmPerMinute = 0;
  std::function<int64_t(int64_t cycle)> Late = [](int64_t) { return int64_t(0); };
  int64_t FirstNs = 1000 * Ms * 1000;  // start time of cycle 0, ns: about 17 minutes of uptime
  uint32_t FirstFrame = 4000000000u;   // near the wrap of JACK's 32-bit frame count

  // The true start time of cycle `k`, ns.
  double StartOf(int64_t k) const {
    const double nominal = 1e9 / Rate * CycleFrames;
    const double minutes = double(k) * nominal / 60e9;
    const double ppm = Ppm + PpmPerMinute * minutes / 2;
    return double(FirstNs) + double(k) * nominal * (1 + ppm * 1e-6);
  }
};

// Places events as the port does: each cycle, after the clock has taken it, the events whose
// moment falls in it go at the frame the clock's line gives. Returns the frame of every event.
std::vector<int64_t> Place(const TServer& server, TFrameClock& clock,
                           const std::vector<int64_t>& eventsNs, int64_t cycles,
                           const std::function<int64_t(int64_t)>& frameJump = nullptr) {
  std::vector<int64_t> frames(eventsNs.size(), -1);
  size_t next = 0;
  int64_t skipped = 0;
  for (int64_t k = 0; k < cycles && next < eventsNs.size(); ++k) {
    if (frameJump) skipped += frameJump(k);
    const uint32_t first = server.FirstFrame + uint32_t(k * CycleFrames + skipped);
    const int64_t start = int64_t(std::llround(server.StartOf(k))) + server.Late(k);
    clock.Observe(first, CycleFrames, start, Rate);
    const int64_t from = clock.TimeOf(first);
    const int64_t to = clock.TimeOf(first + CycleFrames);
    while (next < eventsNs.size() && eventsNs[next] < to) {
      // One that fell between the last cycle's end and this one's start, as the line moved
      // earlier, goes first in this cycle, as the port places it.
      const double offset =
          std::max(0.0, double(eventsNs[next] - from) * CycleFrames / double(to - from));
      frames[next] = int64_t(server.FirstFrame) + k * CycleFrames + skipped + std::llround(offset);
      ++next;
    }
  }
  return frames;
}

// The ticks of a grid (period `periodNs` from `startNs`) with their six clocks each: tick k's
// clock j is due at start + (k + j / 6) × period.
std::vector<int64_t> Grid(int64_t startNs, int64_t periodNs, int ticks) {
  std::vector<int64_t> out;
  for (int k = 0; k < ticks; ++k)
    for (int j = 0; j < 6; ++j) out.push_back(startNs + k * periodNs + j * periodNs / 6);
  return out;
}

// How far, in frames, the furthest event lies from a listener's grid: a least-squares line
// through the ticks' frames, clocks at tick + j/6 of the line's period.
double WorstFromListenersGrid(const std::vector<int64_t>& frames, size_t from, size_t to) {
  std::vector<std::pair<double, double>> ticks;
  for (size_t i = from; i < to; i += 6)
    ticks.emplace_back(double((i - from) / 6), double(frames[i] - frames[from]));
  const TFittedLine line = FitLine(ticks);
  double worst = 0;
  for (size_t i = from; i < to; ++i) {
    if (frames[i] < 0) return 1e9;  // not placed
    const double x = double((i - from) / 6) + double((i - from) % 6) / 6;
    worst = std::max(worst, std::abs(double(frames[i] - frames[from]) - line.At(x)));
  }
  return worst;
}

constexpr int64_t Period = 80 * Ms;  // the fastest tick
constexpr int64_t Settle = 2000 * Ms;

// Grids of a minute on servers whose callbacks wake late by varying amounts, with clocks drifting
// apart: every note and clock lies within a frame of the listener's grid (half a frame is the
// rounding to whole frames), and the line keeps up with the drift. A new line starts at the
// nominal rate and takes a drift into its slope over half a minute or so; until then a grid on
// clocks 50 ppm apart (a sound card's crystal far off) bends by several frames. A callback whose
// earliest wake-up wanders by a tenth of a millisecond for seconds at a time, as on a virtual
// machine, must not bend the grid at all.
TEST(FrameClockTest, EventsOfAGridLieOnAnEvenLineDespiteJitterAndDrift) {
  TRandom random;
  struct TCase {
    const char* Name;
    double Ppm, PpmPerMinute;
    std::function<int64_t(int64_t)> Late;
    int FromTick;  // the first tick of the even stretch (12.5 a second)
  };
  const TCase cases[] = {
      {"exact stamps", 0, 0, [](int64_t) { return int64_t(0); }, 0},
      {"exact stamps, clocks 10 ppm apart", 10, 0, [](int64_t) { return int64_t(0); }, 375},
      {"exact stamps, clocks 50 ppm apart", 50, 0, [](int64_t) { return int64_t(0); }, 500},
      {"wake-ups up to 60 µs late, drift changing", -10, 2,
       [&](int64_t) { return int64_t(random.Next() * 60 * Us); }, 375},
      {"wake-ups late, one in twenty by up to 5 ms, one by 14 ms", 5, 0,
       [&](int64_t k) {
         if (k == 1500) return 14 * Ms;
         const double r = random.Next();
         return int64_t(r < 0.05 ? r * 100 * 5 * Ms : r * 80 * Us);
       },
       250},
      // The earliest wake-up 120 µs later for 8 s of every 20, and up to 300 µs of scatter.
      {"earliest wake-up wandering by 120 µs", 0, 0,
       [&](int64_t k) {
         const int64_t floor = (k / 375) % 5 < 2 ? 120 * Us : 0;
         return floor + int64_t(random.Next() * random.Next() * 300 * Us);
       },
       0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServer server;
    server.Ppm = c.Ppm;
    server.PpmPerMinute = c.PpmPerMinute;
    server.Late = c.Late;
    TFrameClock clock;
    const int ticks = 60000 / 80;
    const std::vector<int64_t> events = Grid(server.FirstNs + Settle, Period, ticks);
    const int64_t cycles = 64 * int64_t(Rate) / CycleFrames;
    const std::vector<int64_t> frames = Place(server, clock, events, cycles);
    EXPECT_LE(WorstFromListenersGrid(frames, size_t(c.FromTick) * 6, frames.size()), 1.0);
    EXPECT_EQ(clock.Lines(), 1);
    // At the end the line is still on the server's clock: within 0.3 ms, about the wander it
    // leaves alone (50 ppm of a minute would be 3 ms).
    const int64_t k = cycles - 1;
    const uint32_t last = server.FirstFrame + uint32_t(k * CycleFrames);
    EXPECT_NEAR(double(clock.TimeOf(last)), server.StartOf(k), 300 * Us);
  }
}

// A speed change starts a new grid from its first tick; each grid is even on its own.
TEST(FrameClockTest, ASpeedChangeStartsANewGrid) {
  TServer server;
  TRandom random;
  server.Late = [&](int64_t) { return int64_t(random.Next() * 60 * Us); };
  TFrameClock clock;
  std::vector<int64_t> events = Grid(server.FirstNs + Settle, Period, 100);
  const size_t firstGrid = events.size();
  const int64_t changeAt = server.FirstNs + Settle + 99 * Period + 71 * Ms;
  for (int64_t ns : Grid(changeAt, 130 * Ms, 100)) events.push_back(ns);
  const std::vector<int64_t> frames = Place(server, clock, events, 40 * int64_t(Rate) / 1024);
  EXPECT_LE(WorstFromListenersGrid(frames, 0, firstGrid), 1.0);
  EXPECT_LE(WorstFromListenersGrid(frames, firstGrid, frames.size()), 1.0);
  EXPECT_EQ(clock.Lines(), 1);
}

// Breaks in the server's clock: frames skipped (an xrun on PipeWire), time lost without frames
// (jackd's dummy backend starved of the processor), a server that starts afresh. Each starts a
// new line, and the events after it are even again; a single late cycle does not.
TEST(FrameClockTest, BreaksInTheServersClockStartANewLine) {
  struct TCase {
    const char* Name;
    std::function<int64_t(int64_t)> Late;       // ns a cycle's start is seen late
    std::function<int64_t(int64_t)> FrameJump;  // frames skipped before a cycle
    bool Restart;                               // Reset before the break
    int64_t Lines;
  };
  constexpr int64_t Break = 900;  // the cycle at which the clock breaks
  const TCase cases[] = {
      {"frames skipped", [](int64_t) { return int64_t(0); },
       [](int64_t k) { return k == Break ? int64_t(3 * 1024 + 17) : int64_t(0); }, false, 2},
      {"time lost", [](int64_t k) { return k >= Break ? 68 * Ms : int64_t(0); }, nullptr, false, 2},
      {"a new server", [](int64_t) { return int64_t(0); }, nullptr, true, 2},
      {"one stall", [](int64_t k) { return k == Break ? 30 * Ms : int64_t(0); }, nullptr, false, 1},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TServer server;
    server.Late = c.Late;
    TFrameClock clock;
    // The events of the first stretch, and those of a stretch after the break once it settled.
    const int64_t breakNs = int64_t(server.StartOf(Break));
    std::vector<int64_t> events = Grid(server.FirstNs + Settle, Period, 150);
    const size_t first = events.size();
    for (int64_t ns : Grid(breakNs + Settle, Period, 150)) events.push_back(ns);
    std::vector<int64_t> frames;
    if (c.Restart) {
      const std::vector<int64_t> before(events.begin(), events.begin() + long(first));
      frames = Place(server, clock, before, Break);
      clock.Reset();
      TServer next = server;
      next.FirstNs = breakNs;
      next.FirstFrame = 12345;
      const std::vector<int64_t> after(events.begin() + long(first), events.end());
      const std::vector<int64_t> more = Place(next, clock, after, 2000);
      frames.insert(frames.end(), more.begin(), more.end());
    } else {
      frames = Place(server, clock, events, 2000, c.FrameJump);
    }
    ASSERT_EQ(frames.size(), events.size());
    EXPECT_LE(WorstFromListenersGrid(frames, 0, first), 1.0);
    EXPECT_LE(WorstFromListenersGrid(frames, first, frames.size()), 1.0);
    EXPECT_EQ(clock.Lines(), c.Lines);
  }
}

// A line begun on a cycle seen 3 ms late moves to the earliest starts while it settles.
TEST(FrameClockTest, ALateFirstCycleIsForgottenWhileSettling) {
  TServer server;
  server.Late = [](int64_t k) { return k == 0 ? 3 * Ms : int64_t(5 * Us); };
  TFrameClock clock;
  const std::vector<int64_t> events = Grid(server.FirstNs + 600 * Ms, Period, 100);
  Place(server, clock, events, 200);
  const uint32_t frame = server.FirstFrame + 199 * CycleFrames;
  EXPECT_NEAR(double(clock.TimeOf(frame)), server.StartOf(199) + 5 * Us, 2 * Us);
}

}  // namespace
