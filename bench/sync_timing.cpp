// SPDX-License-Identifier: GPL-2.0-or-later
// sync_timing: how closely the real program plays in time with other JACK programs, leading and
// following. The program runs offscreen with an empty board, so every tick sends its
// accompaniment and six clocks on LUMIGRID:out. The leaders are the JACK tools a musician has:
// `jack_transport` (commands on its standard input) and `jack_midi_clock`, which turns the
// transport into MIDI clock. A listener client of the bench's own hears LUMIGRID:out and the
// clock the leader sent, and reads the transport every cycle; every ideal comes from what it
// recorded of the leader:
//
// - follow JACK transport: the leader's sixteenth grid in transport frames, sixteenth n at frame
//   n × 60 × rate / (4 × BPM) at the tempo the transport states; jack_transport works its bar,
//   beat and tick out of the frame that way at a start, a locate and a tempo change (in between
//   it adds whole BBT ticks a cycle, which falls behind). A note belongs on a sixteenth, clock j of
//   a tick j/6 later. Judged from one latency of the program's port (one period + 20 ms) after
//   Start, and again one beat after a tempo change or a locate;
// - follow MIDI clock from jack_midi_clock: the same transport grid, and beside it the clocks
//   jack_midi_clock sent (a note on the nearest sixteenth of them, a clock on the nearest clock).
//   Its jitter (-J) moves each clock on from the last one, so its clocks wander from the
//   transport's grid as a random walk; the two ideals differ by that wander;
// - follow the bench's own clock (white5, white15): a clock whose jitter moves each clock off its
//   place on an even grid independently of the others; the ideal is that even grid;
// - lead: the bar, beat and tick the listener reads from the transport in the cycle of each of
//   the program's notes and clocks, carried on to the event's frame at the stated tempo, against
//   the event's place in the program's own count of ticks since the Start it heard (a tick a
//   sixteenth, its clocks sixths of it); the tempo against 15000 / the tick period;
// - stop, continue, leader gone: the frame at which the transport stopped, rolled again or lost
//   its master, or at which the bench pulled the clock's connection, against the program's notes.
//
//   sync_timing [--program PATH] [--seconds S] [--loaded] [--running] [--rows ROW,...]
//     --program  the program (default: lumigrid beside the bench's build folder)
//     --seconds  how long each row rolls (20 by default)
//     --loaded   every core busy with spinning threads during each row
//     --running  the JACK server that runs (PipeWire's under pw-jack) instead of a dummy jackd of
//                the bench's own for each row (48 kHz, 1024-frame periods)
//     --silent   the program without its sound stream (no PulseAudio server for it): on PipeWire
//                that stream puts the program's JACK client under the sink's driver, apart from
//                port-less clients such as jack_transport, whose transport frame is another's
//     --rows     of lead, t133, t200, tempo, locate, clock0, clock5, clock15, white5, white15,
//                stop, gone (all)

#include <errno.h>
#include <fcntl.h>
#include <jack/jack.h>
#include <jack/midiport.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "testsupport/jack_testing.h"
#include "testsupport/sync_peers.h"

namespace {

constexpr double PortMarginS = 0.020;  // the program's port places events one period + this ahead
constexpr double OwnPeriodS = 0.180;   // the program's tick period at the slider's start position

void Pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

using TCycle = TListenedCycle;
using TEvent = TListenedEvent;
using TSource = TListenedSource;

bool IsNote(const TEvent& e) {
  return (e.Bytes[0] & 0xE0) == 0x80;
}
bool IsClock(const TEvent& e) {
  return e.Bytes[0] == 0xF8;
}
// The first message of every tick: the accompaniment's channel-10 note.
bool IsTickStart(const TEvent& e) {
  return e.Bytes[0] == 0x9A || e.Bytes[0] == 0x8A;
}

// The transport's grid drawn by a client of the bench's own, "bench-grid", a TJackMidiSource
// writing this: in every rolling cycle it reads the transport, as any client does, and writes a
// mark on each clock of the grid of sixteenths at the stated tempo (note 60 on a sixteenth, 61 on
// its other clocks; channel 16) to the listener. Heard beside the program's events, the marks show
// where the transport's grid lies after the same way through the server: on PipeWire a client's
// events may reach another client later than its reading of the transport says.
void WriteGridMarks(void* buffer, uint32_t frames, jack_client_t* client) {
  jack_position_t pos;
  if (jack_transport_query(client, &pos) != JackTransportRolling ||
      !(pos.valid & JackPositionBBT) || pos.beats_per_minute <= 0)
    return;
  const double clock = 60.0 * pos.frame_rate / (24 * pos.beats_per_minute);
  for (int64_t n = int64_t(std::ceil(double(pos.frame) / clock - 1e-9));; ++n) {
    const int64_t offset = std::llround(double(n) * clock) - int64_t(pos.frame);
    if (offset >= frames) break;
    if (offset < 0) continue;
    const uint8_t mark[3] = {0x9F, uint8_t(n % 6 == 0 ? 60 : 61), 1};
    jack_midi_event_write(buffer, uint32_t(offset), mark, 3);
  }
}

struct TOptions {
  std::string Program;
  double Seconds = 20;
  bool Loaded = false;
  bool Running = false;
  bool Silent = false;  // the program without its sound stream
  std::vector<std::string> Rows;
};

// One row's setting: the server, the listener, the program and what they recorded.
class TRow {
 public:
  TRow(const TOptions& o, const char* name) : Options(o), Name(name) {
    if (!o.Running) {
      Server.emplace(1024);
      if (!Server->Running()) {
        std::fprintf(stderr, "sync_timing: jackd did not start (package jackd2)\n");
        return;
      }
    }
    Listener.emplace();
    Ok = Listener->Good();
    if (!Ok) std::fprintf(stderr, "sync_timing: no JACK server answers\n");
  }
  bool Good() const { return Ok; }
  TTransportListener& Ear() { return *Listener; }
  double Rate() const { return Listener->Rate; }
  double LatencyFrames() const { return Listener->PeriodFrames + PortMarginS * Rate(); }

  // Starts the program and connects its output to the listener before its first tick.
  bool StartProgram() {
    std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
    if (Options.Silent) env.push_back("PULSE_SERVER=unix:/nonexistent");
    Program.emplace(std::vector<std::string>{Options.Program}, env);
    if (!Listener->WaitForPort("LUMIGRID:out", 30)) {
      std::fprintf(stderr, "sync_timing: %s: the program's port LUMIGRID:out did not appear\n",
                   Name);
      return false;
    }
    if (!Listener->Connect("LUMIGRID:out", "sync-listener:program")) {
      std::fprintf(stderr, "sync_timing: %s: cannot connect LUMIGRID:out\n", Name);
      return false;
    }
    return true;
  }
  // jack_transport, its commands to come on its standard input.
  TPeerProcess& Transport() {
    if (!Leader) Leader.emplace(std::vector<std::string>{"jack_transport"});
    return *Leader;
  }
  void Roll(double seconds) {
    std::optional<TBusyLoad> load;
    if (Options.Loaded) load.emplace();
    Pause(seconds);
  }
  std::vector<TCycle> Cycles() const { return Listener->Cycles(); }
  std::vector<TEvent> Events() const { return Listener->Events(); }

  const TOptions& Options;
  const char* Name;
  std::optional<TPeerProcess> Clock;     // jack_midi_clock, when the row has one
  std::optional<TJackMidiSource> Marks;  // the transport's grid drawn, when the row has it

 private:
  std::optional<TJackServer> Server;
  std::optional<TTransportListener> Listener;
  std::optional<TPeerProcess> Program;
  std::optional<TPeerProcess> Leader;
  bool Ok = false;
};

// --- Figures ---

double StandardDeviation(const std::vector<double>& v) {
  if (v.size() < 2) return 0;
  double mean = 0;
  for (double x : v) mean += x;
  mean /= double(v.size());
  double s = 0;
  for (double x : v) s += (x - mean) * (x - mean);
  return std::sqrt(s / double(v.size() - 1));
}

// Where the transport changed. A locate while rolling passes through Starting, which counts as
// neither a stop nor a start but as a jump.
struct TMarks {
  size_t FirstStart = 0;        // the first rolling cycle; the cycle count when none
  std::vector<size_t> Starts;   // rolling cycles after a stopped one
  std::vector<size_t> Stops;    // stopped cycles after a rolling one
  std::vector<size_t> Jumps;    // rolling cycles whose frame or tempo does not follow on
  std::vector<size_t> Cleared;  // cycles without BBT after one with it
};

TMarks FindMarks(const std::vector<TCycle>& cycles) {
  TMarks m;
  m.FirstStart = cycles.size();
  size_t lastRolling = cycles.size();
  bool stopped = true;
  for (size_t i = 0; i < cycles.size(); ++i) {
    const TCycle& b = cycles[i];
    if (i > 0 && (cycles[i - 1].Pos.valid & JackPositionBBT) && !(b.Pos.valid & JackPositionBBT))
      m.Cleared.push_back(i);
    if (b.State == JackTransportStopped) {
      if (!stopped && lastRolling < cycles.size()) m.Stops.push_back(i);
      stopped = true;
      continue;
    }
    if (b.State != JackTransportRolling) continue;
    if (stopped) {
      m.Starts.push_back(i);
      if (m.FirstStart == cycles.size()) m.FirstStart = i;
    } else if (lastRolling < cycles.size()) {
      const TCycle& a = cycles[lastRolling];
      const bool tempoChanged = (a.Pos.valid & JackPositionBBT) &&
                                (b.Pos.valid & JackPositionBBT) &&
                                a.Pos.beats_per_minute != b.Pos.beats_per_minute;
      if (lastRolling + 1 != i || b.Pos.frame != a.Pos.frame + a.Frames || tempoChanged)
        m.Jumps.push_back(i);
    }
    stopped = false;
    lastRolling = i;
  }
  return m;
}

// The first of `marks` at or after `from`; `none` when there is none.
size_t FirstAfter(const std::vector<size_t>& marks, size_t from, size_t none) {
  for (size_t s : marks)
    if (s >= from) return s;
  return none;
}

// A grid as heard by the listener: frames after the row's start at which notes belong (the
// leader's sixteenths) and at which clocks belong.
struct TReference {
  std::vector<double> Sixteenths, Clocks;
};

// The clocks a leader sent as a grid: every sixth starts a sixteenth.
TReference FromClocks(const std::vector<double>& clocks) {
  TReference r;
  r.Clocks = clocks;
  for (size_t i = 0; i < clocks.size(); i += 6) r.Sixteenths.push_back(clocks[i]);
  return r;
}

// The deviation of the program's notes and clocks from the leader's grid: a tick is `fold`
// sixteenths of the leader, its notes on the grid of ticks, clock j of a tick j/6 after it. With
// `ref`, the grid is instead that one: a note on its nearest sixteenth, a clock on its nearest
// clock.
// Judged: events in rolling cycles of ticks that begin from `fromFrame` on (a tick's clocks go
// with it), but not within one beat after a jump.
struct TGridFigures {
  std::vector<double> Notes, Clocks;  // frames, signed
  std::vector<double> TickBpm;        // the tempo of each tick interval, BPM of quarter notes
  std::vector<double> TickS;          // when each of those intervals ends, s after Start
  double LockS = -1;                  // from Start to the first event from which all are in time
  uint32_t FirstJudged = 0;
};

TGridFigures AgainstGrid(const std::vector<TCycle>& cycles, const std::vector<TEvent>& events,
                         TSource source, uint32_t fromFrame, const std::vector<size_t>& jumps,
                         int fold, double rate, double lockFrames, uint32_t startFrame,
                         uint32_t untilFrame, const TReference* ref = nullptr) {
  TGridFigures g;
  // The signed distance from `at` to the nearest of `marks` (ascending); 0 when there are none.
  auto fromNearest = [](const std::vector<double>& marks, double at) {
    auto it = std::lower_bound(marks.begin(), marks.end(), at);
    double best = 1e18;
    if (it != marks.end()) best = at - *it;
    if (it != marks.begin() && std::fabs(at - *(it - 1)) < std::fabs(best)) best = at - *(it - 1);
    return marks.empty() ? 0.0 : best;
  };
  std::vector<std::pair<uint32_t, double>> judged;  // frame, deviation
  auto excluded = [&](uint32_t frame, double beatFrames) {
    for (size_t j : jumps) {
      const double after = FramesBetween(cycles[j].Frame, frame);
      if (after >= 0 && after < beatFrames) return true;
    }
    return false;
  };
  // The frames at which the program's ticks begin, for the clocks that belong to them.
  std::vector<double> tickStarts;
  for (const TEvent& e : events)
    if (e.Source == FromProgram && IsTickStart(e))
      tickStarts.push_back(FramesBetween(fromFrame, e.Frame));
  auto tickOf = [&](uint32_t frame) {
    const double at = FramesBetween(fromFrame, frame);
    auto it = std::upper_bound(tickStarts.begin(), tickStarts.end(), at);
    return it == tickStarts.begin() ? at : *(it - 1);
  };
  uint32_t lastTick = 0;
  bool haveTick = false;
  for (const TEvent& e : events) {
    if (e.Source != source || (!IsNote(e) && !IsClock(e))) continue;
    const TCycle& c = cycles[e.Cycle];
    if (c.State != JackTransportRolling || !(c.Pos.valid & JackPositionBBT)) {
      haveTick = false;
      continue;
    }
    const bool ownClock = source == FromProgram && IsClock(e);
    if ((ownClock ? tickOf(e.Frame) : FramesBetween(fromFrame, e.Frame)) < 0 ||
        FramesBetween(untilFrame, e.Frame) >= 0)
      continue;
    const double sixteenth = 60.0 * rate / (4 * c.Pos.beats_per_minute);
    const double tick = sixteenth * fold;
    const double step = IsClock(e) ? tick / 6 : tick;
    const double at = double(c.Pos.frame) + FramesBetween(c.Frame, e.Frame);
    if (excluded(e.Frame, 4 * sixteenth)) {
      haveTick = false;
      continue;
    }
    const double d = ref == nullptr ? at - std::round(at / step) * step
                                    : fromNearest(IsClock(e) ? ref->Clocks : ref->Sixteenths,
                                                  FramesBetween(startFrame, e.Frame));
    (IsClock(e) ? g.Clocks : g.Notes).push_back(d);
    judged.emplace_back(e.Frame, d);
    if (source == FromProgram && IsTickStart(e)) {
      if (haveTick) {
        const double interval = FramesBetween(lastTick, e.Frame);
        if (interval > 0) {
          g.TickBpm.push_back(60.0 * rate / (4 * interval));
          g.TickS.push_back(FramesBetween(startFrame, e.Frame) / rate);
        }
      }
      lastTick = e.Frame;
      haveTick = true;
    }
  }
  if (!judged.empty()) g.FirstJudged = judged.front().first;
  for (size_t i = judged.size(); i-- > 0;) {
    if (std::fabs(judged[i].second) > lockFrames) {
      if (i + 1 < judged.size()) g.LockS = FramesBetween(startFrame, judged[i + 1].first) / rate;
      return g;
    }
  }
  if (!judged.empty()) g.LockS = FramesBetween(startFrame, judged.front().first) / rate;
  return g;
}

void PrintGrid(const char* row, const TGridFigures& g, double rate, const char* who) {
  const std::string notes = std::string(who) + " notes";
  const std::string clocks = std::string(who) + " clocks";
  PrintDeviation(row, notes.c_str(), g.Notes, rate);
  PrintDeviation(row, clocks.c_str(), g.Clocks, rate);
}

// The ticks' tempo: its mean and spread over every interval judged, and once in time.
void PrintTempo(const char* row, const TGridFigures& g) {
  double mean = 0;
  for (double b : g.TickBpm) mean += b;
  if (!g.TickBpm.empty()) mean /= double(g.TickBpm.size());
  std::printf("%-8s tempo of the ticks: mean %.3f BPM, SD %.4f BPM over %zu intervals", row, mean,
              StandardDeviation(g.TickBpm), g.TickBpm.size());
  if (g.LockS >= 0) {
    std::vector<double> locked;
    for (size_t i = 0; i < g.TickBpm.size(); ++i)
      if (g.TickS[i] > g.LockS) locked.push_back(g.TickBpm[i]);
    std::printf("; in time from %.2f s after Start on, SD %.4f BPM from then", g.LockS,
                StandardDeviation(locked));
  } else {
    std::printf("; never in time");
  }
  std::printf("\n");
}

bool IsMark(const TEvent& e) {
  return e.Source == FromLeader && e.Bytes[0] == 0x9F;
}

// The grid marks (WriteGridMarks) as heard, frames after `startFrame`.
TReference MarksHeard(const std::vector<TEvent>& events, uint32_t startFrame) {
  TReference r;
  for (const TEvent& e : events) {
    if (!IsMark(e)) continue;
    const double at = FramesBetween(startFrame, e.Frame);
    r.Clocks.push_back(at);
    if (e.Bytes[1] == 60) r.Sixteenths.push_back(at);
  }
  return r;
}

// Where the marks were heard against the listener's own reading of the transport, frames.
std::vector<double> MarksAgainstReading(const std::vector<TCycle>& cycles,
                                        const std::vector<TEvent>& events) {
  std::vector<double> d;
  for (const TEvent& e : events) {
    if (!IsMark(e)) continue;
    const TCycle& c = cycles[e.Cycle];
    if (c.State != JackTransportRolling || !(c.Pos.valid & JackPositionBBT)) continue;
    const double clock = 60.0 * c.Pos.frame_rate / (24 * c.Pos.beats_per_minute);
    const double at = double(c.Pos.frame) + FramesBetween(c.Frame, e.Frame);
    d.push_back(at - std::round(at / clock) * clock);
  }
  return d;
}

// --- Rows ---

// What a row recorded, with the moments the transport first rolled and then stopped.
struct TRecording {
  std::vector<TCycle> Cycles;
  std::vector<TEvent> Events;
  TMarks Marks;
  double Rate = 48000;
  uint32_t Start = 0;  // frame time of the first rolling cycle
  uint32_t Stop = 0;   // frame time of the first stopped cycle after it, or of the last cycle
  bool Rolled = false;
};

// Stops the transport, and takes what the row recorded once the last events are in.
TRecording Finish(TRow& row) {
  row.Transport().Say("stop");
  Pause(0.3);
  TRecording r;
  r.Cycles = row.Cycles();
  r.Events = row.Events();
  r.Marks = FindMarks(r.Cycles);
  r.Rate = row.Rate();
  r.Rolled = r.Marks.FirstStart < r.Cycles.size();
  if (!r.Rolled) {
    std::printf("%-8s the transport did not roll\n", row.Name);
    return r;
  }
  r.Start = r.Cycles[r.Marks.FirstStart].Frame;
  r.Stop = r.Cycles[FirstAfter(r.Marks.Stops, r.Marks.FirstStart, r.Cycles.size() - 1)].Frame;
  return r;
}

// jack_transport as master at `bpm`, located to frame 0, the grid drawn beside it, and the
// program started.
bool StartUnderMaster(TRow& row, int bpm) {
  TPeerProcess& t = row.Transport();
  t.Say("master");
  t.Say("tempo " + std::to_string(bpm));
  t.Say("locate 0");
  row.Marks.emplace("bench-grid", WriteGridMarks);
  if (!row.Marks->Good() || !row.Ear().Connect("bench-grid:out", "sync-listener:leader")) {
    std::printf("%-8s the grid's client did not start\n", row.Name);
    return false;
  }
  return row.StartProgram();
}

// The program against the grid as bench-grid drew it, and those marks against the listener's own
// reading of the transport.
void PrintAgainstMarks(const char* row, const TRecording& r, uint32_t from, uint32_t until,
                       const std::vector<size_t>& jumps) {
  const TReference marks = MarksHeard(r.Events, r.Start);
  // The program's events after the last mark have none to lie on.
  if (!marks.Clocks.empty() && FramesBetween(r.Start, until) > marks.Clocks.back())
    until = r.Start + uint32_t(marks.Clocks.back());
  const TGridFigures g = AgainstGrid(r.Cycles, r.Events, FromProgram, from, jumps, 1, r.Rate, 1.0,
                                     r.Start, until, &marks);
  std::printf("%-8s against the grid bench-grid drew from the transport:\n", row);
  PrintGrid(row, g, r.Rate, "program");
  PrintDeviation(row, "bench-grid's marks", MarksAgainstReading(r.Cycles, r.Events), r.Rate,
                 "(against the listener's reading)");
}

// The program as master, the transport rolled by jack_transport play.
bool LeadRow(const TOptions& o) {
  TRow row(o, "lead");
  if (!row.Good() || !row.StartProgram()) return false;
  row.Transport().Say("locate 0");
  // The program plays alone for a while; as master it publishes nothing until the transport
  // rolls, since the server calls a master back only then.
  Pause(1.5);
  row.Transport().Say("play");
  row.Roll(o.Seconds);
  const TRecording r = Finish(row);
  if (!r.Rolled) return true;

  const TLeadReading read = ReadAtProgramEvents(r.Cycles, r.Events);
  std::vector<double> ticks;
  size_t exact = 0;
  for (double d : read.BbtTicks) {
    ticks.push_back(std::fabs(d));
    if (std::fabs(d) < 0.5) ++exact;
  }
  double lo = 1e9, hi = 0;
  for (double b : read.BeatsPerMinute) {
    lo = std::min(lo, b);
    hi = std::max(hi, b);
  }
  const TPercentiles t = Percentiles(ticks);
  char extra[160];
  std::snprintf(extra, sizeof extra, "BBT ticks p50 %.2f p99 %.2f max %.2f; %zu of %zu equal",
                t.P50, t.P99, t.Max, exact, t.Count);
  PrintDeviation("lead", "BBT at notes, clocks", read.Frames, r.Rate, extra);
  std::printf("lead     tempo published %.4f..%.4f BPM; 15000 / %.0f ms = %.4f BPM\n",
              t.Count == 0 ? 0 : lo, hi, OwnPeriodS * 1000, 15 / OwnPeriodS);
  return true;
}

// jack_transport as master at `bpm`, rolled from frame 0, with a tempo change or a locate halfway.
enum class TChange { None, Tempo, Locate };

// jackd2 (1.9.21) does not finish a locate while the transport rolls: it stays Starting at the old
// frame, and jack_transport's bar, beat and tick turn to garbage (measured). There the locate is
// made while stopped, and the transport rolls on from the new frame at once.
bool TransportRow(const TOptions& o, const char* name, int bpm, TChange change) {
  TRow row(o, name);
  if (!row.Good() || !StartUnderMaster(row, bpm)) return false;
  Pause(1.5);
  TPeerProcess& t = row.Transport();
  t.Say("play");
  if (change == TChange::None) {
    row.Roll(o.Seconds);
  } else {
    row.Roll(o.Seconds / 2);
    // The locate lands off the grid: 10.5 s and 1234 frames into the transport.
    const std::string locate = "locate " + std::to_string(505234);
    if (change == TChange::Tempo) {
      t.Say("tempo 90");
    } else if (o.Running) {
      t.Say(locate);
    } else {
      t.Say("stop");
      Pause(0.2);
      t.Say(locate);
      Pause(0.2);
      t.Say("play");
    }
    row.Roll(o.Seconds / 2);
  }
  const TRecording r = Finish(row);
  if (!r.Rolled) return true;
  // A stop and start around a locate count as the locate.
  std::vector<size_t> jumps = r.Marks.Jumps;
  for (size_t s : r.Marks.Starts)
    if (s != r.Marks.FirstStart) jumps.push_back(s);
  std::sort(jumps.begin(), jumps.end());
  const uint32_t stop = r.Marks.Stops.empty() ? r.Stop : r.Cycles[r.Marks.Stops.back()].Frame;
  const uint32_t from = r.Start + uint32_t(row.LatencyFrames());
  const int fold = bpm > 187.5 ? 2 : 1;
  const TGridFigures g =
      AgainstGrid(r.Cycles, r.Events, FromProgram, from, jumps, fold, r.Rate, 1.0, r.Start, stop);
  std::printf("%-8s against the transport's grid as the listener reads it:\n", name);
  PrintGrid(name, g, r.Rate, "program");
  if (jumps.empty()) PrintTempo(name, g);
  for (size_t j : jumps) {
    const uint32_t at = r.Cycles[j].Frame;
    const TGridFigures after =
        AgainstGrid(r.Cycles, r.Events, FromProgram, at, {}, fold, r.Rate, 1.0, at, stop);
    std::printf("%-8s %s at %.2f s: in time (1 frame) again %.3f s after it (one beat: %.3f s)\n",
                name, change == TChange::Tempo ? "tempo change" : "locate",
                FramesBetween(r.Start, at) / r.Rate, after.LockS,
                60.0 / r.Cycles[j].Pos.beats_per_minute);
    PrintTempo(name, after);
  }
  PrintAgainstMarks(name, r, from, stop, jumps);
  return true;
}

// Starts jack_midi_clock with `args`, sending to the program's input and to the listener.
bool StartClock(TRow& row, std::vector<std::string> args) {
  if (!row.Ear().WaitForPort("LUMIGRID:in", 5)) {
    std::printf("%-8s the program has no port LUMIGRID:in\n", row.Name);
    return false;
  }
  args.insert(args.begin(), "jack_midi_clock");
  args.push_back("LUMIGRID:in");
  args.push_back("sync-listener:leader");
  row.Clock.emplace(args);
  if (!row.Ear().WaitForPort("jack_midi_clock:mclk_out", 10)) {
    std::printf("%-8s jack_midi_clock did not start (package jack-midi-clock)\n", row.Name);
    return false;
  }
  return true;
}

// jack_transport as master at 133 BPM, turned into MIDI clock with jitter `jitter` (percent).
bool ClockRow(const TOptions& o, const char* name, int jitter) {
  TRow row(o, name);
  if (!row.Good() || !StartUnderMaster(row, 133)) return false;
  if (!StartClock(row, {"-J", std::to_string(jitter)})) return true;
  Pause(1.5);
  row.Transport().Say("play");
  row.Roll(o.Seconds);
  const TRecording r = Finish(row);
  if (!r.Rolled) return true;
  // In time: the row's target, 1 frame at no jitter, else 1 ms.
  const double target = jitter == 0 ? 1.0 : r.Rate / 1000;
  const TGridFigures g =
      AgainstGrid(r.Cycles, r.Events, FromProgram, r.Start + uint32_t(row.LatencyFrames()), {}, 1,
                  r.Rate, target, r.Start, r.Stop);
  const TGridFigures leader =
      AgainstGrid(r.Cycles, r.Events, FromLeader, r.Start, {}, 1, r.Rate, target, r.Start, r.Stop);
  // The clocks jack_midi_clock sent after its Start, frames after the transport's start.
  std::vector<double> sent;
  bool started = false;
  for (const TEvent& e : r.Events) {
    if (e.Source != FromLeader) continue;
    if (e.Bytes[0] == 0xFA) started = true;
    if (started && IsClock(e)) sent.push_back(FramesBetween(r.Start, e.Frame));
  }
  const TReference sentGrid = FromClocks(sent);
  const TGridFigures heard =
      AgainstGrid(r.Cycles, r.Events, FromProgram, r.Start + uint32_t(row.LatencyFrames()), {}, 1,
                  r.Rate, target, r.Start, r.Stop, &sentGrid);
  // The leader's own tempo, sixteenth by sixteenth.
  std::vector<double> leaderBpm;
  for (size_t i = 6; i < sent.size(); i += 6)
    leaderBpm.push_back(60.0 * r.Rate / (4 * (sent[i] - sent[i - 6])));
  std::printf("%-8s against the transport's grid:\n", name);
  PrintGrid(name, g, r.Rate, "program");
  PrintDeviation(name, "jack_midi_clock clocks", leader.Clocks, r.Rate, "(its jitter, summed)");
  PrintTempo(name, g);
  std::printf("%-8s against the clocks jack_midi_clock sent:\n", name);
  PrintGrid(name, heard, r.Rate, "program");
  PrintTempo(name, heard);
  std::printf("%-8s the leader's own tempo, sixteenth by sixteenth: SD %.4f BPM\n", name,
              StandardDeviation(leaderBpm));
  PrintAgainstMarks(name, r, r.Start + uint32_t(row.LatencyFrames()), r.Stop, {});
  return true;
}

// The program's ticks around `mark` (a frame time): the gap over it and the intervals after.
void PrintAlone(const char* row, const char* what, const std::vector<TEvent>& events, uint32_t mark,
                double rate) {
  std::vector<uint32_t> ticks;
  for (const TEvent& e : events)
    if (e.Source == FromProgram && IsTickStart(e)) ticks.push_back(e.Frame);
  size_t next = 0;
  while (next < ticks.size() && FramesBetween(mark, ticks[next]) < 0) ++next;
  if (next == 0 || next + 3 >= ticks.size()) {
    std::printf("%-8s %s: too few ticks heard around it\n", row, what);
    return;
  }
  std::vector<double> after;
  for (size_t i = next + 1; i < ticks.size(); ++i)
    after.push_back(FramesBetween(ticks[i - 1], ticks[i]) * 1000 / rate);
  std::sort(after.begin(), after.end());
  std::printf(
      "%-8s %s: last tick %.1f ms before, next %.1f ms after; then a tick every %.1f ms (median; "
      "%.1f..%.1f)\n",
      row, what, FramesBetween(ticks[next - 1], mark) * 1000 / rate,
      FramesBetween(mark, ticks[next]) * 1000 / rate, after[after.size() / 2], after.front(),
      after.back());
}

// Stop and Continue from jack_transport, then the master lets go of the timebase.
bool StopRow(const TOptions& o) {
  const char* name = "stop";
  TRow row(o, name);
  if (!row.Good() || !StartUnderMaster(row, 133)) return false;
  Pause(1.5);
  TPeerProcess& t = row.Transport();
  t.Say("play");
  row.Roll(o.Seconds / 2);
  t.Say("stop");
  row.Roll(2);
  t.Say("play");
  row.Roll(o.Seconds / 2);
  t.Say("release");
  row.Roll(3);
  const TRecording r = Finish(row);
  const TMarks& m = r.Marks;
  const double tick = 60.0 * r.Rate / (4 * 133);
  if (m.Stops.empty() || m.Starts.size() < 2) {
    std::printf("%-8s the transport did not stop and roll again\n", name);
    return true;
  }
  const size_t stopCycle = m.Stops.front();
  const uint32_t stop = r.Cycles[stopCycle].Frame;
  const size_t contCycle = FirstAfter(m.Starts, stopCycle, r.Cycles.size() - 1);
  const uint32_t cont = r.Cycles[contCycle].Frame;
  // What sounds at Continue, and the last note struck after Stop.
  std::map<std::pair<int, int>, bool> on;
  double lastOn = -1;
  size_t onsLate = 0;
  for (const TEvent& e : r.Events) {
    if (e.Source != FromProgram || FramesBetween(cont, e.Frame) >= 0) continue;
    const int status = e.Bytes[0] & 0xF0, ch = e.Bytes[0] & 0x0F;
    if (status == 0x90 && e.Bytes[2] > 0) {
      on[{ch, e.Bytes[1]}] = true;
      const double after = FramesBetween(stop, e.Frame);
      if (after >= 0) {
        lastOn = std::max(lastOn, after);
        if (after > tick) ++onsLate;
      }
    } else if (status == 0x80 || status == 0x90) {
      on[{ch, e.Bytes[1]}] = false;
    } else if (status == 0xB0 && (e.Bytes[1] == 123 || e.Bytes[1] == 120)) {
      for (auto& [key, sounding] : on)
        if (key.first == ch) sounding = false;
    }
  }
  size_t left = 0;
  for (const auto& [key, sounding] : on) left += sounding ? 1 : 0;
  std::printf(
      "%-8s Stop: last note struck %.1f ms after it (one tick: %.1f ms), %zu struck later than a "
      "tick, %zu notes left on\n",
      name, lastOn < 0 ? 0.0 : lastOn * 1000 / r.Rate, tick * 1000 / r.Rate, onsLate, left);
  const uint32_t gone = r.Cycles[FirstAfter(m.Cleared, contCycle, r.Cycles.size() - 1)].Frame;
  const TGridFigures g =
      AgainstGrid(r.Cycles, r.Events, FromProgram, cont + uint32_t(row.LatencyFrames()), m.Jumps, 1,
                  r.Rate, 1.0, cont, gone);
  PrintGrid("continue", g, r.Rate, "program");
  PrintTempo("continue", g);
  PrintAgainstMarks("continue", r, cont + uint32_t(row.LatencyFrames()), gone, m.Jumps);
  PrintAlone(name, "master released", r.Events, gone, r.Rate);
  return true;
}

// A MIDI clock of the bench's own, client "bench-clock" with output "out": Start, then clocks at
// `bpm` from the first cycle after Begin, each moved off its place on the even grid by its own
// random amount, up to `jitter` percent of a clock either way, independently of the others, as a
// hardware clock with a steady crystal and a jittery output would send them. The even grid is the
// ideal: clock n at Origin() + n × ClockFrames().
class TWhiteClock {
 public:
  TWhiteClock(double bpm, int jitter) : Jitter(jitter / 100.0) {
    jack_status_t status{};
    Client = jack_client_open("bench-clock", JackNoStartServer, &status);
    if (Client == nullptr) return;
    Port = jack_port_register(Client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    Interval = 60.0 * jack_get_sample_rate(Client) / (24 * bpm);
    Ok = Port != nullptr && jack_set_process_callback(Client, &TWhiteClock::OnProcess, this) == 0 &&
         jack_activate(Client) == 0;
  }
  ~TWhiteClock() {
    if (Client != nullptr) jack_client_close(Client);
  }
  bool Good() const { return Ok; }
  void Begin() { Go.store(true); }
  // Frame time of clock 0 (the Start's frame), once it has gone out.
  uint32_t Origin() const { return OriginFrame.load(); }
  double ClockFrames() const { return Interval; }

 private:
  static int OnProcess(uint32_t frames, void* self) {
    auto* c = static_cast<TWhiteClock*>(self);
    void* buffer = jack_port_get_buffer(c->Port, frames);
    jack_midi_clear_buffer(buffer);
    if (!c->Go.load()) return 0;
    const uint32_t first = jack_last_frame_time(c->Client);
    if (!c->Started) {
      c->Started = true;
      c->OriginFrame.store(first);
      const uint8_t start[1] = {0xFA};
      jack_midi_event_write(buffer, 0, start, 1);
    }
    const uint8_t clock[1] = {0xF8};
    for (;;) {
      const double ideal = double(c->Next) * c->Interval;
      const double at = ideal + c->Offset;
      const double offset = at - FramesBetween(c->OriginFrame.load(), first);
      if (offset >= frames) return 0;
      jack_midi_event_write(buffer, uint32_t(std::max(0.0, std::round(offset))), clock, 1);
      ++c->Next;
      c->Offset = c->Jitter * c->Interval * (2 * c->Random() - 1);
    }
  }
  // Uniform in [0, 1): a fixed sequence (xorshift), so that runs are alike.
  double Random() {
    State ^= State << 13;
    State ^= State >> 7;
    State ^= State << 17;
    return double(State >> 11) / double(uint64_t(1) << 53);
  }

  jack_client_t* Client = nullptr;
  jack_port_t* Port = nullptr;
  bool Ok = false;
  double Jitter;
  double Interval = 0;  // frames per clock
  std::atomic<bool> Go{false};
  std::atomic<uint32_t> OriginFrame{0};
  // The process callback's.
  bool Started = false;
  int64_t Next = 0;   // the next clock
  double Offset = 0;  // its offset from the grid, frames
  uint64_t State = 0x9E3779B97F4A7C15u;
};

// The bench's own clock at 133 BPM with independent jitter of `jitter` percent of a clock, into
// the program's input; the ideal is its even grid.
bool WhiteClockRow(const TOptions& o, const char* name, int jitter) {
  TRow row(o, name);
  if (!row.Good() || !row.StartProgram()) return false;
  TWhiteClock clock(133, jitter);
  if (!clock.Good() || !row.Ear().WaitForPort("LUMIGRID:in", 5) ||
      !row.Ear().Connect("bench-clock:out", "LUMIGRID:in") ||
      !row.Ear().Connect("bench-clock:out", "sync-listener:leader")) {
    std::printf("%-8s the bench's clock could not reach LUMIGRID:in\n", name);
    return true;
  }
  Pause(1.5);
  clock.Begin();
  row.Roll(o.Seconds);
  const std::vector<TCycle> cycles = row.Cycles();
  const std::vector<TEvent> events = row.Events();
  const double rate = row.Rate();
  const uint32_t start = clock.Origin();
  std::vector<double> ideal;
  for (double at = 0; at < o.Seconds * rate; at += clock.ClockFrames()) ideal.push_back(at);
  const TReference idealGrid = FromClocks(ideal);
  // The judging does not need the transport here: every cycle counts as rolling.
  std::vector<TCycle> rolling = cycles;
  for (TCycle& c : rolling) {
    c.State = JackTransportRolling;
    c.Pos.valid = JackPositionBBT;
    c.Pos.beats_per_minute = 133;
  }
  const TGridFigures g =
      AgainstGrid(rolling, events, FromProgram, start + uint32_t(row.LatencyFrames()), {}, 1, rate,
                  jitter == 0 ? 1.0 : rate / 1000, start, cycles.back().Frame, &idealGrid);
  const TGridFigures sent = AgainstGrid(rolling, events, FromLeader, start, {}, 1, rate, 1.0, start,
                                        cycles.back().Frame, &idealGrid);
  PrintGrid(name, g, rate, "program");
  PrintDeviation(name, "the bench's clocks", sent.Clocks, rate, "(the jitter it sends)");
  PrintTempo(name, g);
  return true;
}

// MIDI clock that goes: the bench pulls its connection to the program's input. The clock's
// tempo is its own (-b 133 -B), so that no timebase master is there to follow instead.
bool GoneRow(const TOptions& o) {
  const char* name = "gone";
  TRow row(o, name);
  if (!row.Good()) return false;
  row.Transport().Say("locate 0");
  if (!row.StartProgram() || !StartClock(row, {"-b", "133", "-B"})) return true;
  Pause(1.5);
  row.Transport().Say("play");
  row.Roll(o.Seconds / 2);
  const uint32_t pulled = jack_frame_time(row.Ear().Jack());
  jack_disconnect(row.Ear().Jack(), "jack_midi_clock:mclk_out", "LUMIGRID:in");
  row.Roll(3);
  const TRecording r = Finish(row);
  PrintAlone(name, "clock disconnected", r.Events, pulled, r.Rate);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  o.Program = BuiltBeside(argv[0], "lumigrid");
  std::string rows = "lead,t133,t200,tempo,locate,clock0,clock5,clock15,white5,white15,stop,gone";
  TBenchOptions options(
      "sync_timing [--program PATH] [--seconds S] [--loaded] [--running] [--silent] "
      "[--rows ROW,...]");
  options.Text("--program", &o.Program);
  options.Number("--seconds", &o.Seconds, 4.0);
  options.Flag("--loaded", &o.Loaded);
  options.Flag("--running", &o.Running);
  options.Flag("--silent", &o.Silent);
  options.Text("--rows", &rows);
  if (!options.Read(argc, argv)) return 2;
  if (o.Running) setenv("LUMIGRID_JACK_RUNNING", "1", 1);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("sync_timing: %s, %s%s, %.0f s a row, %u cores; libjack %s\n",
              o.Running ? "the running JACK server" : "dummy jackd (48 kHz, 1024 frames)",
              o.Loaded ? "every core busy" : "idle", o.Silent ? ", the program silent" : "",
              o.Seconds, std::thread::hardware_concurrency(), jack_get_version_string());
  std::printf("%-8s %-22s %6s  %7s %7s %7s   %6s %6s %6s\n", "row", "events", "count", "p50 fr",
              "p99 fr", "max fr", "p50 ms", "p99 ms", "max ms");
  bool ok = true;
  size_t at = 0;
  while (ok && at <= rows.size()) {
    const size_t comma = std::min(rows.find(',', at), rows.size());
    const std::string r = rows.substr(at, comma - at);
    at = comma + 1;
    if (r == "lead")
      ok = LeadRow(o);
    else if (r == "t133")
      ok = TransportRow(o, "t133", 133, TChange::None);
    else if (r == "t200")
      ok = TransportRow(o, "t200", 200, TChange::None);
    else if (r == "tempo")
      ok = TransportRow(o, "tempo", 133, TChange::Tempo);
    else if (r == "locate")
      ok = TransportRow(o, "locate", 133, TChange::Locate);
    else if (r == "clock0")
      ok = ClockRow(o, "clock0", 0);
    else if (r == "clock5")
      ok = ClockRow(o, "clock5", 5);
    else if (r == "clock15")
      ok = ClockRow(o, "clock15", 15);
    else if (r == "white5")
      ok = WhiteClockRow(o, "white5", 5);
    else if (r == "white15")
      ok = WhiteClockRow(o, "white15", 15);
    else if (r == "stop")
      ok = StopRow(o);
    else if (r == "gone")
      ok = GoneRow(o);
    else if (!r.empty())
      std::fprintf(stderr, "sync_timing: no row %s\n", r.c_str());
  }
  return ok ? 0 : 1;
}
