// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The nine colours of the board, indexed by cell value: 0 white (empty), 1..8 the instrument
// colours. Values are 0x00BBGGRR, the colour form of the drawing layer.

#include <array>
#include <cstdint>

using TColor = uint32_t;

inline constexpr TColor ClBlack = 0x00000000;
inline constexpr TColor ClWhite = 0x00FFFFFF;

inline constexpr std::array<TColor, 9> Palette = {
    0x00FFFFFF,  // 0 white: background, empty cell
    0x00FF0000,  // 1 blue
    0x000000FF,  // 2 red
    0x00008000,  // 3 green
    0x0000FF00,  // 4 lime
    0x00800080,  // 5 purple
    0x00FF00FF,  // 6 fuchsia
    0x00008080,  // 7 olive
    0x0000FFFF,  // 8 yellow
};

// Index of the first palette entry equal to `color`, or -1 when there is none. Swatches are
// mapped back to their colour number this way.
constexpr int PaletteIndexOf(TColor color) {
  for (int i = 0; i < int(Palette.size()); ++i)
    if (Palette[i] == color) return i;
  return -1;
}
