// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A periodic timer service with the shape of a multimedia timer: timers with a period and a
// resolution, a callback with a user word, ids (0 = failure), kill, a resolution period and
// device caps. The program reaches it through ITimerApi so that tests can script it.

#include <cstdint>
#include <type_traits>

#include "platform/realtime/monotonic_clock.h"  // MonotonicNs, the clock of the deadlines

// Timer capabilities, in milliseconds.
struct TTimeCaps {
  uint32_t wPeriodMin;
  uint32_t wPeriodMax;
};

// Callback of a periodic timer: (timer id, message, user word, due, period). `dueNs` is the
// moment the call was due (on the timer's grid, ns on CLOCK_MONOTONIC), so that what the callback
// sends can be placed on the grid however late it ran; `periodNs` the timer's period in ns; both 0
// from a caller that keeps no grid (a test firing by hand). Both are 64 bits wide on every machine:
// ns on CLOCK_MONOTONIC pass 2^32 within seconds. Called on the timer thread.
using TTimerCallback = void (*)(uint32_t id, uint32_t msg, uintptr_t user, int64_t dueNs,
                                int64_t periodNs);
static_assert(
    std::is_same_v<TTimerCallback, void (*)(uint32_t, uint32_t, uintptr_t, int64_t, int64_t)>,
    "the due time and the period travel in 64 bits");

inline constexpr uint32_t TimePeriodic = 1;  // the only event type the program asks for

// What a callback's `msg` says.
inline constexpr uint32_t TimerMsgTick = 0;  // a call on the grid, due at `dueNs`
// A timer set with SetEventAfter, at once: its first call is due at `dueNs`, then one every
// `periodNs`; so the tick running now ends there instead of where the old period put it.
inline constexpr uint32_t TimerMsgNext = 1;

// What the playback control needs of a timer service and of the system clock.
class ITimerApi {
 public:
  virtual ~ITimerApi() = default;
  // Fills caps (size in bytes, 8); 0 on success.
  virtual uint32_t GetDevCaps(TTimeCaps* caps, uint32_t size) = 0;
  // Asks for / releases a timer resolution in ms; results are not examined by callers.
  virtual uint32_t BeginPeriod(uint32_t ms) = 0;
  virtual uint32_t EndPeriod(uint32_t ms) = 0;
  // Starts a periodic timer: first call one period after this call, then every `delayMs`.
  // Returns its id, 0 on failure.
  virtual uint32_t SetEvent(uint32_t delayMs, uint32_t resolutionMs, TTimerCallback callback,
                            uintptr_t user, uint32_t flags) = 0;
  // Starts a periodic timer of period `delayMs` that goes on from timer `previous`: its first
  // call one new period after the last call of `previous` (or after `previous` was set, if it never
  // called, and so on back), or at once when that moment has passed; `previous` makes no new call
  // from then on, but still has to be killed. Before its first call the new timer's callback gets
  // TimerMsgNext with that call's due time. Without a live `previous`, the same as SetEvent (and
  // no TimerMsgNext). Returns the new id, 0 on failure (`previous` then goes on as it was).
  virtual uint32_t SetEventAfter(uint32_t previous, uint32_t delayMs, uint32_t resolutionMs,
                                 TTimerCallback callback, uintptr_t user, uint32_t flags) = 0;
  // Stops a timer: when this returns, its callback is not running and never runs again.
  virtual uint32_t KillEvent(uint32_t id) = 0;
  // Pauses the calling thread for `ms` milliseconds.
  virtual void Sleep(uint32_t ms) = 0;
};

// The real timer service: every callback of every timer runs on one timer thread, one at a
// time; deadlines are absolute (start + k × period) so the ticks never drift, and a late tick
// is followed only by the one tick that is due, never by a burst. The thread asks for real-time
// scheduling where the system allows it. Thread-safe; usually called from the window thread.
ITimerApi& SystemTimer();

// Sleeps until `ns` on CLOCK_MONOTONIC, on through the signals that interrupt it; returns at once
// when that moment has passed. Any thread.
void SleepUntilNs(int64_t ns);

// Makes every later timer callback start up to `maxUs` microseconds after it was due, at random,
// as a busy machine would; 0 turns it off. For benchmarks and tests of timing. Any thread.
void SetInjectedLateness(uint32_t maxUs);
