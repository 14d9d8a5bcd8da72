// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Checks for what the program writes, used by the fuzz target and by the tests, never by the
// program itself: a strict reader of the one-track MIDI files of the recording and the export,
// and the whole round of reading arbitrary bytes as a pattern file and exporting the result.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// One grid note event as found in a track, running status resolved to the full status byte.
struct TGridEvent {
  uint8_t Status;  // 0x81..0x88 note-off, 0x91..0x98 note-on
  uint8_t Note;    // MIDI note number
  bool operator==(const TGridEvent&) const = default;
};

// A file of ours taken apart by ParseSmf.
struct TSmfTrack {
  std::string Error;          // "" when the file is well formed, else the first fault and offset
  int32_t TickPeriod = 0;     // ms, from the tempo event (µs per quarter note / 4000)
  int32_t FirstBarTick = -1;  // BarTick 0..15 of the first chunk; -1 when the chunks leave it open
  int32_t Ticks = 0;          // number of tick chunks
  // The grid note events of every note tick (phase 0 chunk), in file order.
  std::vector<std::vector<TGridEvent>> NoteTicks;
};

// Parses a whole file as the recording and the export write it and checks every rule of their
// frame: the 18 header bytes, a track length equal to the size − 22, the program setup, one
// tempo event for a whole number of ms, tick chunks that follow the 16-tick accompaniment cycle
// without a gap, grid note events only after the chunk of a note tick (delta 0, channel 1..8, a
// note of a board row, velocity 127 on and 0 off, running status within one note tick whenever
// the status repeats and never across ticks), and the end of track as the last four bytes.
TSmfTrack ParseSmf(const std::vector<uint8_t>& file);

// Serves `data` as a pattern file through the file layer, reads it into a 32 × 32 grid pre-filled
// from the first byte, checks the cells against the reading rule (whole little-endian values
// reduced mod 9, later cells kept, bytes past 4096 ignored), exports the grid and checks the
// file with ParseSmf and against the grid: note tick k switches off column k − 1 and on column
// k, row by row. An input longer than 4096 bytes must give exactly what its first 4096 give.
// Returns "" when everything holds, else a description of the first fault.
std::string CheckPatternExport(const uint8_t* data, size_t size);
