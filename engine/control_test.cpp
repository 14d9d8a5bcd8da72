// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/tick_engine.h"
#include "model/tables.h"
#include "testsupport/fake_midi.h"
#include "testsupport/fake_timer.h"
#include "testsupport/fake_window.h"

namespace {

using TCalls = std::vector<std::string>;

// Drives the engine's start, stop, speed and MIDI open and close code against fakes that log each
// call, so the tests compare exact call sequences as well as the engine's fields. No real timer
// runs: a tick happens only when a test calls Tick or the captured callback, which makes BarTick
// and the posted columns predictable. Return values are scripted in the fakes before the engine
// call that consumes them, and the logs are cleared once setup is done so that only the step under
// test is compared.
class ControlTest : public ::testing::Test {
 protected:
  TFakeMidi Midi;
  TFakeTimer Timer;
  TFakeWindow Window;
  TSessionSet Sessions;
  // Must stay the last member: the engine is built on the four others, and its destructor still
  // calls StopTimer and CloseMidiOut, so it has to be destroyed before the fakes.
  TEngine Engine{Midi, Timer, Window, Sessions};
};

TEST_F(ControlTest, OpenSendsTheProgramSetupInOrder) {
  Engine.OpenMidiOut();
  EXPECT_EQ(Engine.MidiOut, 7);
  // One Open plus the setup messages; asserting the size first keeps the indexing below within
  // bounds.
  ASSERT_EQ(Midi.Calls.size(), 11u);
  EXPECT_EQ(Midi.Calls[0].Kind, "Open");
  for (size_t i = 0; i < ProgramSetup.size(); ++i)
    EXPECT_EQ(Midi.Calls[1 + i], (TMidiCall{"ShortMsg", 7, ProgramSetup[i]})) << i;
}

TEST_F(ControlTest, FailedOpenSendsNothingAndCloseMakesNoCall) {
  Midi.OpenResult = MmSysErrNoDriver;
  Engine.OpenMidiOut();
  EXPECT_EQ(Engine.MidiOut, NoMidiOut);
  EXPECT_EQ(Midi.Calls.size(), 1u);
  Engine.CloseMidiOut();
  // The count is still 1 because CloseMidiOut returns at once when the handle is NoMidiOut.
  EXPECT_EQ(Midi.Calls.size(), 1u);
  // The tick still runs and moves the playhead.
  Engine.Tick();
  EXPECT_EQ(Window.Columns, std::vector<int32_t>{0});
}

TEST_F(ControlTest, StartTimerChoosesTheResolutionFromTheCaps) {
  struct TCase {
    uint32_t CapsResult;
    uint32_t Min;
    uint32_t Max;
    uint32_t Resolution;
  };
  // The resolution is min(max(Min, 10), Max): a Min of 15 gives 15, while a Max of 5 pulls the 10
  // down to 5. In the last row GetDevCaps fails with 97, so its caps are ignored and the default
  // of 10 stays.
  const TCase cases[] = {
      {0, 1, 1000000, 10},  // the default is also the lower bound
      {0, 15, 1000000, 15},
      {0, 1, 5, 5},  // never finer than the timer can give
      {97, 1, 5, 10},
  };
  for (const TCase& c : cases) {
    // Fresh fakes for each case, since the call log and the ids, which start at 100, would
    // otherwise carry over.
    TFakeMidi midi;
    TFakeTimer timer;
    timer.CapsResult = c.CapsResult;
    timer.Caps = {c.Min, c.Max};
    TEngine engine(midi, timer, Window, Sessions);
    engine.StartTimer();
    EXPECT_EQ(engine.TimerResolution, c.Resolution) << c.Min << " " << c.Max;
    const std::string res = std::to_string(c.Resolution);
    EXPECT_EQ(timer.Calls,
              (TCalls{"GetDevCaps 8", "BeginPeriod " + res, "SetEvent 180 " + res + " 1"}));
    EXPECT_EQ(engine.TimerId, 100u);
    // TimerProc is handed over as a plain callback, so this user value is its only way back to the
    // engine.
    EXPECT_EQ(timer.User, reinterpret_cast<uintptr_t>(&engine));
  }
}

TEST_F(ControlTest, TimerCallbackRunsTheEnginesTick) {
  Engine.StartTimer();
  ASSERT_NE(Timer.Callback, nullptr);
  Timer.Callback(Engine.TimerId, 0, Timer.User, 0, 0);
  EXPECT_EQ(Window.Columns, std::vector<int32_t>{0});
}

// A replacing timer's word of when its first tick is due goes to the outputs, and plays nothing.
TEST_F(ControlTest, WordOfTheNextTickGoesToTheOutputsAndPlaysNothing) {
  Engine.OpenMidiOut();
  Engine.StartTimer();
  Engine.Tick();
  Engine.SetTickPeriod(-50);
  Midi.Forget();
  // The 130000000 is the new period in ns: slider position -50 gives 180 - 50 = 130 ms.
  Timer.Callback(Engine.TimerId, TimerMsgNext, Timer.User, 7000000, 130000000);
  EXPECT_EQ(Midi.Calls, (std::vector<TMidiCall>{{"NextTickAt", Midi.OpenHandle, 7}}));
  EXPECT_EQ(Window.Columns, std::vector<int32_t>{0});
  EXPECT_EQ(Engine.BarTick, 1);
}

TEST_F(ControlTest, SliderPositionSetsTheTickPeriod) {
  Engine.StartTimer();
  struct TCase {
    int32_t Position;
    int32_t Period;
  };
  for (const TCase c : {TCase{-100, 80}, TCase{0, 180}, TCase{100, 280}}) {
    Timer.Calls.clear();
    Engine.SetTickPeriod(c.Position);
    EXPECT_EQ(Engine.TickPeriod, c.Period);
    ASSERT_FALSE(Timer.Calls.empty());
    // The fake numbers its timers consecutively, so the timer being replaced has the id just below
    // the current one.
    EXPECT_EQ(Timer.Calls[0], "SetEventAfter " + std::to_string(Engine.TimerId - 1) + " " +
                                  std::to_string(c.Period) + " 10 1");
  }
}

// The new timer goes on from the old one's last tick (the timer service's tests show how).
TEST_F(ControlTest, SetTickPeriodStartsTheNewTimerBeforeKillingTheOld) {
  // One id for each start in turn: 5 for StartTimer, 6 for the first change, 0 for a start that
  // fails, and 8 for the recovery.
  Timer.EventIds = {5, 6, 0, 8};
  Engine.StartTimer();
  ASSERT_EQ(Engine.TimerId, 5u);
  Timer.Calls.clear();
  Engine.SetTickPeriod(-50);
  EXPECT_EQ(Timer.Calls, (TCalls{"SetEventAfter 5 130 10 1", "KillEvent 5"}));
  EXPECT_EQ(Engine.TimerId, 6u);
  // A failing start still kills the old timer and leaves none.
  Timer.Calls.clear();
  Engine.SetTickPeriod(20);
  EXPECT_EQ(Timer.Calls, (TCalls{"SetEventAfter 6 200 10 1", "KillEvent 6"}));
  EXPECT_EQ(Engine.TimerId, 0u);
  // With no timer the kill of id 0 is made all the same.
  Timer.Calls.clear();
  Engine.SetTickPeriod(0);
  EXPECT_EQ(Timer.Calls, (TCalls{"SetEventAfter 0 180 10 1", "KillEvent 0"}));
  EXPECT_EQ(Engine.TimerId, 8u);
}

TEST_F(ControlTest, SetTickPeriodLeavesPlaybackStateAlone) {
  Sessions[0].Set(3, 2, 4);
  Engine.StartTimer();
  // Columns advance on every other tick, so ticks 1, 3 and 5 play columns 0, 1 and 2, and
  // PlayColumn is then 3.
  for (int t = 0; t < 5; ++t) Engine.Tick();  // the fifth tick plays column 2
  ASSERT_EQ(Engine.SoundingNotes.Count, 1);
  Engine.SetTickPeriod(60);
  EXPECT_EQ(Engine.BarTick, 5);
  EXPECT_EQ(Engine.Phase, 1);
  EXPECT_EQ(Engine.PlayColumn, 3);
  EXPECT_EQ(Engine.SoundingNotes.Count, 1);
  EXPECT_EQ(Engine.SoundingNotes.Note[0], RowNote(3, 32));
}

TEST_F(ControlTest, StopTimerKillsTheTimerAndEndsThePeriod) {
  // A minimum of 15 moves the resolution off the default, which shows that EndPeriod gets the same
  // value BeginPeriod was given.
  Timer.Caps = {15, 1000};
  Engine.StartTimer();
  Timer.Calls.clear();
  Engine.StopTimer();
  EXPECT_EQ(Timer.Calls, (TCalls{"KillEvent 100", "EndPeriod 15"}));
  EXPECT_EQ(Engine.TimerId, 0u);
}

// BeginPeriod comes before SetEvent, so a refused timer still leaves a period to end; PeriodBegun
// records that separately from TimerId.
TEST_F(ControlTest, StopTimerWithoutTimerStillEndsThePeriod) {
  Timer.EventIds = {0};
  Engine.StartTimer();
  ASSERT_EQ(Engine.TimerId, 0u);
  Timer.Calls.clear();
  Engine.StopTimer();
  EXPECT_EQ(Timer.Calls, (TCalls{"EndPeriod 10"}));
}

TEST_F(ControlTest, DroppedEngineEndsThePeriodItBegan) {
  TFakeMidi midi;
  TFakeTimer timer;
  timer.EventIds = {0};
  {
    TEngine engine(midi, timer, Window, Sessions);
    engine.StartTimer();
  }
  EXPECT_EQ(timer.Calls.back(), "EndPeriod 10");
  // After a proper StopTimer the drop makes no second call.
  Timer.Calls.clear();
  Engine.StartTimer();
  Engine.StopTimer();
  const size_t calls = Timer.Calls.size();
  Engine.StopTimer();
  EXPECT_EQ(Timer.Calls.size(), calls);
}

TEST_F(ControlTest, CloseAnswersStillPlayingWithResetsAndNoPause) {
  Engine.OpenMidiOut();
  Midi.Forget();
  // Still-playing answers are counted apart from failures: each gets a Reset and an immediate
  // retry, and the fourth Close succeeds.
  Midi.CloseResults = {MidiErrStillPlaying, MidiErrStillPlaying, MidiErrStillPlaying, 0};
  Engine.CloseMidiOut();
  const std::vector<TMidiCall> expected = {
      {"Close", 7, 0}, {"Reset", 7, 0}, {"Close", 7, 0}, {"Reset", 7, 0},
      {"Close", 7, 0}, {"Reset", 7, 0}, {"Close", 7, 0},
  };
  EXPECT_EQ(Midi.Calls, expected);
  EXPECT_EQ(Timer.Count("Sleep"), 0);
  EXPECT_EQ(Engine.MidiOut, NoMidiOut);
}

TEST_F(ControlTest, CloseGivesUpAfterEightFailuresWithPauses) {
  Engine.OpenMidiOut();
  Midi.Forget();
  Midi.CloseDefault = MmSysErrInvalHandle;
  Engine.CloseMidiOut();
  EXPECT_EQ(Midi.Count("Close"), 8);
  EXPECT_EQ(Midi.Count("Reset"), 0);
  // The pause comes before the failure is counted, so even the eighth and last failure sleeps.
  EXPECT_EQ(Timer.Calls, TCalls(8, "Sleep 100"));
  EXPECT_EQ(Engine.MidiOut, NoMidiOut);
  Midi.Forget();
  Engine.CloseMidiOut();
  EXPECT_TRUE(Midi.Calls.empty()) << "a closed output is not closed again";
}

TEST_F(ControlTest, CloseOfADeviceThatNeverStopsPlayingEnds) {
  Engine.OpenMidiOut();
  Midi.Forget();
  Midi.CloseDefault = MidiErrStillPlaying;
  Engine.CloseMidiOut();
  // Once the resets are used up, a still-playing answer counts as an ordinary failure, which adds
  // eight more closes, each with a pause.
  EXPECT_EQ(Midi.Count("Reset"), TEngine::StillPlayingLimit);
  EXPECT_EQ(Midi.Count("Close"), TEngine::StillPlayingLimit + 8);
  EXPECT_EQ(Timer.Count("Sleep"), 8);
  EXPECT_EQ(Engine.MidiOut, NoMidiOut);
}

TEST_F(ControlTest, ResetSilencesTheOutputAndKeepsSoundingNotes) {
  Engine.OpenMidiOut();
  Sessions[0].Set(0, 0, 1);
  Engine.Tick();
  Midi.Forget();
  Engine.ResetMidiOut();
  EXPECT_EQ(Midi.Calls, (std::vector<TMidiCall>{{"Reset", 7, 0}}));
  // The reset goes to the device alone; the engine's own list of struck notes is left as it was.
  EXPECT_EQ(Engine.SoundingNotes.Count, 1);
}

}  // namespace

namespace {

// A follower takes the ticks over: the timer dies, slider moves only note the period, and the
// timer comes back at the slider's period when the ticks are given back, never after StopTimer.
TEST_F(ControlTest, FollowerTakesTheTicksOverAndGivesThemBack) {
  Engine.StartTimer();
  const uint32_t first = Engine.TimerId;
  ASSERT_NE(first, 0u);
  Timer.Calls.clear();
  Engine.TakeTicks();
  EXPECT_EQ(Engine.TimerId, 0u);
  EXPECT_EQ(Timer.Calls, (TCalls{"KillEvent " + std::to_string(first)}));
  Engine.SetTickPeriod(-100);
  EXPECT_EQ(Engine.TickPeriod, 80);
  EXPECT_EQ(Engine.SliderPeriod(), 80);
  EXPECT_EQ(Engine.TimerId, 0u);
  // Still only the kill: while Following is set, SetTickPeriod stores the period and returns
  // before it touches the timer.
  EXPECT_EQ(Timer.Calls.size(), 1u);
  Engine.GiveTicksBack();
  EXPECT_NE(Engine.TimerId, 0u);
  EXPECT_EQ(Timer.Calls.back(), "SetEvent 80 10 1");
  Engine.GiveTicksBack();  // a second time changes nothing
  EXPECT_EQ(Timer.Calls.size(), 2u);

  // StopTimer finds no timer to kill here but still sets TimerStopped, and that keeps
  // GiveTicksBack from starting a new one.
  Engine.TakeTicks();
  Engine.StopTimer();
  Timer.Calls.clear();
  Engine.GiveTicksBack();
  EXPECT_EQ(Engine.TimerId, 0u);
  EXPECT_TRUE(Timer.Calls.empty());
}

}  // namespace
