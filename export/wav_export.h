// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Rendering a pattern to audio exactly as the running program plays it (the same tick, the same
// built-in synthesizer), and writing the result as a WAV file. Main thread of the export tool.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio/synthesizer.h"

class TGridItem;
class TSafeSave;

inline constexpr int32_t WavTailMs = 2000;  // sound rendered after the pass, ms

// One render: interleaved 16-bit stereo and its loudest moment.
struct TWavRender {
  std::vector<int16_t> Samples;  // left, right, left, right, ...
  int Rate = SynthSampleRate;    // frames per second
  float Peak = 0;                // largest magnitude before conversion; full scale is 1
};

// Plays one pass over `pattern` (two ticks per column, at `tickPeriod` ms each) through the real
// tick into the built-in synthesizer on a virtual clock: after each tick the audio of one period
// is rendered, so a tick's messages sound from its first frame. Every note is then released, as
// the next tick would do, and a WavTailMs tail follows. The synthesizer runs at `rate` frames per
// second. Runs as fast as the machine allows. False and *error when the SoundFont cannot be
// loaded, the rate is refused, the pattern is not 32 × 32 or memory ran short for an
// instrument's samples; std::bad_alloc when the render's own memory cannot be had.
bool RenderPattern(const TGridItem& pattern, int32_t tickPeriod, const std::string& soundFont,
                   TWavRender* out, std::string* error, int rate = SynthSampleRate);

// Writes `samples` as a 44.1 kHz 16-bit stereo WAV file through a safe save, so a failure leaves
// no partial file and an existing file untouched. False and *error, naming the file and the
// cause, on failure.
bool WriteWavFile(const std::string& path, const std::vector<int16_t>& samples, std::string* error);
// The same into a save already prepared for `path` (the name for the message), which it commits.
bool WriteWavFile(TSafeSave& file, const std::string& path, const std::vector<int16_t>& samples,
                  std::string* error);
