// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/jack/jack_port.h"

#include <gtest/gtest.h>
#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/timer/periodic_timer.h"
#include "testsupport/jack_testing.h"
#include "testsupport/tick_send.h"
#include "testsupport/wait_for.h"

namespace {

// --- Placement, on cycles of 1000 frames that each last 1 ms (1 frame = 1 µs) ---

constexpr int64_t Us = 1000;              // ns
constexpr int64_t Ms = 1000000;           // ns
constexpr uint32_t CycleFrames = 1000;    // frames per cycle
constexpr int64_t PlaceLatency = 2 * Ms;  // two cycles

using TBytes = std::vector<uint8_t>;

// One event as written: absolute frame and bytes.
struct TPlaced {
  int64_t Frame;
  std::vector<uint8_t> Bytes;
  bool operator==(const TPlaced&) const = default;
};

void PrintTo(const TPlaced& p, std::ostream* os) {
  *os << "{" << p.Frame << ":";
  for (uint8_t b : p.Bytes) *os << " " << std::hex << int(b) << std::dec;
  *os << "}";
}

// Runs the placer over whole cycles and keeps what it writes.
struct TPlacement {
  TJackQueue Queue;
  TJackPlacer Placer;
  std::vector<TPlaced> Out;
  uint32_t Cycle = 0;         // next cycle to run
  int RefuseAfter = 1 << 30;  // the port buffer takes this many events, then refuses
  int64_t Seq = 0;            // items queued, as the port counts them
  std::function<void(const TJackCycle&)> AfterCycle;  // runs after each cycle's placement

  void Message(int64_t stamp, std::vector<uint8_t> bytes) {
    TJackItem item;
    item.Stamp = stamp;
    item.Length = uint8_t(bytes.size());
    item.Seq = ++Seq;
    std::memcpy(item.Bytes, bytes.data(), bytes.size());
    ASSERT_TRUE(Queue.Push(item));
  }
  void Tick(int64_t stamp, int64_t period, int64_t index = 0, TTickCue cue = TTickCue::None) {
    TJackItem item;
    item.Kind = TJackItem::TKind::Tick;
    item.Seq = ++Seq;
    item.Stamp = stamp;
    item.Period = period;
    item.Index = index;
    item.Cue = cue;
    ASSERT_TRUE(Queue.Push(item));
  }
  void Halt(int64_t stamp) {
    TJackItem item;
    item.Kind = TJackItem::TKind::Halt;
    item.Seq = ++Seq;
    item.Stamp = stamp;
    ASSERT_TRUE(Queue.Push(item));
  }
  void Next(int64_t stamp, int64_t period) {
    TJackItem item;
    item.Kind = TJackItem::TKind::Next;
    item.Stamp = stamp;
    item.Period = period;
    ASSERT_TRUE(Queue.Push(item));
  }
  void Stop(int64_t stamp) {
    TJackItem item;
    item.Kind = TJackItem::TKind::Stop;
    item.Stamp = stamp;
    ASSERT_TRUE(Queue.Push(item));
  }
  // Runs cycles until the one that starts at `untilNs`.
  void RunUntil(int64_t untilNs) {
    while (int64_t(Cycle) * Ms < untilNs) {
      TJackCycle c;
      c.FirstFrame = Cycle * CycleFrames;
      c.Frames = CycleFrames;
      c.StartNs = int64_t(Cycle) * Ms;
      c.NextNs = c.StartNs + Ms;
      Placer.Place(c, PlaceLatency, Queue, &TPlacement::Write, this);
      if (AfterCycle) AfterCycle(c);
      ++Cycle;
    }
  }
  static bool Write(void* self, uint32_t offset, const uint8_t* bytes, int length) {
    auto* p = static_cast<TPlacement*>(self);
    if (p->RefuseAfter-- <= 0) return false;
    p->Out.push_back({int64_t(p->Cycle) * CycleFrames + offset, {bytes, bytes + length}});
    return true;
  }
};

// The frame an event stamped `ns` belongs on.
int64_t FrameOf(int64_t ns) {
  return (ns + PlaceLatency) / Us;
}

const std::vector<uint8_t> F8 = {MidiTimingClock};
const std::vector<uint8_t> FA = {MidiStart};
const std::vector<uint8_t> FC = {MidiStop};
const std::vector<uint8_t> NoteOn = {0x91, 60, 127};
const std::vector<uint8_t> Bass = {0x90, 36, 127};
const std::vector<uint8_t> Program = {0xC1, 3};

// LUMIGRID's own clock as it follows a leader: a halt sends Stop and no clock until the next
// tick, which tells where playback goes on (Song Position Pointer, Continue); a tick that moves
// playback does the same while running; one that starts it at the top sends Start.
TEST(JackPlacerTest, StopContinueLocateAndStartAsPlaybackStopsAndMoves) {
  TPlacement p;
  p.Tick(10 * Ms, 6 * Ms, 0, TTickCue::Start);
  p.Halt(13 * Ms);
  p.Tick(30 * Ms, 6 * Ms, 300);
  p.Tick(36 * Ms, 6 * Ms, 20, TTickCue::Locate);
  p.Tick(42 * Ms, 6 * Ms, 0, TTickCue::Start);
  p.Halt(44 * Ms);
  p.Halt(45 * Ms);  // a second halt while halted sends nothing
  p.RunUntil(60 * Ms);
  const std::vector<uint8_t> Spp300 = {MidiSongPosition, 300 & 0x7F, 300 >> 7};
  const std::vector<uint8_t> Spp20 = {MidiSongPosition, 20, 0};
  const std::vector<uint8_t> FB = {MidiContinue};
  std::vector<TPlaced> want = {{FrameOf(10 * Ms), FA}};
  // A clock due on the frame of the halt still goes, before the Stop.
  for (int j = 0; j <= 3; ++j) want.push_back({FrameOf(10 * Ms + j * Ms), F8});
  want.push_back({FrameOf(13 * Ms), FC});
  want.push_back({FrameOf(30 * Ms), Spp300});
  want.push_back({FrameOf(30 * Ms), FB});
  for (int j = 0; j < 6; ++j) want.push_back({FrameOf(30 * Ms + j * Ms), F8});
  want.push_back({FrameOf(36 * Ms), Spp20});
  want.push_back({FrameOf(36 * Ms), FB});
  for (int j = 0; j < 6; ++j) want.push_back({FrameOf(36 * Ms + j * Ms), F8});
  want.push_back({FrameOf(42 * Ms), FA});
  for (int j = 0; j <= 2; ++j) want.push_back({FrameOf(42 * Ms + j * Ms), F8});
  want.push_back({FrameOf(44 * Ms), FC});
  EXPECT_EQ(p.Out, want);
  EXPECT_EQ(p.Placer.Late(), 0);
}

// A leader's stop that comes while a tick sent a latency ahead for after it is still queued: that
// tick's clocks and notes never go out; the note-offs and Stop go on the frame of the stop.
TEST(JackPlacerTest, AStopDropsWhatWasQueuedForAfterIt) {
  TPlacement p;
  p.Tick(10 * Ms, 6 * Ms, 0, TTickCue::Start);
  p.Message(10 * Ms, NoteOn);
  p.Tick(16 * Ms, 6 * Ms, 1);
  p.Message(16 * Ms, Bass);
  p.Placer.Cut(13 * Ms, p.Seq + 1);
  const std::vector<uint8_t> NoteOff = {0x81, 60, 0};
  p.Message(13 * Ms, NoteOff);
  p.Halt(13 * Ms);
  p.Tick(30 * Ms, 6 * Ms, 1, TTickCue::Locate);  // playback goes on later: not cut
  p.Message(30 * Ms, Bass);
  p.RunUntil(33 * Ms);
  const std::vector<uint8_t> Spp1 = {MidiSongPosition, 1, 0};
  const std::vector<uint8_t> FB = {MidiContinue};
  std::vector<TPlaced> want = {{FrameOf(10 * Ms), FA}, {FrameOf(10 * Ms), F8}};
  want.push_back({FrameOf(10 * Ms), NoteOn});
  // The running tick's clocks end at the stop's moment too: none at 13 ms.
  for (int j = 1; j <= 2; ++j) want.push_back({FrameOf(10 * Ms + j * Ms), F8});
  want.push_back({FrameOf(13 * Ms), NoteOff});
  want.push_back({FrameOf(13 * Ms), FC});
  want.push_back({FrameOf(30 * Ms), Spp1});
  want.push_back({FrameOf(30 * Ms), FB});
  want.push_back({FrameOf(30 * Ms), F8});
  want.push_back({FrameOf(30 * Ms), Bass});
  EXPECT_EQ(p.Out, want);
}

// Messages from outside a tick carry no clock and no Start; the first tick sends Start, then its
// clock, then its messages, all on the tick's frame, and five more clocks a sixth of the period
// apart; the next tick's clock follows on.
TEST(JackPlacerTest, TicksCarryStartAndSixClocksEach) {
  TPlacement p;
  p.Message(1 * Ms, Program);
  p.Tick(10 * Ms, 6 * Ms);
  p.Message(10 * Ms, Bass);
  p.Message(10 * Ms, NoteOn);
  p.Tick(16 * Ms, 6 * Ms);
  p.Message(16 * Ms, Bass);
  p.RunUntil(30 * Ms);

  std::vector<TPlaced> want = {{FrameOf(1 * Ms), Program},
                               {FrameOf(10 * Ms), FA},
                               {FrameOf(10 * Ms), F8},
                               {FrameOf(10 * Ms), Bass},
                               {FrameOf(10 * Ms), NoteOn}};
  for (int j = 1; j < 6; ++j) want.push_back({FrameOf(10 * Ms + j * Ms), F8});
  want.push_back({FrameOf(16 * Ms), F8});
  want.push_back({FrameOf(16 * Ms), Bass});
  for (int j = 1; j < 6; ++j) want.push_back({FrameOf(16 * Ms + j * Ms), F8});
  EXPECT_EQ(p.Out, want);
  EXPECT_EQ(p.Placer.Late(), 0);
  EXPECT_EQ(p.Placer.Dropped(), 0);
}

// A period that is no whole number of frames: each clock sits on the frame nearest its moment.
TEST(JackPlacerTest, ClocksRoundToTheNearestFrame) {
  TPlacement p;
  p.Tick(10 * Ms, 10 * Ms + 1 * Us);  // a sixth is 1666.833 µs
  p.RunUntil(30 * Ms);
  ASSERT_EQ(p.Out.size(), 7u);
  const int64_t want[] = {12000, 12000, 13667, 15334, 17001, 18667, 20334};
  for (size_t i = 0; i < p.Out.size(); ++i) EXPECT_EQ(p.Out[i].Frame, want[i]) << i;
}

// A message whose frame has passed goes at offset 0 of the cycle and is counted; a message
// stamped earlier than one already written (a reset from the window thread queued ahead of a
// late tick) goes right after it, never before.
TEST(JackPlacerTest, LateMessagesGoFirstInTheCycleAndAreCounted) {
  TPlacement p;
  p.RunUntil(10 * Ms);
  p.Message(7 * Ms + 500 * Us, NoteOn);  // due at frame 9500, cycle 10 starts at 10000
  p.Message(9 * Ms + 100 * Us, Bass);    // frame 11100: on time
  p.Message(9 * Ms, Program);            // frame 11000: after the one before it
  p.RunUntil(20 * Ms);
  const std::vector<TPlaced> want = {{10000, NoteOn}, {11100, Bass}, {11100, Program}};
  EXPECT_EQ(p.Out, want);
  EXPECT_EQ(p.Placer.Late(), 1);
}

// A speed change: the new timer's first tick comes before the last tick's six clocks are out. The
// two clocks still owed go on the new tick's frame, then its own six at the new period, so a
// follower counts six clocks for every tick.
TEST(JackPlacerTest, ClocksStillOwedAtASpeedChangeGoOnTheNewTick) {
  TPlacement p;
  p.Tick(10 * Ms, 6 * Ms);
  p.Tick(13 * Ms + 500 * Us, 3 * Ms);
  p.RunUntil(30 * Ms);
  std::vector<int64_t> clocks;
  for (const TPlaced& e : p.Out) {
    if (e.Bytes == F8) clocks.push_back(e.Frame);
  }
  const std::vector<int64_t> want = {12000, 13000, 14000, 15000,  // old tick, 1 ms apart
                                     15500, 15500,                // owed
                                     15500, 16000, 16500, 17000, 17500, 18000};
  EXPECT_EQ(clocks, want);
  EXPECT_EQ(p.Out.front().Bytes, FA);
  EXPECT_EQ(p.Placer.Late(), 0);
}

// The slider moves within a tick: word of when the next tick is due comes ahead of it (as the
// timer gives it). From then on the clocks still to go are spread evenly from the last one written
// to the next tick, and the position published (as the timebase's callback gives it each cycle,
// for the next cycle's first frame) is the ticks' own: on the straight line between the frames of
// the tick and the next, at the new tempo. Ticks every 8 ms; tick 3 at 24 ms (frame 26000) is the
// one that changes, the word given once its third clock (frame 28667) is out.
TEST(JackPlacerTest, ASpeedChangeWithinATickKeepsTheClocksAndThePositionEven) {
  struct TCase {
    const char* Name;
    int64_t WordMs;             // when the word says the next tick is due
    int64_t NextMs, PeriodMs;   // when it comes, and the period from then on
    int64_t TempoMs;            // the period the changed tick is published at
    std::vector<int64_t> Owed;  // frames of the changed tick's clocks 3..5
  };
  for (const TCase& c :
       {TCase{"faster", 30, 30, 6, 6, {29500, 30333, 31167}},
        TCase{"slower", 34, 34, 10, 10, {30500, 32333, 34167}},
        TCase{"word of a tick already begun", 24, 32, 8, 8, {30000, 31333, 32667}}}) {
    SCOPED_TRACE(c.Name);
    TPlacement p;
    TJackTimebase timebase(p.Placer.LastTick());
    std::vector<std::pair<int64_t, int64_t>> published;  // next cycle's first frame, BBT ticks
    std::vector<double> tempo;
    p.AfterCycle = [&](const TJackCycle& cycle) {
      jack_position_t pos{};
      timebase.BeginCycle(cycle.FirstFrame, cycle.Frames, JackTransportRolling, pos);
      timebase.Publish(&pos);
      if (!(pos.valid & JackPositionBBT)) return;
      published.emplace_back(cycle.FirstFrame + cycle.Frames,
                             TBbt{pos.bar, pos.beat, pos.tick, 0}.Ticks());
      tempo.push_back(pos.beats_per_minute);
    };
    for (int k = 0; k < 4; ++k) p.Tick(k * 8 * Ms, 8 * Ms, k);
    p.RunUntil(29 * Ms);
    ASSERT_EQ(p.Placer.LastTick().Index, 3);
    const size_t from = published.size();
    p.Next(c.WordMs * Ms, c.TempoMs * Ms);
    std::vector<int64_t> ticks;  // the ticks' frames
    for (int k = 0; k < 8; ++k) {
      const int64_t due = k < 4 ? k * 8 : c.NextMs + (k - 4) * c.PeriodMs;
      if (k >= 4) p.Tick(due * Ms, c.PeriodMs * Ms, k);
      ticks.push_back(FrameOf(due * Ms));
    }
    p.RunUntil(70 * Ms);
    std::vector<int64_t> clocks;
    for (const TPlaced& e : p.Out)
      if (e.Bytes == F8 && e.Frame >= 26000) clocks.push_back(e.Frame);
    ASSERT_GE(clocks.size(), 7u);
    EXPECT_EQ(std::vector<int64_t>(clocks.begin() + 3, clocks.begin() + 6), c.Owed);
    EXPECT_EQ(clocks[6], ticks[4]) << "the next tick's first clock, alone on its frame";
    EXPECT_NE(clocks[5], clocks[6]);
    EXPECT_EQ(p.Placer.Late(), 0);
    for (size_t i = from; i < published.size(); ++i) {
      const int64_t f = published[i].first;
      const auto k = size_t(std::upper_bound(ticks.begin(), ticks.end(), f) - ticks.begin()) - 1;
      if (k + 1 >= ticks.size()) break;
      const double own =
          double(k) * 480 + double(f - ticks[k]) / double(ticks[k + 1] - ticks[k]) * 480;
      EXPECT_NEAR(double(published[i].second), own, 1.0) << "frame " << f;
      EXPECT_NEAR(tempo[i], 15000.0 / double(k == 3 ? c.TempoMs : c.PeriodMs), 1e-9)
          << "frame " << f;
    }
  }
}

// Stop goes at its own stamp after every clock due before it; no clock follows it.
TEST(JackPlacerTest, StopEndsTheClock) {
  TPlacement p;
  p.Tick(10 * Ms, 6 * Ms);
  p.Stop(12 * Ms + 500 * Us);
  p.RunUntil(30 * Ms);
  const std::vector<TPlaced> want = {
      {12000, FA}, {12000, F8}, {13000, F8}, {14000, F8}, {14500, FC}};
  EXPECT_EQ(p.Out, want);
  EXPECT_TRUE(p.Placer.Stopped());
}

// The port came back on a new server: the clock owed to the old one is forgotten, and the next
// tick tells followers where playback stands (Song Position Pointer in sixteenths, Continue)
// instead of Start.
TEST(JackPlacerTest, AResumedPortSendsSongPositionAndContinue) {
  TPlacement p;
  p.Tick(10 * Ms, 6 * Ms);
  p.RunUntil(13 * Ms);
  p.Placer.Resume();
  p.Out.clear();
  TJackItem tick;
  tick.Kind = TJackItem::TKind::Tick;
  tick.Stamp = 200 * Ms;
  tick.Period = 6 * Ms;
  tick.Index = 130;  // 1 × 128 + 2
  ASSERT_TRUE(p.Queue.Push(tick));
  p.Message(200 * Ms, Bass);
  p.RunUntil(203 * Ms);
  const std::vector<TPlaced> want = {{FrameOf(200 * Ms), {MidiSongPosition, 2, 1}},
                                     {FrameOf(200 * Ms), {MidiContinue}},
                                     {FrameOf(200 * Ms), F8},
                                     {FrameOf(200 * Ms), Bass}};
  EXPECT_EQ(p.Out, want);
}

// A follower connected while playing: the next tick tells it the position and continues, once;
// before the first tick Start does that, and a connection while halted changes nothing.
TEST(JackPlacerTest, ANewConnectionGetsSongPositionAndContinueAtTheNextTick) {
  const TBytes Spp5 = {MidiSongPosition, 5, 0};
  const TBytes FB = {MidiContinue};
  struct TCase {
    const char* Name;
    bool HaltFirst;            // the connection comes while playback is halted
    std::vector<TBytes> Want;  // what the tick after the connection starts with
  };
  for (const TCase& c : {TCase{"playing", false, {Spp5, FB, F8, Bass}},
                         TCase{"halted", true, {Spp5, FB, F8, Bass}}}) {
    SCOPED_TRACE(c.Name);
    TPlacement p;
    p.Placer.Rejoin();  // a connection before the first tick: Start says it all
    p.Tick(10 * Ms, 6 * Ms, 4, TTickCue::Start);
    if (c.HaltFirst) p.Halt(12 * Ms);
    p.RunUntil(14 * Ms);
    ASSERT_EQ(p.Out.front().Bytes, FA);
    EXPECT_EQ(std::count(p.Out.begin(), p.Out.end(), TPlaced{FrameOf(10 * Ms), FA}), 1);
    p.Placer.Rejoin();
    p.Out.clear();
    p.Tick(16 * Ms, 6 * Ms, 5);
    p.Message(16 * Ms, Bass);
    p.Tick(22 * Ms, 6 * Ms, 6);
    p.Message(22 * Ms, Bass);
    p.RunUntil(30 * Ms);
    std::vector<TBytes> atTick;
    for (const TPlaced& e : p.Out)
      if (e.Frame == FrameOf(16 * Ms)) atTick.push_back(e.Bytes);
    EXPECT_EQ(atTick, c.Want);
    // Once: the tick after it only clocks.
    EXPECT_EQ(std::count_if(p.Out.begin(), p.Out.end(),
                            [](const TPlaced& e) { return e.Bytes[0] == MidiSongPosition; }),
              1);
  }
}

// A port buffer that is full loses the event, counted; the placement goes on.
TEST(JackPlacerTest, AFullPortBufferCountsWhatItLoses) {
  TPlacement p;
  p.RefuseAfter = 2;
  p.Message(1 * Ms, Program);
  p.Message(1 * Ms, Bass);
  p.Message(1 * Ms, NoteOn);
  p.Message(2 * Ms, NoteOn);
  p.RunUntil(10 * Ms);
  EXPECT_EQ(p.Out.size(), 2u);
  EXPECT_EQ(p.Placer.Dropped(), 2);
}

// The queue is bounded: once full it refuses, and takes again when the consumer has read.
TEST(JackQueueTest, RefusesWhenFull) {
  auto queue = std::make_unique<TJackQueue>();
  TJackItem item;
  for (size_t i = 0; i < TJackQueue::Capacity; ++i) {
    item.Stamp = int64_t(i);
    ASSERT_TRUE(queue->Push(item));
  }
  EXPECT_FALSE(queue->Push(item));
  ASSERT_NE(queue->Peek(), nullptr);
  EXPECT_EQ(queue->Peek()->Stamp, 0);
  queue->Pop();
  EXPECT_TRUE(queue->Push(item));
}

// --- The port on a real JACK server ---

// Whether a port of this name exists on the default server.
bool PortExists(const char* name) {
  jack_status_t status{};
  jack_client_t* probe = jack_client_open("lumigrid-probe", JackNoStartServer, &status);
  if (probe == nullptr) return false;
  const bool found = jack_port_by_name(probe, name) != nullptr;
  jack_client_close(probe);
  return found;
}

// With no server, there is no port, and looking for one starts none.
TEST(JackPortTest, NoServerMeansNoPortAndNoServerStarted) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  if (UseRunningJackServer()) GTEST_SKIP() << "a server runs for the whole run";
  UseAbsentJackServer();
  EXPECT_EQ(OpenJackPort(), nullptr);
  EXPECT_FALSE(JackServerAnswers());
}

// The port is "LUMIGRID:out", a MIDI output, while the sink lives, and goes with it; its latency
// is one period plus the margin.
TEST(JackPortTest, RegistersLumigridOut) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TJackServer server;
  ASSERT_TRUE(server.Running());
  {
    auto port = TJackPort::Open();
    ASSERT_NE(port, nullptr);
    EXPECT_TRUE(PortExists("LUMIGRID:out"));
    EXPECT_EQ(port->LatencyNs(), 1024 * int64_t(1000000000) / TJackServer::Rate + JackMarginNs);
  }
  EXPECT_FALSE(PortExists("LUMIGRID:out"));
}

// The name is exactly "LUMIGRID", whatever other clients there are; only a second copy of the
// program, finding it taken, gets the name the server makes unique instead of no port at all.
TEST(JackPortTest, TheFirstCopyIsExactlyLumigridAndASecondStillGetsAPort) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TJackServer server;
  ASSERT_TRUE(server.Running());
  jack_status_t status{};
  jack_client_t* other = jack_client_open("LUMIGRID-probe", JackNoStartServer, &status);
  ASSERT_NE(other, nullptr);
  auto first = TJackPort::Open();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(PortExists("LUMIGRID:out"));
  auto second = TJackPort::Open();
  ASSERT_NE(second, nullptr);
  const char** ports = jack_get_ports(other, "^LUMIGRID.*:out$", nullptr, JackPortIsOutput);
  ASSERT_NE(ports, nullptr);
  std::vector<std::string> names;
  for (const char** p = ports; *p != nullptr; ++p) names.emplace_back(*p);
  jack_free(ports);
  EXPECT_EQ(names.size(), 2u);
  EXPECT_EQ(std::count(names.begin(), names.end(), "LUMIGRID:out"), 1);
  second.reset();
  first.reset();
  jack_client_close(other);
}

// A dummy server of the test's own, the port on it and a recorder connected to the port.
struct TListenedPort {
  TJackServer Server;
  std::unique_ptr<TJackPort> Port = Server.Running() ? TJackPort::Open() : nullptr;
  std::unique_ptr<TJackRecorder> Recorder =
      Port != nullptr ? std::make_unique<TJackRecorder>("LUMIGRID:out") : nullptr;
  bool Ready() const { return Recorder != nullptr && Recorder->Connected(); }
};

// The server's period changes while the port plays: the latency follows it, and the events still
// arrive on time.
TEST(JackPortTest, LatencyFollowsAPeriodChange) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TListenedPort rig;
  ASSERT_TRUE(rig.Ready());
  TJackPort* port = rig.Port.get();
  ASSERT_TRUE(rig.Server.SetPeriod(256));
  EXPECT_TRUE(WaitFor([&] {
    return port->LatencyNs() == 256 * int64_t(1000000000) / TJackServer::Rate + JackMarginNs;
  }));
  const uint8_t note[3] = {0x90, 60, 100};
  port->Send(note, 3, DueNow);
  EXPECT_TRUE(WaitFor([&] { return rig.Recorder->Events().size() == 1; }));
  EXPECT_EQ(port->Late(), 0);
  // A running server shared with the tests after this one gets its period back.
  EXPECT_TRUE(rig.Server.SetPeriod(1024));
  EXPECT_TRUE(WaitFor([&] {
    return port->LatencyNs() == 1024 * int64_t(1000000000) / TJackServer::Rate + JackMarginNs;
  }));
}

// Each message lands on the frame of the time it carries, whenever it was sent: two messages of a
// tick due later, sent at once, on one frame, a tick 100 ms after it 4800 frames on, and a
// message due now before them all.
TEST(JackPortTest, EachMessageLandsOnTheFrameOfTheTimeItCarries) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TListenedPort rig;
  ASSERT_TRUE(rig.Ready());
  TJackPort* port = rig.Port.get();
  const uint8_t now[3] = {0x90, 40, 100}, a[3] = {0x90, 41, 100}, b[3] = {0x90, 42, 100},
                c[3] = {0x90, 43, 100};
  TTickTime first, second;
  first.DueNs = MonotonicNs() + 300000000;
  second.DueNs = first.DueNs + 100000000;
  port->Send(now, 3, DueNow);
  port->Send(a, 3, first);
  port->Send(b, 3, first);
  port->Send(c, 3, second);
  ASSERT_TRUE(WaitFor([&] { return rig.Recorder->Events().size() == 4; }));
  const std::vector<TRecordedEvent> got = rig.Recorder->Events();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Bytes[1], 40 + i) << i;
  EXPECT_EQ(got[2].Frame, got[1].Frame);
  // Within what the frame clock's line may move by between the cycles, under load too.
  EXPECT_NEAR(double(got[3].Frame - got[1].Frame), 4800.0, 480.0);
  // The message due now goes one latency after it was sent, 300 ms before the tick's.
  EXPECT_NEAR(double(got[1].Frame - got[0].Frame), 14400.0, 2400.0);
  EXPECT_EQ(port->Late(), 0);
}

// Sends from a timer callback every 10 ms while the test counts them.
struct TSender {
  TJackPort* Port;
  std::atomic<int> Calls{0};
  std::atomic<bool> On{true};  // sends only while set
  // A tick of one note, numbered by the ticks sent before it.
  static void Proc(uint32_t, uint32_t, uintptr_t user, int64_t due, int64_t period) {
    auto* s = reinterpret_cast<TSender*>(user);
    if (!s->On.load()) return;
    const uint8_t note[3] = {0x90, 60, 100};
    SendAsTick(*s->Port, due, period, s->Calls.load(), note, 3);
    s->Calls.fetch_add(1);
  }
};

// The server goes away mid-play, gently or killed: the port notices, the ticks go on sending
// without waiting, and closing the port returns.
TEST(JackPortTest, ServerGoneMidPlayLeavesTheSenderRunning) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  if (UseRunningJackServer()) GTEST_SKIP() << "the server is the run's, not the test's to stop";
  for (const bool hard : {false, true}) {
    SCOPED_TRACE(hard ? "SIGKILL" : "SIGTERM");
    TListenedPort rig;
    ASSERT_TRUE(rig.Ready());
    TJackPort* port = rig.Port.get();
    TSender sender{port};
    const uint32_t id = SystemTimer().SetEvent(10, 10, &TSender::Proc,
                                               reinterpret_cast<uintptr_t>(&sender), TimePeriodic);
    ASSERT_NE(id, 0u);
    EXPECT_TRUE(WaitFor([&] { return rig.Recorder->Events().size() >= 5; }));
    rig.Server.Stop(hard);
    EXPECT_TRUE(WaitFor([&] { return port->Gone(); }));
    const int before = sender.Calls.load();
    EXPECT_TRUE(WaitFor([&] { return sender.Calls.load() >= before + 20; }));
    SystemTimer().KillEvent(id);
    rig.Recorder->Close();
    rig.Port.reset();
  }
}

// A follower that connects while LUMIGRID plays gets Song Position Pointer and Continue at the
// next tick, with the position of that tick, then that tick's clock and notes. The port hears of
// the connection from the server's notification, which may come a cycle after the connection
// works: ticks 40 ms apart, so that at most two reach the follower before it unannounced.
TEST(JackPortTest, AConnectionWhilePlayingGetsThePositionAtTheNextTick) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  TJackServer server;
  ASSERT_TRUE(server.Running());
  auto port = TJackPort::Open();
  ASSERT_NE(port, nullptr);
  // Each tick's note is its index, so the position told can be checked against the note after.
  struct TCounting {
    TJackPort* Port;
    std::atomic<int> Calls{0};
    static void Proc(uint32_t, uint32_t, uintptr_t user, int64_t due, int64_t period) {
      auto* t = reinterpret_cast<TCounting*>(user);
      const int k = t->Calls.load();
      const uint8_t note[3] = {0x90, uint8_t(k & 0x7F), 100};
      SendAsTick(*t->Port, due, period, k, note, 3);
      t->Calls.store(k + 1);
    }
  } ticks{port.get()};
  const uint32_t id = SystemTimer().SetEvent(40, 10, &TCounting::Proc,
                                             reinterpret_cast<uintptr_t>(&ticks), TimePeriodic);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(WaitFor([&] { return ticks.Calls.load() >= 5; }));
  std::vector<TRecordedEvent> got;
  {
    TJackRecorder follower("LUMIGRID:out");
    ASSERT_TRUE(follower.Connected());
    auto notesAfterSpp = [&] {
      got = follower.Events();
      auto spp = std::find_if(got.begin(), got.end(), [](const TRecordedEvent& e) {
        return e.Bytes[0] == MidiSongPosition;
      });
      return spp != got.end()
                 ? std::count_if(spp, got.end(),
                                 [](const TRecordedEvent& e) { return e.Bytes[0] == 0x90; })
                 : 0;
    };
    EXPECT_TRUE(WaitFor([&] { return notesAfterSpp() >= 3; }));
  }
  SystemTimer().KillEvent(id);
  auto bytes = [&](size_t i) { return TBytes(got[i].Bytes, got[i].Bytes + got[i].Length); };
  size_t spp = 0;
  while (spp < got.size() && got[spp].Bytes[0] != MidiSongPosition) ++spp;
  ASSERT_LT(spp + 3, got.size());
  const int index = got[spp].Bytes[1] | got[spp].Bytes[2] << 7;
  EXPECT_GT(index, 0);
  // What came before it unannounced: the ticks just before, at most two.
  std::vector<int> before;
  for (size_t i = 0; i < spp; ++i)
    if (got[i].Bytes[0] == 0x90) before.push_back(got[i].Bytes[1]);
  EXPECT_LE(before.size(), 2u);
  for (size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(before[i], (index - int(before.size() - i)) & 0x7F) << i;
  EXPECT_EQ(bytes(spp + 1), TBytes{MidiContinue});
  EXPECT_EQ(bytes(spp + 2), F8);
  EXPECT_EQ(bytes(spp + 3), TBytes({0x90, uint8_t(index & 0x7F), 100}));
  for (size_t i = spp + 1; i <= spp + 3; ++i) EXPECT_EQ(got[i].Frame, got[spp].Frame) << i;
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const TRecordedEvent& e) { return e.Bytes[0] == MidiSongPosition; }),
            1);
  port.reset();
}

// The server is restarted: the port comes back on the new server by itself, and its first tick
// there tells a follower the position (the ticks sent so far, in sixteenths) and continues. It
// was the transport's timebase master on the old server, and is again on the new one.
TEST(JackPortTest, PortComesBackWhenTheServerRestarts) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  if (UseRunningJackServer()) GTEST_SKIP() << "the server is the run's, not the test's to restart";
  auto server = std::make_unique<TJackServer>();
  ASSERT_TRUE(server->Running());
  const std::string name = server->Name();
  auto port = TJackPort::Open();
  ASSERT_NE(port, nullptr);
  EXPECT_TRUE(WaitFor([&] { return port->Leading(); }));
  TSender sender{port.get()};
  const uint32_t id = SystemTimer().SetEvent(10, 10, &TSender::Proc,
                                             reinterpret_cast<uintptr_t>(&sender), TimePeriodic);
  ASSERT_NE(id, 0u);
  EXPECT_TRUE(WaitFor([&] { return sender.Calls.load() >= 10; }));
  sender.On = false;
  const int sent = sender.Calls.load();
  server->Stop();
  EXPECT_TRUE(WaitFor([&] { return port->Gone(); }));
  EXPECT_FALSE(port->Leading());
  server.reset();
  server = std::make_unique<TJackServer>(1024, name);
  ASSERT_TRUE(server->Running());
  EXPECT_TRUE(WaitFor([&] { return !port->Gone(); }));
  EXPECT_TRUE(PortExists("LUMIGRID:out"));
  EXPECT_TRUE(WaitFor([&] { return port->Leading(); }));
  {
    TJackRecorder recorder("LUMIGRID:out");
    ASSERT_TRUE(recorder.Connected());
    sender.On = true;
    EXPECT_TRUE(WaitFor([&] { return recorder.Events().size() >= 4; }));
    SystemTimer().KillEvent(id);
    const std::vector<TRecordedEvent> got = recorder.Events();
    ASSERT_GE(got.size(), 4u);
    auto bytes = [&](size_t i) { return TBytes(got[i].Bytes, got[i].Bytes + got[i].Length); };
    EXPECT_EQ(bytes(0), TBytes({MidiSongPosition, uint8_t(sent & 0x7F), uint8_t(sent >> 7)}));
    EXPECT_EQ(bytes(1), TBytes{MidiContinue});
    EXPECT_EQ(bytes(2), F8);
    EXPECT_EQ(bytes(3), TBytes({0x90, 60, 100}));
  }
  port.reset();
}

}  // namespace
