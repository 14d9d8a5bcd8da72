// SPDX-License-Identifier: GPL-2.0-or-later
// The tick on a thread of its own against the window thread's edits, session switches, resets
// and recordings, as in play. Meant to run under ThreadSanitizer; in any build it also checks
// that every recording taken meanwhile is a well-formed track.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/tick_engine.h"
#include "model/tables.h"
#include "smf/framing.h"
#include "testsupport/counting_midi.h"
#include "testsupport/fake_timer.h"

namespace {

using TBytes = std::vector<uint8_t>;

class TCountingWindow : public IColumnSink {
 public:
  std::atomic<int64_t> Posts{0};
  std::atomic<int32_t> Last{-1};
  void PostColumn(int32_t column, const TTickTime&) override {
    Last.store(column, std::memory_order_relaxed);
    Posts.fetch_add(1, std::memory_order_relaxed);
  }
};

// Checks a finished recording body: setup, then tick after tick its chunk (delta 1, phases
// alternating, half-bars of at most eight ticks) and on a note tick its grid note events
// (delta 0, the first with its status, note-offs before note-ons, each note tick ending exactly
// the notes the note tick before it switched on), then the end of track. `ticks` gets the number
// of ticks recorded.
::testing::AssertionResult WellFormed(const TBytes& body, int* ticks) {
  *ticks = 0;
  const auto setup = NewRecordBuffer(180);
  if (body.size() < setup->Size() + 4 ||
      !std::equal(setup->Data(), setup->Data() + 37, body.begin()))
    return ::testing::AssertionFailure() << "setup missing";
  if (!std::equal(EndOfTrack.begin(), EndOfTrack.end(), body.end() - 4))
    return ::testing::AssertionFailure() << "no end of track";
  std::set<int> rowNotes;
  for (int r = 0; r < 32; ++r) rowNotes.insert(RowNote(r, 32));

  using TNotes = std::vector<std::pair<uint8_t, uint8_t>>;  // (status low nibble, note)
  TNotes previousOns;
  bool previousRecorded = false;
  int lastPhase = -1;
  int lastHalf = -1;
  int halfRun = 0;
  size_t i = 37;
  const size_t end = body.size() - 4;
  while (i < end) {
    const size_t at = i;
    if (end - i < 12) return ::testing::AssertionFailure() << "short chunk at " << at;
    int half = -1, phase = -1;
    for (int h = 0; h < 2; ++h)
      for (int p = 0; p < 2; ++p)
        if (std::equal(TickChunks[h][p], TickChunks[h][p] + 12, body.begin() + i))
          half = h, phase = p;
    if (half < 0) return ::testing::AssertionFailure() << "no chunk at " << at;
    i += 12;
    ++*ticks;
    if (lastPhase >= 0 && phase == lastPhase)
      return ::testing::AssertionFailure() << "phase repeats at " << at;
    halfRun = half == lastHalf ? halfRun + 1 : 1;
    if (halfRun > 8) return ::testing::AssertionFailure() << "half-bar longer than 8 at " << at;
    lastPhase = phase;
    lastHalf = half;

    TNotes offs, ons;
    uint8_t running = 0;
    while (i < end && body[i] == 0x00) {
      if (phase != 0) return ::testing::AssertionFailure() << "grid event on phase 1 at " << i;
      ++i;
      uint8_t status = running;
      if (i < end && (body[i] & 0x80)) status = body[i++];
      if (status == 0) return ::testing::AssertionFailure() << "first event lacks status at " << i;
      if (end - i < 2) return ::testing::AssertionFailure() << "cut event at " << i;
      const uint8_t note = body[i], velocity = body[i + 1];
      i += 2;
      running = status;
      const uint8_t colour = status & 0x0F;
      if (colour < 1 || colour > 8 || !rowNotes.count(note))
        return ::testing::AssertionFailure() << "bad grid event at " << i;
      if ((status & 0xF0) == 0x80 && velocity == 0 && ons.empty()) {
        offs.emplace_back(colour, note);
      } else if ((status & 0xF0) == 0x90 && velocity == 0x7F) {
        ons.emplace_back(colour, note);
      } else {
        return ::testing::AssertionFailure() << "event out of order at " << i;
      }
    }
    if (offs.size() > 32 || ons.size() > 32)
      return ::testing::AssertionFailure() << "more than 32 notes at " << at;
    if (phase == 0) {
      if (previousRecorded && offs != previousOns)
        return ::testing::AssertionFailure() << "note-offs differ from the last note-ons at " << at;
      previousOns = ons;
      previousRecorded = true;
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(TickThreads, TickRunsAgainstEditsSwitchesResetsAndRecordings) {
  TCountingMidi midi;
  TFakeTimer timer;  // never started: the tick thread below stands in for it
  TCountingWindow window;
  TSessionSet sessions;
  TEngine engine(midi, timer, window, sessions);
  engine.OpenMidiOut();

  // A short pause after each tick gives the window thread its turns, as the timer's period does
  // in play, so recordings start and stop between ticks and in the middle of them.
  constexpr int64_t TickCount = 10000;
  // A jthread joins on every way out of the test, a failed assertion included.
  std::jthread ticker([&] {
    for (int64_t t = 0; t < TickCount; ++t) {
      engine.Tick();
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });

  std::mt19937 random(12345);
  int recordings = 0;
  int recordedTicks = 0;
  int64_t recordingSince = -1;
  auto ticksSoFar = [&] { return int64_t(midi.Ticks.load(std::memory_order_acquire)); };
  while (ticksSoFar() < TickCount) {
    const int32_t s = int32_t(random() % SessionCount);
    const int32_t cell = int32_t(random() % (GridColumns * GridRows));
    sessions[s].Set(cell, int32_t(random() % 9));
    switch (random() % 64) {
      case 0:
        sessions.SelectSession(int32_t(random() % SessionCount));
        break;
      case 1:
        engine.ResetMidiOut();
        break;
      case 2:
        sessions.CurrentGrid().Clear();
        break;
      default:
        break;
    }
    if (recordingSince < 0) {
      engine.StartRecording(NewRecordBuffer(180));
      recordingSince = ticksSoFar();
    } else if (ticksSoFar() - recordingSince >= 10 + int64_t(random() % 40)) {
      std::unique_ptr<TRecordBuffer> body = engine.StopRecording();
      ASSERT_NE(body, nullptr);
      body->Append(EndOfTrack.data(), EndOfTrack.size());
      int ticks = 0;
      ASSERT_TRUE(WellFormed(TBytes(body->Data(), body->Data() + body->Size()), &ticks))
          << "recording " << recordings;
      recordedTicks += ticks;
      ++recordings;
      recordingSince = -1;
    }
    std::this_thread::yield();
  }
  ticker.join();
  std::unique_ptr<TRecordBuffer> last = engine.StopRecording();
  if (last != nullptr) {
    last->Append(EndOfTrack.data(), EndOfTrack.size());
    int ticks = 0;
    EXPECT_TRUE(WellFormed(TBytes(last->Data(), last->Data() + last->Size()), &ticks));
  }

  EXPECT_GT(recordings, 0);
  EXPECT_GT(recordedTicks, 0);
  EXPECT_EQ(window.Posts.load(), TickCount / 2);
  EXPECT_EQ(engine.BarTick, int32_t(TickCount % 16));
  EXPECT_EQ(engine.PlayColumn, int32_t(TickCount / 2 % 32));
  EXPECT_GE(int64_t(midi.Messages.load()), 3 * TickCount + 10);
}

}  // namespace
