// SPDX-License-Identifier: GPL-2.0-or-later
// The program itself, offscreen, as the JACK transport's timebase master on a server of the
// test's own: another client reads at its notes and clocks the position of its own ticks and the
// tempo of its speed slider, the program leaves the transport rolling as the test rolled it, and
// once it has exited the timebase is free for another client.

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <thread>
#include <vector>

#include "platform/timer/periodic_timer.h"
#include "testsupport/jack_testing.h"
#include "testsupport/sync_peers.h"

namespace {

// Waits up to 30 s for `done`: the program's start includes loading the sound font.
bool WaitFor(const std::function<bool()>& done) {
  const int64_t until = MonotonicNs() + 30 * int64_t(1000000000);
  while (!done()) {
    if (MonotonicNs() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::atomic<int> OtherCalls{0};

void CountCall(jack_transport_state_t, jack_nframes_t, jack_position_t*, int, void*) {
  OtherCalls.fetch_add(1);
}

TEST(ProgramLeadTest, OthersReadItsTicksAndTheTimebaseIsFreeOnceItHasExited) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TJackServer server;
  ASSERT_TRUE(server.Running());
  TTransportListener listener;
  ASSERT_TRUE(listener.Good());
  jack_transport_stop(listener.Jack());
  jack_transport_locate(listener.Jack(), 0);
  TPeerProcess program({LUMIGRID_WINDOW_PROGRAM}, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(program.Running());
  ASSERT_TRUE(listener.WaitForPort("LUMIGRID:out", 30));
  ASSERT_TRUE(listener.Connect("LUMIGRID:out", "sync-listener:program"));
  auto heard = [&](size_t n) {
    return ReadAtProgramEvents(listener.Cycles(), listener.Events()).BbtTicks.size() >= n;
  };
  ASSERT_TRUE(WaitFor([&] {
    for (const TListenedEvent& e : listener.Events())
      if (e.Bytes[0] == 0xFA) return true;
    return false;
  }));
  jack_transport_start(listener.Jack());
  // Ten ticks at the slider's start position (180 ms), each with six clocks and three notes.
  ASSERT_TRUE(WaitFor([&] { return heard(90); }));
  const TLeadReading read = ReadAtProgramEvents(listener.Cycles(), listener.Events());
  for (size_t i = 0; i < read.BbtTicks.size(); ++i) {
    EXPECT_NEAR(read.BbtTicks[i], 0, 1.5) << "event " << i;
    EXPECT_NEAR(read.BeatsPerMinute[i], 15000.0 / 180, 1e-3) << "event " << i;
  }
  // Rolling all the while since the test started it: the program neither stops nor locates it.
  const std::vector<TListenedCycle> cycles = listener.Cycles();
  size_t rolled = 0;
  for (const TListenedCycle& c : cycles) {
    if (rolled > 0) {
      EXPECT_EQ(c.State, JackTransportRolling) << "cycle " << rolled;
    }
    if (rolled > 0 || c.State == JackTransportRolling) ++rolled;
  }
  // (On PipeWire the transport may stop when the program's exit ends its sound stream: the graph
  // then moves to another driver, which keeps a transport of its own.)
  program.Stop();
  OtherCalls = 0;
  ASSERT_EQ(jack_set_timebase_callback(listener.Jack(), 1, &CountCall, nullptr), 0);
  EXPECT_TRUE(WaitFor([&] { return OtherCalls.load() > 0; }));
  jack_release_timebase(listener.Jack());
  jack_transport_stop(listener.Jack());
}

}  // namespace
