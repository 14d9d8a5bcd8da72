// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The sound formats the export tool writes, and the writing of a render in each of them through
// a safe save: WAV by hand, the others through libsndfile. Main thread of the export tool.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

class TGridItem;
class TSafeSave;

// One sound format the tool writes.
struct TSoundFormat {
  std::string_view Name;     // as --format takes it, and the extension without its dot
  std::string_view Shown;    // what it is, for --help
  int Sndfile;               // libsndfile's container | encoding; 0 for WAV, written by hand
  int Rate;                  // frames per second rendered and written
  bool Lossy;                // takes a quality
  double DefaultQuality;     // 0 (smallest) … 1 (best sound), for lossy formats
  std::string_view Quality;  // what DefaultQuality gives, for --help
};

// Every format, WAV first.
std::span<const TSoundFormat> SoundFormats();
// The format called `name` (any case), or null.
const TSoundFormat* SoundFormatNamed(std::string_view name);

// What a sound file says about itself, where the format has tags.
struct TSoundTags {
  std::string Title;     // the pattern's name
  std::string Software;  // "LUMIGRID" and the version
};

// Writes `samples` (interleaved 16-bit stereo at format.Rate) in `format` into `file`, a save
// prepared for `path` (the name for the message), and commits it. `quality` is 0..1 for lossy
// formats and is ignored by the others. False and *error, naming the file and the cause (the
// file layer's own reason when a write failed), on failure; the save is then undone.
bool WriteSoundFile(TSafeSave& file, const std::string& path, const TSoundFormat& format,
                    const std::vector<int16_t>& samples, double quality, const TSoundTags& tags,
                    std::string* error);

// The export tool's sound branch: renders `pattern` at slider position `speed` (-100..100,
// checked by the caller) at the format's rate with the default SoundFont and writes `outPath`.
// `quality` (0..1, for lossy formats) defaults to the format's. Returns the exit status: 0, or 1
// after one line on stderr (no SoundFont, an output that cannot be written, out of memory), with
// nothing written. The output is prepared before the render.
int ExportSound(const TGridItem& pattern, const std::string& outPath, int32_t speed,
                const TSoundFormat& format, std::optional<double> quality, const TSoundTags& tags);
