// SPDX-License-Identifier: GPL-2.0-or-later
#include <algorithm>

#include "engine/tick_engine.h"
#include "model/tables.h"

// Opens and closes the MIDI output, and starts, re-times and stops the periodic timer that calls
// back with the engine's address. MidiOut is written without a lock, so the output must be opened
// before the timer starts and closed after it stops. A failed open leaves NoMidiOut, which later
// turns the close into a no-op.
void TEngine::OpenMidiOut() {
  THMidiOut h = NoMidiOut;
  if (Midi.Open(&h) != MmSysErrNoError) {
    MidiOut = NoMidiOut;
    return;
  }
  MidiOut = h;
  for (uint32_t m : ProgramSetup) Midi.ShortMsg(MidiOut, m);
}

void TEngine::StartTimer() {
  TTimeCaps caps{};
  if (Timer.GetDevCaps(&caps, sizeof caps) == 0)
    TimerResolution = std::min(std::max(caps.wPeriodMin, DefaultResolution), caps.wPeriodMax);
  Timer.BeginPeriod(TimerResolution);
  std::lock_guard lock(DriverLock);
  PeriodBegun = true;
  TimerStopped = false;
  if (Following) return;
  TimerId = Timer.SetEvent(uint32_t(TickPeriod), TimerResolution, &TEngine::TimerProc,
                           reinterpret_cast<uintptr_t>(this), TimePeriodic);
}

void TEngine::SetTickPeriod(int32_t sliderPosition) {
  std::lock_guard lock(DriverLock);
  TickPeriod = TickPeriodOf(sliderPosition);
  // While a follower runs the ticks the period only waits for them to come back.
  if (Following) return;
  // The new timer starts before the old one dies and goes on from the old one's last tick, so the
  // next tick comes one new period after the last (at once when that has passed) and a drag of
  // the slider never holds the ticks back; the timer service runs the two callbacks one at a time.
  const uint32_t next =
      Timer.SetEventAfter(TimerId, uint32_t(TickPeriod), TimerResolution, &TEngine::TimerProc,
                          reinterpret_cast<uintptr_t>(this), TimePeriodic);
  Timer.KillEvent(TimerId);
  TimerId = next;
}

void TEngine::StopTimer() {
  std::lock_guard lock(DriverLock);
  TimerStopped = true;
  if (TimerId != 0) {
    Timer.KillEvent(TimerId);
    TimerId = 0;
  }
  if (PeriodBegun) {
    Timer.EndPeriod(TimerResolution);
    PeriodBegun = false;
  }
}

// Killing the timer waits for a timer tick that is running; the tick never takes DriverLock, so
// holding it here cannot block that tick.
void TEngine::TakeTicks() {
  std::lock_guard lock(DriverLock);
  Following = true;
  if (TimerId != 0) {
    Timer.KillEvent(TimerId);
    TimerId = 0;
  }
}

void TEngine::GiveTicksBack() {
  std::lock_guard lock(DriverLock);
  if (!Following) return;
  Following = false;
  if (TimerStopped || !PeriodBegun) return;
  TimerId = Timer.SetEvent(uint32_t(TickPeriod), TimerResolution, &TEngine::TimerProc,
                           reinterpret_cast<uintptr_t>(this), TimePeriodic);
}

int32_t TEngine::SliderPeriod() {
  std::lock_guard lock(DriverLock);
  return TickPeriod;
}

void TEngine::StopPlayback(int64_t fromNs) {
  Midi.StopPlayback(MidiOut, fromNs);
}

void TEngine::CloseMidiOut() {
  if (MidiOut == NoMidiOut) return;
  int failures = 0;
  int stillPlaying = 0;
  for (;;) {
    const uint32_t r = Midi.Close(MidiOut);
    if (r == MmSysErrNoError) break;
    // Once the 64 resets are used up, this answer falls through and counts as a failure.
    if (r == MidiErrStillPlaying && stillPlaying < StillPlayingLimit) {
      ++stillPlaying;
      Midi.Reset(MidiOut);
      continue;
    }
    Timer.Sleep(CloseRetryPause);
    // The pause precedes this check, so giving up costs 8 × 100 ms.
    if (++failures >= CloseFailureLimit) break;
  }
  MidiOut = NoMidiOut;
}

void TEngine::ResetMidiOut() {
  Midi.Reset(MidiOut);
}
