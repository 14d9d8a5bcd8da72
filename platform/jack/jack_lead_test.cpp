// SPDX-License-Identifier: GPL-2.0-or-later
// LUMIGRID as the JACK transport's timebase master, on a real server: what another client reads
// at the port's notes, the hand-over to jack_transport and back, the timebase given back at the
// end. (Taken again on a new server: jack_port_test's restart.)
#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/jack/jack_port.h"
#include "platform/timer/periodic_timer.h"
#include "testsupport/jack_testing.h"
#include "testsupport/sync_peers.h"
#include "testsupport/tick_send.h"
#include "testsupport/wait_for.h"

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

// Ticks whose period changes as the slider changes it: each change a timer that goes on from the
// last tick, whose word of its first tick goes to the port before that tick, as the engine's does.
struct TChangingTicker {
  TJackPort* Port;
  std::atomic<int> Ticks{0};
  uint32_t Id = 0;
  explicit TChangingTicker(TJackPort* port) : Port(port) {
    Id = SystemTimer().SetEvent(TickMs, 10, &TChangingTicker::Proc,
                                reinterpret_cast<uintptr_t>(this), TimePeriodic);
  }
  ~TChangingTicker() { SystemTimer().KillEvent(Id); }
  void Change(uint32_t ms) {
    const uint32_t next = SystemTimer().SetEventAfter(
        Id, ms, 10, &TChangingTicker::Proc, reinterpret_cast<uintptr_t>(this), TimePeriodic);
    SystemTimer().KillEvent(Id);
    Id = next;
  }
  static void Proc(uint32_t, uint32_t msg, uintptr_t user, int64_t due, int64_t period) {
    auto* t = reinterpret_cast<TChangingTicker*>(user);
    if (msg == TimerMsgNext) {
      TTickTime next;
      next.DueNs = due;
      next.PeriodNs = period;
      next.Index = t->Ticks.load();
      t->Port->NextTickAt(next);
      return;
    }
    const uint8_t note[3] = {0x9A, 36, 80};
    SendAsTick(*t->Port, due, period, t->Ticks.load(), note, 3);
    t->Ticks.fetch_add(1);
  }
};

// The speed slows twice while the transport rolls (80 -> 120 -> 160 ms, so the next tick is never
// due at once): the position published never goes back, the tempo follows, and the position
// another client reads at every note is still the tick's own, the notes of the ticks in which
// the speed changed included.
TEST(JackLeadTest, ThePositionAdvancesThroughASpeedChange) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TJackServer server;
  ASSERT_TRUE(server.Running());
  auto port = TJackPort::Open();
  ASSERT_NE(port, nullptr);
  TTransportListener listener;
  ASSERT_TRUE(listener.Good());
  ASSERT_TRUE(listener.Connect("LUMIGRID:out", "sync-listener:program"));
  ASSERT_TRUE(WaitFor([&] { return port->Leading(); }));
  jack_transport_start(listener.Jack());
  {
    TChangingTicker ticker(port.get());
    ASSERT_NE(ticker.Id, 0u);
    for (const uint32_t ms : {120u, 160u}) {
      const int ticked = ticker.Ticks.load();
      ASSERT_TRUE(WaitFor([&] { return ticker.Ticks.load() >= ticked + 10; }));
      ticker.Change(ms);
    }
    const int ticked = ticker.Ticks.load();
    ASSERT_TRUE(WaitFor([&] { return ticker.Ticks.load() >= ticked + 6; }));
  }
  const std::vector<TListenedCycle> cycles = listener.Cycles();
  const std::vector<TListenedEvent> events = listener.Events();
  jack_transport_stop(listener.Jack());

  int64_t last = -1;
  for (const TListenedCycle& c : cycles) {
    if (c.State != JackTransportRolling || !(c.Pos.valid & JackPositionBBT)) continue;
    const int64_t ticks = TBbt{c.Pos.bar, c.Pos.beat, c.Pos.tick, 0}.Ticks();
    EXPECT_GE(ticks, last - 2) << "at frame " << c.Frame;
    last = std::max(last, ticks);
  }
  ASSERT_FALSE(cycles.empty());
  EXPECT_NEAR(cycles.back().Pos.beats_per_minute, 15000.0 / 160, 1e-3);
  std::vector<uint32_t> notes;
  for (const TListenedEvent& e : events)
    if (e.Source == FromProgram && e.Bytes[0] == 0x9A) notes.push_back(e.Frame);
  const TLeadReading read = ReadAtProgramEvents(cycles, events);
  size_t judged = 0;
  for (size_t i = 0; i < read.At.size(); ++i) {
    if (std::find(notes.begin(), notes.end(), read.At[i]) == notes.end()) continue;
    EXPECT_NEAR(read.BbtTicks[i], 0, 2.0) << "note at frame " << read.At[i];
    ++judged;
  }
  EXPECT_GE(judged, 40u);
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
