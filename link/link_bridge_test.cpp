// SPDX-License-Identifier: GPL-2.0-or-later
#include "link/link_bridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr double Rate = 48000;
constexpr uint32_t Period = 1024;
constexpr double BaseUs = 5e11;   // host time at frame 0: days after boot
constexpr double ServerPpm = 30;  // the server's frames run this much fast of the host clock
constexpr double JitterUs = 40;   // the server's time of a cycle, off by up to this much

// The true host time of a frame.
double TrueHostUs(double frame) {
  return BaseUs + frame * 1e6 / Rate / (1 + ServerPpm * 1e-6);
}

// A Link session as the library behaves, seen by one peer: a timeline of a tempo through one
// point, and the start/stop state. The peer's own beat numbers are its own: with other peers,
// counting from a start keeps the phase and puts beat 0 on the next bar; alone it puts beat 0
// at the start.
class TFakeSession final : public TLinkSession {
 public:
  double Bpm = 120;
  int64_t OriginUs = int64_t(BaseUs) - 3'000'000;  // beat OriginBeat here
  double OriginBeat = 0;
  bool Playing = false;
  int64_t SinceUs = 0;
  bool Peers = true;
  int Starts = 0, Stops = 0, Counts = 0;  // the bridge's calls

  double Tempo() const override { return Bpm; }
  double BeatAt(int64_t hostUs, double) const override {
    return OriginBeat + double(hostUs - OriginUs) * Bpm / 60e6;
  }
  int64_t TimeAt(double beat, double) const override {
    return OriginUs + int64_t(std::llround((beat - OriginBeat) * 60e6 / Bpm));
  }
  bool IsPlaying() const override { return Playing; }
  int64_t PlayingSinceUs() const override { return SinceUs; }
  void Start(int64_t hostUs, double quantum) override {
    ++Starts;
    PeerStarts(hostUs);
    CountFromStart(quantum);
  }
  void Stop(int64_t hostUs) override {
    ++Stops;
    Playing = false;
    SinceUs = hostUs;
  }
  void CountFromStart(double quantum) override {
    ++Counts;
    if (!Playing) return;
    if (Peers) {
      OriginBeat -= quantum * std::ceil(BeatAt(SinceUs, quantum) / quantum - 1e-9);
    } else {
      OriginBeat = 0;
      OriginUs = SinceUs;
    }
  }
  // Another peer starts the session at `hostUs`.
  void PeerStarts(int64_t hostUs) {
    Playing = true;
    SinceUs = hostUs;
  }
  // A peer changes the tempo at `hostUs`: the beat there stays.
  void SetTempo(double bpm, int64_t hostUs) {
    OriginBeat = BeatAt(hostUs, 4);
    OriginUs = hostUs;
    Bpm = bpm;
  }
};

// The bridge driven cycle by cycle on a fake server, whose transport takes the bridge's asks a
// cycle later and, the bridge being a sync client, waits Starting until it answers ready.
struct TRun {
  TFakeSession Session;
  TLinkBridge Bridge;
  int64_t Frame = 0;
  double Latency = 0;  // frames
  bool Rolling = false;
  bool Starting = false;
  int64_t CycleCount = 0;
  TBridgeAnswer Last;

  explicit TRun(int32_t quantum = 4) : Bridge(quantum, Rate) {}

  // The host time at which the first frame of the next cycle is heard.
  int64_t NextHeardUs() const { return int64_t(std::llround(TrueHostUs(double(Frame) + Latency))); }

  TBridgeAnswer Step() {
    TBridgeCycle c;
    c.Frame = Frame;
    c.HostUs = TrueHostUs(double(Frame)) + (CycleCount % 2 == 0 ? JitterUs : -JitterUs);
    c.Frames = Period;
    c.LatencyFrames = Latency;
    c.Rolling = Rolling;
    c.Starting = Starting;
    Last = Bridge.Cycle(c, Session);
    Frame += Period;
    ++CycleCount;
    if (Starting && Last.Ready) {
      Starting = false;
      Rolling = true;
    }
    if (Last.Ask == TTransportAsk::Start && !Rolling) Starting = true;
    if (Last.Ask == TTransportAsk::Stop) Rolling = Starting = false;
    return Last;
  }
  void Steps(int n) {
    for (int i = 0; i < n; ++i) Step();
  }
  // BBT ticks since 1|1|0 of a published position.
  static int64_t Ticks(const TLinkBbt& b) {
    return int64_t(b.BarStartTick) + int64_t(b.Beat - 1) * LinkTicksPerBeat + b.Tick;
  }
};

// A first rolling cycle in which bar 1 is heard: it begins less than a cycle before the bar, in
// bar 0 of the count.
void ExpectOnTheBarsCycle(const TLinkBbt& first) {
  const double cycleTicks = Period / Rate * 120 / 60 * LinkTicksPerBeat;
  EXPECT_LE(TRun::Ticks(first), 0);
  EXPECT_GT(double(TRun::Ticks(first)), -cycleTicks);
}

}  // namespace

TEST(LinkBbtTest, BarBeatAndTickOfABeat) {
  struct TCase {
    double Beat;
    int32_t Quantum;
    int32_t Bar, BeatInBar, Tick;
    double BarStart;
  };
  const TCase cases[] = {
      {0, 4, 1, 1, 0, 0},      {1.5, 4, 1, 2, 960, 0},
      {4, 4, 2, 1, 0, 7680},   {7.9999999, 4, 3, 1, 0, 15360},  // rounds onto the bar
      {3, 3, 2, 1, 0, 5760},   {-0.5, 4, 0, 4, 960, -7680},     // a count-in before bar 1
      {-4, 4, 0, 1, 0, -7680}, {100.25, 1, 101, 1, 480, 192000},
  };
  for (const TCase& c : cases) {
    const TLinkBbt b = LinkBbtOf(c.Beat, c.Quantum, 133);
    EXPECT_EQ(b.Bar, c.Bar) << c.Beat << " in " << c.Quantum;
    EXPECT_EQ(b.Beat, c.BeatInBar) << c.Beat << " in " << c.Quantum;
    EXPECT_EQ(b.Tick, c.Tick) << c.Beat << " in " << c.Quantum;
    EXPECT_EQ(b.BarStartTick, c.BarStart) << c.Beat << " in " << c.Quantum;
    EXPECT_EQ(b.BeatsPerBar, c.Quantum);
    EXPECT_EQ(b.BeatsPerMinute, 133);
  }
}

// The fitted line lands within a microsecond of the true host time, through the server's jitter
// and its rate off the nominal one, and stays there as the window slides.
TEST(FrameTimeFilterTest, FindsTheHostTimeOfAFrameThroughJitter) {
  TFrameTimeFilter filter(Rate);
  EXPECT_TRUE(filter.Empty());
  filter.Add(1000, TrueHostUs(1000));
  EXPECT_NEAR(filter.HostAt(1000 + Rate), TrueHostUs(1000) + 1e6, 40);  // the nominal rate
  for (int i = 1; i < 3 * TFrameTimeFilter::Points; ++i) {
    const double frame = 1000 + double(i) * Period;
    filter.Add(int64_t(frame), TrueHostUs(frame) + (i % 2 == 0 ? JitterUs : -JitterUs));
    if (i >= 128) {
      ASSERT_NEAR(filter.HostAt(frame), TrueHostUs(frame), 1.5) << "cycle " << i;
      ASSERT_NEAR(filter.HostAt(frame + 4096), TrueHostUs(frame + 4096), 1.5) << "cycle " << i;
    }
  }
}

// Rolling, the position published for the next cycle is the session's beat where that cycle's
// first frame is heard: its frame plus the playback latency.
TEST(LinkBridgeTest, PublishesTheBeatWhereTheNextCycleIsHeard) {
  for (const double latency : {0.0, 2048.0, 3072.0}) {
    TRun run;
    run.Latency = latency;
    run.Session.PeerStarts(int64_t(BaseUs) - 1'000'000);  // playing before we came
    run.Steps(200);
    ASSERT_TRUE(run.Rolling);
    for (int i = 0; i < 50; ++i) {
      const int64_t heard = int64_t(std::llround(TrueHostUs(double(run.Frame + Period) + latency)));
      const double beat = run.Session.BeatAt(heard, 4);
      const TBridgeAnswer a = run.Step();
      ASSERT_TRUE(a.Ready);
      EXPECT_NEAR(double(TRun::Ticks(a.Position)), beat * LinkTicksPerBeat, 1.0)
          << "latency " << latency << ", cycle " << i;
      EXPECT_EQ(a.Position.BeatsPerBar, 4);
      EXPECT_EQ(a.Position.BeatsPerMinute, 120);
    }
  }
}

// A cycle the server skipped (an xrun, a client joining the graph) moves no beat: the position
// follows the host time of the frames, not a count of cycles.
TEST(LinkBridgeTest, ASkippedCycleMovesNoBeat) {
  TRun run;
  run.Session.PeerStarts(int64_t(BaseUs) - 1'000'000);
  run.Steps(100);
  run.Frame += 3 * Period;
  for (int i = 0; i < 5; ++i) {
    const int64_t heard = int64_t(std::llround(TrueHostUs(double(run.Frame + Period))));
    const double beat = run.Session.BeatAt(heard, 4);
    EXPECT_NEAR(double(TRun::Ticks(run.Step().Position)), beat * LinkTicksPerBeat, 1.0);
  }
}

// A tempo change keeps the bar and the beat where they are: the position goes on from where it
// stood at the new tempo, with no jump, where one worked out from the frames at the new tempo
// would be dilated (bar 4 at 120 would jump to bar 2 at 60).
TEST(LinkBridgeTest, ATempoChangeKeepsTheBeat) {
  for (const double bpm : {60.0, 133.0, 240.0}) {
    TRun run;
    run.Session.PeerStarts(int64_t(BaseUs) - 8'000'000);  // 16 beats in by the first cycle
    run.Steps(300);
    const int64_t before = TRun::Ticks(run.Last.Position);
    run.Session.SetTempo(bpm, run.NextHeardUs() - 5000);
    const TBridgeAnswer a = run.Step();
    const double cycleBeats = Period / Rate * bpm / 60;
    EXPECT_EQ(a.Position.BeatsPerMinute, bpm);
    EXPECT_NEAR(double(TRun::Ticks(a.Position) - before), cycleBeats * LinkTicksPerBeat,
                0.3 * LinkTicksPerBeat / 8)
        << bpm;
    EXPECT_GE(a.Position.Bar, 7);  // 16 beats + 300 cycles at 120, from bar 1
  }
}

// A start from a peer rolls the transport from the cycle heard at the next bar of the quantum:
// the bridge asks the transport to start, holds it starting and answers ready once the next
// cycle is heard at or past the bar.
TEST(LinkBridgeTest, APeersStartRollsOnTheNextBar) {
  for (const int32_t quantum : {4, 3, 1}) {
    TRun run(quantum);
    run.Steps(100);
    EXPECT_FALSE(run.Rolling);
    const int64_t startUs = run.NextHeardUs() + 1000;
    const double oldBeat = run.Session.BeatAt(startUs, quantum);
    const double barUs = double(startUs) + (quantum * std::ceil(oldBeat / quantum) - oldBeat) *
                                               60e6 / run.Session.Bpm;
    run.Session.PeerStarts(startUs);
    TLinkBbt waiting;
    while (!run.Rolling && run.CycleCount < 1000) {
      const TBridgeAnswer a = run.Step();
      if (!a.Ready) waiting = a.Position;
      EXPECT_NE(a.Ask, TTransportAsk::Stop);
    }
    ASSERT_TRUE(run.Rolling) << quantum;
    // While it waited it showed what the first rolling cycle is heard at, which its readers
    // see until the server calls the master again.
    const double firstBeat = run.Session.BeatAt(
        int64_t(std::llround(TrueHostUs(double(run.Frame) + run.Latency))), quantum);
    EXPECT_NEAR(double(TRun::Ticks(waiting)), firstBeat * LinkTicksPerBeat, 1.0) << quantum;
    // Beat 0 fell on the next bar of the timeline the start found: its phase was kept.
    EXPECT_NEAR(run.Session.BeatAt(int64_t(barUs), quantum), 0, 1e-6);
    // The first cycle that rolls is the one the bar is heard in.
    ExpectOnTheBarsCycle(run.Last.Position);
    EXPECT_GT(double(run.Frame), (barUs - BaseUs) * Rate / 1e6 - Period) << quantum;
  }
}

// A start on the JACK side (jack_transport play) goes to the session, and with other peers the
// transport waits for the session's next bar; alone it rolls at once from bar 1.
TEST(LinkBridgeTest, AJackStartGoesToTheSessionAndWaitsForTheBar) {
  for (const bool peers : {true, false}) {
    TRun run;
    run.Session.Peers = peers;
    run.Steps(50);
    const double beatBefore = run.Session.BeatAt(run.NextHeardUs(), 4);
    run.Starting = true;  // the server holds a start for its sync client
    run.Step();
    EXPECT_EQ(run.Session.Starts, 1);
    EXPECT_TRUE(run.Session.Playing);
    int waited = 0;
    while (!run.Rolling && waited < 400) {
      run.Step();
      ++waited;
    }
    ASSERT_TRUE(run.Rolling);
    if (peers) {
      ExpectOnTheBarsCycle(run.Last.Position);
      // It waited out the rest of the bar it was in.
      const double rest = 4 * std::ceil(beatBefore / 4) - beatBefore;
      EXPECT_NEAR(waited * Period / Rate * 2, rest, 0.1);
    } else {
      // Alone, beat 0 is where the start was heard, the cycle before.
      EXPECT_LE(waited, 1);
      EXPECT_GE(TRun::Ticks(run.Last.Position), 0);
      EXPECT_LE(double(TRun::Ticks(run.Last.Position)), Period / Rate * 2 * LinkTicksPerBeat + 1);
    }
    EXPECT_EQ(run.Session.Starts, 1) << "the bridge's own asks are not taken as the user's";
  }
}

// A transport that rolls when the session is not yet at its bar (a server that does not hold a
// start) is stopped and started again on the bar.
TEST(LinkBridgeTest, ATransportRollingBeforeTheBarStartsAgainOnIt) {
  TRun run;
  run.Steps(50);
  run.Rolling = true;  // straight to rolling, as a server without sync clients does
  run.Step();
  EXPECT_EQ(run.Session.Starts, 1);
  EXPECT_EQ(run.Last.Ask, TTransportAsk::Stop);
  EXPECT_FALSE(run.Rolling);
  run.Step();
  EXPECT_EQ(run.Last.Ask, TTransportAsk::Start);
  while (!run.Rolling && run.CycleCount < 1000) run.Step();
  ExpectOnTheBarsCycle(run.Last.Position);
  EXPECT_EQ(run.Session.Starts, 1);
  EXPECT_EQ(run.Session.Stops, 0);
}

// A stop from a peer stops the transport in the next cycle, and the position rests where it was;
// a stop on the JACK side goes to the session.
TEST(LinkBridgeTest, StopsGoBothWays) {
  TRun run;
  run.Session.PeerStarts(int64_t(BaseUs) - 1'000'000);
  run.Steps(100);
  ASSERT_TRUE(run.Rolling);
  const TLinkBbt last = run.Last.Position;
  run.Session.Stop(run.NextHeardUs());
  run.Session.Stops = 0;
  EXPECT_EQ(run.Step().Ask, TTransportAsk::Stop);
  EXPECT_FALSE(run.Rolling);
  const TLinkBbt rested = run.Last.Position;
  EXPECT_GE(TRun::Ticks(rested), TRun::Ticks(last));
  run.Steps(20);
  EXPECT_EQ(run.Last.Position, rested);
  EXPECT_EQ(run.Last.Ask, TTransportAsk::None);
  EXPECT_EQ(run.Session.Stops, 0) << "the bridge's own stop is not taken as the user's";

  run.Session.PeerStarts(run.NextHeardUs());
  while (!run.Rolling && run.CycleCount < 1000) run.Step();
  ASSERT_TRUE(run.Rolling);
  run.Steps(10);
  run.Rolling = false;  // jack_transport stop
  run.Step();
  EXPECT_EQ(run.Session.Stops, 1);
  EXPECT_FALSE(run.Session.Playing);
  EXPECT_EQ(run.Last.Ask, TTransportAsk::None);
}

// A transport already rolling when the bridge begins counts as a start on the JACK side.
TEST(LinkBridgeTest, ARollingTransportAtTheStartStartsTheSession) {
  TRun run;
  run.Rolling = true;
  run.Step();
  EXPECT_EQ(run.Session.Starts, 1);
  EXPECT_TRUE(run.Session.Playing);
}
