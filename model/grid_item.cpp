// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/grid_item.h"

#include <algorithm>

// Zeroes a pattern's cells and converts them to and from file bytes; FileBytes and LoadBytes use
// the same byte order, so values 0..8 survive a round trip.
TGridItem::TGridItem(int32_t width, int32_t height)
    : Width(width),
      Height(height),
      Cells(new std::atomic<int32_t>[size_t(width) * size_t(height)]) {
  for (int32_t i = 0; i < Size(); ++i) Cells[i].store(0, std::memory_order_relaxed);
}

void TGridItem::Clear() {
  for (int32_t i = 0; i < Size(); ++i) Set(i, 0);
}

void TGridItem::LoadBytes(const uint8_t* bytes, size_t count) {
  // Only reduced values reach the cells, so the tick never meets anything outside 0..8.
  const size_t whole = std::min(count, FileSize()) / 4;
  for (size_t i = 0; i < whole; ++i) {
    const uint8_t* b = &bytes[4 * i];
    // Widening each byte before its shift keeps a high b[3] out of an int's sign bit.
    uint32_t v = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    // Bytes 0A 01 00 00 make 266, stored as 266 % 9 = 5.
    Set(int32_t(i), int32_t(v % 9));
  }
}

std::vector<uint8_t> TGridItem::FileBytes() const {
  std::vector<uint8_t> buffer(FileSize());
  for (int32_t i = 0; i < Size(); ++i) {
    uint32_t v = uint32_t(Get(i));
    buffer[4 * i] = uint8_t(v);
    buffer[4 * i + 1] = uint8_t(v >> 8);
    buffer[4 * i + 2] = uint8_t(v >> 16);
    buffer[4 * i + 3] = uint8_t(v >> 24);
  }
  return buffer;
}
