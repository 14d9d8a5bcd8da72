// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/timer/periodic_timer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "testsupport/wait_for.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr uint32_t Resolution = 10;       // ms, what the engine asks for
constexpr uint32_t NeverFires = 1000000;  // ms, the longest period: no call within a test

// Keeps the calling thread busy for `d`, so that a callback is surely caught while running.
void SpinFor(Clock::duration d) {
  const auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

// Counts how many callbacks run at once, across every timer that shares it.
struct TOverlapProbe {
  std::atomic<int> Inside{0};     // callbacks running now
  std::atomic<int> MaxInside{0};  // most callbacks ever seen running at once
  std::atomic<int> Calls{0};
};

// Callback whose user word is a TOverlapProbe; stays inside for 200 µs to widen the window.
void OverlapCallback(uint32_t, uint32_t, uintptr_t user, int64_t, int64_t) {
  auto* probe = reinterpret_cast<TOverlapProbe*>(user);
  const int inside = ++probe->Inside;
  int seen = probe->MaxInside.load();
  while (inside > seen && !probe->MaxInside.compare_exchange_weak(seen, inside)) {
  }
  SpinFor(std::chrono::microseconds(200));
  ++probe->Calls;
  --probe->Inside;
}

void IgnoreCallback(uint32_t, uint32_t, uintptr_t, int64_t, int64_t) {}

TEST(SystemTimerTest, RefusesBadArguments) {
  ITimerApi& timer = SystemTimer();
  struct TCase {
    const char* What;
    uint32_t DelayMs;
    TTimerCallback Callback;
    uint32_t Flags;
  };
  const TCase cases[] = {
      {"delay 0", 0, IgnoreCallback, TimePeriodic},
      {"delay above the longest period", NeverFires + 1, IgnoreCallback, TimePeriodic},
      {"no callback", 100, nullptr, TimePeriodic},
      {"one-shot", 100, IgnoreCallback, 0},
      {"unknown flag", 100, IgnoreCallback, TimePeriodic | 0x10},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(timer.SetEvent(c.DelayMs, Resolution, c.Callback, 0, c.Flags), 0u) << c.What;

  EXPECT_NE(timer.KillEvent(0), 0u);
  const uint32_t id = timer.SetEvent(NeverFires, Resolution, IgnoreCallback, 0, TimePeriodic);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(timer.KillEvent(id), 0u);
  EXPECT_NE(timer.KillEvent(id), 0u) << "a timer dies once";
}

TEST(SystemTimerTest, IdsFromManyThreadsAreDistinctAndNeverReused) {
  ITimerApi& timer = SystemTimer();
  constexpr int PerThread = 50;
  std::array<std::vector<uint32_t>, 2> ids;
  std::vector<std::thread> threads;
  for (auto& mine : ids) {
    threads.emplace_back([&timer, &mine] {
      for (int i = 0; i < PerThread; ++i) {
        mine.push_back(timer.SetEvent(NeverFires, Resolution, IgnoreCallback, 0, TimePeriodic));
        // Killing every other one at once mixes kills into the creations of the other thread.
        if (i % 2 == 1) {
          EXPECT_EQ(timer.KillEvent(mine.back()), 0u);
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  std::set<uint32_t> all;
  for (auto& mine : ids) all.insert(mine.begin(), mine.end());
  EXPECT_EQ(all.size(), 2u * PerThread);
  EXPECT_EQ(all.count(0), 0u);
  for (auto& mine : ids)
    for (int i = 0; i < PerThread; i += 2) EXPECT_EQ(timer.KillEvent(mine[i]), 0u);

  const uint32_t later = timer.SetEvent(NeverFires, Resolution, IgnoreCallback, 0, TimePeriodic);
  EXPECT_EQ(all.count(later), 0u) << "an id of a killed timer came back";
  timer.KillEvent(later);
}

TEST(SystemTimerTest, CapsPeriodsAndSleep) {
  ITimerApi& timer = SystemTimer();
  TTimeCaps caps{};
  ASSERT_EQ(timer.GetDevCaps(&caps, sizeof caps), 0u);
  EXPECT_EQ(caps.wPeriodMin, 1u);
  EXPECT_EQ(caps.wPeriodMax, 1000000u);
  EXPECT_NE(timer.GetDevCaps(&caps, 4), 0u);
  EXPECT_NE(timer.GetDevCaps(&caps, 16), 0u);
  EXPECT_NE(timer.GetDevCaps(nullptr, 8), 0u);

  // Begins and ends are counted per resolution and must match.
  EXPECT_EQ(timer.BeginPeriod(Resolution), 0u);
  EXPECT_EQ(timer.BeginPeriod(Resolution), 0u);
  EXPECT_NE(timer.EndPeriod(Resolution + 1), 0u);
  EXPECT_EQ(timer.EndPeriod(Resolution), 0u);
  EXPECT_EQ(timer.EndPeriod(Resolution), 0u);
  EXPECT_NE(timer.EndPeriod(Resolution), 0u);
  EXPECT_NE(timer.BeginPeriod(0), 0u);

  const auto before = Clock::now();
  timer.Sleep(20);
  EXPECT_GE(Clock::now() - before, milliseconds(20));
}

// What one callback saw: its arguments and when it first ran.
struct TCallProbe {
  std::atomic<int> Calls{0};
  std::atomic<uint32_t> Id{0};
  std::atomic<uint32_t> Msg{~0u};
  std::atomic<uintptr_t> User{0};
  std::atomic<Clock::rep> FirstAt{0};  // Clock ticks since its epoch
};

TCallProbe ArgumentProbe;  // global, so that the callback reads the user word without using it

TEST(SystemTimerTest, FirstCallComesOnePeriodLaterWithIdAndUserWord) {
  ITimerApi& timer = SystemTimer();
  constexpr uint32_t Period = 50;
  constexpr uintptr_t UserWord = 0x5eed1234;
  auto callback = +[](uint32_t id, uint32_t msg, uintptr_t user, int64_t, int64_t) {
    if (ArgumentProbe.Calls++ > 0) return;
    ArgumentProbe.FirstAt = Clock::now().time_since_epoch().count();
    ArgumentProbe.Id = id;
    ArgumentProbe.Msg = msg;
    ArgumentProbe.User = user;
  };
  const auto before = Clock::now();
  const uint32_t id = timer.SetEvent(Period, Resolution, callback, UserWord, TimePeriodic);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitFor([] { return ArgumentProbe.Calls > 0; }));
  timer.KillEvent(id);

  EXPECT_EQ(ArgumentProbe.Id, id);
  EXPECT_EQ(ArgumentProbe.Msg, 0u);
  EXPECT_EQ(ArgumentProbe.User, UserWord);
  const Clock::time_point first{Clock::duration(ArgumentProbe.FirstAt.load())};
  EXPECT_GE(first - before, milliseconds(Period));
}

TEST(SystemTimerTest, CallbacksOfAllTimersRunOneAtATime) {
  ITimerApi& timer = SystemTimer();
  TOverlapProbe probe;
  const auto user = reinterpret_cast<uintptr_t>(&probe);
  const uint32_t a = timer.SetEvent(1, Resolution, OverlapCallback, user, TimePeriodic);
  const uint32_t b = timer.SetEvent(1, Resolution, OverlapCallback, user, TimePeriodic);
  const uint32_t c = timer.SetEvent(2, Resolution, OverlapCallback, user, TimePeriodic);
  ASSERT_TRUE(a != 0 && b != 0 && c != 0);
  EXPECT_TRUE(WaitFor([&] { return probe.Calls >= 300; }));
  for (uint32_t id : {a, b, c}) timer.KillEvent(id);
  EXPECT_EQ(probe.MaxInside, 1);
}

// The speed slider's way: start the new timer, then kill the old one, many times in a row.
TEST(SystemTimerTest, ReplacingATimerNeverRunsTwoCallbacksAtOnce) {
  ITimerApi& timer = SystemTimer();
  TOverlapProbe probe;
  const auto user = reinterpret_cast<uintptr_t>(&probe);
  uint32_t current = timer.SetEvent(1, Resolution, OverlapCallback, user, TimePeriodic);
  for (uint32_t i = 0; i < 150; ++i) {
    const uint32_t next =
        timer.SetEvent(1 + i % 3, Resolution, OverlapCallback, user, TimePeriodic);
    ASSERT_NE(next, 0u);
    std::this_thread::sleep_for(std::chrono::microseconds(500 * (i % 5)));
    EXPECT_EQ(timer.KillEvent(current), 0u);
    current = next;
  }
  timer.KillEvent(current);
  EXPECT_EQ(probe.Inside, 0);
  EXPECT_GT(probe.Calls, 0);
  EXPECT_EQ(probe.MaxInside, 1);
}

// The calls of a chain of timers, each set to go on from the one before.
struct TChainProbe {
  static constexpr int Capacity = 256;
  std::atomic<int> Calls{0};  // calls of either kind
  std::atomic<int> Ticks{0};  // TimerMsgTick calls
  std::array<uint32_t, Capacity> Id{};
  std::array<uint32_t, Capacity> Msg{};
  std::array<int64_t, Capacity> Due{};
};

void ChainCallback(uint32_t id, uint32_t msg, uintptr_t user, int64_t due, int64_t) {
  auto* p = reinterpret_cast<TChainProbe*>(user);
  const int n = p->Calls.load();
  if (n >= TChainProbe::Capacity) return;
  p->Id[size_t(n)] = id;
  p->Msg[size_t(n)] = msg;
  p->Due[size_t(n)] = due;
  if (msg == TimerMsgTick) p->Ticks.fetch_add(1);
  p->Calls = n + 1;
}

// The speed slider dragged: a new period every 2 ms, far more often than the ticks come. Each new
// timer goes on from the last call of the one before, so the calls keep coming, never sooner than
// a period after the last, and a replaced timer never calls again. Each new timer first says when
// its first call is due, and that call comes then.
TEST(SystemTimerTest, ReplacingATimerOftenKeepsItsCallsComing) {
  ITimerApi& timer = SystemTimer();
  TChainProbe probe;
  const auto user = reinterpret_cast<uintptr_t>(&probe);
  constexpr uint32_t Periods[] = {19, 20, 21};
  uint32_t current = timer.SetEvent(20, Resolution, ChainCallback, user, TimePeriodic);
  ASSERT_NE(current, 0u);
  ASSERT_TRUE(WaitFor([&] {
    const uint32_t next = timer.SetEventAfter(current, Periods[current % 3], Resolution,
                                              ChainCallback, user, TimePeriodic);
    if (next == 0) return true;
    timer.KillEvent(current);
    current = next;
    std::this_thread::sleep_for(milliseconds(2));
    return probe.Ticks >= 12 || probe.Calls >= TChainProbe::Capacity;
  })) << probe.Ticks
      << " ticks";
  timer.KillEvent(current);
  ASSERT_GE(probe.Ticks, 12);
  const int calls = probe.Calls;
  int64_t lastTick = 0;
  uint32_t lastId = 0;
  std::map<uint32_t, int64_t> announced;  // timer id -> the due time it announced
  for (int k = 0; k < calls; ++k) {
    const auto i = size_t(k);
    EXPECT_GE(probe.Id[i], lastId) << "a replaced timer called again";
    lastId = probe.Id[i];
    if (probe.Msg[i] == TimerMsgNext) {
      EXPECT_TRUE(announced.emplace(probe.Id[i], probe.Due[i]).second) << k;
      continue;
    }
    ASSERT_EQ(probe.Msg[i], TimerMsgTick);
    if (lastTick != 0) {
      EXPECT_GE(probe.Due[i] - lastTick, 19 * 1000000) << k;
    }
    lastTick = probe.Due[i];
    // The first call of a replacing timer comes when it said.
    auto it = announced.find(probe.Id[i]);
    if (it != announced.end() && it->second != 0) {
      EXPECT_EQ(probe.Due[i], it->second) << k;
      it->second = 0;
    }
  }
  EXPECT_GT(announced.size(), 1u);
}

TEST(SystemTimerTest, SetEventAfterAnUnknownTimerIsAPlainStart) {
  ITimerApi& timer = SystemTimer();
  TChainProbe probe;
  const int64_t before = MonotonicNs();
  const uint32_t id = timer.SetEventAfter(0xFFFFFFF0u, 30, Resolution, ChainCallback,
                                          reinterpret_cast<uintptr_t>(&probe), TimePeriodic);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(timer.SetEventAfter(id, 0, Resolution, ChainCallback, 0, TimePeriodic), 0u);
  ASSERT_TRUE(WaitFor([&] { return probe.Calls > 0; }));
  timer.KillEvent(id);
  EXPECT_EQ(probe.Id[0], id) << "a refused replacement stopped the timer it was to replace";
  EXPECT_EQ(probe.Msg[0], TimerMsgTick) << "a plain start announces nothing";
  EXPECT_GE(probe.Due[0], before + 30 * 1000000);
}

// A callback that takes long; tells when it is inside and whether it ran after its kill.
struct TSlowProbe {
  std::atomic<bool> Entered{false};
  std::atomic<bool> Inside{false};
  std::atomic<bool> Killed{false};  // set by the test as soon as KillEvent has returned
  std::atomic<int> CallsAfterKill{0};
  std::atomic<int> Calls{0};
  Clock::duration Work{};  // how long each call stays inside
};

void SlowCallback(uint32_t, uint32_t, uintptr_t user, int64_t, int64_t) {
  auto* probe = reinterpret_cast<TSlowProbe*>(user);
  probe->Inside = true;
  probe->Entered = true;
  if (probe->Killed) ++probe->CallsAfterKill;
  std::this_thread::sleep_for(probe->Work);
  ++probe->Calls;
  probe->Inside = false;
}

TEST(SystemTimerTest, KillWaitsForTheRunningCallback) {
  ITimerApi& timer = SystemTimer();
  TSlowProbe probe;
  probe.Work = milliseconds(100);
  const uint32_t id = timer.SetEvent(5, Resolution, SlowCallback,
                                     reinterpret_cast<uintptr_t>(&probe), TimePeriodic);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitFor([&] { return probe.Entered.load(); }));
  EXPECT_EQ(timer.KillEvent(id), 0u);
  EXPECT_FALSE(probe.Inside) << "KillEvent returned while the callback still ran";
  probe.Killed = true;
  const int calls = probe.Calls;
  timer.Sleep(50);
  EXPECT_EQ(probe.Calls, calls);
  EXPECT_EQ(probe.CallsAfterKill, 0);
}

// Kills land at every point of a timer's life: before its first call, between calls, during one.
TEST(SystemTimerTest, NoCallAfterKillReturnsWhateverTheMoment) {
  ITimerApi& timer = SystemTimer();
  constexpr int Rounds = 200;
  auto probes = std::make_unique<TSlowProbe[]>(Rounds);
  for (int i = 0; i < Rounds; ++i) {
    TSlowProbe& probe = probes[i];
    probe.Work = std::chrono::microseconds(300);
    const uint32_t id = timer.SetEvent(1, Resolution, SlowCallback,
                                       reinterpret_cast<uintptr_t>(&probe), TimePeriodic);
    ASSERT_NE(id, 0u);
    std::this_thread::sleep_for(std::chrono::microseconds(97 * (i % 31)));
    timer.KillEvent(id);
    EXPECT_FALSE(probe.Inside) << "round " << i;
    probe.Killed = true;
  }
  timer.Sleep(20);
  for (int i = 0; i < Rounds; ++i) EXPECT_EQ(probes[i].CallsAfterKill, 0) << "round " << i;
}

// What a callback that kills a timer saw.
struct TKillerProbe {
  std::atomic<uint32_t> Victim{0};  // 0 = the callback's own timer
  std::atomic<int> Calls{0};
  std::atomic<bool> KillReturned{false};
  std::atomic<uint32_t> KillResult{~0u};
};

void KillerCallback(uint32_t id, uint32_t, uintptr_t user, int64_t, int64_t) {
  auto* probe = reinterpret_cast<TKillerProbe*>(user);
  if (probe->Calls++ > 0) return;
  const uint32_t victim = probe->Victim;
  probe->KillResult = SystemTimer().KillEvent(victim != 0 ? victim : id);
  probe->KillReturned = true;
}

TEST(SystemTimerTest, ACallbackMayKillItsOwnTimerOrAnother) {
  ITimerApi& timer = SystemTimer();

  TKillerProbe own;
  const uint32_t self = timer.SetEvent(2, Resolution, KillerCallback,
                                       reinterpret_cast<uintptr_t>(&own), TimePeriodic);
  ASSERT_NE(self, 0u);
  ASSERT_TRUE(WaitFor([&] { return own.KillReturned.load(); }));
  EXPECT_EQ(own.KillResult, 0u);
  timer.Sleep(30);
  EXPECT_EQ(own.Calls, 1);
  EXPECT_NE(timer.KillEvent(self), 0u);

  TKillerProbe other;
  const uint32_t victim = timer.SetEvent(NeverFires, Resolution, IgnoreCallback, 0, TimePeriodic);
  other.Victim = victim;
  const uint32_t killer = timer.SetEvent(2, Resolution, KillerCallback,
                                         reinterpret_cast<uintptr_t>(&other), TimePeriodic);
  ASSERT_TRUE(WaitFor([&] { return other.KillReturned.load(); }));
  EXPECT_EQ(other.KillResult, 0u);
  EXPECT_NE(timer.KillEvent(victim), 0u) << "the victim should be gone already";
  EXPECT_EQ(timer.KillEvent(killer), 0u);
}

// Call times of one timer whose second call blocks for ten periods.
struct TBurstProbe {
  static constexpr int Capacity = 64;
  std::array<Clock::time_point, Capacity> At{};  // written on the timer thread only
  std::atomic<int> Calls{0};
  Clock::time_point BlockEnd{};  // when the blocking call returned; published by Calls
};

TEST(SystemTimerTest, ABlockedCallIsFollowedOnlyByTheCallThatIsDue) {
  ITimerApi& timer = SystemTimer();
  static constexpr int Period = 10;  // ms
  static constexpr int Block = 100;  // ms the second call stays inside
  static constexpr int Window = 30;  // ms after the block in which calls are counted
  TBurstProbe probe;
  auto callback = +[](uint32_t, uint32_t, uintptr_t user, int64_t, int64_t) {
    auto* p = reinterpret_cast<TBurstProbe*>(user);
    const int n = p->Calls.load();
    if (n >= TBurstProbe::Capacity) return;
    p->At[n] = Clock::now();
    if (n == 1) {
      std::this_thread::sleep_for(milliseconds(Block));
      p->BlockEnd = Clock::now();
    }
    p->Calls = n + 1;
  };
  const uint32_t id = timer.SetEvent(Period, Resolution, callback,
                                     reinterpret_cast<uintptr_t>(&probe), TimePeriodic);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(WaitFor([&] { return probe.Calls >= 2 + 2 * Window / Period; }));
  timer.KillEvent(id);

  // Calls sit on distinct grid points, and the first after the block stands for the latest one
  // passed, so the window holds at most that call and one per period after it. Catching up
  // the ten missed periods would put about ten calls right at its start.
  const int calls = probe.Calls;
  const int inWindow =
      int(std::count_if(probe.At.begin() + 2, probe.At.begin() + calls, [&](auto t) {
        return t >= probe.BlockEnd && t <= probe.BlockEnd + milliseconds(Window);
      }));
  EXPECT_LE(inWindow, Window / Period + 1);
}

// What a callback is told: the grid point it stands for, its timer's period, and the moment it
// ran.
struct TDueProbe {
  static constexpr int Capacity = 40;
  std::array<int64_t, Capacity> Due{};
  std::array<int64_t, Capacity> Period{};
  std::array<int64_t, Capacity> Ran{};
  std::atomic<int> Calls{0};
};

// Each call knows the grid point it was due at (start + k × period) and the period, however
// late it runs, also when the machine (here the injected lateness) holds it back.
TEST(SystemTimerTest, EachCallSeesItsDueTimeOnTheGrid) {
  ITimerApi& timer = SystemTimer();
  static constexpr int64_t Period = 10;  // ms
  for (const uint32_t latenessUs : {0u, 4000u}) {
    SCOPED_TRACE(latenessUs);
    SetInjectedLateness(latenessUs);
    TDueProbe probe;
    auto callback = +[](uint32_t, uint32_t, uintptr_t user, int64_t due, int64_t period) {
      auto* p = reinterpret_cast<TDueProbe*>(user);
      const int n = p->Calls.load();
      if (n >= TDueProbe::Capacity) return;
      p->Due[n] = due;
      p->Period[n] = period;
      p->Ran[n] = MonotonicNs();
      p->Calls = n + 1;
    };
    const int64_t before = MonotonicNs();
    const uint32_t id = timer.SetEvent(Period, Resolution, callback,
                                       reinterpret_cast<uintptr_t>(&probe), TimePeriodic);
    ASSERT_NE(id, 0u);
    ASSERT_TRUE(WaitFor([&] { return probe.Calls >= TDueProbe::Capacity; }));
    timer.KillEvent(id);
    SetInjectedLateness(0);

    const int64_t start = probe.Due[0] - Period * 1000000;
    EXPECT_GE(start, before);
    for (int k = 0; k < TDueProbe::Capacity; ++k) {
      EXPECT_EQ((probe.Due[k] - start) % (Period * 1000000), 0) << k;
      EXPECT_GE(probe.Ran[k], probe.Due[k]) << k;
      EXPECT_EQ(probe.Period[k], Period * 1000000) << k;
      if (k > 0) {
        EXPECT_GT(probe.Due[k], probe.Due[k - 1]) << k;
      }
    }
  }
}

void ExitingCallback(uint32_t, uint32_t, uintptr_t, int64_t, int64_t) {
  std::exit(0);
}

// The process ends cleanly while a timer still runs, whichever thread calls exit.
TEST(SystemTimerTest, ProcessExitsCleanlyWithATimerRunning) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        TOverlapProbe probe;
        SystemTimer().SetEvent(1, Resolution, OverlapCallback, reinterpret_cast<uintptr_t>(&probe),
                               TimePeriodic);
        SystemTimer().Sleep(30);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        SystemTimer().SetEvent(5, Resolution, ExitingCallback, 0, TimePeriodic);
        SystemTimer().Sleep(20000);
        std::exit(3);  // the callback never came
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
