// SPDX-License-Identifier: GPL-2.0-or-later
#include <algorithm>

#include "engine/tick_engine.h"
#include "model/tables.h"
#include "smf/framing.h"

void TEngine::TimerProc(uint32_t, uint32_t, uintptr_t user, int64_t dueNs, int64_t periodNs) {
  TTickTime time;
  time.DueNs = dueNs;
  time.PeriodNs = periodNs;
  reinterpret_cast<TEngine*>(user)->TickAt(time);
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
  CurrentDue = time.DueNs;
  Midi.BeginTick(MidiOut, told);
  const int32_t ph = Phase;
  const int half = HalfBar(BarTick);

  // The accompaniment goes out first, on every tick.
  for (const uint32_t* m = TickMessages[half][ph]; *m != 0; ++m) Midi.ShortMsg(MidiOut, *m);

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
        Midi.ShortMsg(MidiOut, uint32_t(note) | uint32_t(velocity) << 8);
      else
        Midi.ShortMsg(MidiOut, uint32_t(status) | uint32_t(note) << 8 | uint32_t(velocity) << 16);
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

    Window.PostColumn(PlayColumn);
    if (++PlayColumn >= g.Width) PlayColumn = 0;
  }

  if (lock.owns_lock()) lock.unlock();
  Midi.EndTick(MidiOut);
  Phase ^= 1;
  if (++BarTick >= 16) BarTick = 0;
  ++TickIndex;
}
