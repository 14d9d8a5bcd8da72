// SPDX-License-Identifier: GPL-2.0-or-later
// The program itself, offscreen, following Ardour 7's MIDI clock on a JACK server of the test's
// own: Ardour (ardour7-lua, testdata/ardour7-clock.lua) rolls a session from the top, its clock
// into LUMIGRID:in, and stops. The program ticks once every six of Ardour's clocks while it rolls,
// and nothing new sounds after Ardour's Stop. How closely its notes land on the clocks is the sync
// bench's to measure (bench/sync_peers.sh, row ardour-clock). Skips where Ardour is not installed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testsupport/jack_testing.h"
#include "testsupport/sync_peers.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait_for.h"

namespace {

// Whether `program` is an executable file in a folder of PATH.
bool OnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && ::access((folder + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

bool IsNoteOn(const TListenedEvent& e) {
  return (e.Bytes[0] & 0xF0) == 0x90 && e.Length == 3 && e.Bytes[2] > 0;
}

TEST(ArdourClockTest, TicksOnEverySixthClockWhileArdourRollsAndNothingNewAfterItsStop) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  if (!OnPath("ardour7-lua")) GTEST_SKIP() << "no ardour7-lua on PATH (package ardour)";
  TScratchFolder home("ardour-clock-test");
  ASSERT_FALSE(home.Dir().empty());
  TJackServer server;
  ASSERT_TRUE(server.Running());
  TTransportListener listener;
  ASSERT_TRUE(listener.Good());
  TPeerProcess program({LUMIGRID_WINDOW_PROGRAM},
                       {"QT_QPA_PLATFORM=offscreen", "XDG_CONFIG_HOME=" + home.PathOf("lumigrid")});
  ASSERT_TRUE(program.Running());
  ASSERT_TRUE(listener.WaitForPort("LUMIGRID:out", 30));
  ASSERT_TRUE(listener.Connect("LUMIGRID:out", "sync-listener:program"));
  TPeerProcess ardour({"ardour7-lua", LUMIGRID_TESTDATA "/ardour7-clock.lua"},
                      {"HOME=" + home.PathOf(""), "XDG_CONFIG_HOME=" + home.PathOf(".config"),
                       "ARDOUR_CLOCK_SESSION=" + home.PathOf("session")});
  ASSERT_TRUE(ardour.Running());
  // Ardour's Stop, then half a second of the server's frames while Ardour still stands (it closes
  // its session a second after the Stop; then the program, its leader gone, plays on alone).
  auto stopFrame = [&]() -> long {
    for (const TListenedEvent& e : listener.Events())
      if (e.Source == FromLeader && e.Bytes[0] == 0xFC) return e.Frame;
    return -1;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        const long stop = stopFrame();
        const std::vector<TListenedCycle> cycles = listener.Cycles();
        return stop >= 0 && !cycles.empty() &&
               int32_t(cycles.back().Frame - uint32_t(stop) - listener.Rate / 2) > 0;
      },
      std::chrono::seconds(120)))
      << "Ardour's clock never stopped";
  const uint32_t stop = uint32_t(stopFrame());
  const std::vector<TListenedEvent> events = listener.Events();
  long start = -1;
  std::vector<uint32_t> clocks;  // Ardour's, from its Start to its Stop
  for (const TListenedEvent& e : events) {
    if (e.Source != FromLeader) continue;
    if (e.Bytes[0] == 0xFA) start = e.Frame;
    if (e.Bytes[0] == 0xF8 && start >= 0 && int32_t(e.Frame - stop) < 0) clocks.push_back(e.Frame);
  }
  ASSERT_GE(start, 0) << "Ardour rolled from the top without a Start";
  // About 3 s at 133 BPM: 24 clocks a quarter.
  ASSERT_GE(clocks.size(), 48u);
  // Judged from one beat after the Start: the program hears the Start only in its cycle, so its
  // first tick comes a cycle late, beside one of its own timer's still on its way.
  const uint32_t from = clocks[24];
  std::set<uint32_t> ticks;
  int afterStop = 0;
  bool programStopped = false;
  for (const TListenedEvent& e : events) {
    if (e.Source != FromProgram) continue;
    const int32_t sinceStop = int32_t(e.Frame - stop);
    if (IsNoteOn(e) && e.Bytes[0] == 0x90 && int32_t(e.Frame - from) >= 0 && sinceStop < 0)
      ticks.insert(e.Frame);
    if (IsNoteOn(e) && sinceStop >= 0 && sinceStop < int32_t(listener.Rate / 2)) ++afterStop;
    if (e.Bytes[0] == 0xFC && sinceStop >= 0) programStopped = true;
  }
  // One tick for every six clocks; the last, at the Stop, may fall either side of it.
  const size_t judged = clocks.size() - 24;
  EXPECT_NEAR(double(ticks.size()), double(judged) / 6, 1.0) << judged << " clocks";
  EXPECT_EQ(afterStop, 0) << "note-ons after Ardour's Stop";
  EXPECT_TRUE(programStopped) << "the program's own followers heard no Stop";
  // On a failure, what both said besides the clocks, frames from Ardour's Start, to tell why.
  if (HasFailure())
    for (const TListenedEvent& e : events)
      if (e.Bytes[0] != 0xF8)
        std::fprintf(stderr, "%s %d %02x %02x\n", e.Source == FromLeader ? "Ardour" : "program",
                     int32_t(e.Frame - uint32_t(start)), e.Bytes[0], e.Bytes[1]);
}

}  // namespace
