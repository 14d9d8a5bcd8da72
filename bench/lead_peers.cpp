// SPDX-License-Identifier: GPL-2.0-or-later
// lead_peers: real programs following LUMIGRID while its speed slider moves. The program runs in
// a real window on the X display of the bench's script, leading the JACK transport; jack_transport
// rolls it, and klick (`klick -j`) clicks on the beats it reads from the transport, as Hydrogen's
// metronome does when it runs too. A listener
// client of the bench's own hears LUMIGRID:out and reads the transport every cycle, and an audio
// client records klick's clicks. The slider is moved as a user moves it, with xdotool: one arrow
// key, eleven keys 30 ms apart, a 2 s mouse drag. Every ideal comes from outside the program:
//
// - the ticks: the interval between the program's ticks as heard (the first message of each
//   tick) against the longer of the two periods around the change, which no interval may pass;
//   its clocks' intervals beside them;
// - the published position: the BBT the listener reads in the cycle of each of the program's
//   notes and clocks, carried on to its frame, against the event's place in the program's count;
// - klick: each click's onset in the recording against the nearest beat of the program's notes
//   (every fourth tick from its Start);
// - a late follower: a client that connects to LUMIGRID:out while it plays, and the frame at
//   which Song Position Pointer and Continue reach it, against the frame of the connection.
//
//   lead_peers [--program PATH] [--running] [--settle S]
//     --program  the program (default: lumigrid beside the bench's build folder)
//     --running  the JACK server that runs (PipeWire's under pw-jack) instead of a dummy jackd of
//                the bench's own (48 kHz, 1024-frame periods)
//     --settle   seconds of steady play before and after each change (3 by default)
//     --hydrogen also Hydrogen (1.2), its metronome on, as a timebase listener: HOME is a home
//                whose .hydrogen/hydrogen.conf sets it so (lead_peers.sh makes one); its clicks
//                are judged as klick's; --hydrogen-display puts its window on another X display
//                (by default DISPLAY's), so that it cannot take the keys and clicks meant for the
//                program
//   DISPLAY must name an X server on which the program's window is the only one, at 0,0.

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "testsupport/jack_testing.h"
#include "testsupport/sync_peers.h"

namespace {

void Pause(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// The speed slider on the window at 0,0: its groove's ends and its row, in pixels, as the window
// lays it out at scale 1 (TrackBar at 64, 368, 337 × 25 below a toolbar).
constexpr int SliderLeft = 65;
constexpr int SliderRight = 399;
constexpr int SliderY = 376;
constexpr int SliderPositions = 200;  // SpeedMin .. SpeedMax

// The handle's x at slider position `position` (-100 .. 100).
int HandleX(int position) {
  return SliderLeft + (position + 100) * (SliderRight - SliderLeft) / SliderPositions;
}

// Client `name` that records what reaches its audio input "in", each cycle's samples with the
// cycle's first frame.
class TAudioEar {
 public:
  static constexpr size_t Capacity = 48000 * 120;
  explicit TAudioEar(const char* name) {
    Samples.resize(Capacity);
    Starts.reserve(Capacity / 64);
    jack_status_t status{};
    Client = jack_client_open(name, JackNoStartServer, &status);
    if (Client == nullptr) return;
    Port = jack_port_register(Client, "in", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    Ok = Port != nullptr && jack_set_process_callback(Client, &TAudioEar::OnProcess, this) == 0 &&
         jack_activate(Client) == 0;
  }
  ~TAudioEar() {
    if (Client != nullptr) jack_client_close(Client);
  }
  bool Good() const { return Ok; }
  // Frame times of the onsets heard so far, clicks at least 50 ms apart.
  std::vector<uint32_t> Onsets() const {
    const size_t n = Count.load(std::memory_order_acquire);
    const size_t cycles = CycleCount.load(std::memory_order_acquire);
    std::vector<float> x(Samples.begin(), Samples.begin() + long(n));
    float peak = 0;
    for (float v : x) peak = std::max(peak, std::fabs(v));
    std::vector<uint32_t> out;
    if (peak <= 0) return out;
    for (int64_t i : ::Onsets(x, 2400, peak / 10)) {
      // The cycle holding sample i: the last whose first sample is at or before it.
      size_t c = size_t(std::upper_bound(Starts.begin(), Starts.begin() + long(cycles),
                                         std::pair<size_t, uint32_t>{size_t(i), UINT32_MAX}) -
                        Starts.begin());
      if (c == 0) continue;
      --c;
      out.push_back(Starts[c].second + uint32_t(size_t(i) - Starts[c].first));
    }
    return out;
  }

 private:
  static int OnProcess(uint32_t frames, void* self) {
    auto* e = static_cast<TAudioEar*>(self);
    const size_t n = e->Count.load(std::memory_order_relaxed);
    const size_t c = e->CycleCount.load(std::memory_order_relaxed);
    if (n + frames > Capacity || c >= e->Starts.capacity()) return 0;
    const auto* in = static_cast<const float*>(jack_port_get_buffer(e->Port, frames));
    std::memcpy(e->Samples.data() + n, in, frames * sizeof(float));
    e->Starts.data()[c] = {n, jack_last_frame_time(e->Client)};
    e->CycleCount.store(c + 1, std::memory_order_release);
    e->Count.store(n + frames, std::memory_order_release);
    return 0;
  }
  jack_client_t* Client = nullptr;
  jack_port_t* Port = nullptr;
  bool Ok = false;
  std::vector<float> Samples;
  // Each cycle's first sample and its frame time; written in place up to the reserved room.
  std::vector<std::pair<size_t, uint32_t>> Starts;
  std::atomic<size_t> Count{0};
  std::atomic<size_t> CycleCount{0};
};

struct TOptions {
  std::string Program;
  bool Running = false;
  double Settle = 3;
  std::string HydrogenHome;  // a home whose .hydrogen/hydrogen.conf sets it up; empty: no Hydrogen
  std::string HydrogenDisplay;  // the X display for Hydrogen's window, apart from the program's
};

// One move of the slider, and the frames it began and ended at.
struct TMove {
  const char* Name;
  std::string Xdotool;  // the xdotool arguments that make it
  uint32_t From = 0, To = 0;
};

bool IsTickStart(const TListenedEvent& e) {
  return e.Source == FromProgram && (e.Bytes[0] == 0x9A || e.Bytes[0] == 0x8A);
}

// The median of `v`, 0 when empty.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The program's ticks: frames of the first message of each tick after its Start, in order.
std::vector<uint32_t> TickFrames(const std::vector<TListenedEvent>& events) {
  std::vector<uint32_t> ticks;
  bool started = false;
  for (const TListenedEvent& e : events) {
    if (e.Source != FromProgram) continue;
    if (e.Bytes[0] == 0xFA) started = true;
    if (started && IsTickStart(e)) ticks.push_back(e.Frame);
  }
  return ticks;
}

// The figures of one window of frames [from, to): the ticks, the clocks, the position published
// and klick's clicks.
// One follower's clicks, by its name.
struct TClicks {
  const char* Who;
  std::vector<uint32_t> Frames;
};

void PrintWindow(const char* name, uint32_t from, uint32_t to, uint32_t moveFrom, uint32_t moveTo,
                 const std::vector<TListenedCycle>& cycles,
                 const std::vector<TListenedEvent>& events, const std::vector<TClicks>& followers,
                 double rate) {
  const std::vector<uint32_t> ticks = TickFrames(events);
  auto inside = [&](uint32_t f) { return FramesBetween(from, f) >= 0 && FramesBetween(to, f) < 0; };
  auto ms = [&](double frames) { return frames * 1000 / rate; };
  // The periods before and after the move: the median interval in the settled stretches.
  std::vector<double> before, after, all;
  for (size_t i = 1; i < ticks.size(); ++i) {
    if (!inside(ticks[i - 1]) || !inside(ticks[i])) continue;
    const double d = FramesBetween(ticks[i - 1], ticks[i]);
    all.push_back(d);
    if (FramesBetween(moveFrom, ticks[i]) < 0) before.push_back(d);
    if (FramesBetween(moveTo, ticks[i - 1]) > 0.5 * rate) after.push_back(d);
  }
  const double longest = all.empty() ? 0 : *std::max_element(all.begin(), all.end());
  if (after.empty()) {
    std::printf("%-8s ticks: period %.1f ms; longest interval %.1f ms; %zu intervals\n", name,
                ms(Median(before)), ms(longest), all.size());
  } else {
    const double longer = std::max(Median(before), Median(after));
    std::printf(
        "%-8s ticks: period %.1f -> %.1f ms; longest interval %.1f ms (%+.2f ms against the "
        "longer period); %zu intervals\n",
        name, ms(Median(before)), ms(Median(after)), ms(longest), ms(longest - longer), all.size());
  }
  // The clocks: the shortest and longest interval between two of the program's clocks.
  std::vector<double> clockGaps;
  uint32_t last = 0;
  bool have = false;
  for (const TListenedEvent& e : events) {
    if (e.Source != FromProgram || e.Bytes[0] != 0xF8) continue;
    if (have && inside(last) && inside(e.Frame)) clockGaps.push_back(FramesBetween(last, e.Frame));
    last = e.Frame;
    have = true;
  }
  if (!clockGaps.empty())
    std::printf("%-8s clocks: intervals %.2f .. %.2f ms (a sixth of the periods: %.2f, %.2f ms)\n",
                name, ms(*std::min_element(clockGaps.begin(), clockGaps.end())),
                ms(*std::max_element(clockGaps.begin(), clockGaps.end())), ms(Median(before) / 6),
                ms(Median(after.empty() ? before : after) / 6));
  // The position published, read at the program's events in the window.
  const TLeadReading read = ReadAtProgramEvents(cycles, events);
  std::vector<double> inWindow;
  for (size_t k = 0; k < read.At.size(); ++k)
    if (inside(read.At[k])) inWindow.push_back(read.BbtTicks[k]);
  const TPercentiles bbt = Percentiles([&] {
    for (double& d : inWindow) d = std::fabs(d);
    return inWindow;
  }());
  std::printf(
      "%-8s published BBT at %zu notes and clocks: p50 %.2f, p99 %.2f, max %.2f BBT ticks "
      "from the program's count\n",
      name, bbt.Count, bbt.P50, bbt.P99, bbt.Max);
  // Each follower's clicks against the nearest beat of the program's ticks.
  std::vector<double> beats;
  for (size_t i = 0; i < ticks.size(); i += 4) beats.push_back(double(ticks[i]));
  for (const TClicks& f : followers) {
    std::vector<double> offsets;
    for (uint32_t c : f.Frames) {
      if (!inside(c) || beats.empty()) continue;
      auto it = std::lower_bound(beats.begin(), beats.end(), double(c));
      double best = 1e18;
      if (it != beats.end()) best = double(c) - *it;
      if (it != beats.begin() && std::fabs(double(c) - *(it - 1)) < std::fabs(best))
        best = double(c) - *(it - 1);
      offsets.push_back(best);
    }
    const std::string what = std::string(f.Who) + "'s clicks";
    PrintDeviation(name, what.c_str(), offsets, rate, "from the program's beats");
    if (offsets.empty()) continue;
    // The spread about the follower's own steady offset.
    const double median = Median(offsets);
    std::vector<double> spread;
    for (double d : offsets) spread.push_back(d - median);
    const std::string about = std::string(f.Who) + " about its offset";
    char extra[64];
    std::snprintf(extra, sizeof extra, "its offset (median) %+.1f frames", median);
    PrintDeviation(name, about.c_str(), spread, rate, extra);
  }
}

bool Run(const TOptions& o) {
  std::optional<TJackServer> server;
  if (!o.Running) {
    server.emplace(1024);
    if (!server->Running()) {
      std::fprintf(stderr, "lead_peers: jackd did not start (package jackd2)\n");
      return false;
    }
  }
  TTransportListener ear;
  TAudioEar audio("bench-ear");
  TAudioEar hydrogenEar("bench-hydrogen");
  if (!ear.Good() || !audio.Good() || !hydrogenEar.Good()) {
    std::fprintf(stderr, "lead_peers: no JACK server answers\n");
    return false;
  }
  const double rate = ear.Rate;
  TPeerProcess transport({"jack_transport"});
  transport.Say("stop");
  transport.Say("locate 0");
  TPeerProcess program({o.Program}, {"PULSE_SERVER=unix:/nonexistent"});
  if (!ear.WaitForPort("LUMIGRID:out", 30) ||
      !ear.Connect("LUMIGRID:out", "sync-listener:program")) {
    std::fprintf(stderr, "lead_peers: the program's port LUMIGRID:out did not appear\n");
    return false;
  }
  TPeerProcess klick({"klick", "-j", "-n", "klick"});
  if (!ear.WaitForPort("klick:out", 10) || !ear.Connect("klick:out", "bench-ear:in")) {
    std::fprintf(stderr, "lead_peers: klick did not start (package klick)\n");
    return false;
  }
  // Hydrogen, a timebase listener with its metronome on, its network cut off (unshare -n, which
  // needs root: without it Hydrogen does not start and its rows are left out).
  std::optional<TPeerProcess> hydrogen;
  bool haveHydrogen = false;
  if (!o.HydrogenHome.empty()) {
    const char* display = std::getenv("DISPLAY");
    const std::string own = o.HydrogenDisplay.empty() && display != nullptr ? display : "";
    hydrogen.emplace(
        std::vector<std::string>{"unshare", "-n", "hydrogen", "-n"},
        std::vector<std::string>{"HOME=" + o.HydrogenHome,
                                 "DISPLAY=" + (own.empty() ? o.HydrogenDisplay : own)});
    haveHydrogen =
        ear.WaitForPort("Hydrogen:out_L", 60) && ear.Connect("Hydrogen:out_L", "bench-hydrogen:in");
    if (!haveHydrogen) std::fprintf(stderr, "lead_peers: Hydrogen did not start\n");
    Pause(3);
  }
  Pause(1.5);
  transport.Say("play");
  Pause(o.Settle);
  // The slider takes the keys once it has been clicked on its handle, which moves nothing.
  const std::string focus = "mousemove " + std::to_string(HandleX(0)) + " " +
                            std::to_string(SliderY) + " click 1 sleep 0.3";
  std::string keys = "key --delay 30";
  for (int i = 0; i < 11; ++i) keys += " Left";
  std::string drag =
      "mousemove " + std::to_string(HandleX(-60)) + " " + std::to_string(SliderY) + " mousedown 1";
  for (int i = 0; i < 100; ++i) drag += " sleep 0.02 mousemove_relative -- 2 0";
  drag += " mouseup 1";
  if (std::system(("xdotool " + focus).c_str()) != 0) {
    std::fprintf(stderr, "lead_peers: xdotool failed (package xdotool; DISPLAY?)\n");
    return false;
  }
  Pause(o.Settle);
  std::vector<TMove> moves = {{"one key", "key Left"},  // 180 -> 175 ms
                              {"11 keys", keys},        // 175 -> 120 ms
                              {"2 s drag", drag}};      // 120 -> about 240 ms
  for (TMove& m : moves) {
    m.From = jack_frame_time(ear.Jack());
    std::system(("xdotool " + m.Xdotool).c_str());
    m.To = jack_frame_time(ear.Jack());
    Pause(o.Settle);
  }
  // A follower connects while the program plays.
  char late[320] = "";
  [&] {
    TJackRecorder follower("LUMIGRID:out");
    const uint32_t at = follower.FrameTime();
    Pause(1);
    const std::vector<TRecordedEvent> got = follower.Events();
    uint32_t spp = 0, cont = 0;
    bool haveSpp = false, haveCont = false;
    for (const TRecordedEvent& e : got) {
      if (!haveSpp && e.Bytes[0] == 0xF2) {
        spp = e.Frame;
        haveSpp = true;
      }
      if (!haveCont && e.Bytes[0] == 0xFB) {
        cont = e.Frame;
        haveCont = true;
      }
    }
    const std::vector<TListenedEvent> heard = ear.Events();
    const std::vector<uint32_t> ticks = TickFrames(heard);
    double period = 0;
    if (ticks.size() > 2) period = FramesBetween(ticks[ticks.size() - 2], ticks.back());
    const double latency = ear.PeriodFrames + 0.020 * rate;
    if (!haveSpp || !haveCont)
      std::snprintf(
          late, sizeof late,
          "late     a follower connected: no Song Position Pointer and Continue in 1 s\n");
    else
      std::snprintf(late, sizeof late,
                    "late     a follower connected: SPP at %.1f ms and Continue at %.1f ms after "
                    "the connection; less the port's latency (%.1f ms): %.1f ms; tick period "
                    "%.1f ms\n",
                    FramesBetween(at, spp) * 1000 / rate, FramesBetween(at, cont) * 1000 / rate,
                    latency * 1000 / rate, (FramesBetween(at, spp) - latency) * 1000 / rate,
                    period * 1000 / rate);
  }();
  transport.Say("stop");
  Pause(0.3);
  const std::vector<TListenedCycle> cycles = ear.Cycles();
  const std::vector<TListenedEvent> events = ear.Events();
  std::vector<TClicks> clicks = {{"klick", audio.Onsets()}};
  if (haveHydrogen) clicks.push_back({"Hydrogen", hydrogenEar.Onsets()});
  std::printf("%zu cycles, %zu events heard;", cycles.size(), events.size());
  for (const TClicks& c : clicks) std::printf(" %s: %zu clicks", c.Who, c.Frames.size());
  std::printf("\n");
  const uint32_t settle = uint32_t(o.Settle * rate);
  // The steady play before the first move, from 1 s after the transport rolled.
  uint32_t rolled = 0;
  for (const TListenedCycle& c : cycles)
    if (c.State == JackTransportRolling) {
      rolled = c.Frame;
      break;
    }
  const uint32_t first = moves.front().From;
  PrintWindow("steady", rolled + uint32_t(rate), first - uint32_t(rate / 2), first, first, cycles,
              events, clicks, rate);
  for (const TMove& m : moves)
    PrintWindow(m.Name, m.From - settle / 2, m.To + settle - uint32_t(rate / 4), m.From, m.To,
                cycles, events, clicks, rate);
  std::printf("%s", late);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  TOptions o;
  o.Program = BuiltBeside(argv[0], "lumigrid");
  TBenchOptions options(
      "lead_peers [--program PATH] [--running] [--settle S] [--hydrogen HOME "
      "[--hydrogen-display DISPLAY]]");
  options.Text("--program", &o.Program);
  options.Flag("--running", &o.Running);
  options.Number("--settle", &o.Settle);
  options.Text("--hydrogen", &o.HydrogenHome);
  options.Text("--hydrogen-display", &o.HydrogenDisplay);
  if (!options.Read(argc, argv)) return 2;
  std::printf(
      "%u cores, load %s; %s\n", std::thread::hardware_concurrency(),
      [] {
        static char load[64] = "?";
        if (FILE* f = std::fopen("/proc/loadavg", "r")) {
          if (std::fgets(load, sizeof load, f) == nullptr) load[0] = 0;
          std::fclose(f);
        }
        load[std::strcspn(load, "\n")] = 0;
        return load;
      }(),
      o.Running ? "the running JACK server" : "jackd -d dummy -r 48000 -p 1024");
  std::printf("%-8s %-22s %6s  %7s %7s %7s   %6s %6s %6s\n", "row", "what", "count", "p50", "p99",
              "max", "p50 ms", "p99 ms", "max ms");
  return Run(o) ? 0 : 1;
}
