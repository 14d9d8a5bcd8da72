// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a SoundFont load takes of the process's memory. FluidSynth does not survive every failed
// allocation while it loads a SoundFont (a crash inside its loader under a tight address-space
// limit), so the room is checked before the load instead of left to chance.

#include <cstdint>
#include <string>

// Address space, in bytes, that loading `path` into FluidSynth with dynamic sample loading takes:
// the preset, instrument and sample structures it builds from the file's headers, and the
// samples of the instruments every channel starts with (the first melodic preset and the first
// drum kit), with room for the allocator. A file whose headers cannot be read as a SoundFont 2
// counts as its whole size. -1 when the file cannot be read at all. Any thread.
int64_t SoundFontLoadBytes(const std::string& path);
