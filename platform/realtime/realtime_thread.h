// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Real-time scheduling for the threads whose moments count (the timer, the timed delivery, the
// follower, the synthesizer's rendering), asked for in this one place. Header-only, so that the
// window-free core uses it too.

#include <pthread.h>
#include <sched.h>

// Asks that `thread` (by default the calling one) run under SCHED_FIFO at `priority` (1 to 99,
// above every normally scheduled thread); true when granted. Where the system refuses (no
// real-time allowance for the user, a priority out of range) it returns false and the thread
// runs on as it was: real-time scheduling keeps the moments while other programs load the
// processors, but the program works without it. Any thread.
inline bool MakeRealtime(int priority, pthread_t thread = pthread_self()) {
  sched_param param{};
  param.sched_priority = priority;
  return pthread_setschedparam(thread, SCHED_FIFO, &param) == 0;
}
