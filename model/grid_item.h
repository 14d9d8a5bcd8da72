#pragma once
// One pattern: a rectangle of cells, each 0 (empty) or 1..8 (lit in that colour, which is also the
// MIDI channel nibble of its notes).

#include <atomic>
#include <cstdint>
#include <memory>

class TFile;

// Number of sessions (patterns) the program holds, and the size of each.
inline constexpr int SessionCount = 8;
inline constexpr int32_t GridColumns = 32;
inline constexpr int32_t GridRows = 32;

// A pattern grid. The window thread writes cells while the tick thread reads them without a lock,
// so every cell is a lock-free 32-bit atomic accessed with relaxed ordering: a reader sees either
// the old or the new value of a cell, never a torn one.
class TGridItem {
 public:
  // Allocates width × height cells, all 0. Window thread.
  TGridItem(int32_t width, int32_t height);

  const int32_t Width;   // columns
  const int32_t Height;  // rows

  // Cell (row r, column c) is Cells[Width * r + c], row-major, row 0 at the top.
  std::unique_ptr<std::atomic<int32_t>[]> Cells;

  // Reads cell i (row-major index). Any thread.
  int32_t Get(int32_t i) const { return Cells[i].load(std::memory_order_relaxed); }
  int32_t Get(int32_t r, int32_t c) const { return Get(Width * r + c); }
  // Stores a value 0..8 into cell i. Window thread only.
  void Set(int32_t i, int32_t v) { Cells[i].store(v, std::memory_order_relaxed); }
  void Set(int32_t r, int32_t c, int32_t v) { Set(Width * r + c, v); }

  // Sets every cell to 0, row by row from the top. Window thread.
  void Clear();

  // Loads the cells from a pattern file open for reading at its start: reads at most
  // Width × Height × 4 bytes in one read, stores each whole little-endian 32-bit value read,
  // reduced unsigned mod 9, into the leading cells. An empty file or a read error changes
  // nothing; the bytes after the last whole value are ignored. False on a read error, so that
  // a caller that reports failures can tell it from an empty file. Window thread.
  bool ReadFrom(TFile& file);

  // Writes all cells as little-endian 32-bit values, row-major, in one write. Window thread.
  void WriteTo(TFile& file) const;

  // Number of cells, Width × Height.
  int32_t Size() const { return Width * Height; }
};

static_assert(std::atomic<int32_t>::is_always_lock_free);
