// SPDX-License-Identifier: GPL-2.0-or-later
// jack_midi_timing: where the JACK port's events land, frame by frame, as a listener hears them.
// The real tick runs on the system timer at 80 ms through the output to two JACK ports: the
// program's port "LUMIGRID:out", which places every event on the frame of its tick's due time plus
// its latency, and beside it in the same run a naive port that writes each event at offset 0 of the
// next period, as a direct send from the tick does (its clock events too, each sent punctually at
// its moment). A recording client hears both.
//
// The ideal is a listener's even grid, taken from the recording alone: the least-squares line
// through the frames of the ticks (each tick's first clock), each note of a tick on the tick's
// frame and each of its clocks at tick + j/6 of the line's period. A break in the server's own
// clock (jackd's dummy backend starved of the processor loses time without frames) starts a new
// line, counted; the events of the few ticks around it, placed before the port saw the break, are
// counted apart. The bench prints the deviation of note and clock events from that grid and of
// clock intervals from a sixth of the line's period, as p50 / p99 / max in frames and µs, in three
// runs: idle, both cores busy, and the timer made late by up to 10 ms at random. The ticks start
// 2.5 s after the ports open, once the port's line of frames against time has settled.
//
//   jack_midi_timing [SECONDS] [--running]
//     SECONDS    length of each run (30 by default)
//     --running  use the JACK server that runs (jackd, or PipeWire's under pw-jack) instead of
//                a dummy jackd of the bench's own (48 kHz, 1024-frame periods)

#include <jack/jack.h>
#include <jack/midiport.h>
#include <sched.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/tick_engine.h"
#include "platform/jack/jack_port.h"
#include "platform/timer/periodic_timer.h"
#include "testsupport/jack_testing.h"
#include "testsupport/line_fit.h"

namespace {

constexpr uint32_t TickMs = 80;
constexpr int64_t TickNs = int64_t(TickMs) * 1000000;
constexpr uint32_t Period = 1024;  // frames
constexpr int MaxTicks = 1 << 14;  // 21 minutes at 80 ms
constexpr uint32_t LatenessUs = 10000;

// The direct send: every message at offset 0 of the first period after it was sent. Its stamps
// are the moment of sending, and its placement keeps only the period an event falls in.
class TNaivePort final : public IMidiSink {
 public:
  static std::unique_ptr<TNaivePort> Open() {
    std::unique_ptr<TNaivePort> p(new TNaivePort);
    jack_status_t status{};
    p->Client = jack_client_open("lumigrid-naive", JackNoStartServer, &status);
    if (p->Client == nullptr) return nullptr;
    p->Port = jack_port_register(p->Client, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
    p->Latency =
        int64_t(jack_get_buffer_size(p->Client)) * 1000000000 / jack_get_sample_rate(p->Client);
    if (p->Port == nullptr || jack_set_process_callback(p->Client, &OnProcess, p.get()) != 0 ||
        jack_activate(p->Client) != 0)
      return nullptr;
    return p;
  }
  ~TNaivePort() override {
    if (Client != nullptr) jack_client_close(Client);
  }
  // The tick's clock goes out from the moment it is sent, as a direct send's would.
  void TickClock(const TTickTime& time) override {
    if (time.PeriodNs <= 0) return;
    TJackItem tick;
    tick.Kind = TJackItem::TKind::Tick;
    tick.Stamp = MonotonicNs();
    tick.Period = time.PeriodNs;
    Queue.Push(tick);
  }
  void Send(const uint8_t* bytes, int length, const TTickTime&) override {
    TJackItem item;
    item.Stamp = MonotonicNs();
    std::copy(bytes, bytes + length, item.Bytes);
    item.Length = uint8_t(length);
    Queue.Push(item);
  }
  void Silence() override {}

 private:
  TNaivePort() = default;
  // With a latency of one period, an event sent at t falls in the cycle that starts in (t, t + one
  // period]: the first one after it. Writing it at offset 0 there is what a direct send gets.
  static int OnProcess(uint32_t frames, void* self) {
    auto* p = static_cast<TNaivePort*>(self);
    void* buffer = jack_port_get_buffer(p->Port, frames);
    jack_midi_clear_buffer(buffer);
    TJackCycle cycle = CurrentJackCycle(p->Client);
    cycle.Frames = frames;
    p->Placer.Place(cycle, p->Latency, p->Queue, &WriteAtStart, buffer);
    return 0;
  }
  static bool WriteAtStart(void* buffer, uint32_t, const uint8_t* bytes, int length) {
    return jack_midi_event_write(buffer, 0, bytes, size_t(length)) == 0;
  }

  jack_client_t* Client = nullptr;
  jack_port_t* Port = nullptr;
  int64_t Latency = 0;
  TJackQueue Queue;
  TJackPlacer Placer;
};

// Runs the tick from the system timer and keeps the moment each tick was due.
struct TTicker {
  TEngine* Engine;
  std::vector<int64_t> Due = std::vector<int64_t>(MaxTicks);
  std::atomic<int> Ticks{0};
  static void Proc(uint32_t id, uint32_t msg, uintptr_t user, int64_t due, int64_t period) {
    auto* t = reinterpret_cast<TTicker*>(user);
    const int k = t->Ticks.load(std::memory_order_relaxed);
    if (k >= MaxTicks) return;
    t->Due[size_t(k)] = due;
    TEngine::TimerProc(id, msg, reinterpret_cast<uintptr_t>(t->Engine), due, period);
    t->Ticks.store(k + 1, std::memory_order_release);
  }
};

// The deviations of one port's events in one run, in frames.
struct TDeviations {
  std::vector<double> Notes;      // |frame - grid| of note-ons and note-offs
  std::vector<double> Clocks;     // |frame - grid| of Timing Clocks
  std::vector<double> Intervals;  // |clock interval - period / 6|, of clocks heard in a row
  size_t Missing = 0;             // clocks the ticks should have sent that were not heard
  int Lines = 0;                  // stretches of the server's clock without a break
  size_t AroundBreaks = 0;        // events of ticks next to a break, not measured
};

// The moment in `moments` (ascending) nearest to `ns`.
int64_t NearestIndex(const std::vector<int64_t>& moments, int64_t ns) {
  auto it = std::lower_bound(moments.begin(), moments.end(), ns);
  if (it == moments.end()) return int64_t(moments.size()) - 1;
  if (it != moments.begin() && ns - *(it - 1) < *it - ns) --it;
  return it - moments.begin();
}

// A listener's grid over a stretch of ticks: frame = Base + Slope × tick.
struct TLine {
  int64_t FirstTick = 0;
  double Base = 0;
  double Slope = 0;
};

// Least-squares lines through (tick, frame), a new one wherever two ticks lie more than
// `breakFrames` further apart or closer than a tick period: the server's clock broke there.
std::vector<TLine> FitLines(const std::vector<std::pair<int64_t, int64_t>>& ticks,
                            double breakFrames) {
  std::vector<TLine> lines;
  size_t from = 0;
  const double nominal = double(TickNs) * TJackServer::Rate / 1e9;
  auto fit = [&](size_t a, size_t b) {
    std::vector<std::pair<double, double>> points;
    for (size_t i = a; i < b; ++i)
      points.emplace_back(double(ticks[i].first - ticks[a].first),
                          double(ticks[i].second - ticks[a].second));
    // A stretch of one tick keeps the nominal period.
    const TFittedLine fitted = b - a > 1 ? FitLine(points) : TFittedLine{0, nominal};
    TLine line;
    line.FirstTick = ticks[a].first;
    line.Slope = fitted.Slope;
    line.Base = double(ticks[a].second) + fitted.Base;
    lines.push_back(line);
  };
  for (size_t i = 1; i <= ticks.size(); ++i) {
    if (i < ticks.size()) {
      const double apart = double(ticks[i].second - ticks[i - 1].second) /
                           double(ticks[i].first - ticks[i - 1].first);
      if (std::fabs(apart - nominal) <= breakFrames) continue;
    }
    fit(from, i);
    from = i;
  }
  return lines;
}

// Pairs each event a port sent with its place on the grid. Every tick begins with its first
// clock and then the accompaniment, whose first message is on channel 10 (0x9A or 0x8A); that
// message finds its tick by time (ticks are 80 ms apart, far more than any port's delay), and the
// clocks after it count on from there. So one event lost does not shift all after it: a JACK
// server under heavy load may skip a client for a cycle, and the recorder then misses what that
// cycle carried.
// A break is a tick more than `breakFrames` off; the ticks of a line shorter than ShortLine
// (around a break, while the port had not yet seen it) are counted apart, not measured.
TDeviations Measure(const std::vector<TRecordedEvent>& events, const std::vector<int64_t>& due,
                    int ticks, int64_t latency, double breakFrames) {
  constexpr int64_t ShortLine = 10;
  TDeviations d;
  const std::vector<int64_t> tickMoments(due.begin(), due.begin() + ticks);
  // The first clock of each tick: the last clock before the tick's first accompaniment message.
  std::vector<int64_t> tickOfClock(events.size(), -1);
  std::vector<std::pair<int64_t, int64_t>> tickFrames;
  int64_t lastClock = -1;
  for (size_t i = 0; i < events.size(); ++i) {
    const TRecordedEvent& e = events[i];
    if (e.Bytes[0] == MidiTimingClock) lastClock = int64_t(i);
    if ((e.Bytes[0] != 0x9A && e.Bytes[0] != 0x8A) || lastClock < 0) continue;
    const TJackCycle& c = e.Cycle;
    const int64_t heardNs =
        c.StartNs + (int64_t(e.Frame) - int64_t(c.FirstFrame)) * (c.NextNs - c.StartNs) / c.Frames;
    const int64_t tick = NearestIndex(tickMoments, heardNs - latency);
    // A tick found twice (events displaced by a break in the server's clock) counts once.
    if (tickOfClock[size_t(lastClock)] >= 0 ||
        (!tickFrames.empty() && tickFrames.back().first >= tick))
      continue;
    tickOfClock[size_t(lastClock)] = tick;
    tickFrames.emplace_back(tick, int64_t(events[size_t(lastClock)].Frame));
  }
  if (tickFrames.empty()) return d;
  const std::vector<TLine> lines = FitLines(tickFrames, breakFrames);
  d.Lines = int(lines.size());
  // Whether `tick` lies on a line of ShortLine ticks or more.
  auto measured = [&](int64_t tick) {
    for (size_t i = 0; i < lines.size(); ++i) {
      const int64_t end = i + 1 < lines.size() ? lines[i + 1].FirstTick : int64_t(ticks);
      if (tick >= lines[i].FirstTick && tick < end) return end - lines[i].FirstTick >= ShortLine;
    }
    return false;
  };
  auto gridFrame = [&](int64_t tick, int j) {
    const TLine* line = &lines.front();
    for (const TLine& l : lines)
      if (l.FirstTick <= tick) line = &l;
    return line->Base + line->Slope * (double(tick - line->FirstTick) + double(j) / ClocksPerTick);
  };
  auto slopeAt = [&](int64_t tick) {
    double slope = lines.front().Slope;
    for (const TLine& l : lines)
      if (l.FirstTick <= tick) slope = l.Slope;
    return slope;
  };

  int64_t tick = -1;
  int j = 0;
  int64_t lastClockFrame = -1;
  int lastJ = -1;
  size_t clocks = 0;
  for (size_t i = 0; i < events.size(); ++i) {
    const TRecordedEvent& e = events[i];
    const uint8_t status = e.Bytes[0];
    if (status == MidiTimingClock) {
      if (tickOfClock[i] >= 0) {
        tick = tickOfClock[i];
        j = 0;
      } else {
        ++j;
      }
      if (tick < 0 || j >= ClocksPerTick) continue;
      ++clocks;
      if (!measured(tick)) {
        ++d.AroundBreaks;
        lastClockFrame = -1;
        continue;
      }
      d.Clocks.push_back(std::fabs(double(e.Frame) - gridFrame(tick, j)));
      // An interval counts only between clocks known to be neighbours.
      if (lastClockFrame >= 0 && (j == lastJ + 1 || (j == 0 && lastJ == ClocksPerTick - 1)))
        d.Intervals.push_back(
            std::fabs(double(int64_t(e.Frame) - lastClockFrame) - slopeAt(tick) / ClocksPerTick));
      lastClockFrame = e.Frame;
      lastJ = j;
    } else if ((status & 0xE0) == 0x80 && tick >= 0 && !measured(tick)) {
      ++d.AroundBreaks;
    } else if ((status & 0xE0) == 0x80 && tick >= 0) {
      d.Notes.push_back(std::fabs(double(e.Frame) - gridFrame(tick, 0)));
    }
  }
  const size_t expected = size_t(ticks) * ClocksPerTick;
  d.Missing = expected > clocks ? expected - clocks : 0;
  return d;
}

void PrintRow(const char* run, const char* port, const char* what, const std::vector<double>& d) {
  const TPercentiles s = Percentiles(d);
  const double us = 1e6 / TJackServer::Rate;
  std::printf("%-9s %-8s %-16s %6zu  %7.1f %7.1f %7.1f   %8.0f %8.0f %8.0f\n", run, port, what,
              s.Count, s.P50, s.P99, s.Max, s.P50 * us, s.P99 * us, s.Max * us);
}

// One run of `seconds` under a load; prints its rows. False when JACK could not be set up.
bool Run(const char* name, int seconds, bool loaded, uint32_t latenessUs, bool running) {
  std::optional<TJackServer> server;
  if (!running) {
    server.emplace(Period);
    if (!server->Running()) {
      std::fprintf(stderr, "jack_midi_timing: jackd did not start (package jackd2)\n");
      return false;
    }
  }
  std::unique_ptr<TJackPort> stamped = TJackPort::Open();
  std::unique_ptr<TNaivePort> naive = TNaivePort::Open();
  if (stamped == nullptr || naive == nullptr) return false;
  TJackPort* port = stamped.get();
  const int64_t latency = port->LatencyNs();
  TJackRecorder hearStamped("LUMIGRID:out");
  TJackRecorder hearNaive("lumigrid-naive:out");
  if (!hearStamped.Connected() || !hearNaive.Connected()) return false;
  auto midi = NewMidiOut({[&]() -> std::unique_ptr<IMidiSink> { return std::move(stamped); },
                          [&]() -> std::unique_ptr<IMidiSink> { return std::move(naive); }});

  // A falling line of notes in one colour, one cell a column, over the accompaniment.
  TSessionSet sessions;
  for (int32_t c = 0; c < GridColumns; ++c) sessions[0].Set(c % GridRows, c, 1 + c % 8);
  TEngine engine(*midi, SystemTimer(), NoWindow(), sessions);
  engine.OpenMidiOut();
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));

  std::optional<TBusyLoad> load;
  if (loaded) load.emplace();
  SetInjectedLateness(latenessUs);
  auto ticker = std::make_unique<TTicker>();
  ticker->Engine = &engine;
  const uint32_t id =
      SystemTimer().SetEvent(TickMs, DefaultResolution, &TTicker::Proc,
                             reinterpret_cast<uintptr_t>(ticker.get()), TimePeriodic);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  SystemTimer().KillEvent(id);
  SetInjectedLateness(0);
  load.reset();
  const int ticks = ticker->Ticks.load(std::memory_order_acquire);
  const int64_t late = port->Late();
  const int64_t dropped = port->Dropped();
  // Let the last clocks go out; what the close sends (the note-offs of what still sounds) is
  // no part of the grid.
  std::this_thread::sleep_for(std::chrono::milliseconds(TickMs + 100));
  const std::vector<TRecordedEvent> stampedEvents = hearStamped.Events();
  const std::vector<TRecordedEvent> naiveEvents = hearNaive.Events();
  engine.CloseMidiOut();
  hearStamped.Close();
  hearNaive.Close();

  // The port's ticks lie within a frame or two of the line, a direct send's within a period.
  const TDeviations s = Measure(stampedEvents, ticker->Due, ticks, latency, 20);
  const TDeviations n = Measure(naiveEvents, ticker->Due, ticks, 0, 1536);
  PrintRow(name, "stamped", "note", s.Notes);
  PrintRow(name, "stamped", "clock", s.Clocks);
  PrintRow(name, "stamped", "clock interval", s.Intervals);
  PrintRow(name, "naive", "note", n.Notes);
  PrintRow(name, "naive", "clock", n.Clocks);
  PrintRow(name, "naive", "clock interval", n.Intervals);
  std::printf(
      "%-9s %d ticks; stamped port: %lld late, %lld dropped, latency %.1f ms; clocks not "
      "heard: stamped %zu, naive %zu; breaks in the server's clock: %d (%zu events around them "
      "not measured)\n",
      name, ticks, (long long)late, (long long)dropped, double(latency) / 1e6, s.Missing, n.Missing,
      s.Lines - 1, s.AroundBreaks);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  bool running = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--running")
      running = true;
    else
      seconds = std::max(1, std::atoi(argv[i]));
  }
  std::printf("jack_midi_timing: %d s a run, %u ms a tick, %s (1 frame = %.1f µs at %u Hz)\n",
              seconds, TickMs,
              running ? "the running JACK server" : "dummy jackd, 1024 frames a period",
              1e6 / TJackServer::Rate, TJackServer::Rate);
  std::printf(
      "deviation from a listener's grid: the least-squares line through the ticks' frames, "
      "clocks at tick + j/6 of its period\n\n");
  std::printf("%-9s %-8s %-16s %6s  %7s %7s %7s   %8s %8s %8s\n", "run", "port", "events", "count",
              "p50 fr", "p99 fr", "max fr", "p50 µs", "p99 µs", "max µs");
  bool ok = Run("idle", seconds, false, 0, running);
  ok = ok && Run("loaded", seconds, true, 0, running);
  ok = ok && Run("late10ms", seconds, false, LatenessUs, running);
  return ok ? 0 : 1;
}
