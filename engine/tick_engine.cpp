// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/tick_engine.h"

#include <algorithm>

#include "model/tables.h"
#include "smf/framing.h"

namespace {

class TNoWindow final : public IColumnSink {
 public:
  void PostColumn(int32_t, const TTickTime&) override {}
};

class TNoTimer final : public ITimerApi {
 public:
  uint32_t GetDevCaps(TTimeCaps* caps, uint32_t) override {
    *caps = {1, 1000000};
    return 0;
  }
  uint32_t BeginPeriod(uint32_t) override { return 0; }
  uint32_t EndPeriod(uint32_t) override { return 0; }
  uint32_t SetEvent(uint32_t, uint32_t, TTimerCallback, uintptr_t, uint32_t) override { return 0; }
  uint32_t SetEventAfter(uint32_t, uint32_t, uint32_t, TTimerCallback, uintptr_t,
                         uint32_t) override {
    return 0;
  }
  uint32_t KillEvent(uint32_t) override { return 0; }
  void Sleep(uint32_t) override {}
};

}  // namespace

IColumnSink& NoWindow() {
  static TNoWindow window;
  return window;
}

ITimerApi& NoTimer() {
  static TNoTimer timer;
  return timer;
}

TEngine::TEngine(IMidiOutApi& midi, ITimerApi& timer, IColumnSink& window,
                 const TSessionSet& sessions)
    : Sessions(sessions), Midi(midi), Timer(timer), Window(window) {}

TEngine::~TEngine() {
  // The window's teardown normally stopped and closed both already; this only matters when an
  // engine is dropped on an error path. StopTimer also ends a period begun for a timer that
  // never started, and does nothing the second time.
  StopTimer();
  CloseMidiOut();
  // No tick can run any more, so the recording is freed without the lock.
  delete RecordBuffer.exchange(nullptr);
}

void TEngine::StartRecording(std::unique_ptr<TRecordBuffer> body) {
  std::lock_guard lock(RecordLock);
  delete RecordBuffer.exchange(body.release(), std::memory_order_relaxed);
}

std::unique_ptr<TRecordBuffer> TEngine::StopRecording() {
  std::lock_guard lock(RecordLock);
  return std::unique_ptr<TRecordBuffer>(RecordBuffer.exchange(nullptr, std::memory_order_relaxed));
}

void TEngine::TimerProc(uint32_t, uint32_t msg, uintptr_t user, int64_t dueNs, int64_t periodNs) {
  auto* engine = reinterpret_cast<TEngine*>(user);
  TTickTime time;
  time.DueNs = dueNs;
  time.PeriodNs = periodNs;
  if (msg == TimerMsgNext) {
    time.Index = engine->TickIndex;
    engine->Midi.NextTickAt(engine->MidiOut, time);
    return;
  }
  engine->TickAt(time);
}

void TEngine::TickAt(const TTickTime& time) {
  if (time.Cue != TTickCue::None) {
    // Where a leader starts or moves playback: the counters as if every tick from the top had
    // been played.
    const int64_t index = std::max<int64_t>(time.Index, 0);
    TickIndex = index;
    BarTick = int32_t(index % 16);
    Phase = int32_t(index % 2);
    const int32_t width = Sessions.CurrentGrid().Width;
    PlayColumn = width > 0 ? int32_t(index / 2 % width) : 0;
  }
  TTickTime told = time;
  told.Index = TickIndex;
  Midi.TickClock(MidiOut, told);
  const int32_t ph = Phase;
  const int half = HalfBar(BarTick);

  // The accompaniment goes out first, on every tick.
  for (const uint32_t* m = TickMessages[half][ph]; *m != 0; ++m) Midi.ShortMsg(MidiOut, *m, told);

  // Whether this tick records is decided once, under the lock it then keeps to the end.
  std::unique_lock<std::mutex> lock;
  TRecordBuffer* record = nullptr;
  if (RecordBuffer.load(std::memory_order_relaxed) != nullptr) {
    lock = std::unique_lock(RecordLock);
    record = RecordBuffer.load(std::memory_order_relaxed);
    if (record == nullptr) lock.unlock();
  }
  // A recording that cannot grow drops the rest of this tick, not just the one event: an event
  // kept after a lost one could lean on a status byte that never reached the file. The next tick
  // starts afresh with its chunk and full statuses.
  if (record != nullptr && !record->Append(TickChunks[half][ph])) record = nullptr;

  if (ph == 0) {
    TRunningStatus running = NoRunningStatus;
    uint8_t event[4];
    // Sends one grid note event to the device (running status when the status repeats) and
    // appends the same event to the recording.
    auto send = [&](uint8_t status, uint8_t note, uint8_t velocity) {
      const bool repeat = status == running;
      int n = EncodeGridNoteEvent(event, running, status, note, velocity);
      if (repeat)
        Midi.ShortMsg(MidiOut, uint32_t(note) | uint32_t(velocity) << 8, told);
      else
        Midi.ShortMsg(MidiOut, uint32_t(status) | uint32_t(note) << 8 | uint32_t(velocity) << 16,
                      told);
      if (record != nullptr && !record->Append(event, size_t(n))) record = nullptr;
    };

    for (int32_t i = 0; i < SoundingNotes.Count; ++i)
      send(uint8_t(0x80 | SoundingNotes.Colour[i]), SoundingNotes.Note[i], 0);
    SoundingNotes.Count = 0;

    const TGridItem& g = Sessions.CurrentGrid();
    for (int32_t r = 0; r < g.Height; ++r) {
      const int32_t v = g.Get(r, PlayColumn);
      if (v == 0) continue;
      const uint8_t note = uint8_t(RowNote(r, g.Height));
      if (SoundingNotes.Count < int32_t(SoundingNotes.Note.size())) {
        SoundingNotes.Colour[SoundingNotes.Count] = uint8_t(v);
        SoundingNotes.Note[SoundingNotes.Count] = note;
        ++SoundingNotes.Count;
      }
      send(uint8_t(0x90 | v), note, 0x7F);
    }

    Window.PostColumn(PlayColumn, told);
    if (++PlayColumn >= g.Width) PlayColumn = 0;
  }

  if (lock.owns_lock()) lock.unlock();
  Phase ^= 1;
  if (++BarTick >= 16) BarTick = 0;
  ++TickIndex;
}

void TEngine::OpenMidiOut() {
  THMidiOut h = NoMidiOut;
  if (Midi.Open(&h) != MmSysErrNoError) {
    MidiOut = NoMidiOut;
    return;
  }
  MidiOut = h;
  for (uint32_t m : ProgramSetup) Midi.ShortMsg(MidiOut, m, DueNow);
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
    if (r == MidiErrStillPlaying && stillPlaying < StillPlayingLimit) {
      ++stillPlaying;
      Midi.Reset(MidiOut);
      continue;
    }
    Timer.Sleep(CloseRetryPause);
    if (++failures >= CloseFailureLimit) break;
  }
  MidiOut = NoMidiOut;
}

void TEngine::ResetMidiOut() {
  Midi.Reset(MidiOut);
}
