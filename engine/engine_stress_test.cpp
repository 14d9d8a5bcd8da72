// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the real engine on the real timer at 1 to 5 ms a tick while this thread, standing in for
// the window thread, edits cells, switches sessions, runs New and Open, records and saves, and
// changes the speed as fast as it can. Every recording saved must be a well-formed file whose
// ticks follow one another without a gap, and once StopTimer returns no tick may run again.
// LUMIGRID_STRESS_SECONDS sets the length of the run (3 s by default); it is meant to be run for
// longer by hand under ThreadSanitizer and AddressSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/tick_engine.h"
#include "model/tables.h"
#include "platform/file/posix_file.h"
#include "platform/timer/periodic_timer.h"
#include "smf/framing.h"
#include "smf/record_buffer.h"
#include "testsupport/counting_midi.h"
#include "testsupport/smf_check.h"
#include "testsupport/temp_dir.h"
#include "testsupport/whole_file.h"

namespace {

using namespace std::chrono_literals;

// Speed positions below the slider's -100 give the 1..5 ms periods of this run: far faster than
// the program ever plays, so that ticks and window actions meet as often as possible.
constexpr int32_t FastestPosition = 1 - BasePeriod;
constexpr int32_t SlowestPosition = 5 - BasePeriod;
// Long enough for several ticks of the slowest stress period (ms).
constexpr auto QuietTime = 25ms;

// Length of the main run in seconds: LUMIGRID_STRESS_SECONDS, else 3.
double StressSeconds() {
  const char* text = std::getenv("LUMIGRID_STRESS_SECONDS");
  if (text == nullptr) return 3.0;
  char* end = nullptr;
  const double seconds = std::strtod(text, &end);
  return end != text && seconds > 0 ? seconds : 3.0;
}

// Notes down the first fault the fakes see on the timer thread; the test thread reports it.
class TFaults {
 public:
  void Add(const std::string& what) {
    std::lock_guard lock(Lock);
    if (First.empty()) First = what;
    ++Count;
  }
  std::string Report() {
    std::lock_guard lock(Lock);
    return Count == 0 ? "" : std::to_string(Count) + " faults, first: " + First;
  }

 private:
  std::mutex Lock;
  std::string First;
  int Count = 0;
};

// Makes `midi` a slow device that checks that the ticks' accompaniment comes in cycle order from
// BarTick 0, one tick after another: three ticks in four stall up to 300 µs in their first send,
// so that StopTimer, a speed change or the end of a recording often meets a tick half done.
void SlowAndChecked(TCountingMidi& midi, TFaults& faults) {
  midi.OnTick = [&faults](uint64_t tick, uint32_t msg) {
    const int32_t barTick = int32_t(tick % 16);
    if (msg != TickMessages[HalfBar(barTick)][barTick % 2][0])
      faults.Add("tick " + std::to_string(tick) + " out of the accompaniment order");
    std::this_thread::sleep_for(std::chrono::microseconds(tick % 4 * 100));
  };
}

// The window's end of the column notification: counts the posts and checks that the columns
// follow one another from column 0. Called on the timer thread.
class TCheckingWindow : public IColumnSink {
 public:
  explicit TCheckingWindow(TFaults& faults) : Faults(faults) {}
  void PostColumn(int32_t column, const TTickTime&) override {
    const uint64_t n = Posts.fetch_add(1);
    if (column != int32_t(n % uint64_t(GridColumns)))
      Faults.Add("column " + std::to_string(column) + " posted as post " + std::to_string(n));
  }
  std::atomic<uint64_t> Posts{0};  // column notifications, one per note tick

 private:
  TFaults& Faults;
};

// Checks a saved recording: the frame and the unbroken accompaniment (ParseSmf), the tempo it
// started with, and the grid note events of each note tick: all note-offs before the note-ons,
// note-ons top row first, and the note-offs of every note tick but the first exactly the
// note-ons of the note tick before it. Returns "" when all holds.
std::string CheckRecording(const std::vector<uint8_t>& file, int32_t tickPeriod) {
  const TSmfTrack track = ParseSmf(file);
  if (!track.Error.empty()) return track.Error;
  if (track.TickPeriod != tickPeriod)
    return "tempo of " + std::to_string(track.TickPeriod) + " ms, started at " +
           std::to_string(tickPeriod);
  std::vector<TGridEvent> previousOns;
  for (size_t k = 0; k < track.NoteTicks.size(); ++k) {
    std::vector<TGridEvent> offs;
    std::vector<TGridEvent> ons;
    for (const TGridEvent& e : track.NoteTicks[k]) {
      if ((e.Status & 0xF0) == 0x80) {
        if (!ons.empty()) return "note-off after a note-on in note tick " + std::to_string(k);
        offs.push_back({uint8_t(e.Status | 0x10), e.Note});
      } else {
        if (!ons.empty() && e.Note >= ons.back().Note)
          return "note-ons out of row order in note tick " + std::to_string(k);
        ons.push_back(e);
      }
    }
    if (k > 0 && offs != previousOns)
      return "note tick " + std::to_string(k) + " ends other notes than the last one struck";
    previousOns = std::move(ons);
  }
  return "";
}

// What the run did, printed at its end.
struct TStressFigures {
  uint64_t Edits = 0;
  uint64_t Switches = 0;
  uint64_t News = 0;
  uint64_t Opens = 0;
  uint64_t SpeedChanges = 0;
  uint64_t Recordings = 0;
  uint64_t RecordedTicks = 0;
  uint64_t RecordedNotes = 0;  // grid note events in the recordings
  uint64_t Stops = 0;
};

// Stops the timer, then watches the device and the window for a while: nothing may arrive once
// StopTimer has returned. Returns "" when all stayed quiet.
std::string StopAndWatch(TEngine& engine, TCountingMidi& midi, TCheckingWindow& window) {
  engine.StopTimer();
  const uint64_t messages = midi.Messages.load();
  const uint64_t posts = window.Posts.load();
  std::this_thread::sleep_for(QuietTime);
  if (midi.Messages.load() != messages || window.Posts.load() != posts)
    return "a tick ran after StopTimer returned";
  // Every note tick posts once, and the first tick is a note tick.
  if (window.Posts.load() != (midi.Ticks.load() + 1) / 2)
    return std::to_string(window.Posts.load()) + " posts for " + std::to_string(midi.Ticks.load()) +
           " ticks";
  return "";
}

TEST(EngineStress, WindowActionsAgainstFastTicks) {
  TFaults faults;
  TCountingMidi midi;
  SlowAndChecked(midi, faults);
  TCheckingWindow window(faults);
  TScratchFolder folder("lumigrid-stress");
  ASSERT_FALSE(folder.Dir().empty());
  std::mt19937 random(20261214);

  // Pattern files for Open: a whole one, a short one, a long one and one of random bytes.
  std::vector<std::string> patterns;
  for (size_t size : {4096, 10, 5000, 4096}) {
    std::vector<uint8_t> bytes(size);
    for (auto& b : bytes) b = uint8_t(random() % (patterns.size() == 3 ? 256 : 9));
    patterns.push_back(folder.PathOf("p" + std::to_string(patterns.size()) + ".lgr"));
    TSafeSave save(patterns.back());
    ASSERT_TRUE(save.Write(bytes.data(), bytes.size()) && save.Commit());
  }

  TSessionSet sessions;
  auto engine = std::make_unique<TEngine>(midi, SystemTimer(), window, sessions);
  engine->OpenMidiOut();
  engine->TickPeriod = 1;  // the stress setting: no slider position gives it
  engine->StartTimer();
  ASSERT_NE(engine->TimerId, 0u);

  TStressFigures figures;
  int32_t recordingPeriod = 0;
  std::string firstFault;
  auto fault = [&](const std::string& what) {
    if (firstFault.empty()) firstFault = what;
  };

  const auto start = std::chrono::steady_clock::now();
  const auto end = start + std::chrono::duration<double>(StressSeconds());
  auto recordingEnd = start;      // when the running recording may be stopped
  auto nextStop = start + 100ms;  // when the timer is next stopped and watched
  auto nextSpeedChange = start;   // when the speed may next change
  while (std::chrono::steady_clock::now() < end && firstFault.empty()) {
    TGridItem& grid = sessions.CurrentGrid();
    switch (random() % 16) {
      case 0:
        sessions.SelectSession(int32_t(random() % SessionCount));
        engine->ResetMidiOut();
        ++figures.Switches;
        break;
      case 1:
        engine->ResetMidiOut();
        grid.Clear();
        ++figures.News;
        break;
      case 2: {
        engine->ResetMidiOut();
        TFile file = TFile::OpenForRead(patterns[random() % patterns.size()]);
        if (!file.IsOpen()) fault("a pattern file cannot be opened");
        grid.ReadFrom(file);
        ++figures.Opens;
        break;
      }
      case 3:
        // Every change restarts the period, so changes must leave room for ticks in between.
        if (std::chrono::steady_clock::now() < nextSpeedChange) break;
        nextSpeedChange =
            std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 8000);
        engine->SetTickPeriod(FastestPosition +
                              int32_t(random() % (SlowestPosition - FastestPosition + 1)));
        if (engine->TimerId == 0) fault("the timer did not restart at a speed change");
        ++figures.SpeedChanges;
        break;
      case 4:
        if (engine->RecordBuffer.load() == nullptr) {
          recordingPeriod = engine->TickPeriod;
          engine->StartRecording(NewRecordBuffer(recordingPeriod));
          recordingEnd =
              std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 150000);
        }
        break;
      case 5: {
        if (std::chrono::steady_clock::now() < recordingEnd) break;
        std::unique_ptr<TRecordBuffer> body = engine->StopRecording();
        if (body == nullptr) break;
        body->Append(EndOfTrack.data(), EndOfTrack.size());
        const std::string path =
            folder.PathOf("r" + std::to_string(figures.Recordings % 4) + ".mid");
        TSafeSave save(path);
        if (!WriteRecordingFile(save, *body) || !save.Commit()) fault("a recording was not saved");
        const std::vector<uint8_t> saved = ReadWholeFile(path);
        if (const std::string error = CheckRecording(saved, recordingPeriod); !error.empty())
          fault("recording " + std::to_string(figures.Recordings) + ": " + error);
        const TSmfTrack track = ParseSmf(saved);
        figures.RecordedTicks += uint64_t(track.Ticks);
        for (const auto& events : track.NoteTicks) figures.RecordedNotes += events.size();
        ++figures.Recordings;
        break;
      }
      case 6:
        if (std::chrono::steady_clock::now() >= nextStop) {
          nextStop =
              std::chrono::steady_clock::now() + std::chrono::milliseconds(50 + random() % 250);
          // Stop at a random moment, often just after a speed change and while recording, then
          // carry on as if the window had been built anew around the same sessions.
          if (random() % 2) engine->SetTickPeriod(FastestPosition);
          if (const std::string error = StopAndWatch(*engine, midi, window); !error.empty())
            fault(error);
          ++figures.Stops;
          engine->StartTimer();
        }
        break;
      default:
        for (int i = 0; i < 16; ++i)
          grid.Set(int32_t(random() % uint32_t(grid.Size())), int32_t(random() % 9));
        ++figures.Edits;
        break;
    }
  }

  // The teardown: stop right after a speed change while a recording runs, check that nothing
  // ticks any more, then let the engine free the running recording and the sessions.
  if (engine->RecordBuffer.load() == nullptr) engine->StartRecording(NewRecordBuffer(1));
  engine->SetTickPeriod(FastestPosition);
  if (const std::string error = StopAndWatch(*engine, midi, window); !error.empty()) fault(error);
  engine->CloseMidiOut();
  engine.reset();

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "stress: %.1f s, %llu ticks, %llu messages, %llu resets, %llu recordings of %llu ticks "
      "and %llu grid note events checked, %llu stops checked, %llu edits, %llu switches, "
      "%llu New, %llu Open, %llu speed changes\n",
      seconds, (unsigned long long)midi.Ticks.load(), (unsigned long long)midi.Messages.load(),
      (unsigned long long)midi.Resets.load(), (unsigned long long)figures.Recordings,
      (unsigned long long)figures.RecordedTicks, (unsigned long long)figures.RecordedNotes,
      (unsigned long long)figures.Stops + 1, (unsigned long long)figures.Edits,
      (unsigned long long)figures.Switches, (unsigned long long)figures.News,
      (unsigned long long)figures.Opens, (unsigned long long)figures.SpeedChanges);
  EXPECT_EQ(firstFault, "");
  EXPECT_EQ(faults.Report(), "");
  EXPECT_GT(midi.Ticks.load(), 0u);
  EXPECT_GT(figures.Recordings, 0u);
}

// Engines dropped while their timer ticks and a recording runs: the destructor must stop the
// timer before it frees anything, so no tick touches a freed engine (ASan) and none follows.
TEST(EngineStress, DestroyWhileTickingAndRecording) {
  TFaults faults;
  std::mt19937 random(6);
  for (int round = 0; round < 40; ++round) {
    TCountingMidi midi;
    SlowAndChecked(midi, faults);
    TCheckingWindow window(faults);
    TSessionSet sessions;
    auto engine = std::make_unique<TEngine>(midi, SystemTimer(), window, sessions);
    engine->OpenMidiOut();
    engine->TickPeriod = 1;
    engine->StartTimer();
    engine->StartRecording(NewRecordBuffer(1));
    sessions[0].Set(int32_t(random() % 1024), 1 + int32_t(random() % 8));
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
    if (random() % 2) engine->SetTickPeriod(FastestPosition);
    engine.reset();
    const uint64_t messages = midi.Messages.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(midi.Messages.load(), messages) << "a tick ran after the engine was destroyed";
  }
  EXPECT_EQ(faults.Report(), "");
}

}  // namespace
