// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The sound libraries' own messages. FluidSynth's are counted rather than printed (what they tell
// of matters to the synthesizer and its tests), alsa-lib's and libjack's are dropped: probing
// audio outputs that cannot work on a machine would otherwise flood the terminal.

#include <cstdint>

// Routes FluidSynth's, alsa-lib's and libjack's messages away from the terminal; once per
// process, before the first synthesizer or output is made. Any thread.
void QuietLibraries();

// Allocations FluidSynth reported failed since start: it goes on without the sample or zone
// concerned, so what it plays afterwards may lack sounds. Any thread.
int64_t SynthOutOfMemory();
// FluidSynth's errors and warnings since start (they are counted, not printed). Any thread.
int64_t SynthLogWarnings();
// Voices FluidSynth ended early to make room for new notes since start: nonzero means the
// polyphony was too small for what was played. Any thread.
int64_t SynthStolenVoices();
