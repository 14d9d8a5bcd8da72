// SPDX-License-Identifier: GPL-2.0-or-later
// The follower's thread against a transport fed by hand, as the JACK port's process callback
// would feed it, while the window thread moves the slider and starts and stops recordings: the
// ticks are taken from the timer, played on the leader's sixteenths in order from the top,
// stopped with the leader, and given back to the timer once it has gone. Clean under
// ThreadSanitizer.

#include "engine/sync_driver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/jack/leader_queue.h"
#include "smf/record_buffer.h"
#include "testsupport/fake_timer.h"
#include "testsupport/null_midi.h"
#include "testsupport/wait_for.h"

namespace {

constexpr int64_t Ms = 1000000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// An output that keeps the ticks it is told of and counts the stops. Thread-safe.
class TTickLog final : public TNullMidiOut {
 public:
  int64_t LeadLatencyNs() override { return 30 * Ms; }
  void TickClock(THMidiOut, const TTickTime& tick) override {
    std::lock_guard lock(Lock);
    Ticks.push_back(tick);
  }
  void StopPlayback(THMidiOut, int64_t) override { Stops.fetch_add(1); }

  std::vector<TTickTime> Seen() {
    std::lock_guard lock(Lock);
    return Ticks;
  }
  std::atomic<int> Stops{0};

 private:
  std::mutex Lock;
  std::vector<TTickTime> Ticks;
};

class TCountingView final : public ISyncView {
 public:
  void SyncChanged() override { Changes.fetch_add(1); }
  std::atomic<int> Changes{0};
};

// A transport master at 150 BPM (a sixteenth of 100 ms) that rolls from the top at `start`,
// reported every 10 ms as a process cycle would, until told to stop reporting.
class TFeeder {
 public:
  TFeeder(TLeaderQueue& queue, int64_t start) : Queue(queue), Start(start) {
    Thread = std::thread([this] { Run(); });
  }
  ~TFeeder() { Quit(); }
  std::atomic<bool> Rolling{true};
  void Quit() {
    Done = true;
    if (Thread.joinable()) Thread.join();
  }

 private:
  void Run() {
    constexpr double Rate = 48000;
    constexpr uint32_t Frames = 480;  // 10 ms
    uint32_t frame = 0;
    // A cycle's moment as a port's frame clock gives it: on the cycles' own grid, however late
    // this thread wakes.
    int64_t now = NowNs();
    while (!Done) {
      TLeaderEvent c;
      c.AtNs = now;
      c.CycleNs = 10 * Ms;
      c.CycleFrames = Frames;
      c.NsPerFrame = 1e9 / Rate;
      c.FrameRate = Rate;
      c.TransportLeads = true;
      c.Bpm = 150;
      c.TickResolution = 4.0 / 1920;
      c.Rolling = Rolling && now >= Start;
      c.TransportFrame = frame;
      c.Position = double(frame) / (Rate * 15 / 150);
      Queue.Push(c);
      Queue.Notify();
      if (c.Rolling) frame += Frames;
      now += 10 * Ms;
      std::this_thread::sleep_until(
          std::chrono::steady_clock::time_point(std::chrono::nanoseconds(now)));
    }
  }
  TLeaderQueue& Queue;
  const int64_t Start;
  std::atomic<bool> Done{false};
  std::thread Thread;
};

TEST(SyncDriverTest, TakesTheTicksFollowsStopsAndGivesThemBack) {
  TTickLog midi;
  TFakeTimer timer;
  std::atomic<int> timersSet{0};  // counted on the thread that sets them
  TSessionSet sessions;
  TEngine engine(midi, timer, NoWindow(), sessions);
  engine.OpenMidiOut();
  engine.StartTimer();
  ASSERT_NE(engine.TimerId, 0u);
  timer.OnSetEvent = [&] { timersSet.fetch_add(1); };
  TLeaderQueue queue;
  TCountingView view;
  TSyncDriver driver(engine, midi, queue, &view);
  driver.Start();

  const int64_t start = NowNs() + 200 * Ms;
  {
    TFeeder feeder(queue, start);
    ASSERT_TRUE(WaitFor([&] { return midi.Seen().size() >= 8; }));
    // Meanwhile the window moves the slider and records; neither disturbs the follower.
    std::atomic<bool> busy{true};
    std::thread window([&] {
      for (int i = 0; busy; ++i) {
        engine.SetTickPeriod(i % 200 - 100);
        engine.StartRecording(NewRecordBuffer(180));
        engine.StopRecording();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    ASSERT_TRUE(WaitFor([&] { return midi.Seen().size() >= 16; }));
    busy = false;
    window.join();
    EXPECT_EQ(engine.TimerId, 0u);  // the timer is not running while the follower is
    const TSyncState state = driver.State();
    EXPECT_EQ(state.Source, TLeaderSource::JackTransport);
    EXPECT_DOUBLE_EQ(state.Bpm, 150);
    EXPECT_EQ(state.PeriodNs, 100 * Ms);
    EXPECT_TRUE(state.Playing);
    EXPECT_GT(view.Changes.load(), 0);

    // The ticks from the top, one sixteenth apart, planned the lead before the leader's moment.
    const std::vector<TTickTime> ticks = midi.Seen();
    EXPECT_EQ(ticks[0].Cue, TTickCue::Start);
    for (size_t i = 0; i < ticks.size(); ++i) {
      EXPECT_EQ(ticks[i].Index, int64_t(i));
      EXPECT_EQ(ticks[i].PeriodNs, 100 * Ms);
      if (i == 0) continue;
      EXPECT_NEAR(double(ticks[i].DueNs - ticks[i - 1].DueNs), 100.0 * Ms, 1e5) << i;
    }

    // The transport stops: playback stops with it.
    feeder.Rolling = false;
    ASSERT_TRUE(WaitFor([&] { return midi.Stops.load() == 1; }));
    ASSERT_TRUE(WaitFor([&] { return !driver.State().Playing; }));
  }
  // The reports end, as when the server goes: the timer plays again at the slider's period.
  ASSERT_TRUE(WaitFor([&] { return timersSet.load() == 1; }));
  driver.Stop();
  EXPECT_EQ(driver.State().Source, TLeaderSource::None);
  EXPECT_NE(engine.TimerId, 0u);
  EXPECT_EQ(timer.LastDelay, uint32_t(engine.SliderPeriod()));
  engine.StopTimer();
}

}  // namespace
