// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/jack/jack_timebase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

constexpr uint32_t CycleFrames = 1024;

TTickMark Mark(int64_t index, uint32_t frame, int64_t periodMs) {
  TTickMark m;
  m.Valid = true;
  m.Frame = frame;
  m.Index = index;
  m.PeriodNs = periodMs * 1000000;
  m.PeriodFrames = double(periodMs) * 48;  // 48 kHz
  return m;
}

struct TBbtCase {
  const char* Name;
  TTickMark Tick;
  uint32_t Frame;
  TBbt Want;
};

// A tick is a sixteenth: four to a beat of 1920 BBT ticks, sixteen to a bar; the part of a tick
// that has passed is counted to the nearest BBT tick, and an overdue tick rests just short of the
// next one.
TEST(JackTimebaseTest, PositionComesFromTheTickCount) {
  const std::vector<TBbtCase> cases = {
      {"first tick, on its frame", Mark(0, 5000, 180), 5000, {1, 1, 0, 250.0 / 3}},
      {"sixth tick", Mark(5, 5000, 180), 5000, {1, 2, 480, 250.0 / 3}},
      {"half through the last of a bar", Mark(15, 5000, 180), 5000 + 4320, {1, 4, 1680, 250.0 / 3}},
      {"seventeenth tick opens bar 2", Mark(16, 0, 180), 0, {2, 1, 0, 250.0 / 3}},
      {"a frame short of the next tick rounds onto it",
       Mark(63, 100, 80),
       100 + 3839,
       {5, 1, 0, 187.5}},
      {"overdue: rests a BBT tick short", Mark(63, 100, 80), 100 + 3840 * 2, {4, 4, 1919, 187.5}},
      {"slowest tempo", Mark(0, 0, 280), 0, {1, 1, 0, 15000.0 / 280}},
      {"frame counter wraps", Mark(1, 0xFFFFFF00u, 100), 0x100, {1, 1, 480 + 51, 150}},
  };
  for (const TBbtCase& c : cases) {
    const TBbt got = BbtAt(c.Tick, c.Frame);
    EXPECT_EQ(got.Bar, c.Want.Bar) << c.Name;
    EXPECT_EQ(got.Beat, c.Want.Beat) << c.Name;
    EXPECT_EQ(got.Tick, c.Want.Tick) << c.Name;
    EXPECT_NEAR(got.BeatsPerMinute, c.Want.BeatsPerMinute, 1e-9) << c.Name;
  }
}

// A server of cycles of 1024 frames: what the master writes in one cycle is what the next cycle's
// query shows, as on jackd2 and PipeWire. Another client may write instead, and a request to
// locate may put its own position in for a cycle.
struct TFakeServer {
  TTickMark Tick;
  TJackTimebase Timebase{Tick};
  jack_position_t Shown{};  // what jack_transport_query answers this cycle
  jack_transport_state_t State = JackTransportStopped;
  uint32_t Frame = 0;  // first frame of the next cycle
  bool CallsUs = false;

  // One cycle. The master is called back while rolling or when `newPosition`.
  void Cycle(bool newPosition = false) {
    Timebase.BeginCycle(Frame, CycleFrames, State, Shown);
    if (CallsUs && (State == JackTransportRolling || newPosition)) {
      jack_position_t next = Shown;
      Timebase.Publish(&next);
      Shown = next;
    }
    Frame += CycleFrames;
  }
  void Cycles(int n) {
    for (int i = 0; i < n; ++i) Cycle();
  }
  // The request granted: the server calls back at once with a new position.
  void Grant() {
    ASSERT_TRUE(Timebase.BeginAsking());
    CallsUs = true;
    Cycle(true);
  }
  // Another client's position on the transport.
  void Other(int32_t bar) {
    Shown.valid = JackPositionBBT;
    Shown.bar = bar;
    Shown.beat = 1;
    Shown.tick = 0;
    Shown.beats_per_minute = 120;
  }
};

// Granted, LUMIGRID publishes the position at the first frame of the cycle in which the others
// read it, and stays master across a stopped transport that calls nobody back.
TEST(JackTimebaseTest, PublishesWhereTheTicksStandAtTheCycleTheOthersReadIt) {
  TFakeServer s;
  s.Tick = Mark(20, 0, 100);  // 4800 frames a tick
  s.Grant();
  EXPECT_TRUE(s.Timebase.Leading());
  s.State = JackTransportRolling;
  for (int i = 0; i < 4; ++i) {
    const uint32_t next = s.Frame + CycleFrames;  // the frame the write will be read at
    s.Cycle();
    const TBbt want = BbtAt(s.Tick, next);
    EXPECT_EQ(s.Shown.valid, JackPositionBBT);
    EXPECT_EQ((TBbt{s.Shown.bar, s.Shown.beat, s.Shown.tick, s.Shown.beats_per_minute}), want);
    EXPECT_EQ(s.Shown.beats_per_bar, 4);
    EXPECT_EQ(s.Shown.beat_type, 4);
    EXPECT_EQ(s.Shown.ticks_per_beat, 1920);
    EXPECT_EQ(s.Shown.bar_start_tick, (want.Bar - 1) * 4 * 1920);
  }
  s.State = JackTransportStopped;
  s.Cycles(50);
  EXPECT_TRUE(s.Timebase.Leading());
  EXPECT_FALSE(s.Timebase.Foreign());
}

// Before the first tick there is no position: none is published, and that counts as ours.
TEST(JackTimebaseTest, NoPositionBeforeTheFirstTick) {
  TFakeServer s;
  s.Grant();
  s.State = JackTransportRolling;
  s.Cycles(5);
  EXPECT_EQ(s.Shown.valid & JackPositionBBT, 0);
  EXPECT_TRUE(s.Timebase.Leading());
  s.Tick = Mark(0, s.Frame, 180);
  s.Cycles(2);
  EXPECT_EQ(s.Shown.valid, JackPositionBBT);
  EXPECT_TRUE(s.Timebase.Leading());
}

// A tick that comes late after the position had rounded onto it: the position holds rather than
// go back.
TEST(JackTimebaseTest, PositionNeverGoesBack) {
  TFakeServer s;
  s.State = JackTransportRolling;
  // The next cycle's first frame, 5024, lies a frame short of the tick's end: rounds onto the
  // next tick.
  s.Frame = 4000;
  s.Tick = Mark(7, 5024 - 3839, 80);
  s.Grant();
  EXPECT_EQ(s.Shown.beat, 3);
  EXPECT_EQ(s.Shown.tick, 0);
  s.Cycle();  // the tick is overdue now
  EXPECT_EQ(s.Shown.beat, 3);
  EXPECT_EQ(s.Shown.tick, 0);
}

struct TTakeOverCase {
  const char* Name;
  jack_transport_state_t State;
  int ForeignCycles;  // cycles in a row the other position shows
  bool CalledBack;    // LUMIGRID is still called back: a locate request, answered
};

// The server does not say when another client takes the timebase over: a position not ours for
// two cycles in a row ends mastership; a locate request's own position, shown for the one cycle in
// which the master answers it, does not.
TEST(JackTimebaseTest, AnotherMastersPositionEndsMastership) {
  const std::vector<TTakeOverCase> cases = {
      {"stopped, a locate request", JackTransportStopped, 1, true},
      {"rolling, a locate request", JackTransportRolling, 1, true},
      {"stopped, taken over", JackTransportStopped, 2, false},
      {"rolling, taken over", JackTransportRolling, 2, false},
  };
  for (const TTakeOverCase& c : cases) {
    TFakeServer s;
    s.Tick = Mark(3, 0, 120);
    s.State = c.State;
    s.Grant();
    s.Cycle();
    for (int i = 0; i < c.ForeignCycles; ++i) {
      s.Other(9);
      s.Timebase.BeginCycle(s.Frame, CycleFrames, s.State, s.Shown);
      if (c.CalledBack) {
        jack_position_t next = s.Shown;
        s.Timebase.Publish(&next);
        s.Shown = next;
      }
      s.Frame += CycleFrames;
    }
    s.CallsUs = c.CalledBack;
    s.Cycle();
    EXPECT_EQ(s.Timebase.Leading(), c.CalledBack) << c.Name;
    EXPECT_EQ(s.Timebase.Foreign(), !c.CalledBack) << c.Name;
  }
}

// A rolling transport that stops calling LUMIGRID back has a new master, also one whose position
// happens to match.
TEST(JackTimebaseTest, RollingWithoutCallbackEndsMastership) {
  TFakeServer s;
  s.Tick = Mark(3, 0, 120);
  s.State = JackTransportRolling;
  s.Grant();
  s.Cycles(3);
  s.CallsUs = false;
  s.Cycles(2);
  EXPECT_TRUE(s.Timebase.Leading());
  s.Cycle();
  EXPECT_FALSE(s.Timebase.Leading());
}

// PipeWire grants nothing yet answers 0: without a callback within AnswerCycles the request has
// failed, and LUMIGRID may ask again. A refusal at once (jackd2's EBUSY) ends it at once.
TEST(JackTimebaseTest, UnansweredRequestFails) {
  TFakeServer s;
  s.Other(2);
  ASSERT_TRUE(s.Timebase.BeginAsking());
  EXPECT_FALSE(s.Timebase.BeginAsking());
  s.Cycles(int(TJackTimebase::AnswerCycles) + 2);
  EXPECT_FALSE(s.Timebase.Leading());
  EXPECT_TRUE(s.Timebase.Foreign());
  ASSERT_TRUE(s.Timebase.BeginAsking());
  s.Timebase.AskRefused();
  EXPECT_TRUE(s.Timebase.BeginAsking());
}

// A master that leaves its position out for a cycle, or a few (a relocation; PipeWire with a
// stopped jack_transport), still holds the timebase: it is not asked for until no position has
// been there for FreeCycles cycles in a row.
TEST(JackTimebaseTest, APositionLeftOutForACycleIsNotAFreeTimebase) {
  TFakeServer s;
  s.CallsUs = false;
  s.Shown.valid = JackPositionBBT;
  s.Shown.bar = 5;
  s.Shown.beat = 1;
  s.Shown.tick = 0;
  s.Shown.beats_per_minute = 133;
  s.Cycles(3);
  EXPECT_TRUE(s.Timebase.Foreign());
  s.Shown.valid = jack_position_bits_t(0);
  s.Cycles(TJackTimebase::FreeCycles - 1);
  EXPECT_FALSE(s.Timebase.TransportFree());
  s.Shown.valid = JackPositionBBT;
  s.Cycles(1);
  s.Shown.valid = jack_position_bits_t(0);
  s.Cycles(TJackTimebase::FreeCycles - 1);
  EXPECT_FALSE(s.Timebase.TransportFree());
  s.Cycles(1);
  EXPECT_TRUE(s.Timebase.TransportFree());
}

// The other master lets go: the transport has no BBT, which ends any mastership still believed
// and leaves the transport free to ask for.
TEST(JackTimebaseTest, ClearedPositionIsFree) {
  TFakeServer s;
  s.Tick = Mark(3, 0, 120);
  s.Grant();
  s.CallsUs = false;
  s.Shown.valid = jack_position_bits_t(0);
  s.Cycles(2);
  EXPECT_FALSE(s.Timebase.Leading());
  EXPECT_FALSE(s.Timebase.Foreign());
  EXPECT_TRUE(s.Timebase.BeginAsking());
}

}  // namespace
