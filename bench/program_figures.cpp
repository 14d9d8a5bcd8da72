// SPDX-License-Identifier: GPL-2.0-or-later
// program_figures: figures of the whole program, each run in a fresh process of its own that
// follows the program entry's sequence (application, title, icon, output, TMainForm on the system
// timer, show) and then measures:
//
//   start   from the spawn of the process to the first frame of the main window: the first paint
//           of the window, and the next turn of the event loop, by which the painted frame has
//           been handed to the display (X server or offscreen surface). Resident memory (VmRSS,
//           VmHWM) at that moment and after two seconds of playing.
//   cpu     processor time over a stretch of playing, as a percentage of one core:
//           (user + system) / wall for the whole process, and the window thread's and the
//           synthesizer render thread's own share.
//   timing  the column message (sent to the window as the tick's message is delivered, so the
//           dispatch is counted) on a board lit in every cell, the turn of the event loop after
//           it, which repaints the board, and RedrawBoard(true) on the same board. Offscreen.
//
// The output under test is one of:
//   system  NewSystemMidiOut(), as the program uses it: the synthesizer on the first audio output
//           that works, and the ALSA sequencer port. Where neither exists it opens nothing.
//   synth   the built-in synthesizer with the full GM SoundFont on the wall clock, rendered by a
//           thread of this program at real-time pace (512-frame periods, as the live driver asks
//           for), with the ALSA port beside it when that works: the synthesizer's whole cost
//           without an audio device.
//   null    an output that accepts every call and does nothing: the program's own cost.
//
// Run it under a display (program_figures.sh starts Xvfb and a headless weston); the start
// figures are taken on the X display, on the Wayland compositor (WAYLAND_DISPLAY) and offscreen.
//
//   program  the real program (lumigrid beside the bench folder), on each display: resident
//            memory after two seconds and where it lies (/proc/PID/smaps, summed by what each
//            mapping holds), and from SIGTERM to the process gone, with its exit status.
//
//   program_figures [--runs N] [--seconds S] [--only start|cpu|timing|program]
//     N: start runs per case (7 by default); S: seconds of playing per cpu case (60 by default)

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/Unit1.h"
#include "bench/bench_support.h"
#include "platform/audio/synthesizer.h"
#include "platform/audio/system_output.h"
#include "platform/midi/alsa_port.h"
#include "platform/midi/midi_out.h"
#include "platform/midi/midi_sink.h"
#include "platform/qt/application.h"
#include "platform/timer/periodic_timer.h"
#include "testsupport/null_midi.h"

extern char** environ;

namespace {

constexpr int DefaultRuns = 7;
constexpr int DefaultSeconds = 60;
constexpr int MaxSeconds = 3600;
constexpr int SettleMs = 2000;        // playing before the second memory reading and before cpu
constexpr int RenderPeriod = 512;     // frames the render thread renders at a time
constexpr int ColumnMessages = 2048;  // column messages timed, 64 passes over the board
constexpr int RedrawCalls = 400;
// Targets.
constexpr double TargetStartMs = 500;
constexpr double TargetRssMb = 80;
constexpr double TargetExitMs = 500;
constexpr double TargetCpuNullPercent = 1;
constexpr double TargetColumnUs = 50;

// CPU time of the whole process or of one thread's clock, in ns.
int64_t CpuNs(clockid_t clock) {
  timespec ts;
  clock_gettime(clock, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A line of /proc/self/status, in kB; -1 when missing.
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(key);
  while (std::getline(in, line))
    if (line.compare(0, n, key) == 0 && line.size() > n && line[n] == ':')
      return std::strtol(line.c_str() + n + 1, nullptr, 10);
  return -1;
}

// The one-minute load average of the machine; -1 when unknown.
double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// The built-in synthesizer rendered by a thread of its own at real-time pace, in place of an
// audio driver: one period of RenderPeriod frames each time its frame time has come.
class TPacedSynth final : public IMidiSink {
 public:
  explicit TPacedSynth(std::unique_ptr<TSynth> synth) : Synth(std::move(synth)) {
    Thread = std::thread([this] { Run(); });
  }
  ~TPacedSynth() override {
    Stop = true;
    Thread.join();
  }

  void Send(const uint8_t* bytes, int length, const TTickTime& time) override {
    Synth->Send(bytes, length, time);
  }
  void Silence() override { Synth->Silence(); }

  // CPU time of the render thread so far, ns. Any thread while this lives.
  int64_t RenderCpuNs() {
    clockid_t clock;
    if (pthread_getcpuclockid(Thread.native_handle(), &clock) != 0) return 0;
    return CpuNs(clock);
  }
  // Messages applied after their due frame (the render thread fell behind). Any thread.
  int64_t LateMessages() const { return Synth->LateMessages(); }

 private:
  void Run() {
    std::vector<float> left(RenderPeriod), right(RenderPeriod);
    const int64_t start = MonotonicNs();
    for (int64_t period = 0; !Stop; ++period) {
      Synth->Render(left.data(), right.data(), RenderPeriod);
      const int64_t due = start + (period + 1) * RenderPeriod * 1000000000LL / SynthSampleRate;
      SleepUntilNs(due);
    }
  }

  std::unique_ptr<TSynth> Synth;
  std::atomic<bool> Stop{false};
  std::thread Thread;
};

TPacedSynth* PacedSynth = nullptr;  // the synth case's sink while it is open

// The output under test by its name: system, null or synth. Window thread.
std::unique_ptr<IMidiOutApi> NewOutput(const std::string& kind) {
  if (kind == "system") return NewSystemMidiOut();
  if (kind == "null") return std::make_unique<TNullMidiOut>();
  return NewMidiOut({[]() -> std::unique_ptr<IMidiSink> {
                       std::string error;
                       auto synth = TSynth::New(TSynthClock::Wall, DefaultSoundFont,
                                                2 * RenderPeriod, &error);
                       if (synth == nullptr) {
                         std::fprintf(stderr, "synthesizer off: %s\n", error.c_str());
                         return nullptr;
                       }
                       auto sink = std::make_unique<TPacedSynth>(std::move(synth));
                       PacedSynth = sink.get();
                       return sink;
                     },
                     [] { return OpenAlsaPort(); }});
}

// Lights every cell of the current session, the colours cycling along rows and columns so that
// every instrument plays in every column, and shows it.
void LightBoard(TMainForm& form) {
  TGridItem& grid = form.Sessions.CurrentGrid();
  for (int32_t r = 0; r < grid.Height; ++r)
    for (int32_t c = 0; c < grid.Width; ++c) grid.Set(r, c, (r + c) % 8 + 1);
  form.RedrawBoard(true);
}

// Notes the first paint of the main window or of any of its controls, and the first turn of the
// event loop after it; counts the column messages delivered. Window thread.
class TWatcher : public QObject {
 public:
  int64_t PaintNs = 0;
  int64_t FrameNs = 0;
  int64_t Columns = 0;
  std::function<void()> OnFrame;

  bool eventFilter(QObject* receiver, QEvent* e) override {
    if (e->type() == QEvent::Type(WmApp)) ++Columns;
    if (e->type() == QEvent::Paint && PaintNs == 0 && MainForm != nullptr) {
      auto* widget = qobject_cast<QWidget*>(receiver);
      if (widget != nullptr && widget->window() == MainForm) {
        PaintNs = MonotonicNs();
        QTimer::singleShot(0, this, [this] {
          FrameNs = MonotonicNs();
          if (OnFrame) OnFrame();
        });
      }
    }
    return false;
  }
};

// One measured process: argv = --child start|cpu|timing OUTPUT SPAWN_NS [BOARD PERIOD SECONDS].
// Prints one line "RESULT key=value ...".
int RunChild(int argc, char** argv) {
  const int64_t mainNs = MonotonicNs();
  const std::string mode = argv[2], kind = argv[3];
  if ((mode != "start" && mode != "cpu" && mode != "timing") ||
      (kind != "system" && kind != "null" && kind != "synth") || (mode == "cpu" && argc < 8)) {
    std::fprintf(stderr,
                 "program_figures: --child start|cpu|timing system|null|synth SPAWN_NS "
                 "[empty|full PERIOD SECONDS]\n");
    return 2;
  }
  const int64_t spawnNs = std::atoll(argv[4]);
  TApplication application(argc, argv);
  application.SetTitle(QStringLiteral("LUMIGRID"));
  application.setWindowIcon(LumigridIcon());
  TWatcher watcher;
  application.installEventFilter(&watcher);

  const int64_t outputNs = MonotonicNs();
  std::unique_ptr<IMidiOutApi> midi = NewOutput(kind);
  const int64_t formNs = MonotonicNs();
  auto form = std::make_unique<TMainForm>(*midi, SystemTimer());
  MainForm = form.get();
  const int64_t builtNs = MonotonicNs();
  const bool opened = form->Engine.MidiOut != NoMidiOut;
  MainForm->show();

  std::ostringstream out;
  out << "RESULT platform=" << QGuiApplication::platformName().toStdString()
      << " opened=" << opened;

  if (mode == "start") {
    long rss = 0, hwm = 0;
    watcher.OnFrame = [&] {
      rss = StatusKb("VmRSS");
      hwm = StatusKb("VmHWM");
      QTimer::singleShot(SettleMs, &application, [] { QCoreApplication::quit(); });
    };
    application.exec();
    out << " start_ms=" << double(watcher.FrameNs - spawnNs) / 1e6
        << " paint_ms=" << double(watcher.PaintNs - spawnNs) / 1e6
        << " exec_ms=" << double(mainNs - spawnNs) / 1e6
        << " output_ms=" << double(formNs - outputNs) / 1e6
        << " form_ms=" << double(builtNs - formNs) / 1e6 << " rss_kb=" << rss << " hwm_kb=" << hwm
        << " rss2_kb=" << StatusKb("VmRSS") << " hwm2_kb=" << StatusKb("VmHWM");
  } else if (mode == "cpu") {
    const bool full = std::string(argv[5]) == "full";
    const int speed = std::atoi(argv[6]) - BasePeriod;
    const int seconds = std::atoi(argv[7]);
    int64_t wall0 = 0, cpu0 = 0, window0 = 0, render0 = 0, columns0 = 0;
    watcher.OnFrame = [&] {
      if (full) LightBoard(*form);
      form->TrackBar->SetPosition(speed);
      QTimer::singleShot(SettleMs, &application, [&] {
        wall0 = MonotonicNs();
        cpu0 = CpuNs(CLOCK_PROCESS_CPUTIME_ID);
        window0 = CpuNs(CLOCK_THREAD_CPUTIME_ID);
        render0 = PacedSynth != nullptr ? PacedSynth->RenderCpuNs() : 0;
        columns0 = watcher.Columns;
        QTimer::singleShot(seconds * 1000, &application, [] { QCoreApplication::quit(); });
      });
    };
    application.exec();
    const double wall = double(MonotonicNs() - wall0);
    const double total = double(CpuNs(CLOCK_PROCESS_CPUTIME_ID) - cpu0);
    const double window = double(CpuNs(CLOCK_THREAD_CPUTIME_ID) - window0);
    const double render = PacedSynth != nullptr ? double(PacedSynth->RenderCpuNs() - render0) : 0.0;
    out << " cpu_pct=" << 100 * total / wall << " window_pct=" << 100 * window / wall
        << " render_pct=" << 100 * render / wall
        << " other_pct=" << 100 * (total - window - render) / wall
        << " columns_per_s=" << double(watcher.Columns - columns0) / (wall / 1e9)
        << " period_ms=" << form->Engine.TickPeriod
        << " late=" << (PacedSynth != nullptr ? PacedSynth->LateMessages() : 0);
  } else {
    watcher.OnFrame = [] { QCoreApplication::quit(); };
    application.exec();
    LightBoard(*form);
    std::vector<double> column, repaint, redraw;
    for (int i = 0; i < ColumnMessages; ++i) {
      TMessage message(WmApp, uintptr_t(i % 32), 0);
      const int64_t t0 = MonotonicNs();
      QCoreApplication::sendEvent(form.get(), &message);
      const int64_t t1 = MonotonicNs();
      QCoreApplication::processEvents();
      const int64_t t2 = MonotonicNs();
      column.push_back(double(t1 - t0) / 1e3);
      repaint.push_back(double(t2 - t1) / 1e3);
    }
    for (int i = 0; i < RedrawCalls; ++i) {
      const int64_t t0 = MonotonicNs();
      form->RedrawBoard(true);
      redraw.push_back(double(MonotonicNs() - t0) / 1e3);
      if (i % 32 == 0) QCoreApplication::processEvents();
    }
    for (auto* v : {&column, &repaint, &redraw}) std::sort(v->begin(), v->end());
    auto figures = [&](const char* name, const std::vector<double>& v) {
      out << " " << name << "_p50=" << Quantile(v, 0.5) << " " << name
          << "_p99=" << Quantile(v, 0.99) << " " << name << "_max=" << v.back() << " " << name
          << "_n=" << v.size();
    };
    figures("column", column);
    figures("repaint", repaint);
    figures("redraw", redraw);
  }
  form.reset();
  MainForm = nullptr;
  midi.reset();
  PacedSynth = nullptr;
  std::printf("%s\n", out.str().c_str());
  return 0;
}

// The figures one child printed, and the other lines it wrote (kept as notes).
struct TChildResult {
  std::map<std::string, double> Values;
  std::map<std::string, std::string> Texts;
  bool Ok = false;
};

std::set<std::string> Notes;

// The environment of this process with QT_QPA_PLATFORM set to `platform`, or left out when it is
// empty (Qt then takes the X display).
std::vector<std::string> EnvironmentFor(const std::string& platform) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "QT_QPA_PLATFORM=", 16) != 0) env.emplace_back(*e);
  if (!platform.empty()) env.push_back("QT_QPA_PLATFORM=" + platform);
  return env;
}

// Runs this program again as a child with `args` on the Qt platform `platform` (empty: the X
// display).
TChildResult Spawn(const std::vector<std::string>& args, const std::string& platform) {
  int pipeFd[2];
  TChildResult result;
  if (pipe(pipeFd) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFd[1], 2);
  posix_spawn_file_actions_addclose(&actions, pipeFd[0]);
  std::vector<std::string> env = EnvironmentFor(platform);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  exe.resize(size_t(std::max<ssize_t>(n, 0)));
  // argv: --child MODE OUTPUT SPAWN_NS [more]; the stamp is taken last, just before the spawn.
  std::vector<std::string> all = {exe, "--child", args[0], args[1], ""};
  all.insert(all.end(), args.begin() + 2, args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  all[4] = std::to_string(MonotonicNs());
  argv[4] = all[4].data();
  const int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFd[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t got; (got = read(pipeFd[0], buffer, sizeof buffer)) > 0;)
    text.append(buffer, size_t(got));
  close(pipeFd[0]);
  if (rc != 0) {
    Notes.insert("could not start a child run: " + std::string(std::strerror(rc)));
    return result;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 7, "RESULT ") != 0) {
      if (!line.empty()) Notes.insert(line);
      continue;
    }
    std::istringstream fields(line.substr(7));
    for (std::string field; fields >> field;) {
      const size_t eq = field.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = field.substr(0, eq), value = field.substr(eq + 1);
      char* end = nullptr;
      const double v = std::strtod(value.c_str(), &end);
      if (end != value.c_str() && *end == '\0')
        result.Values[key] = v;
      else
        result.Texts[key] = value;
    }
    result.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  if (!result.Ok) Notes.insert("a child run failed: " + args[0] + " " + args[1]);
  return result;
}

// Median and largest of the figures of several runs.
struct TSpread {
  double Median, Max;
};

TSpread Spread(std::vector<double> v) {
  if (v.empty()) return {NAN, NAN};
  std::sort(v.begin(), v.end());
  return {v[(v.size() - 1) / 2], v.back()};
}

// How a figure stands against its target.
const char* Met(bool met) {
  return met ? "met" : "MISSED";
}

// The Qt platforms to measure on: xcb and wayland where their display is given, and offscreen.
std::vector<std::string> Platforms() {
  std::vector<std::string> out;
  if (std::getenv("DISPLAY") != nullptr)
    out.push_back("xcb");
  else
    std::printf("(no DISPLAY: run under program_figures.sh for the X11 figures)\n");
  if (std::getenv("WAYLAND_DISPLAY") != nullptr)
    out.push_back("wayland");
  else
    std::printf("(no WAYLAND_DISPLAY: run under program_figures.sh for the Wayland figures)\n");
  out.push_back("offscreen");
  return out;
}

// Start time and memory: `runs` fresh processes per display and output. Prints a table.
void StartFigures(int runs) {
  std::printf(
      "\n== start to first frame (ms from spawn) and resident memory (MB), %d runs each ==\n",
      runs);
  std::printf("load average before: %.2f\n", LoadAverage());
  std::printf("%-10s %-7s %-6s %11s %11s %9s %9s %9s %9s %9s %9s %9s\n", "display", "output",
              "opened", "frame med", "frame max", "exec", "output", "form", "RSS", "HWM", "RSS +2s",
              "HWM +2s");
  for (const std::string& display : Platforms()) {
    for (const char* kind : {"null", "system", "synth"}) {
      std::map<std::string, std::vector<double>> all;
      std::string platform = "?";
      double opened = 0;
      for (int i = 0; i < runs; ++i) {
        TChildResult r = Spawn({"start", kind}, display);
        if (!r.Ok) continue;
        platform = r.Texts.count("platform") ? r.Texts["platform"] : platform;
        opened = r.Values["opened"];
        for (auto& [k, v] : r.Values) all[k].push_back(v);
      }
      const TSpread frame = Spread(all["start_ms"]);
      const double mb = 1.0 / 1024;
      std::printf("%-10s %-7s %-6s %11.1f %11.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n",
                  platform.c_str(), kind, opened != 0 ? "yes" : "no", frame.Median, frame.Max,
                  Spread(all["exec_ms"]).Median, Spread(all["output_ms"]).Median,
                  Spread(all["form_ms"]).Median, Spread(all["rss_kb"]).Median * mb,
                  Spread(all["hwm_kb"]).Median * mb, Spread(all["rss2_kb"]).Max * mb,
                  Spread(all["hwm2_kb"]).Max * mb);
      std::printf(
          "%-10s %-7s first paint med %.1f; start %s (target %.0f ms), RSS +2s %s "
          "(target %.0f MB)\n",
          "", "", Spread(all["paint_ms"]).Median, Met(frame.Max <= TargetStartMs), TargetStartMs,
          Met(Spread(all["hwm2_kb"]).Max * mb <= TargetRssMb), TargetRssMb);
    }
  }
  std::printf(
      "exec: spawn to main; output: creating the output object; form: TMainForm's "
      "construction (opens the output, loads the SoundFont, starts the timer); medians\n");
  std::printf("load average after: %.2f\n", LoadAverage());
}

// CPU while playing: one fresh process per output, board and tick period, `seconds` each.
void CpuFigures(int seconds) {
  std::printf("\n== CPU while playing, %% of one core over %d s per case ==\n", seconds);
  std::printf("%-10s %-6s %-7s %-6s %8s %8s %8s %8s %10s %6s %6s\n", "display", "board", "output",
              "period", "process", "window", "render", "other", "columns/s", "late", "load");
  for (const char* kind : {"null", "synth"})
    for (const char* board : {"empty", "full"})
      for (const char* period : {"180", "80"}) {
        TChildResult r = Spawn({"cpu", kind, board, period, std::to_string(seconds)}, "");
        std::printf("%-10s %-6s %-7s %-6s %8.2f %8.2f %8.2f %8.2f %10.2f %6.0f %6.2f",
                    r.Texts["platform"].c_str(), board, kind, period, r.Values["cpu_pct"],
                    r.Values["window_pct"], r.Values["render_pct"], r.Values["other_pct"],
                    r.Values["columns_per_s"], r.Values["late"], LoadAverage());
        if (std::string(kind) == "null")
          std::printf("  %s (target %.0f %%)", Met(r.Values["cpu_pct"] <= TargetCpuNullPercent),
                      TargetCpuNullPercent);
        std::printf("\n");
        std::fflush(stdout);
      }
  std::printf(
      "window: the window thread; render: the synthesizer's render thread; other: the "
      "timer thread and Qt's own threads; load: load average at the end of the case\n");
}

// What a mapping of /proc/PID/smaps holds, by its path: the groups the memory figures are
// summed by.
const char* KindOf(const std::string& path) {
  auto has = [&](const char* part) { return path.find(part) != std::string::npos; };
  if (path.empty() || path[0] == '[') return "heap and anonymous";
  if (has("memfd:") || has("/dev/shm/") || has("SYSV")) return "shared buffers";
  if (has("wayland") || has("xkbcommon")) return "Wayland and Qt's plugin";
  if (has("libxcb") || has("libX") || has("qxcb")) return "X11 and Qt's plugin";
  if (has("libEGL") || has("libGL") || has("libgbm") || has("libglapi") || has("/dri/") ||
      has("libLLVM") || has("libdrm") || has("libvulkan") || has("libz3") || has("libelf") ||
      has("libsensors") || has("libedit"))
    return "Mesa, EGL, GL";
  if (has("libQt6")) return "Qt libraries";
  if (has("/fonts/") || has("fontconfig")) return "fonts";
  if (has(".so")) return "other libraries";
  return "other files";
}

// Resident memory of `pid` summed by KindOf, kB.
std::map<std::string, double> RssByKind(pid_t pid) {
  std::map<std::string, double> kb;
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::string line, kind = "heap and anonymous";
  while (std::getline(in, line)) {
    if (line.compare(0, 4, "Rss:") == 0) {
      kb[kind] += std::strtod(line.c_str() + 4, nullptr);
      continue;
    }
    // A mapping's first line: range, permissions, offset, device, inode, then the path.
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    if (range.find('-') == std::string::npos || inode.empty() || line.find(':') < range.size())
      continue;
    std::getline(fields >> std::ws, path);
    kind = KindOf(path);
  }
  return kb;
}

// The real program, `runs` times on each display: resident memory after SettleMs and where it
// lies, and SIGTERM to the process gone. Prints a table and the memory by kind (medians, MB).
void ProgramFigures(int runs) {
  std::string exe(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", exe.data(), exe.size() - 1);
  exe.resize(size_t(std::max<ssize_t>(n, 0)));
  std::string program = exe.substr(0, exe.rfind('/')) + "/../lumigrid";
  std::printf("\n== the program (%s), %d runs per display ==\n", program.c_str(), runs);
  std::printf("load average before: %.2f\n", LoadAverage());
  std::printf("%-10s %9s %9s %11s %11s %8s\n", "display", "RSS med", "RSS max", "exit med ms",
              "exit max ms", "status");
  for (const std::string& platform : Platforms()) {
    std::vector<std::string> env = EnvironmentFor(platform);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    std::vector<double> rss, exitMs;
    std::map<std::string, std::vector<double>> kinds;
    std::set<int> statuses;
    for (int run = 0; run < runs; ++run) {
      char* argv[] = {program.data(), nullptr};
      pid_t pid;
      if (posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv, envp.data()) != 0) {
        Notes.insert("could not start " + program);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(SettleMs));
      std::map<std::string, double> kb = RssByKind(pid);
      double total = 0;
      for (auto& [kind, v] : kb) total += v;
      rss.push_back(total / 1024);
      for (auto& [kind, v] : kb) kinds[kind].push_back(v / 1024);
      const int64_t t0 = MonotonicNs();
      kill(pid, SIGTERM);
      int status = 0;
      while (waitpid(pid, &status, WNOHANG) == 0) {
        if (MonotonicNs() - t0 > 10 * int64_t(1000000000)) {
          kill(pid, SIGKILL);
          waitpid(pid, &status, 0);
          Notes.insert("the program did not end within 10 s of SIGTERM on " + platform);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      exitMs.push_back(double(MonotonicNs() - t0) / 1e6);
      statuses.insert(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    posix_spawn_file_actions_destroy(&quiet);
    std::string status;
    for (int st : statuses) status += (status.empty() ? "" : ",") + std::to_string(st);
    std::printf("%-10s %9.1f %9.1f %11.1f %11.1f %8s  exit %s (target %.0f ms)\n", platform.c_str(),
                Spread(rss).Median, Spread(rss).Max, Spread(exitMs).Median, Spread(exitMs).Max,
                status.c_str(), Met(Spread(exitMs).Max <= TargetExitMs), TargetExitMs);
    for (auto& [kind, v] : kinds)
      std::printf("%-10s   %-26s %7.1f MB\n", "", kind.c_str(), Spread(v).Median);
  }
  std::printf(
      "RSS: the sum of the mappings' Rss in /proc/PID/smaps %d ms after the spawn; exit: "
      "SIGTERM to the process reaped\n",
      SettleMs);
}

// Handler times of one offscreen process with the null output.
void TimingFigures() {
  std::printf("\n== handler times on a board lit in every cell, offscreen, us ==\n");
  std::printf("load average before: %.2f\n", LoadAverage());
  TChildResult r = Spawn({"timing", "null"}, "offscreen");
  std::printf("%-34s %8s %8s %8s %6s\n", "what", "p50", "p99", "max", "n");
  for (auto [key, name] : {std::pair{"column", "column message (OnPlayColumn)"},
                           std::pair{"repaint", "event loop turn after it (repaint)"},
                           std::pair{"redraw", "RedrawBoard(true)"}})
    std::printf("%-34s %8.1f %8.1f %8.1f %6.0f\n", name, r.Values[std::string(key) + "_p50"],
                r.Values[std::string(key) + "_p99"], r.Values[std::string(key) + "_max"],
                r.Values[std::string(key) + "_n"]);
  std::printf("OnPlayColumn p99 %s (target %.0f us)\n",
              Met(r.Values["column_p99"] <= TargetColumnUs), TargetColumnUs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 5 && std::strcmp(argv[1], "--child") == 0) return RunChild(argc, argv);
  int runs = DefaultRuns, seconds = DefaultSeconds;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc)
      runs = std::atoi(argv[++i]);
    else if (arg == "--seconds" && i + 1 < argc)
      seconds = std::atoi(argv[++i]);
    else if (arg == "--only" && i + 1 < argc)
      only = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: program_figures [--runs N] [--seconds S] [--only "
                   "start|cpu|timing|program]\n");
      return 2;
    }
  }
  if (runs < 1 || runs > 100 || seconds < 1 || seconds > MaxSeconds ||
      (only != "" && only != "start" && only != "cpu" && only != "timing" && only != "program")) {
    std::fprintf(stderr,
                 "program_figures: runs 1..100, seconds 1..%d, --only start|cpu|timing|program\n",
                 MaxSeconds);
    return 2;
  }
  std::printf("program_figures: %u cores, load average %.2f\n", std::thread::hardware_concurrency(),
              LoadAverage());
  if (only == "" || only == "start") StartFigures(runs);
  if (only == "" || only == "timing") TimingFigures();
  if (only == "" || only == "program") ProgramFigures(runs);
  if (only == "" || only == "cpu") CpuFigures(seconds);
  for (const std::string& note : Notes) std::printf("note: %s\n", note.c_str());
  return 0;
}
