// SPDX-License-Identifier: GPL-2.0-or-later
// link_timing: how closely the real program, following lumigrid-link, plays in time with a Link
// peer no one here wrote: LinkHut (ableton-link-utils), which clicks on the session's beats
// (its high tone on the bar) into JACK, placed early by its playback latency so that it is heard
// on the beat. The ideal is LinkHut's clicks as heard: a listener of the bench's own hears them
// and LUMIGRID:out, and every time is "as heard", the frame plus the playback latency JACK
// reports, on the host clock (CLOCK_MONOTONIC_RAW, Link's). The program's tick is the first
// message of every tick (the accompaniment's channel-10 note); it belongs on a sixteenth of
// LinkHut's beat, its bar's first tick (the bass's first half-bar note after a second-half one)
// on LinkHut's bar.
//
//   link_timing [--program PATH] [--bridge PATH] [--seconds S] [--loaded] [--running]
//   link_timing --side hut|grid --out FILE [--seconds S] ...   one machine of two
//   link_timing --compare HUT GRID                            the two machines' figures
//
// One machine, one run of the rows in turn on one server: LinkHut, lumigrid-link and LUMIGRID
// (under an Xvfb of the bench's own, without sound) on a dummy jackd of its own (48 kHz,
// 1024-frame periods) or with --running the server that runs (PipeWire's under pw-jack); all of
// it in a network namespace of the bench's own. Two machines (bench/link_timing.sh makes two
// network namespaces and a veth pair): --side hut records LinkHut's clicks, --side grid the
// program's ticks behind lumigrid-link, each on its own jackd, and --compare puts them side by
// side on the host clock.

#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "testsupport/jack_testing.h"
#include "testsupport/link_peers.h"
#include "testsupport/wait_for.h"

namespace {

constexpr double OwnPeriodMs = 180;  // the program's tick at the slider's start position

void Pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

double RawUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
  return double(ts.tv_sec) * 1e6 + double(ts.tv_nsec) / 1e3;
}

// What was heard, on the host clock as heard (µs).
struct TClick {
  double Us;
  bool Bar;
};
struct TTick {
  double Us;
  bool BarStart;  // the first tick of the program's bar
  bool Even;      // a column's tick (0x9A) rather than the tick between (0x8A)
};
struct TNoteEvent {
  double Us;
  uint8_t Status, Key, Velocity;
};
struct TState {
  double Us;
  jack_transport_state_t State;
  bool Bbt;
  double Bpm;
  int32_t Bar, Beat, Tick;
};
struct TMark {
  std::string Name;
  double Us;
};

struct TRecord {
  std::vector<TClick> Clicks;
  std::vector<TTick> Ticks;
  std::vector<TNoteEvent> Notes;
  std::vector<TState> States;
  std::vector<TMark> Marks;

  double MarkUs(const std::string& name) const {
    for (const TMark& m : Marks)
      if (m.Name == name) return m.Us;
    return NAN;
  }
};

// The listener's frames on the host clock, as heard: through the server's time of each cycle,
// moved onto CLOCK_MONOTONIC_RAW by the distance between the clocks, plus the playback latency.
class THeard {
 public:
  THeard(const TClickListener& ear) : Ear(ear) {
    const double before = RawUs();
    const double server = double(jack_get_time());
    const double after = RawUs();
    OffsetUs = (before + after) / 2 - server;
    LatencyUs = ear.PlaybackLatency() / ear.Rate() * 1e6;
  }
  double LatencyUs = 0;
  double OffsetUs = 0;

  TRecord Collect(const std::vector<TMark>& marks) const {
    TRecord r;
    const std::vector<TSeenCycle> cycles = Ear.Cycles();
    auto usOf = [&](uint32_t frame) {
      // The cycle the frame is in, found from the last.
      auto it = std::upper_bound(cycles.begin(), cycles.end(), frame,
                                 [](uint32_t f, const TSeenCycle& c) { return f < c.Frame; });
      const TSeenCycle& c = it == cycles.begin() ? cycles.front() : *(it - 1);
      return double(c.Us) + OffsetUs + double(int32_t(frame - c.Frame)) / Ear.Rate() * 1e6 +
             LatencyUs;
    };
    for (const TSeenCycle& c : cycles)
      r.States.push_back({usOf(c.Frame), c.State, (c.Pos.valid & JackPositionBBT) != 0,
                          c.Pos.beats_per_minute, c.Pos.bar, c.Pos.beat, c.Pos.tick});
    for (const THeardClick& k : Ear.Clicks()) r.Clicks.push_back({usOf(k.Frame), k.Bar});
    int lastKey = 0;
    for (const TClickListener::TNote& n : Ear.Notes()) {
      r.Notes.push_back({usOf(n.Frame), n.Status, n.Key, n.Velocity});
      if (n.Status == 0x9A || n.Status == 0x8A) {
        r.Ticks.push_back({usOf(n.Frame), n.Status == 0x9A && n.Key == 0x24 && lastKey == 0x28,
                           n.Status == 0x9A});
        lastKey = n.Key;
      }
    }
    r.Marks = marks;
    return r;
  }

 private:
  const TClickListener& Ear;
};

// The error of every tick heard in [fromUs, toUs) against LinkHut's sixteenths: the grid between
// each two clicks a beat apart, cut in four. ms.
std::vector<double> TickErrors(const TRecord& r, double fromUs, double toUs) {
  std::vector<double> errors;
  for (const TTick& t : r.Ticks) {
    if (t.Us < fromUs || t.Us >= toUs) continue;
    auto next = std::upper_bound(r.Clicks.begin(), r.Clicks.end(), t.Us,
                                 [](double us, const TClick& c) { return us < c.Us; });
    if (next == r.Clicks.begin() || next == r.Clicks.end()) continue;
    const double a = (next - 1)->Us, b = next->Us;
    if (b - a < 150e3 || b - a > 1.5e6) continue;  // not one beat: a stop, a start
    const double sixteenth = (b - a) / 4;
    const double k = std::round((t.Us - a) / sixteenth);
    double e = t.Us - (a + k * sixteenth);
    errors.push_back(e / 1000);
  }
  return errors;
}

std::vector<double> Magnitudes(std::vector<double> v) {
  for (double& x : v) x = std::fabs(x);
  return v;
}

// The program's bars against LinkHut's: every bar start of the program in the window on a bar
// click (within `toleranceMs`), and every bar click in it met by one.
struct TBars {
  int ProgramBars = 0, OnHutBar = 0, HutBars = 0, Met = 0;
};
TBars BarsIn(const TRecord& r, double fromUs, double toUs, double toleranceMs) {
  TBars b;
  for (const TTick& t : r.Ticks) {
    if (!t.BarStart || t.Us < fromUs || t.Us >= toUs) continue;
    ++b.ProgramBars;
    for (const TClick& c : r.Clicks)
      if (c.Bar && std::fabs(c.Us - t.Us) < toleranceMs * 1000) ++b.OnHutBar;
  }
  for (const TClick& c : r.Clicks) {
    if (!c.Bar || c.Us < fromUs || c.Us >= toUs) continue;
    ++b.HutBars;
    for (const TTick& t : r.Ticks)
      if (t.BarStart && std::fabs(c.Us - t.Us) < toleranceMs * 1000) ++b.Met;
  }
  return b;
}

void PrintErrors(const char* row, const std::vector<double>& errors) {
  const TPercentiles m = Percentiles(Magnitudes(errors));
  std::vector<double> sorted = errors;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted.empty() ? 0 : sorted[sorted.size() / 2];
  std::printf("%-28s ticks %5zu  median %+7.3f ms  |err| p99 %6.3f ms  max %6.3f ms\n", row,
              m.Count, median, m.P99, m.Max);
}

void PrintBars(const char* row, const TBars& b) {
  std::printf("%-28s program bars %d, %d on a LinkHut bar; LinkHut bars %d, %d met\n", row,
              b.ProgramBars, b.OnHutBar, b.HutBars, b.Met);
}

// The first state at or after `us` that satisfies `pred`.
template <typename P>
const TState* FirstState(const TRecord& r, double us, P pred) {
  for (const TState& s : r.States)
    if (s.Us >= us && pred(s)) return &s;
  return nullptr;
}

// Notes left sounding at `us`: note-ons not yet answered by their note-off.
int Sounding(const TRecord& r, double us) {
  std::map<int, int> on;
  for (const TNoteEvent& n : r.Notes) {
    if (n.Us > us) break;
    const int kind = n.Status & 0xF0, key = (n.Status & 0x0F) << 8 | n.Key;
    if (kind == 0x90 && n.Velocity > 0) ++on[key];
    if (kind == 0x80 || (kind == 0x90 && n.Velocity == 0)) on[key] = std::max(0, on[key] - 1);
  }
  int total = 0;
  for (const auto& [key, count] : on) total += count;
  return total;
}

// A stop at mark `name`: when the transport stopped, the program's last note-on after the mark
// and LinkHut's last click, and the notes left sounding a second on.
void PrintStop(const TRecord& r, const char* name, const char* row) {
  const double mark = r.MarkUs(name);
  const TState* stopped =
      FirstState(r, mark, [](const TState& s) { return s.State == JackTransportStopped; });
  if (stopped == nullptr) {
    std::printf("%-28s the transport never stopped\n", row);
    return;
  }
  double lastNote = NAN, lastClick = NAN;
  for (const TNoteEvent& n : r.Notes)
    if (n.Us >= mark && n.Us < stopped->Us + 2e6 && (n.Status & 0xF0) == 0x90 && n.Velocity > 0)
      lastNote = n.Us;
  for (const TClick& c : r.Clicks)
    if (c.Us >= mark - 1e6 && c.Us < stopped->Us + 2e6) lastClick = c.Us;
  auto from = [&](double us) {
    char text[32];
    if (std::isnan(us))
      std::snprintf(text, sizeof text, "none");
    else
      std::snprintf(text, sizeof text, "%+.1f ms", (us - stopped->Us) / 1000);
    return std::string(text);
  };
  std::printf(
      "%-28s stopped %.1f ms after the ask; from the stop, the program's last note-on after the "
      "ask %s, LinkHut's last click %s; %d notes left on\n",
      row, (stopped->Us - mark) / 1000, from(lastNote).c_str(), from(lastClick).c_str(),
      Sounding(r, stopped->Us + 1e6));
}

// A start at mark `name`: how long it waited, LinkHut's first click and the program's first tick
// after it, whether that tick was its bar's (column 0, from the top) and the click LinkHut's bar.
void PrintStart(const TRecord& r, const char* name, const char* row) {
  const double mark = r.MarkUs(name);
  const TState* rolling =
      FirstState(r, mark, [](const TState& s) { return s.State == JackTransportRolling; });
  const TClick* click = nullptr;
  for (const TClick& c : r.Clicks)
    if (c.Us >= mark) {
      click = &c;
      break;
    }
  size_t first = 0;
  while (first < r.Ticks.size() && r.Ticks[first].Us < mark) ++first;
  if (rolling == nullptr || click == nullptr || first == r.Ticks.size()) {
    std::printf("%-28s no start heard\n", row);
    return;
  }
  // From the top when the first bar start of the program comes 16 ticks after its first tick.
  size_t bar = first + 1;
  while (bar < r.Ticks.size() && !r.Ticks[bar].BarStart) ++bar;
  std::printf(
      "%-28s rolled %.0f ms after the ask at %d|%d|%d; LinkHut's first click %s; the program's "
      "first tick %+.2f ms from it, %s\n",
      row, (rolling->Us - mark) / 1000, rolling->Bar, rolling->Beat, rolling->Tick,
      click->Bar ? "on its bar" : "NOT on its bar", (r.Ticks[first].Us - click->Us) / 1000,
      bar - first == 16 ? "its bar's first (column 0)" : "NOT its bar's first");
  const std::vector<double> after = TickErrors(r, click->Us + 1, click->Us + 4e6);
  PrintErrors("  then, for 4 s", after);
}

struct TOptions {
  std::string Program, Bridge, Side, Out, CompareHut, CompareGrid;
  double Seconds = 20;
  bool Loaded = false, Running = false;
};

// An Xvfb of the bench's own, on a display number no other run uses.
struct TDisplay {
  int Number = 0;
  std::optional<TPeerProcess> Server;
  TDisplay() {
    for (Number = 200 + getpid() % 500; Number < 1000; ++Number) {
      const std::string lock = "/tmp/.X" + std::to_string(Number) + "-lock";
      if (access(lock.c_str(), F_OK) != 0) break;
    }
    Server.emplace(std::vector<std::string>{"Xvfb", ":" + std::to_string(Number), "-nolisten",
                                            "tcp", "-screen", "0", "1280x1024x24"});
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(Number);
    WaitFor([&] { return access(socket.c_str(), F_OK) == 0; }, std::chrono::seconds(20));
  }
};

// Starts the program into `program` and connects its output to the listener.
bool StartProgram(const TOptions& o, const TDisplay& display, TClickListener& ear,
                  std::optional<TPeerProcess>& program) {
  program.emplace(std::vector<std::string>{"env", "DISPLAY=:" + std::to_string(display.Number),
                                           "PULSE_SERVER=unix:/nonexistent", o.Program});
  if (ear.Connect("LUMIGRID:out", "link-listener:midi", 60)) return true;
  std::fprintf(stderr, "link_timing: the program's port LUMIGRID:out did not appear\n");
  return false;
}

bool Rolls(const TClickListener& ear) {
  return ear.Last().State == JackTransportRolling;
}
bool Stopped(const TClickListener& ear) {
  return ear.Last().State == JackTransportStopped;
}

// The rows on one server.
int OneMachine(const TOptions& o) {
  std::optional<TJackServer> server;
  if (!o.Running) {
    server.emplace(1024);
    if (!server->Running()) {
      std::fprintf(stderr, "link_timing: jackd did not start: %s\n", PrivateJackRegistry().c_str());
      return 1;
    }
  }
  if (const std::string why = EnterPrivateNetwork(); !why.empty()) {
    std::fprintf(stderr, "link_timing: %s\n", why.c_str());
    return 1;
  }
  TClickListener ear;
  if (!ear.Good()) {
    std::fprintf(stderr, "link_timing: no JACK server answers\n");
    return 1;
  }
  // A server that runs may come with its transport rolling from before: stopped first, so that
  // every pass begins alike.
  TPeerProcess transport({"jack_transport"});
  transport.Say("stop");
  WaitFor([&] { return Stopped(ear); });
  TDisplay display;
  std::vector<TMark> marks;
  auto mark = [&](const char* name) { marks.push_back({name, RawUs()}); };
  TPeerProcess hut({"LinkHut"});
  if (!ear.Connect("LinkHut:out_1", "link-listener:click")) {
    std::fprintf(stderr, "link_timing: LinkHut's port did not appear (ableton-link-utils)\n");
    return 1;
  }
  hut.Type("as");
  std::optional<TPeerProcess> program;
  if (!StartProgram(o, display, ear, program)) return 1;
  std::optional<TBusyLoad> load;
  if (o.Loaded) load.emplace();

  mark("join");
  std::optional<TPeerProcess> bridge(std::in_place, std::vector<std::string>{o.Bridge});
  WaitFor([&] {
    return ear.Last().Pos.ticks_per_beat == 1920 && ear.Last().Pos.beats_per_minute == 120;
  });
  Pause(1);
  mark("start-hut");
  hut.Type(" ");
  WaitFor([&] { return Rolls(ear); });
  Pause(o.Seconds);

  mark("tempo");
  for (int i = 0; i < 13; ++i) {
    hut.Type("e");
    Pause(0.03);
  }
  mark("tempo-done");
  Pause(o.Seconds / 2);

  mark("clients");
  for (int i = 0; i < int(o.Seconds / 2); ++i) {
    TPeerProcess joiner({"jack_metro", "-b", "100", "-n", "link-joiner"});
    Pause(0.5);
    joiner.Stop(SIGTERM);
    Pause(0.5);
  }
  mark("clients-done");

  // A second LinkHut joining the session and leaving it, every 2 s: a Link peer coming and going.
  mark("peers");
  for (int i = 0; i < int(o.Seconds / 4); ++i) {
    TPeerProcess peer({"LinkHut"});
    peer.Type("a");
    Pause(1);
    peer.Type("q");
    peer.Stop(SIGTERM);
    Pause(1);
  }
  mark("peers-done");

  mark("stop-hut");
  hut.Type(" ");
  WaitFor([&] { return Stopped(ear); });
  Pause(2);
  mark("start-hut2");
  hut.Type(" ");
  WaitFor([&] { return Rolls(ear); });
  Pause(4);

  mark("stop-jack");
  transport.Say("stop");
  WaitFor([&] { return Stopped(ear); });
  Pause(2);
  mark("play-jack");
  transport.Say("play");
  WaitFor([&] { return Rolls(ear); });
  Pause(4);

  mark("end");
  const int status = bridge->Stop(SIGTERM);
  mark("ended");
  Pause(4);
  mark("over");
  transport.Say("stop");
  WaitFor([&] { return Stopped(ear); });

  THeard heard(ear);
  const TRecord r = heard.Collect(marks);
  std::printf("playback latency %.2f ms; server clock to CLOCK_MONOTONIC_RAW %+.0f us\n",
              heard.LatencyUs / 1000, heard.OffsetUs);
  // Steady from 2 s after the transport first rolled in the session.
  const TState* rolled = FirstState(
      r, r.MarkUs("start-hut"), [](const TState& s) { return s.State == JackTransportRolling; });
  const double join = rolled != nullptr ? rolled->Us : r.MarkUs("start-hut");
  PrintErrors("steady, from 2 s", TickErrors(r, join + 2e6, r.MarkUs("tempo")));
  PrintBars("  bars", BarsIn(r, join + 2e6, r.MarkUs("tempo"), 1));
  PrintStart(r, "start-hut", "start from LinkHut");

  // The tempo change: the ticks' errors beat by beat after the last step, until back within
  // 1 ms for good.
  const double last = r.MarkUs("tempo-done");
  const std::vector<double> during = TickErrors(r, r.MarkUs("tempo"), r.MarkUs("clients"));
  double backUs = NAN;
  for (const TTick& t : r.Ticks) {
    if (t.Us < r.MarkUs("tempo") || t.Us >= r.MarkUs("clients")) continue;
    const std::vector<double> rest = TickErrors(r, t.Us, r.MarkUs("clients"));
    const TPercentiles m = Percentiles(Magnitudes(rest));
    if (m.Max < 1) {
      backUs = t.Us;
      break;
    }
  }
  const TState* fast = FirstState(
      r, r.MarkUs("tempo"), [](const TState& s) { return s.Bbt && std::fabs(s.Bpm - 133) < 0.01; });
  std::printf(
      "%-28s 133 BPM published %.0f ms after the last key; within 1 ms for good %.0f ms "
      "after it (%.2f beats at 133)\n",
      "tempo 120 -> 133", fast ? (fast->Us - last) / 1000 : NAN, (backUs - last) / 1000,
      (backUs - last) / 1e6 * 133 / 60);
  PrintErrors("  the whole change", during);
  PrintErrors("  from one beat after", TickErrors(r, last + 60e6 / 133, r.MarkUs("clients")));
  PrintBars("  bars", BarsIn(r, r.MarkUs("tempo"), r.MarkUs("clients"), 1));

  PrintErrors("a client joining every 1 s",
              TickErrors(r, r.MarkUs("clients"), r.MarkUs("clients-done")));
  PrintBars("  bars", BarsIn(r, r.MarkUs("clients"), r.MarkUs("clients-done"), 1));

  PrintErrors("a Link peer joining every 2 s",
              TickErrors(r, r.MarkUs("peers"), r.MarkUs("peers-done")));
  PrintBars("  bars", BarsIn(r, r.MarkUs("peers"), r.MarkUs("peers-done"), 1));

  PrintStop(r, "stop-hut", "stop from LinkHut");
  PrintStart(r, "start-hut2", "start from LinkHut again");
  PrintStop(r, "stop-jack", "jack_transport stop");
  PrintStart(r, "play-jack", "jack_transport play");

  // The bridge ended: its status, and when LUMIGRID led again (the transport's tempo its own,
  // 15000 / 180 ms) and at what tick period.
  const TState* own = FirstState(r, r.MarkUs("end"), [](const TState& s) {
    return s.Bbt && std::fabs(s.Bpm - 15000 / OwnPeriodMs) < 0.05;
  });
  std::vector<double> periods;
  for (size_t i = 1; i < r.Ticks.size(); ++i)
    if (r.Ticks[i - 1].Us > r.MarkUs("ended") + 1e6 && r.Ticks[i].Us < r.MarkUs("over"))
      periods.push_back((r.Ticks[i].Us - r.Ticks[i - 1].Us) / 1000);
  std::sort(periods.begin(), periods.end());
  std::printf(
      "%-28s exit status %d; LUMIGRID leads again %.0f ms after the SIGTERM; its tick "
      "then %.1f ms (median of %zu)\n",
      "lumigrid-link ended", status, own ? (own->Us - r.MarkUs("end")) / 1000 : NAN,
      periods.empty() ? NAN : periods[periods.size() / 2], periods.size());
  return status == 0 ? 0 : 1;
}

// One side of the two machines: records for `seconds` after LinkHut plays, and writes what it
// heard to `out`, times on the host clock as heard.
int Side(const TOptions& o) {
  // Link's multicast stays in the namespaces link_timing.sh made, never the machine's own: the
  // script names its own network namespace (its inode) in LINK_TIMING_HOST_NET.
  struct stat own {};
  const char* host = std::getenv("LINK_TIMING_HOST_NET");
  if (host == nullptr || stat("/proc/self/ns/net", &own) != 0 ||
      std::to_string(own.st_ino) == host) {
    std::fprintf(stderr,
                 "link_timing: --side runs only in a network namespace of its own "
                 "(bench/link_timing.sh makes them)\n");
    return 1;
  }
  std::optional<TJackServer> server(std::in_place, 1024);
  if (!server->Running()) {
    std::fprintf(stderr, "link_timing: jackd did not start: %s\n", PrivateJackRegistry().c_str());
    return 1;
  }
  TClickListener ear;
  if (!ear.Good()) return 1;
  std::optional<TDisplay> display;
  std::optional<TPeerProcess> hut, program, bridge;
  if (o.Side == "hut") {
    hut.emplace(std::vector<std::string>{"LinkHut"});
    if (!ear.Connect("LinkHut:out_1", "link-listener:click")) return 1;
    hut->Type("as");
    // The other side joins; LinkHut starts once it has a peer.
    Pause(3);
    hut->Type(" ");
  } else {
    display.emplace();
    if (!StartProgram(o, *display, ear, program)) return 1;
    bridge.emplace(std::vector<std::string>{o.Bridge});
  }
  Pause(o.Seconds + 3);
  THeard heard(ear);
  const TRecord r = heard.Collect({});
  std::ofstream f(o.Out);
  for (const TClick& c : r.Clicks) f << "click " << std::fixed << c.Us << " " << c.Bar << "\n";
  for (const TTick& t : r.Ticks)
    f << "tick " << std::fixed << t.Us << " " << t.BarStart << " " << t.Even << "\n";
  for (const TState& s : r.States)
    if (s.State == JackTransportRolling) {
      f << "rolling " << std::fixed << s.Us << "\n";
      break;
    }
  return f ? 0 : 1;
}

int Compare(const TOptions& o) {
  TRecord r;
  double rolling = NAN;
  for (const std::string& path : {o.CompareHut, o.CompareGrid}) {
    std::ifstream f(path);
    std::string kind;
    double us = 0;
    while (f >> kind >> us) {
      if (kind == "click") {
        int bar = 0;
        f >> bar;
        r.Clicks.push_back({us, bar != 0});
      } else if (kind == "tick") {
        int bar = 0, even = 0;
        f >> bar >> even;
        r.Ticks.push_back({us, bar != 0, even != 0});
      } else if (kind == "rolling" && path == o.CompareGrid) {
        rolling = us;
      }
    }
  }
  if (r.Clicks.empty() || r.Ticks.empty() || std::isnan(rolling)) {
    std::fprintf(stderr, "link_timing: nothing to compare (%zu clicks, %zu ticks)\n",
                 r.Clicks.size(), r.Ticks.size());
    return 1;
  }
  // Up to the last tick heard: the side that recorded LinkHut went on longer.
  const double end = r.Ticks.back().Us;
  PrintErrors("two machines, from 2 s", TickErrors(r, rolling + 2e6, end));
  PrintBars("  bars", BarsIn(r, rolling + 2e6, end - 1, 1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The private /dev/shm before any thread: the JACK registry of the bench's own.
  PrivateJackRegistry();
  TOptions o;
  o.Program = BuiltBeside(argv[0], "lumigrid");
  o.Bridge = BuiltBeside(argv[0], "lumigrid-link");
  TBenchOptions options(
      "link_timing [--program PATH] [--bridge PATH] [--seconds S] [--loaded] [--running] "
      "[--side hut|grid] [--out FILE] [--compare HUT GRID]");
  options.Text("--program", &o.Program);
  options.Text("--bridge", &o.Bridge);
  options.Number("--seconds", &o.Seconds);
  options.Flag("--loaded", &o.Loaded);
  options.Flag("--running", &o.Running);
  options.Text("--side", &o.Side);
  options.Text("--out", &o.Out);
  options.Values("--compare", 2, [&o](char** v) {
    o.CompareHut = v[0];
    o.CompareGrid = v[1];
  });
  if (!options.Read(argc, argv)) return 2;
  if (!o.CompareHut.empty()) return Compare(o);
  if (!o.Side.empty()) return Side(o);
  return OneMachine(o);
}
