// SPDX-License-Identifier: GPL-2.0-or-later
// live_audio: the live sound as a listener hears it, measured on a real PulseAudio server (the
// null sink of live_audio.sh, recorded from its monitor). Each row plays a woodblock (colour 6)
// in the top row of every column for the given time, with the accompaniment's channels at
// volume 0 so only the woodblock is heard:
//
//   live_audio engine SECONDS LOAD LATE_US   the program's output, tick and timer (the engine
//                                            as the window drives it); LOAD "idle" or "loaded"
//                                            (a spinning thread on every core); the
//                                            timer's callbacks made up to LATE_US late at random
//   live_audio cli SECONDS LOAD PERIOD MIDI   the fluidsynth command-line player playing MIDI
//                                            (the export of the same pattern) again and again
//                                            with -a pulseaudio, its default period or -z PERIOD
//   live_audio program RUNS PROGRAM          the real program under the X display of the
//                                            environment: spawn to window shown, spawn to first
//                                            sound (within the recording's 50 ms pieces), SIGTERM
//                                            to process gone, the last 10 ms before the sound ends
//   live_audio noserver RUNS PROGRAM         the real program with no audio server it can reach
//                                            and JACK installed: spawn to window shown, whether
//                                            any process mentions the absent JACK server
//   live_audio pattern FILE.lgr              writes the pattern, for lumigrid-export to turn into
//                                            the MIDI file the cli rows play
//   live_audio heard NAME FILE.wav           the row of a recording another listener made of a
//                                            row (44.1 kHz, 16-bit or float)
//
// Each row prints onset-interval deviation p50/p99/max, missing and extra onsets, and the gaps:
// runs of 1 ms or more of digital silence while the notes play.

#include <dirent.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "engine/tick_engine.h"
#include "platform/audio/synthesizer.h"
#include "platform/audio/system_output.h"
#include "platform/file/posix_file.h"
#include "platform/midi/midi_sink.h"
#include "platform/timer/periodic_timer.h"
#include "testsupport/recording.h"

extern char** environ;

namespace {

using std::chrono::milliseconds;

constexpr int32_t Speed = SpeedMin;
constexpr int32_t TickMs = Speed + BasePeriod;
constexpr double NoteIntervalMs = 2.0 * TickMs;  // a column lasts two ticks
constexpr int WoodblockColour = 6;
constexpr int Rate = SynthSampleRate;

pid_t Spawn(const std::vector<std::string>& args, char** env = environ) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), env) != 0) return -1;
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

void PrintRow(const char* name, const std::vector<float>& x) {
  const std::vector<int64_t> onsets = FindOnsets(x, int64_t(NoteIntervalMs / 2 * Rate / 1000));
  std::vector<double> deviations;
  int missing = 0, extra = 0;
  for (size_t i = 1; i < onsets.size(); ++i) {
    const double interval = double(onsets[i] - onsets[i - 1]) * 1000.0 / Rate;
    const double steps = interval / NoteIntervalMs;
    if (steps > 1.5) {
      missing += int(std::lround(steps)) - 1;
    } else if (steps < 0.5) {
      ++extra;
    } else {
      deviations.push_back(std::fabs(interval - NoteIntervalMs));
    }
  }
  const TPercentiles p = Percentiles(deviations);
  // Gaps count while notes play: after the last note the sound decays to digital silence by
  // itself before the output closes.
  const int64_t playing =
      onsets.empty() ? 0 : onsets.back() + int64_t(NoteIntervalMs * Rate / 1000);
  const std::vector<TGap> gaps = FindGaps(
      std::vector<float>(x.begin(), x.begin() + std::min<int64_t>(playing, int64_t(x.size()))),
      Rate / 1000);
  int64_t gapFrames = 0;
  for (const TGap& g : gaps) gapFrames += g.Frames;
  std::printf("%-40s %5zu  %6.2f  %6.2f  %7.2f  %4d  %4d  %4zu  %8.1f\n", name, p.Count, p.P50,
              p.P99, p.Max, missing, extra, gaps.size(), double(gapFrames) * 1000.0 / Rate);
  std::fflush(stdout);
}

void PrintHeader() {
  std::printf("%-40s %5s  %6s  %6s  %7s  %4s  %4s  %4s  %8s\n", "row", "ivals", "p50ms", "p99ms",
              "max ms", "miss", "xtra", "gaps", "gap ms");
}

std::string Scratch(const std::string& name) {
  return std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
         "/live_audio_" + std::to_string(getpid()) + "_" + name;
}

int Engine(int seconds, bool loaded, uint32_t lateUs) {
  TRecorder recorder(Scratch("engine.wav"));
  if (!recorder.Start()) {
    std::fprintf(stderr, "live_audio: no PulseAudio server to record\n");
    return 1;
  }
  std::unique_ptr<IMidiOutApi> midi = NewSystemMidiOut();
  {
    std::optional<TBusyLoad> load;
    if (loaded) load.emplace();
    TSessionSet sessions;
    for (int32_t c = 0; c < GridColumns; ++c) sessions[0].Set(0, c, WoodblockColour);
    TEngine engine(*midi, SystemTimer(), NoWindow(), sessions);
    engine.OpenMidiOut();
    if (engine.MidiOut == NoMidiOut) {
      std::fprintf(stderr, "live_audio: the system output did not open\n");
      return 1;
    }
    midi->ShortMsg(engine.MidiOut, 0x000007B0, DueNow);  // bass, channel 0: volume 0
    midi->ShortMsg(engine.MidiOut, 0x000007BA, DueNow);  // second voice, channel 10: volume 0
    std::this_thread::sleep_for(milliseconds(500));      // the SoundFont loads
    SetInjectedLateness(lateUs);
    engine.TickPeriod = TickMs;
    engine.StartTimer();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    engine.StopTimer();
    SetInjectedLateness(0);
    std::this_thread::sleep_for(milliseconds(300));
    engine.CloseMidiOut();
  }
  std::this_thread::sleep_for(milliseconds(300));
  recorder.Stop();
  const std::string name =
      std::string("program output, ") + (loaded ? "loaded" : "idle") +
      (lateUs > 0 ? ", timer late <=" + std::to_string(lateUs / 1000) + " ms" : std::string());
  PrintRow(name.c_str(), ReadWavMono(recorder.File()));
  return 0;
}

int Cli(int seconds, bool loaded, int period, const std::string& midi) {
  TRecorder recorder(Scratch("cli.wav"));
  if (!recorder.Start()) return 1;
  const std::string commands = Scratch("cli.txt");
  std::ofstream(commands) << "cc 0 7 0\ncc 10 7 0\n";
  std::vector<std::string> args = {"fluidsynth", "-ni",   "-a", "pulseaudio",
                                   "-g",         "0.16",  "-o", "player.reset-synth=0",
                                   "-f",         commands};
  if (period > 0) args.insert(args.end(), {"-z", std::to_string(period)});
  args.push_back(DefaultSoundFont);
  const int copies = int(std::ceil(seconds / (2.0 * GridColumns * TickMs / 1000.0)));
  for (int i = 0; i < copies; ++i) args.push_back(midi);
  {
    std::optional<TBusyLoad> load;
    if (loaded) load.emplace();
    Wait(Spawn(args));
  }
  std::this_thread::sleep_for(milliseconds(300));
  recorder.Stop();
  unlink(commands.c_str());
  const std::string name = std::string("fluidsynth CLI, ") +
                           (period > 0 ? "-z " + std::to_string(period) : "default period") + ", " +
                           (loaded ? "loaded" : "idle");
  PrintRow(name.c_str(), ReadWavMono(recorder.File()));
  return 0;
}

// Milliseconds since `startNs`.
double Since(int64_t startNs) {
  return double(MonotonicNs() - startNs) / 1e6;
}

// Waits until a window named LUMIGRID is shown, looking every 10 ms; false after 10 s.
bool WaitForWindow() {
  for (int i = 0; i < 1000; ++i) {
    if (std::system("xdotool search --onlyvisible --name '^LUMIGRID$' >/dev/null 2>&1") == 0)
      return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  return false;
}

int Program(int runs, const std::string& program) {
  std::printf("%-5s %10s %12s %10s %14s\n", "run", "shown ms", "1st sound ms", "exit ms",
              "last 10 ms dB");
  for (int run = 1; run <= runs; ++run) {
    TRecorder recorder(Scratch("program.wav"));
    if (!recorder.Start()) return 1;
    // Frame 0 of the recording is about now: the recorder returns once its first data is in.
    const int64_t recordStart = MonotonicNs();
    std::this_thread::sleep_for(milliseconds(200));
    const int64_t spawned = MonotonicNs();
    const pid_t pid = Spawn({program});
    const bool shown = WaitForWindow();
    const double shownMs = Since(spawned);
    std::this_thread::sleep_for(milliseconds(2000));
    const int64_t stopping = MonotonicNs();
    kill(pid, SIGTERM);
    Wait(pid);
    const double exitMs = Since(stopping);
    std::this_thread::sleep_for(milliseconds(300));
    recorder.Stop();
    const std::vector<float> x = ReadWavMono(recorder.File());
    int64_t first = 0, end = int64_t(x.size());
    while (first < end && std::fabs(x[size_t(first)]) < 1e-3f) ++first;
    while (end > 0 && x[size_t(end - 1)] == 0) --end;
    const double firstMs = double(first) * 1000.0 / Rate - double(spawned - recordStart) / 1e6;
    std::printf("%-5d %10.0f %12.0f %10.0f %14.1f\n", run, shown ? shownMs : -1.0, firstMs, exitMs,
                LevelDb(x, end - Rate / 100, end));
    std::fflush(stdout);
  }
  return 0;
}

// Command lines of every process on the machine that mention `word`.
int ProcessesMentioning(const std::string& word) {
  int found = 0;
  DIR* proc = opendir("/proc");
  while (dirent* e = proc != nullptr ? readdir(proc) : nullptr) {
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline");
    std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (line.find(word) != std::string::npos) ++found;
  }
  if (proc != nullptr) closedir(proc);
  return found;
}

int NoServer(int runs, const std::string& program) {
  const std::string absent = "lumigrid-absent-" + std::to_string(getpid());
  std::vector<std::string> vars;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "XDG_RUNTIME_DIR=", 16) != 0 &&
        std::strncmp(*e, "JACK_DEFAULT_SERVER=", 20) != 0)
      vars.push_back(*e);
  vars.push_back("XDG_RUNTIME_DIR=/nonexistent");
  vars.push_back("JACK_DEFAULT_SERVER=" + absent);
  std::vector<char*> env;
  for (std::string& v : vars) env.push_back(v.data());
  env.push_back(nullptr);
  std::printf("%-5s %10s %18s\n", "run", "shown ms", "jackd processes");
  for (int run = 1; run <= runs; ++run) {
    const int64_t spawned = MonotonicNs();
    const pid_t pid = Spawn({program}, env.data());
    const bool shown = WaitForWindow();
    const double shownMs = Since(spawned);
    std::this_thread::sleep_for(milliseconds(1000));
    const int servers = ProcessesMentioning(absent);
    kill(pid, SIGTERM);
    Wait(pid);
    std::printf("%-5d %10.0f %18d\n", run, shown ? shownMs : -1.0, servers);
  }
  return 0;
}

int Pattern(const std::string& path) {
  TGridItem grid(GridColumns, GridRows);
  for (int32_t c = 0; c < GridColumns; ++c) grid.Set(0, c, WoodblockColour);
  TSafeSave out(path);
  grid.WriteTo(out);
  return out.Commit() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 4 && a[0] == "engine")
    return Engine(std::stoi(a[1]), a[2] == "loaded", uint32_t(std::stoul(a[3])));
  if (a.size() == 5 && a[0] == "cli")
    return Cli(std::stoi(a[1]), a[2] == "loaded", std::stoi(a[3]), a[4]);
  if (a.size() == 3 && a[0] == "program") return Program(std::stoi(a[1]), a[2]);
  if (a.size() == 3 && a[0] == "noserver") return NoServer(std::stoi(a[1]), a[2]);
  if (a.size() == 2 && a[0] == "pattern") return Pattern(a[1]);
  if (a.size() == 3 && a[0] == "heard") {
    PrintRow(a[1].c_str(), ReadWavMono(a[2]));
    return 0;
  }
  if (a.size() == 1 && a[0] == "header") {
    PrintHeader();
    return 0;
  }
  std::fprintf(stderr, "usage: see the comment at the top of bench/live_audio.cpp\n");
  return 2;
}
