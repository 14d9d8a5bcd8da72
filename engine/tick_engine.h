// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The playback engine: the tick that plays the current session over the accompaniment, the MIDI
// output and the periodic timer that drives the tick. The engine reaches
// the device, the window and the clock only through IMidiOutApi, IColumnSink and ITimerApi.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "model/session_set.h"
#include "platform/midi/midi_out.h"
#include "platform/timer/periodic_timer.h"
#include "smf/record_buffer.h"

// Receives the column each note tick has just played, with the tick's time (its notes are meant
// for `time.DueNs`; 0: now). Called on the thread that runs the ticks; must post, never wait for
// the window thread.
class IColumnSink {
 public:
  virtual ~IColumnSink() = default;
  virtual void PostColumn(int32_t column, const TTickTime& time) = 0;
};

// For a caller with no window (the offline render, the benches): a sink that drops the columns.
IColumnSink& NoWindow();
// For a caller that runs Tick() itself (the offline render): a timer service that grants the
// finest resolution and starts no timer, so that StartTimer leaves TimerId 0.
ITimerApi& NoTimer();

// The notes switched on at the last note tick, in the order they were switched on (top row
// first). Owned by the tick alone.
struct TSoundingNotes {
  int32_t Count = 0;
  std::array<uint8_t, 32> Colour{};  // cell value 1..8 each note was switched on with
  std::array<uint8_t, 32> Note{};    // its MIDI note number
};

// Speed slider range and the period it maps to: TickPeriod = position + BasePeriod (ms).
inline constexpr int32_t SpeedMin = -100;
inline constexpr int32_t SpeedMax = 100;
inline constexpr int32_t BasePeriod = 180;
// The tick period (ms) of a speed slider position: the one rule for the timer, the recording and
// the exports alike.
constexpr int32_t TickPeriodOf(int32_t sliderPosition) {
  return sliderPosition + BasePeriod;
}
inline constexpr uint32_t DefaultResolution = 10;  // ms, also the lower bound
inline constexpr int CloseFailureLimit = 8;
inline constexpr uint32_t CloseRetryPause = 100;  // ms

class TEngine {
 public:
  // Plays `sessions`, which must outlive the engine; opens nothing and starts nothing. Window
  // thread.
  TEngine(IMidiOutApi& midi, ITimerApi& timer, IColumnSink& window, const TSessionSet& sessions);
  // Frees a recording still running; stops and closes first only when its owner's teardown
  // (~TMainForm) has not. Window thread.
  ~TEngine();
  TEngine(const TEngine&) = delete;
  TEngine& operator=(const TEngine&) = delete;

  // The sessions the tick plays: their owner edits them and selects the current one.
  const TSessionSet& Sessions;

  // Tick counters, touched by the tick alone once the timer runs.
  int32_t BarTick = 0;     // 0..15, selects the half-bar
  int32_t Phase = 0;       // 0 on a note tick
  int32_t PlayColumn = 0;  // column played at the next note tick
  TSoundingNotes SoundingNotes;
  // Ticks from the top: counted by every tick, set with the counters where a leader starts or
  // moves playback. The tick alone.
  int64_t TickIndex = 0;

  THMidiOut MidiOut = NoMidiOut;    // written only before the timer starts / after it stops
  uint32_t TimerId = 0;             // 0 = no timer; under DriverLock once a leader may follow
  int32_t TickPeriod = BasePeriod;  // ms, the slider's; under DriverLock likewise
  uint32_t TimerResolution = DefaultResolution;  // ms, fixed by StartTimer

  // The running recording's body, or null. Set and cleared only under RecordLock; the tick reads
  // it once without the lock to decide whether to take the lock at all.
  std::atomic<TRecordBuffer*> RecordBuffer{nullptr};
  std::mutex RecordLock;

  // One step of playback: accompaniment, recording decision, and on a note tick the note-offs of
  // the last note tick and the note-ons of PlayColumn, then the column notification. Timer thread
  // (tests call it by hand, due now).
  void Tick() { TickAt(TTickTime{}); }
  // The same step due at `time`, which the tick hands, with its index in `Index`, to its clock,
  // to every message it sends and to the column it posts. A cue other than None first
  // sets the counters to `time.Index` ticks from the top (BarTick = Index mod 16, Phase = Index
  // mod 2, PlayColumn = Index / 2 mod the width); otherwise the tick's index is TickIndex. The
  // thread that drives the ticks: the timer's or a follower's.
  void TickAt(const TTickTime& time);
  // The timer callback: `user` is the engine's address, the last two the tick's due time and
  // period in ns (0: due now). TimerMsgNext (the slider moved) tells the outputs when the next
  // tick is due instead of playing one.
  static void TimerProc(uint32_t id, uint32_t msg, uintptr_t user, int64_t dueNs, int64_t periodNs);

  // A follower of a leader takes the ticks over from the timer: the timer is killed (no timer
  // tick runs once this returns) and the slider's changes only note the period until the ticks
  // are given back. The follower's thread.
  void TakeTicks();
  // The follower gives the ticks back: the timer starts again at the slider's period, its first
  // tick one period from now, the counters where they stand. Nothing once StopTimer has run.
  // The follower's thread.
  void GiveTicksBack();
  // The slider's tick period, ms. Any thread.
  int32_t SliderPeriod();
  // The leader stopped: every note sounding on every output ends now, and LUMIGRID's own clock
  // stops. The follower's thread, between ticks.
  // What ticks sent for their due time at or after `fromNs` (0: now) does not sound.
  void StopPlayback(int64_t fromNs = 0);

  // Opens the output and sends ProgramSetup; MidiOut stays -1 on failure. Window thread.
  void OpenMidiOut();
  // Fixes TimerResolution from the caps, begins the period and starts the periodic timer.
  void StartTimer();
  // TickPeriod = TickPeriodOf(position); a new timer going on from the old one's last tick is
  // started before the old one is killed.
  void SetTickPeriod(int32_t sliderPosition);
  // Kills the timer (no tick runs once this returns) and ends the resolution period.
  void StopTimer();
  // Closes the output with bounded retries; MidiOut = -1.
  void CloseMidiOut();
  // All notes off on the output; SoundingNotes is left alone.
  void ResetMidiOut();

  // Makes a complete recording body visible to the tick (under the lock). Window thread.
  void StartRecording(std::unique_ptr<TRecordBuffer> body);
  // Takes the body out under the lock (waiting for a tick that is appending); null when no
  // recording runs. No tick appends to it afterwards. Window thread.
  std::unique_ptr<TRecordBuffer> StopRecording();

  // Largest number of times CloseMidiOut answers "still playing" with a reset before it counts
  // the answer as a failure; bounds the close against a device that never stops playing.
  static constexpr int StillPlayingLimit = 64;

 private:
  IMidiOutApi& Midi;
  ITimerApi& Timer;
  IColumnSink& Window;
  bool PeriodBegun = false;
  // Orders the timer's start, replacement and stop against a follower taking the ticks over and
  // giving them back.
  std::mutex DriverLock;
  bool Following = false;     // a follower runs the ticks; under DriverLock
  bool TimerStopped = false;  // StopTimer has run; under DriverLock
};
