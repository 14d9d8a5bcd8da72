// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// One pattern: a rectangle of cells, each 0 (empty) or 1..8 (lit in that colour, which is also the
// MIDI channel nibble of its notes).

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

// What a pattern is read from: Read takes up to `count` bytes, sets `got` to the number read and
// is false on a read error. The file layer's open file is one; tests use memory.
template <typename T>
concept CByteSource = requires(T& source, void* buffer, size_t count, size_t* got) {
  { source.Read(buffer, count, got) } -> std::same_as<bool>;
};

// What a pattern is written to: Write takes all `count` bytes and keeps its own failure state.
template <typename T>
concept CByteSink = requires(T& sink, const void* buffer, size_t count) {
  sink.Write(buffer, count);
};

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
  template <CByteSource TSource>
  bool ReadFrom(TSource& file) {
    std::vector<uint8_t> buffer(FileSize());
    size_t got = 0;
    if (!file.Read(buffer.data(), buffer.size(), &got)) return false;
    LoadBytes(buffer.data(), got);
    return true;
  }

  // Writes all cells as little-endian 32-bit values, row-major, in one write. Window thread.
  template <CByteSink TSink>
  void WriteTo(TSink& file) const {
    const std::vector<uint8_t> bytes = FileBytes();
    file.Write(bytes.data(), bytes.size());
  }

  // The pattern file's bytes: Width × Height little-endian 32-bit values, row-major.
  size_t FileSize() const { return size_t(Size()) * 4; }
  std::vector<uint8_t> FileBytes() const;
  // Stores each whole little-endian value of the first `count` bytes (at most FileSize()),
  // reduced unsigned mod 9, into the leading cells; a trailing part of a value is ignored.
  void LoadBytes(const uint8_t* bytes, size_t count);

  // Number of cells, Width × Height.
  int32_t Size() const { return Width * Height; }
};

static_assert(std::atomic<int32_t>::is_always_lock_free);
