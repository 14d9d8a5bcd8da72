// SPDX-License-Identifier: GPL-2.0-or-later
// timer_jitter: how late the ticks of the system timer come, next to a plain sleep_for loop and a
// Qt precise timer, first on an idle machine and then with every core kept busy by spinning
// threads this program starts and stops itself. Every tick is measured against its ideal time, the
// grid point start + k × 10 ms it stands for; drift is how far the ticks have slid off that grid
// by the end, and missed counts the periods that had no tick at all.
//
//   timer_jitter [--ticks N]     N ticks per method and load (2000 by default, about 20 s each)

#include <pthread.h>
#include <sched.h>

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "platform/timer/periodic_timer.h"

namespace {

constexpr uint32_t PeriodMs = 10;                          // tick period of every method
constexpr int64_t PeriodNs = int64_t(PeriodMs) * 1000000;  // the same in ns
constexpr int DefaultTicks = 2000;
constexpr int MaxTicks = 1000000;  // 2 h 47 min of ticks; more is surely a typing error
// Targets for the system timer, in ms, and its lead over the Qt timer at the 99th percentile.
constexpr double TargetP99 = 0.25;
constexpr double TargetP999 = 2.0;
constexpr double TargetDrift = 0.1;
constexpr double TargetLeadOverQt = 5.0;

// The tick times of one method under one load.
struct TRun {
  const char* Method;
  int64_t Start = 0;          // ns, just before the timer was started
  std::vector<int64_t> At{};  // ns, when tick k + 1 arrived
};

// Lateness figures of one run, in ms, and the periods that had no tick at all.
struct TFigures {
  double P50, P99, P999, Max, Drift;
  int64_t Missed;
};

// Median of values[first, last).
double Median(const std::vector<double>& values, size_t first, size_t last) {
  std::vector<double> part(values.begin() + first, values.begin() + last);
  std::sort(part.begin(), part.end());
  return Quantile(part, 0.5);
}

// Each tick is measured against the grid point it stands for. Ticks stand for consecutive grid
// points, except after a gap of n ≥ 2 whole periods: the ticks of the n − 1 periods in between
// never came (the system timer skips them by design; a stall of the whole machine does it to
// every method), so they count as missed and the tick stands for the latest point it has passed.
// A loop that slips a little every tick never has such a gap, so its slip shows as drift. Drift
// compares the median lateness of the last ticks with that of the first ones, so that the jitter
// of a single tick does not count as drift.
TFigures Summarise(const TRun& run) {
  std::vector<double> late;
  int64_t index = 0;
  int64_t missed = 0;
  int64_t previous = run.Start;
  for (int64_t at : run.At) {
    const int64_t gap = (at - previous) / PeriodNs;
    index += std::max<int64_t>(1, gap);
    missed += std::max<int64_t>(0, gap - 1);
    late.push_back(double(at - (run.Start + index * PeriodNs)) / 1e6);
    previous = at;
  }
  const size_t edge = std::clamp<size_t>(late.size() / 4, 1, 100);
  const double drift = Median(late, late.size() - edge, late.size()) - Median(late, 0, edge);
  std::sort(late.begin(), late.end());
  return {
      Quantile(late, 0.5), Quantile(late, 0.99), Quantile(late, 0.999), late.back(), drift, missed};
}

// State shared with the system timer's callback, which runs on the timer thread.
struct TTimerProbe {
  TRun* Run;
  size_t Ticks;
  size_t Count = 0;  // touched by the callback alone
  std::binary_semaphore Done{0};
  int Policy = -1;  // scheduling of the timer thread, seen at the first tick
  int Priority = 0;
};

void ProbeCallback(uint32_t, uint32_t, uintptr_t user, int64_t, int64_t) {
  const int64_t now = MonotonicNs();
  auto* probe = reinterpret_cast<TTimerProbe*>(user);
  if (probe->Count == probe->Ticks) return;
  probe->Run->At.push_back(now);
  if (probe->Count == 0) {
    sched_param param{};
    pthread_getschedparam(pthread_self(), &probe->Policy, &param);
    probe->Priority = param.sched_priority;
  }
  if (++probe->Count == probe->Ticks) probe->Done.release();
}

// Runs the system timer for `ticks` ticks; fills `scheduling` with the timer thread's policy.
bool RunSystemTimer(TRun& run, size_t ticks, std::string& scheduling) {
  run.At.reserve(ticks);
  TTimerProbe probe{&run, ticks};
  ITimerApi& timer = SystemTimer();
  timer.BeginPeriod(1);
  run.Start = MonotonicNs();
  const uint32_t id =
      timer.SetEvent(PeriodMs, 1, ProbeCallback, reinterpret_cast<uintptr_t>(&probe), TimePeriodic);
  if (id == 0) {
    timer.EndPeriod(1);
    return false;
  }
  probe.Done.acquire();
  timer.KillEvent(id);
  timer.EndPeriod(1);
  scheduling = probe.Policy == SCHED_FIFO ? "SCHED_FIFO priority " + std::to_string(probe.Priority)
                                          : "normal scheduling (real-time refused)";
  return true;
}

// The naive way: sleep one period after each tick, so every tick's delay adds up.
void RunSleepLoop(TRun& run, size_t ticks) {
  run.At.reserve(ticks);
  run.Start = MonotonicNs();
  for (size_t k = 0; k < ticks; ++k) {
    std::this_thread::sleep_for(std::chrono::milliseconds(PeriodMs));
    run.At.push_back(MonotonicNs());
  }
}

// A QTimer with Qt::PreciseTimer in the event loop of the calling (main) thread.
void RunQtTimer(TRun& run, size_t ticks) {
  run.At.reserve(ticks);
  QTimer timer;
  timer.setTimerType(Qt::PreciseTimer);
  timer.setInterval(int(PeriodMs));
  QObject::connect(&timer, &QTimer::timeout, [&] {
    run.At.push_back(MonotonicNs());
    if (run.At.size() == ticks) {
      timer.stop();
      QCoreApplication::quit();
    }
  });
  run.Start = MonotonicNs();
  timer.start();
  QCoreApplication::exec();
}

// One table row.
void PrintRow(const char* load, const char* method, const TFigures& f) {
  std::printf("%-8s %-24s %8.3f %8.3f %8.3f %8.3f %+9.3f %7lld\n", load, method, f.P50, f.P99,
              f.P999, f.Max, f.Drift, static_cast<long long>(f.Missed));
}

// Checks the system timer's figures against the targets; true when all are met.
bool PrintVerdict(const char* load, const TFigures& system, const TFigures& qt) {
  const double lead = qt.P99 / std::max(system.P99, 1e-6);
  const bool p99 = system.P99 <= TargetP99;
  const bool p999 = system.P999 <= TargetP999;
  const bool drift = std::fabs(system.Drift) <= TargetDrift;
  const bool beatsQt = lead >= TargetLeadOverQt;
  auto mark = [](bool ok) { return ok ? "ok" : "MISSED"; };
  std::printf("%-8s p99 %.3f %s, p99.9 %.3f %s, |drift| %.3f %s, p99 %.1fx better than QTimer %s\n",
              load, system.P99, mark(p99), system.P999, mark(p999), std::fabs(system.Drift),
              mark(drift), lead, mark(beatsQt));
  return p99 && p999 && drift && beatsQt;
}

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s [--ticks N]   (N from 1 to %d, default %d)\n", program, MaxTicks,
               DefaultTicks);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long ticks = DefaultTicks;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ticks") != 0 || i + 1 == argc) return Usage(argv[0]);
    char* end = nullptr;
    errno = 0;
    ticks = std::strtol(argv[++i], &end, 10);
    if (errno != 0 || *end != '\0' || end == argv[i] || ticks < 1 || ticks > MaxTicks)
      return Usage(argv[0]);
  }
  QCoreApplication app(argc, argv);

  std::printf(
      "timer_jitter: %ld ticks of %u ms per method; lateness against start + k x %u ms,\n"
      "missed = periods without a tick (a gap of two periods or more)\n",
      ticks, PeriodMs, PeriodMs);
  std::printf("loaded = %u busy threads at normal priority\n\n",
              std::max(1u, std::thread::hardware_concurrency()));
  std::printf("%-8s %-24s %8s %8s %8s %8s %9s %7s\n", "load", "method", "p50 ms", "p99 ms",
              "p99.9 ms", "max ms", "drift ms", "missed");

  std::string scheduling;
  struct TRow {
    const char* Load;
    TFigures System, Sleep, Qt;
  };
  std::vector<TRow> rows;
  for (bool loaded : {false, true}) {
    const char* load = loaded ? "loaded" : "idle";
    std::optional<TBusyLoad> busy;
    if (loaded) busy.emplace();
    TRun system{"SystemTimer"}, sleep{"sleep_for loop"}, qt{"QTimer PreciseTimer"};
    if (!RunSystemTimer(system, size_t(ticks), scheduling)) {
      std::fprintf(stderr, "timer_jitter: the system timer refused to start\n");
      return 1;
    }
    RunSleepLoop(sleep, size_t(ticks));
    RunQtTimer(qt, size_t(ticks));
    TRow row{load, Summarise(system), Summarise(sleep), Summarise(qt)};
    PrintRow(load, system.Method, row.System);
    PrintRow(load, sleep.Method, row.Sleep);
    PrintRow(load, qt.Method, row.Qt);
    std::fflush(stdout);
    rows.push_back(row);
  }

  std::printf("\nSystemTimer thread: %s\n", scheduling.c_str());
  std::printf(
      "targets: p99 <= %.2f ms, p99.9 <= %.1f ms, |drift| <= %.1f ms, p99 >= %.0fx better "
      "than QTimer\n",
      TargetP99, TargetP999, TargetDrift, TargetLeadOverQt);
  bool met = true;
  for (const TRow& row : rows) met = PrintVerdict(row.Load, row.System, row.Qt) && met;
  std::printf("%s\n", met ? "all targets met" : "some targets MISSED");
  return 0;
}
