// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/tick_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "model/tables.h"
#include "smf/framing.h"
#include "testsupport/fake_midi.h"
#include "testsupport/fake_timer.h"
#include "testsupport/fake_window.h"

namespace {

// While set, every allocation of this test program fails as it would with memory exhausted; lets
// a test make the growth of a recording fail in the middle of a tick.
std::atomic<bool> FailAllocations{false};

}  // namespace

// Kept out of line: g++ inlines them into a delete and then takes the malloc and free of the pair
// for a mismatch with the new of the caller.
[[gnu::noinline]] void* operator new(size_t size) {
  if (FailAllocations.load(std::memory_order_relaxed)) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  std::free(p);
}
[[gnu::noinline]] void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

using TBytes = std::vector<uint8_t>;

constexpr THMidiOut Device = 7;

// Packed short messages as the device receives them.
constexpr uint32_t Full(uint32_t status, uint32_t note, uint32_t velocity) {
  return status | note << 8 | velocity << 16;
}
constexpr uint32_t Running(uint32_t note, uint32_t velocity) {
  return note | velocity << 8;
}

// The three accompaniment messages of a tick.
std::vector<uint32_t> Accompaniment(int half, int phase) {
  return {TickMessages[half][phase][0], TickMessages[half][phase][1], TickMessages[half][phase][2]};
}

std::vector<uint32_t> Concat(std::vector<uint32_t> a, const std::vector<uint32_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TBytes Chunk(int half, int phase) {
  return TBytes(TickChunks[half][phase], TickChunks[half][phase] + 12);
}

TBytes Concat(TBytes a, const TBytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// An engine with the device open as handle 7 and no timer: the test calls Tick() itself.
class TickTest : public ::testing::Test {
 protected:
  TickTest() { Engine.MidiOut = Device; }

  TGridItem& Session(int s = 0) { return Sessions[s]; }

  // Runs one tick and returns the messages it sent.
  std::vector<uint32_t> TickMessagesSent() {
    Midi.Forget();
    Engine.Tick();
    return Midi.Messages;
  }

  void StartRecording() { Engine.StartRecording(NewRecordBuffer(180)); }

  // The recording's bytes after its 37-byte setup (read between ticks only).
  TBytes Recorded() {
    const TRecordBuffer* body = Engine.RecordBuffer.load();
    if (body == nullptr) return {};
    return TBytes(body->Data() + 37, body->Data() + body->Size());
  }

  TFakeMidi Midi;
  TFakeTimer Timer;
  TFakeWindow Window;
  TSessionSet Sessions;
  TEngine Engine{Midi, Timer, Window, Sessions};
};

TEST_F(TickTest, FirstTickPlaysColumnZeroOverTheAccompaniment) {
  const std::vector<uint32_t> sent = TickMessagesSent();
  EXPECT_EQ(sent, (std::vector<uint32_t>{0x0050249A, 0x007F2490, 0x007F1F80}));
  for (const TMidiCall& c : Midi.Calls) EXPECT_EQ(c.Handle, Device);
  EXPECT_EQ(Window.Columns, std::vector<int32_t>{0});
  EXPECT_EQ(Engine.PlayColumn, 1);
  EXPECT_EQ(Engine.Phase, 1);
  EXPECT_EQ(Engine.BarTick, 1);
}

TEST_F(TickTest, TimerProcRunsTheTickOfTheEngineItIsGiven) {
  TEngine::TimerProc(1, 0, reinterpret_cast<uintptr_t>(&Engine), 0, 0);
  EXPECT_EQ(Midi.Messages, Accompaniment(0, 0));
  EXPECT_EQ(Engine.BarTick, 1);
}

// Each tick's time goes with everything it sends: its clock, every message (accompaniment,
// note-offs in running status, note-ons) and the column, each with the due time and period the
// timer handed and the tick's index; a tick due now carries 0.
TEST_F(TickTest, EveryMessageAndTheColumnCarryTheTimeOfTheirTick) {
  Session().Set(0, 0, 1);
  Session().Set(5, 0, 1);
  Session().Set(9, 1, 2);
  struct TCase {
    int64_t Due, Period;
    int32_t Column;  // posted, -1 none
  };
  const TCase cases[] = {
      {0, 0, 0}, {7'000'000'000, 180'000'000, -1}, {7'180'000'000, 90'000'000, 1}};
  for (int64_t k = 0; k < 3; ++k) {
    const TCase& c = cases[k];
    SCOPED_TRACE(k);
    Midi.Forget();
    Window.Columns.clear();
    Window.Times.clear();
    TEngine::TimerProc(1, 0, reinterpret_cast<uintptr_t>(&Engine), c.Due, c.Period);
    auto isTheTick = [&](const TTickTime& t) {
      return t.DueNs == c.Due && t.PeriodNs == c.Period && t.Index == k && t.Cue == TTickCue::None;
    };
    ASSERT_EQ(Midi.Clocks.size(), 1u);
    EXPECT_TRUE(isTheTick(Midi.Clocks[0]));
    ASSERT_EQ(Midi.Times.size(), Midi.Messages.size());
    EXPECT_GE(Midi.Messages.size(), c.Column == 1 ? 5u : 1u);
    for (const TTickTime& t : Midi.Times) EXPECT_TRUE(isTheTick(t)) << t.DueNs;
    if (c.Column < 0) {
      EXPECT_TRUE(Window.Columns.empty());
      continue;
    }
    EXPECT_EQ(Window.Columns, std::vector<int32_t>{c.Column});
    ASSERT_EQ(Window.Times.size(), 1u);
    EXPECT_TRUE(isTheTick(Window.Times[0]));
  }
}

TEST_F(TickTest, PhaseOneTickSendsOnlyTheAccompaniment) {
  Session().Set(0, 0, 1);
  Session().Set(0, 1, 1);
  Engine.Tick();
  StartRecording();
  EXPECT_EQ(TickMessagesSent(), Accompaniment(0, 1));
  EXPECT_EQ(Recorded(), Chunk(0, 1));
  EXPECT_EQ(Window.Columns, std::vector<int32_t>{0});
  EXPECT_EQ(Engine.PlayColumn, 1);
  EXPECT_EQ(Engine.SoundingNotes.Count, 1);
}

TEST_F(TickTest, SameColourRowsUseRunningStatusOnDeviceAndInRecording) {
  Session().Set(30, 0, 3);  // note 38
  Session().Set(31, 0, 3);  // note 36
  StartRecording();
  EXPECT_EQ(TickMessagesSent(), Concat(Accompaniment(0, 0), {0x007F2693, 0x7F24}));
  EXPECT_EQ(Recorded(), Concat(Chunk(0, 0), {0x00, 0x93, 0x26, 0x7F, 0x00, 0x24, 0x7F}));
  Engine.Tick();
  EXPECT_EQ(TickMessagesSent(), Concat(Accompaniment(0, 0), {0x00002683, 0x0024}));
  EXPECT_EQ(Recorded(),
            Concat(Concat(Concat(Chunk(0, 0), {0x00, 0x93, 0x26, 0x7F, 0x00, 0x24, 0x7F}),
                          Concat(Chunk(0, 1), Chunk(0, 0))),
                   {0x00, 0x83, 0x26, 0x00, 0x00, 0x24, 0x00}));
}

TEST_F(TickTest, AlternatingColoursAllCarryTheirStatus) {
  Session().Set(10, 0, 1);  // note 72
  Session().Set(17, 0, 2);  // note 60
  Session().Set(24, 0, 1);  // note 48
  EXPECT_EQ(
      TickMessagesSent(),
      Concat(Accompaniment(0, 0), {Full(0x91, 72, 127), Full(0x92, 60, 127), Full(0x91, 48, 127)}));
}

TEST_F(TickTest, TopAndBottomRowsPlayTheEndsOfTheRange) {
  Session().Set(0, 0, 8);
  Session().Set(31, 0, 4);
  EXPECT_EQ(TickMessagesSent(),
            Concat(Accompaniment(0, 0), {Full(0x98, 89, 127), Full(0x94, 36, 127)}));
}

TEST_F(TickTest, CountersWrapAndEachTickSendsItsHalfBarsAccompaniment) {
  // Two passes over the board. Column c is played at BarTick 2 × (c mod 8).
  for (int t = 0; t < 128; ++t) {
    ASSERT_EQ(Engine.BarTick, t % 16) << "tick " << t;
    ASSERT_EQ(Engine.Phase, t % 2) << "tick " << t;
    ASSERT_EQ(Engine.PlayColumn, (t + 1) / 2 % 32) << "tick " << t;
    const std::vector<uint32_t> sent = TickMessagesSent();
    ASSERT_EQ(sent, Accompaniment(HalfBar(t % 16), t % 2)) << "tick " << t;
  }
  std::vector<int32_t> expected;
  for (int pass = 0; pass < 2; ++pass)
    for (int32_t c = 0; c < 32; ++c) expected.push_back(c);
  EXPECT_EQ(Window.Columns, expected);
  // BarTick 7 is still the first half-bar, 8 the second.
  Engine.BarTick = 7;
  Engine.Phase = 1;
  EXPECT_EQ(TickMessagesSent(), Accompaniment(0, 1));
  EXPECT_EQ(Engine.BarTick, 8);
  EXPECT_EQ(TickMessagesSent(), Accompaniment(1, 0));
}

TEST_F(TickTest, FullColumnFillsSoundingNotesAndIsEndedNextNoteTick) {
  for (int32_t r = 0; r < 32; ++r) Session().Set(r, 0, 1 + r % 8);
  const std::vector<uint32_t> on = TickMessagesSent();
  ASSERT_EQ(on.size(), 3u + 32u);
  ASSERT_EQ(Engine.SoundingNotes.Count, 32);
  for (int32_t r = 0; r < 32; ++r) {
    EXPECT_EQ(Engine.SoundingNotes.Colour[r], 1 + r % 8);
    EXPECT_EQ(Engine.SoundingNotes.Note[r], RowNote(r, 32));
    EXPECT_EQ(on[3 + r], Full(0x90 | (1 + r % 8), RowNote(r, 32), 127));
  }
  Engine.Tick();
  const std::vector<uint32_t> off = TickMessagesSent();
  ASSERT_EQ(off.size(), 3u + 32u);
  for (int32_t r = 0; r < 32; ++r)
    EXPECT_EQ(off[3 + r], Full(0x80 | (1 + r % 8), RowNote(r, 32), 0));
  EXPECT_EQ(Engine.SoundingNotes.Count, 0);
}

TEST_F(TickTest, SessionSwitchEndsTheOldNotesAndPlaysTheNewSession) {
  Session(0).Set(5, 0, 1);  // note 81
  Session(0).Set(6, 1, 1);  // would be played if the switch were missed
  Session(5).Set(6, 1, 2);  // note 79
  Engine.Tick();
  Engine.Tick();
  Sessions.SelectSession(5);
  EXPECT_EQ(TickMessagesSent(),
            Concat(Accompaniment(0, 0), {Full(0x81, 81, 0), Full(0x92, 79, 127)}));
  EXPECT_EQ(Window.Columns, (std::vector<int32_t>{0, 1}));
}

TEST_F(TickTest, ClearedCellStillGetsItsNoteOff) {
  Session().Set(12, 0, 6);  // note 69
  Engine.Tick();
  Session().Set(12, 0, 0);
  Engine.Tick();
  EXPECT_EQ(TickMessagesSent(), Concat(Accompaniment(0, 0), {Full(0x86, 69, 0)}));
}

TEST_F(TickTest, RecordingStartedBeforeTheDecisionRecordsThatTick) {
  Session().Set(31, 0, 2);
  // Published while the accompaniment is going out, i.e. before the tick decides to record.
  Midi.OnShortMsg = [&](uint32_t msg) {
    if (msg == TickMessages[0][0][0] && Engine.RecordBuffer.load() == nullptr) StartRecording();
  };
  Engine.Tick();
  EXPECT_EQ(Recorded(), Concat(Chunk(0, 0), {0x00, 0x92, 0x24, 0x7F}));
}

TEST_F(TickTest, RecordingStartedAfterTheDecisionBeginsWithTheNextTicksChunk) {
  Session().Set(30, 0, 2);
  Session().Set(31, 0, 2);
  // Published from the first note-on: the tick has passed its decision and records nothing.
  Midi.OnShortMsg = [&](uint32_t msg) {
    if (msg == Full(0x92, 38, 127)) StartRecording();
  };
  Engine.Tick();
  ASSERT_NE(Engine.RecordBuffer.load(), nullptr);
  EXPECT_EQ(Recorded(), TBytes{});
  Engine.Tick();
  EXPECT_EQ(Recorded(), Chunk(0, 1));
}

// A fresh recording body filled with `count` bytes more, one at a time, as the probe of
// RecordingThatCannotGrowLosesTheRestOfTheTickOnly does.
std::unique_ptr<TRecordBuffer> FilledBody(size_t count) {
  auto body = NewRecordBuffer(180);
  const uint8_t filler = 0xEE;
  for (size_t i = 0; i < count; ++i) body->Append(&filler, 1);
  return body;
}

TEST_F(TickTest, RecordingThatCannotGrowLosesTheRestOfTheTickOnly) {
  // Find a size at which the body's storage is exactly full: filling a probe body byte by byte
  // shows where its storage moves, and a body filled the same way has the same capacity.
  size_t full = 0;
  {
    auto probe = NewRecordBuffer(180);
    const uint8_t* data = probe->Data();
    const uint8_t filler = 0xEE;
    while (full == 0) {
      const size_t before = probe->Size();
      probe->Append(&filler, 1);
      if (probe->Data() != data && before >= 37 + 12 + 16) full = before;
      data = probe->Data();
    }
  }
  // The chunk fills the storage; the first note-on's append then cannot grow it, while the
  // running-status note-on after it could. Recording that one alone would give it the status of
  // the chunk's last message (a note-off on channel 0).
  const size_t fill = full - 37 - 12;
  Engine.StartRecording(FilledBody(fill));
  Session().Set(30, 0, 2);
  Session().Set(31, 0, 2);
  // The fake records without allocating while allocations fail.
  Midi.Calls.reserve(64);
  Midi.Messages.reserve(64);
  Midi.Times.reserve(64);
  Midi.OnShortMsg = [&](uint32_t msg) {
    if (msg == Full(0x92, 38, 127)) FailAllocations = true;
    if (msg == Running(36, 127)) FailAllocations = false;
  };
  Engine.Tick();
  FailAllocations = false;
  Midi.OnShortMsg = nullptr;
  Engine.Tick();
  ASSERT_TRUE(Engine.RecordLock.try_lock()) << "the tick must release the lock it took";
  Engine.RecordLock.unlock();
  const TBytes body = Recorded();
  ASSERT_EQ(body.size(), fill + 24);
  EXPECT_EQ(TBytes(body.begin() + fill, body.end()), Concat(Chunk(0, 0), Chunk(0, 1)));
  EXPECT_EQ(Window.Columns, std::vector<int32_t>{0});
  EXPECT_EQ(Engine.SoundingNotes.Count, 2) << "playback goes on as if nothing happened";
}

TEST_F(TickTest, StoppedRecordingIsNotAppendedToAndTheLockIsFree) {
  Session().Set(0, 0, 1);
  StartRecording();
  Engine.Tick();
  ASSERT_TRUE(Engine.RecordLock.try_lock()) << "the tick must release the lock it took";
  Engine.RecordLock.unlock();
  std::unique_ptr<TRecordBuffer> body = Engine.StopRecording();
  ASSERT_NE(body, nullptr);
  const size_t size = body->Size();
  EXPECT_EQ(size, 37u + 12u + 4u);
  Engine.Tick();
  Engine.Tick();
  EXPECT_EQ(body->Size(), size);
  EXPECT_EQ(Engine.StopRecording(), nullptr);
}

// A pattern with repeated colours, colour changes and columns that follow each other.
void FillMixed(TGridItem& g) {
  for (int32_t c = 0; c < 32; ++c)
    for (int32_t r = 0; r < 32; ++r)
      if ((r * 7 + c * 3) % 5 < 2) g.Set(r, c, 1 + (r / 3 + c) % 8);
}

// Splits a recorded body (after its setup) into events: the delta, then the event's bytes.
std::vector<std::pair<uint8_t, TBytes>> RecordedEvents(const TBytes& body) {
  std::vector<std::pair<uint8_t, TBytes>> events;
  for (size_t i = 0; i < body.size();) {
    const uint8_t delta = body[i++];
    const size_t n = (body[i] & 0x80) ? 3 : 2;
    events.emplace_back(delta, TBytes(body.begin() + i, body.begin() + i + n));
    i += n;
  }
  return events;
}

// The bytes of a packed short message: three with a status, two for running status.
TBytes BytesOf(uint32_t msg) {
  if (msg & 0x80) return {uint8_t(msg), uint8_t(msg >> 8), uint8_t(msg >> 16)};
  return {uint8_t(msg), uint8_t(msg >> 8)};
}

TEST_F(TickTest, RecordingHoldsExactlyWhatTheDeviceReceived) {
  FillMixed(Session(0));
  FillMixed(Session(2));
  StartRecording();
  Midi.Forget();
  for (int t = 0; t < 200; ++t) {
    if (t == 90) Sessions.SelectSession(2);
    const size_t before = Midi.Calls.size();
    Engine.Tick();
    ASSERT_GE(Midi.Calls.size(), before + 3);
  }
  const auto events = RecordedEvents(Recorded());
  const std::vector<uint32_t> sent = Midi.Messages;
  ASSERT_EQ(events.size(), sent.size());
  int ticks = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(events[i].second, BytesOf(sent[i])) << "event " << i;
    // Delta 1 exactly on each tick's first accompaniment message.
    const bool tickStart = (i == 0 || (sent[i] & 0xFF) == 0x9A || (sent[i] & 0xFF) == 0x8A);
    ASSERT_EQ(events[i].first, tickStart ? 1 : 0) << "event " << i;
    ticks += tickStart;
  }
  EXPECT_EQ(ticks, 200);
}

TEST_F(TickTest, WithoutDeviceEverythingButTheHandleIsTheSame) {
  TFakeMidi silentMidi;
  TFakeWindow silentWindow;
  TSessionSet silentSessions;
  TEngine silent(silentMidi, Timer, silentWindow, silentSessions);
  ASSERT_EQ(silent.MidiOut, NoMidiOut);
  FillMixed(Session());
  FillMixed(silentSessions[0]);
  StartRecording();
  silent.StartRecording(NewRecordBuffer(180));
  Midi.Forget();
  for (int t = 0; t < 70; ++t) {
    Engine.Tick();
    silent.Tick();
    ASSERT_EQ(silent.BarTick, Engine.BarTick);
    ASSERT_EQ(silent.Phase, Engine.Phase);
    ASSERT_EQ(silent.PlayColumn, Engine.PlayColumn);
    ASSERT_EQ(silent.SoundingNotes.Count, Engine.SoundingNotes.Count);
  }
  EXPECT_EQ(silentWindow.Columns, Window.Columns);
  EXPECT_EQ(silentMidi.Messages, Midi.Messages);
  for (const TMidiCall& c : silentMidi.Calls) EXPECT_EQ(c.Handle, NoMidiOut);
  const std::unique_ptr<TRecordBuffer> a = Engine.StopRecording();
  const std::unique_ptr<TRecordBuffer> b = silent.StopRecording();
  EXPECT_EQ(TBytes(a->Data(), a->Data() + a->Size()), TBytes(b->Data(), b->Data() + b->Size()));
}

}  // namespace

namespace {

// Where a leader starts or moves playback, the counters stand as if every tick from the top had
// been played: column c on BarTick 2 × (c mod 8). A plain tick only steps them.
TEST_F(TickTest, CuedTickSetsTheCountersFromItsIndex) {
  struct TCase {
    int64_t Index;
    TTickCue Cue;
    int32_t BarTick, Phase, Column;  // after the cue, before the tick steps them
  };
  const TCase cases[] = {
      {0, TTickCue::Start, 0, 0, 0},   {37, TTickCue::Locate, 5, 1, 18},
      {64, TTickCue::Locate, 0, 0, 0}, {16383, TTickCue::Locate, 15, 1, 31},
      {-5, TTickCue::Locate, 0, 0, 0}, {999, TTickCue::None, 1, 1, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Index);
    Engine.BarTick = 1;
    Engine.Phase = 1;
    Engine.PlayColumn = 0;
    Engine.TickIndex = 1;
    Window.Columns.clear();
    Midi.Forget();
    TTickTime time;
    time.DueNs = 1'000'000'000 + c.Index;
    time.Index = c.Index;
    time.Cue = c.Cue;
    Engine.TickAt(time);
    // The clock tells the outputs where the tick stands; the cue goes with it.
    const int64_t index = c.Cue == TTickCue::None ? 1 : std::max<int64_t>(c.Index, 0);
    ASSERT_EQ(Midi.Clocks.size(), 1u);
    EXPECT_EQ(Midi.Clocks[0].Index, index);
    EXPECT_EQ(Midi.Clocks[0].Cue, c.Cue);
    EXPECT_EQ(Midi.Clocks[0].DueNs, time.DueNs);
    EXPECT_EQ(Engine.BarTick, (c.BarTick + 1) % 16);
    EXPECT_EQ(Engine.Phase, c.Phase ^ 1);
    // A note tick posts the column it played and moves on.
    if (c.Phase == 0) {
      EXPECT_EQ(Window.Columns, std::vector<int32_t>{c.Column});
      EXPECT_EQ(Engine.PlayColumn, (c.Column + 1) % 32);
    } else {
      EXPECT_TRUE(Window.Columns.empty());
      EXPECT_EQ(Engine.PlayColumn, c.Column);
    }
    EXPECT_EQ(Engine.TickIndex, (c.Cue == TTickCue::None ? 1 : std::max<int64_t>(c.Index, 0)) + 1);
  }
}

}  // namespace

namespace {

using TCalls = std::vector<std::string>;

class ControlTest : public ::testing::Test {
 protected:
  TFakeMidi Midi;
  TFakeTimer Timer;
  TFakeWindow Window;
  TSessionSet Sessions;
  TEngine Engine{Midi, Timer, Window, Sessions};
};

TEST_F(ControlTest, OpenSendsTheProgramSetupInOrder) {
  Engine.OpenMidiOut();
  EXPECT_EQ(Engine.MidiOut, 7);
  ASSERT_EQ(Midi.Calls.size(), 11u);
  EXPECT_EQ(Midi.Calls[0].Kind, "Open");
  for (size_t i = 0; i < ProgramSetup.size(); ++i)
    EXPECT_EQ(Midi.Calls[1 + i], (TMidiCall{"ShortMsg", 7, ProgramSetup[i]})) << i;
  // Sent outside any tick: due now, and no tick's clock.
  for (const TTickTime& t : Midi.Times) EXPECT_EQ(t.DueNs, 0);
  EXPECT_TRUE(Midi.Clocks.empty());
}

TEST_F(ControlTest, FailedOpenSendsNothingAndCloseMakesNoCall) {
  Midi.OpenResult = MmSysErrNoDriver;
  Engine.OpenMidiOut();
  EXPECT_EQ(Engine.MidiOut, NoMidiOut);
  EXPECT_EQ(Midi.Calls.size(), 1u);
  Engine.CloseMidiOut();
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
  const TCase cases[] = {
      {0, 1, 1000000, 10},  // the default is also the lower bound
      {0, 15, 1000000, 15},
      {0, 1, 5, 5},  // never finer than the timer can give
      {97, 1, 5, 10},
  };
  for (const TCase& c : cases) {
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
    EXPECT_EQ(Timer.Calls[0], "SetEventAfter " + std::to_string(Engine.TimerId - 1) + " " +
                                  std::to_string(c.Period) + " 10 1");
  }
}

// The new timer goes on from the old one's last tick (the timer service's tests show how).
TEST_F(ControlTest, SetTickPeriodStartsTheNewTimerBeforeKillingTheOld) {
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
  Timer.Caps = {15, 1000};
  Engine.StartTimer();
  Timer.Calls.clear();
  Engine.StopTimer();
  EXPECT_EQ(Timer.Calls, (TCalls{"KillEvent 100", "EndPeriod 15"}));
  EXPECT_EQ(Engine.TimerId, 0u);
}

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
  EXPECT_EQ(Timer.Calls.size(), 1u);
  Engine.GiveTicksBack();
  EXPECT_NE(Engine.TimerId, 0u);
  EXPECT_EQ(Timer.Calls.back(), "SetEvent 80 10 1");
  Engine.GiveTicksBack();  // a second time changes nothing
  EXPECT_EQ(Timer.Calls.size(), 2u);

  Engine.TakeTicks();
  Engine.StopTimer();
  Timer.Calls.clear();
  Engine.GiveTicksBack();
  EXPECT_EQ(Engine.TimerId, 0u);
  EXPECT_TRUE(Timer.Calls.empty());
}

}  // namespace
