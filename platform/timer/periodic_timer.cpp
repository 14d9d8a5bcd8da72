// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/timer/periodic_timer.h"

#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>

#include "platform/realtime/realtime_thread.h"
#include "platform/timer/timer_grid.h"

namespace {

constexpr uint32_t TimerErrNoError = 0;   // success
constexpr uint32_t TimerErrNoCanDo = 97;  // refused: bad argument, unknown id, unmatched end
constexpr uint32_t PeriodMin = 1;         // ms, shortest period and resolution offered
constexpr uint32_t PeriodMax = 1000000;   // ms, longest period and resolution offered
constexpr int64_t NsPerMs = 1000000;
// SCHED_FIFO priority of the timer thread: above every normally scheduled thread, well below
// the kernel's interrupt threads (50), so a tick that runs long cannot starve the system.
constexpr int TimerThreadPriority = 10;

// Largest random lateness added before each callback, in µs; 0 = none.
std::atomic<uint32_t> InjectedLatenessUs{0};

// Holds the timer thread back by a random time up to InjectedLatenessUs. Timer thread.
void InjectLateness() {
  const uint32_t maxUs = InjectedLatenessUs.load(std::memory_order_relaxed);
  if (maxUs == 0) return;
  static thread_local std::minstd_rand random{std::random_device{}()};
  const int64_t until =
      MonotonicNs() + int64_t(std::uniform_int_distribution<uint32_t>(0, maxUs)(random)) * 1000;
  SleepUntilNs(until);
}

// A CLOCK_MONOTONIC time in ns as a timespec.
timespec ToTimespec(int64_t ns) {
  return timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
}

// One periodic timer. Its calls fall on its grid, so the time a callback takes never shifts the
// ticks after it.
struct TTimerEntry {
  TTimerGrid Grid;          // when its calls are due
  TTimerCallback Callback;  // called on the timer thread
  uintptr_t User;           // handed to every call
  bool Replaced = false;    // a timer set after it goes on from its grid; it makes no new call
  bool Announce = false;    // its first call is to be announced (TimerMsgNext), at once
  // When the next call is due, ns on CLOCK_MONOTONIC; never for a replaced timer. An
  // announcement is due from the grid's origin, which has passed.
  int64_t Deadline() const {
    if (Replaced) return std::numeric_limits<int64_t>::max();
    return Announce ? Grid.Start : Grid.Deadline();
  }
};

// The process-wide timer service. One thread, started at the first SetEvent, runs every
// callback of every timer in turn; it sleeps on a timerfd armed at the earliest deadline, which
// any thread re-arms under Lock when it adds an earlier one.
class TSystemTimer final : public ITimerApi {
 public:
  uint32_t GetDevCaps(TTimeCaps* caps, uint32_t size) override;
  uint32_t BeginPeriod(uint32_t ms) override;
  uint32_t EndPeriod(uint32_t ms) override;
  uint32_t SetEvent(uint32_t delayMs, uint32_t resolutionMs, TTimerCallback callback,
                    uintptr_t user, uint32_t flags) override;
  uint32_t SetEventAfter(uint32_t previous, uint32_t delayMs, uint32_t resolutionMs,
                         TTimerCallback callback, uintptr_t user, uint32_t flags) override;
  uint32_t KillEvent(uint32_t id) override;
  void Sleep(uint32_t ms) override;
  // Ends the timer thread after the callback it runs, if any; later SetEvent calls fail. Called
  // once at process exit, on whichever thread runs exit.
  void Shutdown();

 private:
  // Creates the timerfd and the thread unless they exist; false if the system refuses. Lock held.
  bool StartThreadLocked();
  // Adds a timer on `grid`; its id, 0 when the service cannot. Lock held.
  uint32_t AddLocked(const TTimerGrid& grid, TTimerCallback callback, uintptr_t user);
  // The timer due first, or Timers.end() when none is due ever. Lock held.
  std::map<uint32_t, TTimerEntry>::iterator EarliestLocked();
  // Arms the timerfd at the earliest deadline, or disarms it when no timer exists. Lock held.
  void ArmLocked();
  // The timer thread: waits for the earliest deadline and runs the callback that is due.
  void Run();

  std::mutex Lock;                         // guards every field below
  std::condition_variable CallbackDone;    // signalled whenever a callback returns
  std::map<uint32_t, TTimerEntry> Timers;  // live timers by id
  std::map<uint32_t, uint32_t> Periods;    // resolution in ms -> BeginPeriod calls not yet ended
  uint64_t NextId = 1;                     // ids are never reused in a run
  uint32_t Running = 0;                    // id whose callback runs now; 0 = none
  int WakeFd = -1;                         // timerfd the timer thread sleeps on
  std::thread Thread;                      // the timer thread, once started
  std::thread::id TimerThreadId;           // kept after Shutdown detaches or joins the thread
  bool Stopping = false;                   // set by Shutdown
};

uint32_t TSystemTimer::GetDevCaps(TTimeCaps* caps, uint32_t size) {
  if (caps == nullptr || size != sizeof(TTimeCaps)) return TimerErrNoCanDo;
  caps->wPeriodMin = PeriodMin;
  caps->wPeriodMax = PeriodMax;
  return TimerErrNoError;
}

// The timerfd already wakes with the kernel's full precision, so a resolution only has to be
// accepted and its begin and end matched.
uint32_t TSystemTimer::BeginPeriod(uint32_t ms) {
  if (ms < PeriodMin || ms > PeriodMax) return TimerErrNoCanDo;
  std::lock_guard lock(Lock);
  ++Periods[ms];
  return TimerErrNoError;
}

uint32_t TSystemTimer::EndPeriod(uint32_t ms) {
  std::lock_guard lock(Lock);
  auto it = Periods.find(ms);
  if (it == Periods.end()) return TimerErrNoCanDo;
  if (--it->second == 0) Periods.erase(it);
  return TimerErrNoError;
}

// Every timer runs with the best precision the system has, whatever resolution is asked, so
// resolutionMs is not needed. Only periodic timers exist; other flags are refused rather than
// silently treated as periodic.
uint32_t TSystemTimer::SetEvent(uint32_t delayMs, uint32_t /*resolutionMs*/,
                                TTimerCallback callback, uintptr_t user, uint32_t flags) {
  if (callback == nullptr || delayMs < PeriodMin || delayMs > PeriodMax || flags != TimePeriodic)
    return 0;
  const int64_t start = MonotonicNs();
  std::lock_guard lock(Lock);
  return AddLocked(TTimerGrid::At(start, int64_t(delayMs) * NsPerMs), callback, user);
}

// The new grid and the end of the old one's calls are one step under the lock, so no call of the
// old timer can come between them, and the new timer's first call is timed from the old one's last.
uint32_t TSystemTimer::SetEventAfter(uint32_t previous, uint32_t delayMs, uint32_t /*resolutionMs*/,
                                     TTimerCallback callback, uintptr_t user, uint32_t flags) {
  if (callback == nullptr || delayMs < PeriodMin || delayMs > PeriodMax || flags != TimePeriodic)
    return 0;
  const int64_t now = MonotonicNs();
  const int64_t period = int64_t(delayMs) * NsPerMs;
  std::lock_guard lock(Lock);
  auto before = Timers.find(previous);
  if (before == Timers.end()) return AddLocked(TTimerGrid::At(now, period), callback, user);
  const uint32_t id =
      AddLocked(TTimerGrid::After(before->second.Grid, now, period), callback, user);
  if (id == 0) return 0;
  before->second.Replaced = true;
  Timers.at(id).Announce = true;
  ArmLocked();
  return id;
}

uint32_t TSystemTimer::AddLocked(const TTimerGrid& grid, TTimerCallback callback, uintptr_t user) {
  if (Stopping || NextId > std::numeric_limits<uint32_t>::max()) return 0;
  if (!StartThreadLocked()) return 0;
  const auto id = uint32_t(NextId++);
  Timers.emplace(id, TTimerEntry{grid, callback, user});
  ArmLocked();
  return id;
}

// The entry goes at once, so the timer thread never picks it again; if its callback is running
// on another thread, wait until it returns. On the timer thread itself (a callback killing its
// own timer or another) no callback of another timer can be running, and waiting for our own
// would never end.
uint32_t TSystemTimer::KillEvent(uint32_t id) {
  std::unique_lock lock(Lock);
  auto it = Timers.find(id);
  if (it == Timers.end()) return TimerErrNoCanDo;
  Timers.erase(it);
  if (std::this_thread::get_id() != TimerThreadId)
    CallbackDone.wait(lock, [&] { return Running != id; });
  return TimerErrNoError;
}

void TSystemTimer::Sleep(uint32_t ms) {
  SleepUntilNs(MonotonicNs() + int64_t(ms) * NsPerMs);
}

void TSystemTimer::Shutdown() {
  std::thread thread;
  {
    std::lock_guard lock(Lock);
    if (Stopping) return;
    Stopping = true;
    if (WakeFd >= 0) {
      // A deadline long past fires at once and wakes the thread to see Stopping.
      const itimerspec now{{0, 0}, {0, 1}};
      timerfd_settime(WakeFd, TFD_TIMER_ABSTIME, &now, nullptr);
    }
    thread = std::move(Thread);
  }
  if (!thread.joinable()) return;
  // exit() called from a callback lands here on the timer thread, which cannot join itself.
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();
    return;
  }
  thread.join();
  std::lock_guard lock(Lock);
  close(WakeFd);
  WakeFd = -1;
}

bool TSystemTimer::StartThreadLocked() {
  if (Thread.joinable()) return true;
  if (WakeFd < 0) {
    WakeFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC);
    if (WakeFd < 0) return false;
  }
  try {
    Thread = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    return false;
  }
  TimerThreadId = Thread.get_id();
  // Set from here so that the thread never waits behind other programs even for its first tick.
  MakeRealtime(TimerThreadPriority, Thread.native_handle());
  return true;
}

std::map<uint32_t, TTimerEntry>::iterator TSystemTimer::EarliestLocked() {
  auto earliest = std::min_element(Timers.begin(), Timers.end(), [](auto& a, auto& b) {
    return a.second.Deadline() < b.second.Deadline();
  });
  if (earliest != Timers.end() && earliest->second.Replaced) return Timers.end();
  return earliest;
}

void TSystemTimer::ArmLocked() {
  itimerspec when{};
  auto earliest = EarliestLocked();
  if (earliest != Timers.end()) when.it_value = ToTimespec(earliest->second.Deadline());
  timerfd_settime(WakeFd, TFD_TIMER_ABSTIME, &when, nullptr);
}

void TSystemTimer::Run() {
  std::unique_lock lock(Lock);
  while (!Stopping) {
    auto due = EarliestLocked();
    const int64_t now = MonotonicNs();
    if (due == Timers.end() || due->second.Deadline() > now) {
      ArmLocked();
      lock.unlock();
      uint64_t expirations;
      // Any wake, even an early or interrupted one, only leads to a fresh look at the deadlines.
      [[maybe_unused]] ssize_t n = read(WakeFd, &expirations, sizeof expirations);
      lock.lock();
      continue;
    }
    TTimerEntry& entry = due->second;
    const uint32_t msg = entry.Announce ? TimerMsgNext : TimerMsgTick;
    const int64_t dueNs = entry.Announce ? entry.Grid.Deadline() : entry.Grid.Take(now);
    entry.Announce = false;
    const int64_t periodNs = entry.Grid.Period;
    const uint32_t id = due->first;
    const TTimerCallback callback = entry.Callback;
    const uintptr_t user = entry.User;
    Running = id;
    lock.unlock();
    if (msg == TimerMsgTick) InjectLateness();
    callback(id, msg, user, dueNs, periodNs);
    lock.lock();
    Running = 0;
    CallbackDone.notify_all();
  }
}

// Stops the timer thread when static objects are destroyed at process exit.
struct TShutdownAtExit {
  TSystemTimer& Service;  // the service to stop
  ~TShutdownAtExit() { Service.Shutdown(); }
};

}  // namespace

void SleepUntilNs(int64_t ns) {
  const timespec until = ToTimespec(ns);
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

void SetInjectedLateness(uint32_t maxUs) {
  InjectedLatenessUs.store(maxUs, std::memory_order_relaxed);
}

// The service itself is never destroyed, so a static object destroyed after the thread has
// stopped may still kill its timer safely.
ITimerApi& SystemTimer() {
  static TSystemTimer* const service = new TSystemTimer;
  static const TShutdownAtExit shutdown{*service};
  return *service;
}
