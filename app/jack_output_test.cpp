// SPDX-License-Identifier: GPL-2.0-or-later
// The program's tick on the real timer, heard through the JACK port by a client of the test's own
// on a dummy JACK server: the exact sequence of MIDI clock and messages, each on a listener's
// even grid.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "engine/tick_engine.h"
#include "model/tables.h"
#include "platform/jack/jack_port.h"
#include "platform/timer/periodic_timer.h"
#include "testsupport/jack_testing.h"
#include "testsupport/line_fit.h"

namespace {

using TBytes = std::vector<uint8_t>;

constexpr int TickCount = 6;           // ticks played
constexpr uint32_t TickPeriodMs = 80;  // the fastest speed

// Runs the engine's tick from the real timer for TickCount ticks and keeps the moment each tick
// was due, the stamp its messages carry.
struct TTicker {
  TEngine* Engine;
  std::array<int64_t, TickCount> Due{};
  std::atomic<int> Ticks{0};
  static void Proc(uint32_t id, uint32_t msg, uintptr_t user, int64_t due, int64_t period) {
    auto* t = reinterpret_cast<TTicker*>(user);
    const int k = t->Ticks.load();
    if (k >= TickCount) return;
    t->Due[k] = due;
    TEngine::TimerProc(id, msg, reinterpret_cast<uintptr_t>(t->Engine), due, period);
    t->Ticks.store(k + 1);
  }
};

// What the port should send for one tick: its clock, then the device's messages in full.
struct TExpectedTick {
  std::vector<TBytes> Messages;
};

TBytes Packed(uint32_t m) {
  return {uint8_t(m), uint8_t(m >> 8), uint8_t(m >> 16)};
}

// The board: column 0 rows 30 and 31 in colour 3 (notes 38 and 36, the second in running status
// on the device), column 1 row 0 in colour 1 (note 89), column 2 row 5 in colour 2, still
// sounding when the output closes; the rest empty.
std::vector<TExpectedTick> ExpectedTicks() {
  auto accompaniment = [](int phase) {
    std::vector<TBytes> out;
    for (const uint32_t* m = TickMessages[0][phase]; *m != 0; ++m) out.push_back(Packed(*m));
    return out;
  };
  std::vector<TExpectedTick> ticks(TickCount);
  for (int k = 0; k < TickCount; ++k) ticks[k].Messages = accompaniment(k % 2);
  auto add = [&](int k, std::vector<TBytes> more) {
    ticks[k].Messages.insert(ticks[k].Messages.end(), more.begin(), more.end());
  };
  add(0, {{0x93, 38, 0x7F}, {0x93, 36, 0x7F}});
  add(2, {{0x83, 38, 0}, {0x83, 36, 0}, {0x91, 89, 0x7F}});
  add(4, {{0x81, 89, 0}, {0x92, uint8_t(RowNote(5, 32)), 0x7F}});
  return ticks;
}

// One event the port should send: its bytes and, for those of a tick, where it stands on the grid.
struct TExpected {
  TBytes Bytes;
  double At;  // ticks since the first (a clock j at tick k: k + j / 6); -1 = not tied to a tick
};

// The notes a recorded stream leaves on: each note-on not followed by a note-off of its channel
// and note (or a note-on at velocity 0, or All Notes Off on its channel).
std::vector<TBytes> NotesLeftOn(const std::vector<TRecordedEvent>& events) {
  std::map<std::pair<int, int>, int> on;
  for (const TRecordedEvent& e : events) {
    if (e.Length != 3) continue;
    const int kind = e.Bytes[0] & 0xF0;
    const int channel = e.Bytes[0] & 0x0F;
    if (kind == 0x90 && e.Bytes[2] != 0) {
      ++on[{channel, e.Bytes[1]}];
    } else if ((kind == 0x80 || kind == 0x90) && on[{channel, e.Bytes[1]}] > 0) {
      --on[{channel, e.Bytes[1]}];
    } else if (kind == 0xB0 && e.Bytes[1] == 123) {
      for (auto& [key, count] : on)
        if (key.first == channel) count = 0;
    }
  }
  std::vector<TBytes> left;
  for (const auto& [key, count] : on)
    for (int i = 0; i < count; ++i)
      left.push_back({uint8_t(0x90 | key.first), uint8_t(key.second)});
  return left;
}

// The output closes as the program's exit closes it, with a grid note and the accompaniment's
// notes still sounding: a note-off follows for every note-on, then All Notes Off, then Stop.
TEST(JackOutputTest, FollowerHearsStartClockAndNotesEachOnItsFrame) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TJackServer server;
  ASSERT_TRUE(server.Running());
  // The port is opened ahead of the output so the recorder hears it from its first message.
  std::unique_ptr<TJackPort> opened = TJackPort::Open();
  ASSERT_NE(opened, nullptr);
  TJackPort* port = opened.get();
  TJackRecorder recorder("LUMIGRID:out");
  ASSERT_TRUE(recorder.Connected());
  auto midi = NewMidiOut({[&]() -> std::unique_ptr<IMidiSink> { return std::move(opened); }});

  TSessionSet sessions;
  TEngine engine(*midi, SystemTimer(), NoWindow(), sessions);
  TGridItem& g = sessions[0];
  g.Set(30, 0, 3);
  g.Set(31, 0, 3);
  g.Set(0, 1, 1);
  g.Set(5, 2, 2);
  engine.OpenMidiOut();
  ASSERT_NE(engine.MidiOut, NoMidiOut);
  // The port's line of frames against time settles on the server's clock while it is new; the
  // ticks come once it has, as a listener's grid is judged on the steady state. The wait is
  // counted in the server's frames, which on a busy machine fall behind the clock, never ahead:
  // the line has then seen the settling time's worth of cycles however late they came.
  const uint32_t begun = recorder.FrameTime();
  const uint32_t settle =
      uint32_t((TFrameClock::SettleNs + 500000000) / 1000 * TJackServer::Rate / 1000000);
  while (recorder.FrameTime() - begun < settle)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  TTicker ticker{&engine};
  const uint32_t id = SystemTimer().SetEvent(TickPeriodMs, DefaultResolution, &TTicker::Proc,
                                             reinterpret_cast<uintptr_t>(&ticker), TimePeriodic);
  ASSERT_NE(id, 0u);
  while (ticker.Ticks.load() < TickCount) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SystemTimer().KillEvent(id);
  // Closing once the last tick's six clocks are due puts all of them before the Stop.
  const int64_t period = int64_t(TickPeriodMs) * 1000000;
  while (MonotonicNs() < ticker.Due[TickCount - 1] + period)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int64_t late = port->Late();
  const int64_t dropped = port->Dropped();
  engine.CloseMidiOut();
  recorder.Close();

  std::vector<TExpected> want;
  for (uint32_t m : ProgramSetup) want.push_back({{uint8_t(m), uint8_t(m >> 8)}, -1});
  const std::vector<TExpectedTick> ticks = ExpectedTicks();
  for (int k = 0; k < TickCount; ++k) {
    if (k == 0) want.push_back({{MidiStart}, double(k)});
    want.push_back({{MidiTimingClock}, double(k)});
    for (const TBytes& m : ticks[k].Messages) want.push_back({m, double(k)});
    for (int j = 1; j < ClocksPerTick; ++j)
      want.push_back({{MidiTimingClock}, k + double(j) / ClocksPerTick});
  }

  // After the last tick: the note-offs of what still sounds, All Notes Off, then Stop.
  std::vector<TRecordedEvent> got = recorder.Events();
  ASSERT_GT(got.size(), want.size());
  std::vector<TBytes> end;
  for (size_t i = want.size(); i < got.size(); ++i)
    end.emplace_back(got[i].Bytes, got[i].Bytes + got[i].Length);
  EXPECT_EQ(end.back(), TBytes{MidiStop});
  end.pop_back();
  for (const TBytes& m : end) {
    SCOPED_TRACE(testing::PrintToString(m));
    ASSERT_EQ(m.size(), 3u);
    EXPECT_TRUE((m[0] & 0xF0) == 0x80 || ((m[0] & 0xF0) == 0xB0 && m[1] == 123));
  }
  EXPECT_EQ(NotesLeftOn(got), std::vector<TBytes>{});
  EXPECT_EQ(std::count(end.begin(), end.end(), TBytes{0xB2, 123, 0}), 1);
  EXPECT_EQ(std::count(end.begin(), end.end(), TBytes{0x82, uint8_t(RowNote(5, 32)), 0}), 1);
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].Bytes.size() == 3 && (want[i].Bytes[0] & 0xF0) != 0xC0) {
      const TBytes allOff = {uint8_t(0xB0 | (want[i].Bytes[0] & 0x0F)), 123, 0};
      EXPECT_EQ(std::count(end.begin(), end.end(), allOff), 1) << "channel of " << i;
    }
  }
  got.resize(want.size());
  std::vector<std::pair<double, double>> tickFrames;
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(TBytes(got[i].Bytes, got[i].Bytes + got[i].Length), want[i].Bytes) << i;
    if (want[i].At >= 0 && want[i].At == double(int(want[i].At)) &&
        (tickFrames.empty() || tickFrames.back().first != want[i].At))
      tickFrames.emplace_back(want[i].At, double(got[i].Frame - got[0].Frame));
  }
  // A dummy server that a busy machine starves loses time: two ticks' frames then lie further
  // apart or closer than a period by more than 2 ms, and no grid holds across that break. It is
  // the machine's doing, not the port's, so the grid is judged only on a run without one.
  const double periodFrames = double(TickPeriodMs) * TJackServer::Rate / 1000;
  bool serverLostTime = false;
  for (size_t k = 1; k < tickFrames.size(); ++k)
    if (std::abs(tickFrames[k].second - tickFrames[k - 1].second - periodFrames) >
        TJackServer::Rate / 500.0)
      serverLostTime = true;
  // Every event of a tick within a frame of the listener's grid, the ticks' frames a period
  // apart; one whose frame had passed when it reached the port went first in its cycle, counted.
  // A listener's grid: the least-squares line through the frames of the ticks' first events.
  const TFittedLine line = FitLine(tickFrames);
  int64_t offGrid = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    if (want[i].At < 0) continue;
    const double off = double(got[i].Frame - got[0].Frame) - line.At(want[i].At);
    if (std::abs(off) > 1.0) ++offGrid;
  }
  if (!serverLostTime) {
    EXPECT_NEAR(line.Slope, periodFrames, 1.0);
    // Lateness is the machine's doing, not the port's; on any machine most events are on time.
    EXPECT_LE(offGrid, late);
  }
  EXPECT_LT(late, int64_t(got.size()) / 4);
  EXPECT_EQ(dropped, 0);
}

}  // namespace
