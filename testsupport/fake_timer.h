// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The timer service for tests: never fires by itself; Fire() runs the live timer's callback on the
// calling thread, as the timer thread would. Records every call, and the caps and the ids
// SetEvent hands out are scripted. Single-threaded.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/timer/periodic_timer.h"
#include "testsupport/call_log.h"

class TFakeTimer : public ITimerApi {
 public:
  // `log`, when given, also gets "begin", "end", "set" and "kill" in the order of every fake
  // sharing it.
  explicit TFakeTimer(TCallLog* log = nullptr) : Log(log) {}

  uint32_t CapsResult = 0;
  TTimeCaps Caps = {1, 1000000};
  std::deque<uint32_t> EventIds;     // ids SetEvent returns, in order; 0 = failure
  uint32_t NextId = 100;             // ids once EventIds is used up
  std::function<void()> OnSetEvent;  // runs inside SetEvent, before it returns
  std::function<void()> OnKill;      // runs inside each kill, after the timer is gone

  // Every call as text ("SetEvent 180 10 1", "KillEvent 3", "Sleep 100"...).
  std::vector<std::string> Calls;
  uint32_t LiveId = 0;     // the timer last started and not killed; 0 when none
  uint32_t LastDelay = 0;  // period of the timer last started (ms)
  TTimerCallback Callback = nullptr;
  uintptr_t User = 0;

  uint32_t GetDevCaps(TTimeCaps* caps, uint32_t size) override {
    Calls.push_back("GetDevCaps " + std::to_string(size));
    if (CapsResult == 0) *caps = Caps;
    return CapsResult;
  }
  uint32_t BeginPeriod(uint32_t ms) override {
    Calls.push_back("BeginPeriod " + std::to_string(ms));
    Note("begin");
    return 0;
  }
  uint32_t EndPeriod(uint32_t ms) override {
    Calls.push_back("EndPeriod " + std::to_string(ms));
    Note("end");
    return 0;
  }
  uint32_t SetEvent(uint32_t delayMs, uint32_t resolutionMs, TTimerCallback callback,
                    uintptr_t user, uint32_t flags) override {
    Calls.push_back("SetEvent " + std::to_string(delayMs) + " " + std::to_string(resolutionMs) +
                    " " + std::to_string(flags));
    Note("set");
    if (OnSetEvent) OnSetEvent();
    LastDelay = delayMs;
    Callback = callback;
    User = user;
    uint32_t id = NextId;
    if (EventIds.empty()) {
      ++NextId;
    } else {
      id = EventIds.front();
      EventIds.pop_front();
    }
    if (id != 0) LiveId = id;
    return id;
  }
  // As SetEvent, logged as "SetEventAfter PREVIOUS DELAY RESOLUTION FLAGS".
  uint32_t SetEventAfter(uint32_t previous, uint32_t delayMs, uint32_t resolutionMs,
                         TTimerCallback callback, uintptr_t user, uint32_t flags) override {
    const uint32_t id = SetEvent(delayMs, resolutionMs, callback, user, flags);
    Calls.back() = "SetEventAfter " + std::to_string(previous) + Calls.back().substr(8);
    return id;
  }
  uint32_t KillEvent(uint32_t id) override {
    Calls.push_back("KillEvent " + std::to_string(id));
    Note("kill");
    if (id == LiveId) LiveId = 0;
    if (OnKill) OnKill();
    return 0;
  }
  void Sleep(uint32_t ms) override { Calls.push_back("Sleep " + std::to_string(ms)); }

  // One tick of the live timer; nothing once it is killed.
  void Fire() {
    if (LiveId != 0) Callback(LiveId, 0, User, 0, 0);
  }
  // The number of calls whose text starts with `prefix`.
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : Calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  void Note(const char* call) {
    if (Log) Log->push_back(call);
  }

  TCallLog* Log;  // not owned; null keeps no log
};
