// SPDX-License-Identifier: GPL-2.0-or-later
#include "testsupport/smf_check.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

#include "model/grid_item.h"
#include "model/tables.h"
#include "platform/file/posix_file.h"
#include "smf/framing.h"
#include "smf/pattern_export.h"

namespace {

// Size of a pattern file: the most the reader ever takes from a file.
constexpr size_t PatternBytes = size_t(GridColumns) * GridRows * 4;
// The frame around the tick events: everything before the first chunk, and the end of track.
constexpr size_t FrameStart = TrackBodyOffset + ProgramSetupBytes.size() + 7;
constexpr size_t SmallestFile = FrameStart + EndOfTrack.size();
// Tick period (ms) of the export of a one-byte input: the slider's initial position.
constexpr int32_t InitialTickPeriod = 180;

TSmfTrack Fail(TSmfTrack& track, size_t at, const std::string& what) {
  track.Error = what + " at offset " + std::to_string(at);
  return track;
}

uint32_t BigEndianAt(const std::vector<uint8_t>& b, size_t at, int count) {
  uint32_t v = 0;
  for (int i = 0; i < count; ++i) v = v << 8 | b[at + size_t(i)];
  return v;
}

// True when `note` is the note of some row of a 32-row board.
bool IsRowNote(uint8_t note) {
  static const std::array<bool, 256> rowNotes = [] {
    std::array<bool, 256> notes{};
    for (int32_t r = 0; r < GridRows; ++r) notes[size_t(RowNote(r, GridRows))] = true;
    return notes;
  }();
  return rowNotes[note];
}

// A TFile over a memfd of the check's own, so that the pattern and the export go through the
// file layer's real read, write, position and seek without touching the disk. Each thread keeps
// its two for all its rounds: the fuzzer runs millions of rounds and a new file each time would
// cost more than the code under test.
class TMemFile : public TFile {
 public:
  TMemFile() : TFile(::memfd_create("lumigrid-check", MFD_CLOEXEC)) {}
  // Empties the file and puts its position at 0, as a file just created. False on error.
  bool Empty() { return IsOpen() && ::ftruncate(Fd, 0) == 0 && SeekTo(0); }
};

// Value of cell i before the read, derived from the input's first byte: every cell starts with
// a value of its own, so cells a short file leaves alone can be told from those it replaced.
int32_t PreFill(int32_t i, uint8_t seed) {
  return int32_t(((uint32_t(i) * 2654435761u + uint32_t(seed) * 40503u) >> 13) % 9);
}

// One round: the grid after the read and the bytes of its export, or the fault that stopped it.
struct TRound {
  std::unique_ptr<TGridItem> Grid;
  std::vector<uint8_t> Export;
  std::string Error;
};

TRound Run(const uint8_t* data, size_t size, uint8_t seed, int32_t tickPeriod) {
  TRound round;
  round.Grid = std::make_unique<TGridItem>(GridColumns, GridRows);
  for (int32_t i = 0; i < round.Grid->Size(); ++i) round.Grid->Set(i, PreFill(i, seed));

  static thread_local TMemFile pattern;
  static thread_local TMemFile out;
  if (!pattern.Empty() || (size > 0 && !pattern.Write(data, size)) || !pattern.SeekTo(0)) {
    round.Error = "cannot serve the input as a file";
    return round;
  }
  if (!round.Grid->ReadFrom(pattern)) {
    round.Error = "the read of a whole in-memory file reported an error";
    return round;
  }

  if (!out.Empty()) {
    round.Error = "cannot make the export file";
    return round;
  }
  WriteGridAsMidi(out, *round.Grid, tickPeriod);
  if (out.Failed()) {
    round.Error = "a write of the export failed";
    return round;
  }
  if (const int64_t at = out.Position(); at != TrackBodyOffset) {
    round.Error = "the export leaves the file position at " + std::to_string(at) + ", not 22";
    return round;
  }
  // One byte more than the largest file the event buffer allows shows an overrun.
  round.Export.resize(FrameStart + ExportBufferSize + 1);
  size_t got = 0;
  if (!out.SeekTo(0) || !out.Read(round.Export.data(), round.Export.size(), &got)) {
    round.Error = "cannot read the export back";
    return round;
  }
  if (got == round.Export.size()) {
    round.Error = "the export is larger than its event buffer allows";
    return round;
  }
  round.Export.resize(got);
  return round;
}

}  // namespace

TSmfTrack ParseSmf(const std::vector<uint8_t>& file) {
  TSmfTrack track;
  const size_t size = file.size();
  if (size < SmallestFile) return Fail(track, size, "file shorter than 63 bytes");
  if (!std::equal(SmfHeader.begin(), SmfHeader.end(), file.begin()))
    return Fail(track, 0, "not the format 0 header");
  if (!std::equal(TrackHeader.begin(), TrackHeader.begin() + 4, file.begin() + 14))
    return Fail(track, 14, "no MTrk");
  if (const uint32_t length = BigEndianAt(file, TrackLengthOffset, 4); length != size - 22)
    return Fail(track, TrackLengthOffset,
                "track length " + std::to_string(length) + " in a file of " + std::to_string(size) +
                    " bytes");
  if (!std::equal(ProgramSetupBytes.begin(), ProgramSetupBytes.end(),
                  file.begin() + TrackBodyOffset))
    return Fail(track, TrackBodyOffset, "not the program setup");
  const size_t tempoAt = TrackBodyOffset + ProgramSetupBytes.size();
  if (BigEndianAt(file, tempoAt, 4) != 0x00FF5103u) return Fail(track, tempoAt, "no tempo event");
  const uint32_t us = BigEndianAt(file, tempoAt + 4, 3);
  if (us == 0 || us % 4000 != 0)
    return Fail(track, tempoAt + 4, "tempo " + std::to_string(us) + " is no whole tick period");
  track.TickPeriod = int32_t(us / 4000);
  const size_t end = size - EndOfTrack.size();
  if (!std::equal(EndOfTrack.begin(), EndOfTrack.end(), file.begin() + ptrdiff_t(end)))
    return Fail(track, end, "the file does not end with the end of track");

  // Bit b: the first chunk may have been played at BarTick b, as far as the chunks so far show.
  uint32_t firstBarTicks = 0xFFFF;
  size_t p = FrameStart;
  while (p < end) {
    if (end - p < 12) return Fail(track, p, "cut-off chunk");
    int half = -1;
    int phase = -1;
    for (int h = 0; h < 2; ++h)
      for (int ph = 0; ph < 2; ++ph)
        if (std::memcmp(&file[p], TickChunks[h][ph], 12) == 0) {
          half = h;
          phase = ph;
        }
    if (half < 0) return Fail(track, p, "not an accompaniment chunk");
    uint32_t fits = 0;
    for (int32_t b = 0; b < 16; ++b) {
      const int32_t barTick = (b + track.Ticks) % 16;
      if ((firstBarTicks >> b & 1) && HalfBar(barTick) == half && barTick % 2 == phase)
        fits |= 1u << b;
    }
    if (fits == 0) return Fail(track, p, "chunk out of the accompaniment order");
    firstBarTicks = fits;
    ++track.Ticks;
    p += 12;

    std::vector<TGridEvent>* events = nullptr;
    if (phase == 0) {
      events = &track.NoteTicks.emplace_back();
      events->reserve(2 * size_t(GridRows));  // a note tick's most: a note-off and a note-on a row
    }
    TRunningStatus running = NoRunningStatus;
    while (p < end && file[p] == 0x00) {
      const size_t at = p++;
      if (events == nullptr) return Fail(track, at, "grid note event on an accompaniment tick");
      uint8_t status = running;
      if (p < end && file[p] >= 0x80) {
        status = file[p++];
        if (status == running) return Fail(track, at, "repeated status byte");
        running = status;
      } else if (running == NoRunningStatus) {
        return Fail(track, at, "running status at the start of a note tick");
      }
      if (end - p < 2) return Fail(track, at, "cut-off grid note event");
      const uint8_t note = file[p];
      const uint8_t velocity = file[p + 1];
      p += 2;
      const uint8_t kind = status & 0xF0;
      const uint8_t channel = status & 0x0F;
      if ((kind != 0x80 && kind != 0x90) || channel < 1 || channel > 8)
        return Fail(track, at, "status " + std::to_string(status) + " is no grid note event");
      if (!IsRowNote(note)) return Fail(track, at, "note " + std::to_string(note) + " of no row");
      if (velocity != (kind == 0x90 ? 0x7F : 0x00)) return Fail(track, at, "wrong velocity");
      events->push_back({status, note});
    }
  }
  if (std::has_single_bit(firstBarTicks)) track.FirstBarTick = std::countr_zero(firstBarTicks);
  return track;
}

std::string CheckPatternExport(const uint8_t* data, size_t size) {
  const uint8_t seed = size > 0 ? data[0] : 0;
  const int32_t tickPeriod = size > 1 ? 80 + data[1] % 201 : InitialTickPeriod;
  TRound round = Run(data, size, seed, tickPeriod);
  if (!round.Error.empty()) return round.Error;
  const TGridItem& g = *round.Grid;

  // The cells as read, checked against the reading rule and kept for the export's check.
  std::array<uint8_t, size_t(GridColumns) * GridRows> cells;
  const size_t whole = std::min(size, PatternBytes) / 4;
  for (int32_t i = 0; i < g.Size(); ++i) {
    const int32_t v = g.Get(i);
    if (v < 0 || v > 8) return "cell " + std::to_string(i) + " holds " + std::to_string(v);
    int32_t expected = PreFill(i, seed);
    if (size_t(i) < whole) {
      const uint8_t* b = data + 4 * size_t(i);
      expected = int32_t(
          (uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24) % 9);
    }
    if (v != expected)
      return "cell " + std::to_string(i) + " holds " + std::to_string(v) + ", not " +
             std::to_string(expected);
    cells[size_t(i)] = uint8_t(v);
  }

  const TSmfTrack track = ParseSmf(round.Export);
  if (!track.Error.empty()) return "export: " + track.Error;
  if (track.TickPeriod != tickPeriod)
    return "export tempo for " + std::to_string(track.TickPeriod) + " ms, not " +
           std::to_string(tickPeriod);
  if (track.Ticks != ExportTicks || track.FirstBarTick != 0)
    return "export of " + std::to_string(track.Ticks) + " ticks from BarTick " +
           std::to_string(track.FirstBarTick);
  for (size_t k = 0; k < track.NoteTicks.size(); ++k) {
    const size_t column = k % size_t(GridColumns);
    const size_t previous = (column + GridColumns - 1) % GridColumns;
    // Walks the expected events, row by row the note-off before the note-on, along the found.
    const std::vector<TGridEvent>& found = track.NoteTicks[k];
    size_t next = 0;
    auto expect = [&](uint8_t status, uint8_t note) {
      const bool match = next < found.size() && found[next] == TGridEvent{status, note};
      ++next;
      return match;
    };
    bool same = true;
    for (size_t r = 0; r < size_t(GridRows) && same; ++r) {
      const uint8_t note = uint8_t(RowNote(int32_t(r), GridRows));
      const uint8_t off = cells[r * GridColumns + previous];
      const uint8_t on = cells[r * GridColumns + column];
      if (k > 0 && off != 0) same = expect(uint8_t(0x80 | off), note);
      if (same && on != 0) same = expect(uint8_t(0x90 | on), note);
    }
    if (!same || next != found.size())
      return "export note tick " + std::to_string(k) + " does not play column " +
             std::to_string(column);
  }

  if (size > PatternBytes) {
    TRound head = Run(data, PatternBytes, seed, tickPeriod);
    if (!head.Error.empty()) return head.Error;
    if (head.Export != round.Export) return "bytes past 4096 changed the export";
  }
  return "";
}
