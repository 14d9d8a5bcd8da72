// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Export of one pattern as a Standard MIDI File, rendered the way the tick engine plays it.

#include <cstdint>

class TFile;
class TGridItem;

// Number of engine ticks the export covers: one pass over a 32-column board, two ticks a column.
inline constexpr int ExportTicks = 64;
// Size of the buffer in which everything from the first tick's chunk to the end of track is
// assembled before its single write.
inline constexpr int ExportBufferSize = 16384;

// Writes `grid` as a whole Standard MIDI File to `file`, which is open for writing at offset 0 of
// an empty file; the tempo comes from `tickPeriod` (ms). The loop starts with the engine's
// counters at 0: note tick k plays column k. The track length is written last, by seeking back
// to offset 18. Results of the writes are not examined here; they stick in file.Failed().
// Window thread, or a tool's main thread.
void WriteGridAsMidi(TFile& file, const TGridItem& grid, int32_t tickPeriod);
