// SPDX-License-Identifier: GPL-2.0-or-later
#include "smf/pattern_export.h"

#include <array>

#include "model/grid_item.h"
#include "model/tables.h"
#include "platform/file/posix_file.h"
#include "smf/framing.h"

// The worst case, every event of a 32-row board written in full, must fit the event buffer:
// each tick's chunk, a note-off and a note-on per row on each note tick, the end of track.
static_assert(ExportTicks * 12 + ExportTicks / 2 * GridRows * 8 + 4 <= ExportBufferSize);

namespace {

// The event buffer of one export: everything from the first tick's chunk to the end of track.
struct TEventBuffer {
  std::array<uint8_t, ExportBufferSize> Bytes;
  size_t Used = 0;
  void Append(const uint8_t* b, size_t n) {
    for (size_t i = 0; i < n; ++i) Bytes[Used++] = b[i];
  }
};

}  // namespace

void WriteGridAsMidi(TFile& file, const TGridItem& grid, int32_t tickPeriod) {
  file.Write(SmfHeader.data(), SmfHeader.size());
  file.Write(TrackHeader.data(), TrackHeader.size());
  const int64_t bodyStart = file.Position();
  file.Write(ProgramSetupBytes.data(), ProgramSetupBytes.size());
  const auto tempo = TempoEvent(tickPeriod);
  file.Write(tempo.data(), tempo.size());

  // One pass over the board as the engine plays it from start: note tick k plays column k.
  auto events = std::make_unique<TEventBuffer>();
  int32_t barTick = 0;
  int32_t column = 0;
  int32_t previous = -1;
  for (int tick = 0; tick < ExportTicks; ++tick) {
    const int phase = tick & 1;
    events->Append(TickChunks[HalfBar(barTick)][phase], 12);
    if (phase == 0) {
      TRunningStatus running = NoRunningStatus;
      uint8_t event[4];
      for (int32_t r = 0; r < grid.Height; ++r) {
        const uint8_t note = uint8_t(RowNote(r, grid.Height));
        if (previous >= 0) {
          const int32_t k = grid.Get(r, previous);
          if (k != 0)
            events->Append(event,
                           size_t(EncodeGridNoteEvent(event, running, uint8_t(0x80 | k), note, 0)));
        }
        const int32_t k = grid.Get(r, column);
        if (k != 0)
          events->Append(
              event, size_t(EncodeGridNoteEvent(event, running, uint8_t(0x90 | k), note, 0x7F)));
      }
      previous = column;
      if (++column >= grid.Width) column = 0;
    }
    if (++barTick >= 16) barTick = 0;
  }
  events->Append(EndOfTrack.data(), EndOfTrack.size());
  file.Write(events->Bytes.data(), events->Used);

  const int64_t end = file.Position();
  file.SeekTo(bodyStart - 4);
  const auto length = BigEndian32(uint32_t(end - bodyStart));
  file.Write(length.data(), length.size());
}
