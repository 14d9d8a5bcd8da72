// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The fixed musical tables: row pitches, the instrument of each channel and the accompaniment,
// as packed short messages (status | data1 << 8 | data2 << 16) and in Standard MIDI File form.

#include <array>
#include <cstdint>
#include <cstdlib>

// Semitone offsets of the major scale.
inline constexpr std::array<int32_t, 7> Scale = {0, 2, 4, 5, 7, 9, 11};

// MIDI note of grid row `row` (0 = top) in a grid of `height` rows: the bottom row is note 36
// and every row is a white key of C major, rising towards the top.
constexpr int32_t RowNote(int32_t row, int32_t height) {
  int32_t d = row - height + 1;
  if (d < 0) d = -d;
  return 36 + 12 * (d / 7) + Scale[d % 7];
}

// Ten program changes, sent when the output opens: channel 0 bass, 10 second voice, 1..8 colours.
inline constexpr std::array<uint32_t, 10> ProgramSetup = {
    0x000023C0, 0x000068CA, 0x000003C1, 0x000012C2, 0x00001CC3,
    0x000037C4, 0x000068C5, 0x000073C6, 0x00006BC7, 0x000038C8,
};

// The same program changes as a track's first 30 bytes, each at delta time 0.
inline constexpr std::array<uint8_t, 30> ProgramSetupBytes = {
    0x00, 0xC0, 0x23, 0x00, 0xCA, 0x68, 0x00, 0xC1, 0x03, 0x00, 0xC2, 0x12, 0x00, 0xC3, 0x1C,
    0x00, 0xC4, 0x37, 0x00, 0xC5, 0x68, 0x00, 0xC6, 0x73, 0x00, 0xC7, 0x6B, 0x00, 0xC8, 0x38,
};

// The accompaniment, indexed [half-bar][phase]: three short messages, then a terminating 0.
// Half-bar 0 is BarTick 0..7, half-bar 1 is BarTick 8..15.
inline constexpr uint32_t TickMessages[2][2][4] = {
    {{0x0050249A, 0x007F2490, 0x007F1F80, 0}, {0x007F248A, 0x007F1F90, 0x007F2480, 0}},
    {{0x0050289A, 0x007F2890, 0x007F1F80, 0}, {0x007F288A, 0x007F1F90, 0x007F2880, 0}},
};

// The accompaniment in track form, [half-bar][phase]: delta 1 before the first message, delta 0
// before the others, every message with its status byte.
inline constexpr uint8_t TickChunks[2][2][12] = {
    {{0x01, 0x9A, 0x24, 0x50, 0x00, 0x90, 0x24, 0x7F, 0x00, 0x80, 0x1F, 0x7F},
     {0x01, 0x8A, 0x24, 0x7F, 0x00, 0x90, 0x1F, 0x7F, 0x00, 0x80, 0x24, 0x7F}},
    {{0x01, 0x9A, 0x28, 0x50, 0x00, 0x90, 0x28, 0x7F, 0x00, 0x80, 0x1F, 0x7F},
     {0x01, 0x8A, 0x28, 0x7F, 0x00, 0x90, 0x1F, 0x7F, 0x00, 0x80, 0x28, 0x7F}},
};

// Half-bar index of a BarTick value 0..15.
constexpr int HalfBar(int32_t barTick) {
  return barTick >= 8 ? 1 : 0;
}
