// SPDX-License-Identifier: GPL-2.0-or-later
// LUMIGRID as the JACK transport's timebase master, on a real server: what another client reads
// at the port's notes, the hand-over to jack_transport and back, the timebase given back at the
// end. (Taken again on a new server: jack_port_test's restart.)
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/midi/jack_port.h"
#include "platform/timer/periodic_timer.h"
#include "testsupport/jack_testing.h"
#include "testsupport/sync_peers.h"
#include "testsupport/tick_send.h"
#include "testsupport/wait.h"

namespace {

constexpr uint32_t TickMs = 80;
constexpr double TickBpm = 15000.0 / TickMs;  // the tempo LUMIGRID publishes at that period

// Ticks from the system timer every TickMs, one note each, as the tick engine's sends reach the
// port: each timer callback is a tick of its own.
struct TTicker {
  TJackPort* Port;
  std::atomic<int> Ticks{0};
  uint32_t Id = 0;
  explicit TTicker(TJackPort* port) : Port(port) {
    Id = SystemTimer().SetEvent(TickMs, 10, &TTicker::Proc, reinterpret_cast<uintptr_t>(this),
                                TimePeriodic);
  }
  ~TTicker() { SystemTimer().KillEvent(Id); }
  static void Proc(uint32_t, uint32_t, uintptr_t user, int64_t due, int64_t period) {
    auto* t = reinterpret_cast<TTicker*>(user);
    const uint8_t note[3] = {0x9A, 36, 80};
    SendAsTick(*t->Port, due, period, t->Ticks.load(), note, 3);
    t->Ticks.fetch_add(1);
  }
};

// The server of the test's own, the port on it with a listener on its output, the ticks running.
struct TLeadRig {
  TJackServer Server;
  std::unique_ptr<TJackPort> Port = Server.Running() ? TJackPort::Open() : nullptr;
  std::unique_ptr<TTransportListener> Listener =
      Port != nullptr ? std::make_unique<TTransportListener>() : nullptr;
  bool Connected = Listener != nullptr && Listener->Good() &&
                   Listener->Connect("LUMIGRID:out", "sync-listener:program");
  std::unique_ptr<TTicker> Ticker = Connected ? std::make_unique<TTicker>(Port.get()) : nullptr;
  bool Ready() const { return Ticker != nullptr && Ticker->Id != 0; }

  // Whether the listener's last cycle carries BBT at `bpm`.
  bool Reads(double bpm) const {
    const std::vector<TListenedCycle> c = Listener->Cycles();
    return !c.empty() && (c.back().Pos.valid & JackPositionBBT) &&
           std::fabs(c.back().Pos.beats_per_minute - bpm) < 1e-3;
  }
};

// While the transport rolls, the position another client reads in the cycle of each note and
// clock of the port, carried on to its frame, is the tick's own: tick n of the port (the n-th
// since its Start) at n sixteenths, its clock j at n + j/6; BBT of 4/4 at 1920 ticks a beat and
// the tempo 15000 / the period. Before the test rolls the transport, nothing rolls it: LUMIGRID
// never starts the transport. PipeWire hands BBT on as a beat count in floating point, which
// loses up to one BBT tick and puts what is left of it up to half a tick (four frames) either
// way, steady through a run; two ticks still tell a real fault (one cycle off is 128 ticks).
TEST(JackLeadTest, OthersReadTheTicksOwnPositionAtTheNotes) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TLeadRig rig;
  ASSERT_TRUE(rig.Ready());
  ASSERT_TRUE(WaitFor([&] { return rig.Port->Leading(); }));
  // A server shared with earlier tests may still roll.
  jack_transport_stop(rig.Listener->Jack());
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<TListenedCycle> c = rig.Listener->Cycles();
    return !c.empty() && c.back().State == JackTransportStopped;
  }));
  const size_t stoppedFrom = rig.Listener->Cycles().size();
  const int ticked = rig.Ticker->Ticks.load();
  ASSERT_TRUE(WaitFor([&] { return rig.Ticker->Ticks.load() >= ticked + 5; }));
  const std::vector<TListenedCycle> before = rig.Listener->Cycles();
  for (size_t i = stoppedFrom; i < before.size(); ++i)
    ASSERT_EQ(before[i].State, JackTransportStopped);
  jack_transport_start(rig.Listener->Jack());
  ASSERT_TRUE(WaitFor([&] { return rig.Ticker->Ticks.load() >= 45; }));
  rig.Ticker.reset();
  const std::vector<TListenedCycle> cycles = rig.Listener->Cycles();
  const std::vector<TListenedEvent> events = rig.Listener->Events();
  jack_transport_stop(rig.Listener->Jack());

  const TLeadReading read = ReadAtProgramEvents(cycles, events);
  for (size_t i = 0; i < read.BbtTicks.size(); ++i) {
    EXPECT_NEAR(read.BbtTicks[i], 0, 2.0) << "event " << i;
    EXPECT_NEAR(read.BeatsPerMinute[i], TickBpm, 1e-3) << "event " << i;
  }
  for (const TListenedCycle& c : cycles) {
    if (c.State != JackTransportRolling) continue;
    EXPECT_EQ(c.Pos.beats_per_bar, 4);
    EXPECT_EQ(c.Pos.beat_type, 4);
    EXPECT_EQ(c.Pos.ticks_per_beat, 1920);
  }
  const size_t judged = read.BbtTicks.size();
  EXPECT_GE(judged, 100u);
}

// jack_transport takes the timebase over: LUMIGRID leaves it to it, and the others read its
// position and tempo; it lets go: LUMIGRID is master again at its own tempo.
TEST(JackLeadTest, YieldsToJackTransportAndLeadsAgainWhenItLetsGo) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TLeadRig rig;
  ASSERT_TRUE(rig.Ready());
  ASSERT_TRUE(WaitFor([&] { return rig.Port->Leading(); }));
  jack_transport_start(rig.Listener->Jack());
  ASSERT_TRUE(WaitFor([&] { return rig.Reads(TickBpm); }));
  TPeerProcess other({"jack_transport"});
  ASSERT_TRUE(other.Running());
  other.Say("tempo 133");
  other.Say("master");
  EXPECT_TRUE(WaitFor([&] { return !rig.Port->Leading() && rig.Reads(133); }));
  other.Say("release");
  EXPECT_TRUE(WaitFor([&] { return rig.Port->Leading() && rig.Reads(TickBpm); }));
  other.Say("quit");
  jack_transport_stop(rig.Listener->Jack());
}

std::atomic<int> OtherCalls{0};

void CountCall(jack_transport_state_t, jack_nframes_t, jack_position_t*, int, void*) {
  OtherCalls.fetch_add(1);
}

// When the port closes, the timebase is free: another client that asks for it only if no one is
// master gets it, and the server calls it back.
TEST(JackLeadTest, GivesTheTimebaseBackWhenItCloses) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TLeadRig rig;
  ASSERT_TRUE(rig.Ready());
  ASSERT_TRUE(WaitFor([&] { return rig.Port->Leading(); }));
  rig.Ticker.reset();
  rig.Port.reset();
  OtherCalls = 0;
  ASSERT_EQ(jack_set_timebase_callback(rig.Listener->Jack(), 1, &CountCall, nullptr), 0);
  EXPECT_TRUE(WaitFor([&] { return OtherCalls.load() > 0; }));
  jack_release_timebase(rig.Listener->Jack());
}

}  // namespace
