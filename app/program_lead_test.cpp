// SPDX-License-Identifier: GPL-2.0-or-later
// The program itself, offscreen, as the JACK transport's timebase master on a server of the
// test's own: another client reads at its notes and clocks the position of its own ticks and the
// tempo of its speed slider, the program leaves the transport rolling as the test rolled it, and
// once it has exited the timebase is free for another client; it hands the timebase over to
// jack_transport, follows it, and takes the timebase back when jack_transport lets go.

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
#include "testsupport/wait_for.h"

namespace {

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
  // Within two BBT ticks, as in jack_lead_test: PipeWire's floating beat count loses up to one.
  const TLeadReading read = ReadAtProgramEvents(listener.Cycles(), listener.Events());
  for (size_t i = 0; i < read.BbtTicks.size(); ++i) {
    EXPECT_NEAR(read.BbtTicks[i], 0, 2.0) << "event " << i;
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
  EXPECT_EQ(program.Stop(), 0) << "the program's exit status (128 + a signal's number)";
  OtherCalls = 0;
  ASSERT_EQ(jack_set_timebase_callback(listener.Jack(), 1, &CountCall, nullptr), 0);
  EXPECT_TRUE(WaitFor([&] { return OtherCalls.load() > 0; }));
  jack_release_timebase(listener.Jack());
  jack_transport_stop(listener.Jack());
}

// Whether the program's last `count` tick intervals heard all last `frames` (within 2 frames).
bool TicksApart(const TTransportListener& listener, double frames, int count) {
  std::vector<uint32_t> ticks;
  for (const TListenedEvent& e : listener.Events())
    if (e.Source == FromProgram && (e.Bytes[0] == 0x9A || e.Bytes[0] == 0x8A))
      ticks.push_back(e.Frame);
  if (int(ticks.size()) <= count) return false;
  for (size_t i = ticks.size() - size_t(count); i < ticks.size(); ++i)
    if (std::fabs(double(int32_t(ticks[i] - ticks[i - 1])) - frames) > 2) return false;
  return true;
}

// Whether the listener's last cycle carries BBT at `bpm`.
bool Reads(const TTransportListener& listener, double bpm) {
  const std::vector<TListenedCycle> c = listener.Cycles();
  return !c.empty() && (c.back().Pos.valid & JackPositionBBT) &&
         std::fabs(c.back().Pos.beats_per_minute - bpm) < 1e-3;
}

// Starts the transport where it stands, on a running server only. PipeWire keeps a transport for
// each driver, and moves the JACK clients to the driver of the sink the program plays to once its
// sound stream runs: a transport started before that rolls on where an idle server ran them (its
// Dummy-Driver) and stands, at frame 0, where the program runs. A user plays it again there, and
// so does the test. On jackd there is one transport, which the program must leave as it is.
void PlayWhereItStands(const TTransportListener& listener) {
  if (UseRunningJackServer() &&
      jack_transport_query(listener.Jack(), nullptr) == JackTransportStopped)
    jack_transport_start(listener.Jack());
}

// jack_transport takes the timebase over while the program leads a rolling transport: the program
// follows it (a tick a sixteenth at its 133 BPM; on jackd); jack_transport lets go: the program
// plays on alone at its slider's speed (180 ms a tick) and leads again.
TEST(ProgramLeadTest, HandsTheTimebaseToJackTransportAndTakesItBack) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TJackServer server;
  ASSERT_TRUE(server.Running());
  TTransportListener listener;
  ASSERT_TRUE(listener.Good());
  jack_transport_locate(listener.Jack(), 0);
  jack_transport_start(listener.Jack());
  TPeerProcess program({LUMIGRID_WINDOW_PROGRAM}, {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(listener.WaitForPort("LUMIGRID:out", 30));
  ASSERT_TRUE(listener.Connect("LUMIGRID:out", "sync-listener:program"));
  const double rate = listener.Rate;
  auto rolled = [&](const std::function<bool()>& done) {
    return WaitFor([&] {
      PlayWhereItStands(listener);
      return done();
    });
  };
  ASSERT_TRUE(rolled([&] { return Reads(listener, 15000.0 / 180); }));
  TPeerProcess other({"jack_transport"});
  other.Say("tempo 133");
  other.Say("master");
  EXPECT_TRUE(rolled([&] { return Reads(listener, 133); }));
  // On PipeWire 0.3.65, at the 2048 frames a cycle the program's sound stream asks for, the
  // position jack_transport publishes advances 180 ticks a cycle instead of its tempo's 181.6,
  // and in some runs it starts at bar -1610612735 and keeps the beat at 1: how the program
  // follows that is bench/sync_timing's to measure there, not this test's to judge.
  if (!UseRunningJackServer()) {
    EXPECT_TRUE(rolled([&] { return TicksApart(listener, rate * 15 / 133, 8); }));
  }
  other.Say("release");
  EXPECT_TRUE(rolled([&] { return Reads(listener, 15000.0 / 180); }));
  EXPECT_TRUE(rolled([&] { return TicksApart(listener, rate * 0.180, 4); }));
  other.Say("quit");
  // Stopped where the program ran too, for the tests after this one on a running server.
  jack_transport_stop(listener.Jack());
  EXPECT_EQ(program.Stop(), 0) << "the program's exit status (128 + a signal's number)";
  jack_transport_stop(listener.Jack());
}

}  // namespace
