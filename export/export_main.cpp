// SPDX-License-Identifier: GPL-2.0-or-later
// lumigrid-export: writes a pattern file in another form without the window, the way the Save
// command writes a session under a .mid name, or as sound. The window program itself reads no
// command line; only this tool does.
//
//   lumigrid-export PATTERN.lgr OUT [--speed N] [--format FMT] [--quality Q]
//   lumigrid-export --help | --version
//
// Exit status: 0 done, 1 the pattern could not be read, the output not written (a message names
// the file and the cause; the output is then left as it was) or memory ran out, 2 bad arguments,
// 128 + the signal when SIGINT, SIGTERM or SIGHUP ended it (no new file is left behind).

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tick_engine.h"
#include "export/sound_export.h"
#include "model/grid_item.h"
#include "platform/cli/command_line.h"
#include "platform/file/posix_file.h"
#include "platform/memory/address_space.h"
#include "smf/pattern_export.h"

namespace {

constexpr const char* Tool = "lumigrid-export";  // as its messages begin

// The software tag of the sound files, and the version --version shows.
std::string Software() {
  return "LUMIGRID " LUMIGRID_VERSION;
}

// `text` followed by spaces up to `width` characters (at least one space).
std::string Padded(std::string_view text, size_t width) {
  return std::string(text) + std::string(text.size() < width ? width - text.size() : 1, ' ');
}

// "ogg, opus and mp3": the formats that take --quality.
std::string LossyNames() {
  std::vector<std::string_view> names;
  for (const TSoundFormat& format : SoundFormats())
    if (format.Lossy) names.push_back(format.Name);
  std::string text;
  for (size_t i = 0; i < names.size(); ++i)
    text += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + std::string(names[i]);
  return text;
}

// The --help text; the formats and their defaults come from their table.
std::string Usage() {
  std::string text =
      "usage: lumigrid-export PATTERN.lgr OUT [--speed N] [--format FMT] [--quality Q]\n"
      "       lumigrid-export --help | --version\n"
      "Writes the pattern file PATTERN.lgr as a Standard MIDI File, the way LUMIGRID saves a\n"
      "session under a MIDI name, or renders one pass over it (plus a 2-second tail) through the\n"
      "built-in synthesizer as a stereo sound file. OUT's extension (any case) chooses the\n"
      "format, unless --format does:\n"
      "  mid    Standard MIDI File (also .midi)\n";
  for (const TSoundFormat& format : SoundFormats())
    text += "  " + Padded(format.Name, 7) + std::string(format.Shown) + "\n";
  text +=
      "Options:\n"
      "  --speed N     speed slider position, -100 (fastest) to 100 (slowest); default 0.\n"
      "                The tick period is N + 180 ms.\n"
      "  --format FMT  write format FMT (one of the above, any case) whatever OUT's name.\n"
      "  --quality Q   " +
      LossyNames() +
      " only: 0 (smallest file) to 1 (best sound), given to\n"
      "                libsndfile as the compression level 1 - Q. Defaults:\n";
  for (const TSoundFormat& format : SoundFormats()) {
    if (!format.Lossy) continue;
    char value[16];
    std::snprintf(value, sizeof value, "%g", format.DefaultQuality);
    text += "                  " + Padded(format.Name, 5) + Padded(value, 5) + "(" +
            std::string(format.Quality) + ")\n";
  }
  text +=
      "                FLAC is lossless and takes none.\n"
      "  --help        show this text and exit\n"
      "  --version     show the version and exit\n"
      "Sound files other than WAV carry the pattern file's name (without .lgr) as their title\n"
      "and \"" +
      Software() +
      "\" as the software that wrote them.\n"
      "Exit status: 0 done; 1 failed (one line on stderr names the file and the cause, and the\n"
      "output is left as it was); 2 bad arguments; 128 + the signal when SIGINT, SIGTERM or\n"
      "SIGHUP ended it (no new file is left behind).\n";
  return text;
}

// `text` in lower case (ASCII), for names and extensions given in any case.
std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  return text;
}

// Reports a failure on stderr as one line.
void Complain(const std::string& text) {
  ComplainAs(Tool, text);
}

// Reads `path` into a fresh 32 × 32 pattern, as File › Open does. False, after a message, when
// the file cannot be opened or read: the tool must not pass an unread pattern off as empty.
bool ReadPattern(const std::string& path, TGridItem& grid) {
  errno = 0;
  TFile file = TFile::OpenForRead(path);
  if (!file.IsOpen()) {
    const int openError = errno;  // set when the open itself failed
    struct stat st;
    const bool special = ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    Complain("cannot open pattern file '" + path +
             "': " + (special || openError == 0 ? "not a regular file" : std::strerror(openError)));
    return false;
  }
  if (!grid.ReadFrom(file)) {
    Complain("cannot read pattern file '" + path + "': " + std::strerror(errno));
    return false;
  }
  return true;
}

// Pattern file → Standard MIDI File at slider position `speed`. Returns the exit status.
int ExportMidi(const std::string& patternPath, const std::string& outPath, int32_t speed) {
  TGridItem grid(GridColumns, GridRows);
  if (!ReadPattern(patternPath, grid)) return ExitFailed;
  // The safe save keeps an existing output untouched and leaves no partial file on failure.
  TSafeSave out(outPath);
  if (!out.IsOpen()) {
    Complain("cannot create '" + outPath + "': " + out.ErrorText());
    return ExitFailed;
  }
  WriteGridAsMidi(out, grid, TickPeriodOf(speed));
  if (!out.Commit()) {
    Complain("cannot write '" + outPath + "': " + out.ErrorText());
    return ExitFailed;
  }
  return ExitDone;
}

// The pattern's name for the title tag: the file's name without its folder and its .lgr.
std::string PatternTitle(const std::string& patternPath) {
  const std::filesystem::path name = std::filesystem::path(patternPath).filename();
  return LowerCase(name.extension().string()) == ".lgr" ? name.stem().string() : name.string();
}

// Pattern file → sound as the program plays it, in `format`. Returns the exit status.
int ExportAudio(const std::string& patternPath, const std::string& outPath, int32_t speed,
                const TSoundFormat& format, std::optional<double> quality) {
  TGridItem grid(GridColumns, GridRows);
  if (!ReadPattern(patternPath, grid)) return ExitFailed;
  return ExportSound(grid, outPath, speed, format, quality,
                     {.Title = PatternTitle(patternPath), .Software = Software()});
}

// What to write: a MIDI file, or sound in one of the sound formats.
struct TOutputKind {
  const TSoundFormat* Sound = nullptr;  // null for MIDI
};

// The kind called `name` by --format (any case), or by an extension without its dot.
std::optional<TOutputKind> OutputKindNamed(const std::string& name) {
  if (const std::string lower = LowerCase(name); lower == "mid") return TOutputKind{};
  if (const TSoundFormat* format = SoundFormatNamed(name)) return TOutputKind{format};
  return std::nullopt;
}

// The kind the output name's extension tells (any case), or nullopt.
std::optional<TOutputKind> OutputKindOf(const std::string& outPath) {
  const std::string ext = LowerCase(std::filesystem::path(outPath).extension().string());
  if (ext.size() < 2) return std::nullopt;
  return OutputKindNamed(ext == ".midi" ? "mid" : ext.substr(1));
}

struct TArguments {
  std::string PatternPath;
  std::string OutPath;
  int32_t Speed = 0;
  std::optional<TOutputKind> Kind;  // from --format
  std::string KindName;             // as --format gave it
  std::optional<double> Quality;    // from --quality
};

// Parses the command line; nullopt, after a message, when it is not usable.
std::optional<TArguments> ParseArguments(TCommandLine& line) {
  TArguments args;
  std::vector<std::string> names;
  bool speedSeen = false;
  const std::string formatNames = "mid, wav, flac, ogg, opus or mp3";
  while (line.Next()) {
    if (line.TakeHelpOrVersion()) return args;
    const std::string& arg = line.Arg;
    if (!line.FirstTime((arg == "--speed" && speedSeen) || (arg == "--format" && args.Kind) ||
                        (arg == "--quality" && args.Quality)))
      return std::nullopt;
    if (arg == "--speed") {
      const auto speed = line.IntegerValue(SpeedMin, SpeedMax, "a value from -100 to 100");
      if (!speed) return std::nullopt;
      args.Speed = *speed;
      speedSeen = true;
      continue;
    }
    if (arg == "--format") {
      const auto value = line.Value("a format: " + formatNames);
      if (!value) return std::nullopt;
      args.Kind = OutputKindNamed(*value);
      if (!args.Kind) {
        Complain("unknown format '" + *value + "': the formats are " + formatNames);
        return std::nullopt;
      }
      args.KindName = *value;
      continue;
    }
    if (arg == "--quality") {
      const auto value = line.Value("a value from 0 to 1");
      if (!value) return std::nullopt;
      double quality = -1;
      const auto [end, error] =
          std::from_chars(value->data(), value->data() + value->size(), quality);
      // Written as !(in range) so that a NaN is refused too.
      if (error != std::errc() || end != value->data() + value->size() ||
          !(quality >= 0 && quality <= 1)) {
        Complain("--quality must be a number from 0 to 1, not '" + *value + "'");
        return std::nullopt;
      }
      args.Quality = quality;
      continue;
    }
    if (line.IsOption()) {
      line.RefuseOption();
      return std::nullopt;
    }
    names.push_back(arg);
  }
  if (names.size() != 2) {
    Complain(names.size() < 2 ? "expected a pattern file and an output file (try --help)"
                              : "too many arguments (try --help)");
    return std::nullopt;
  }
  args.PatternPath = names[0];
  args.OutPath = names[1];
  if (!args.Kind) {
    args.Kind = OutputKindOf(args.OutPath);
    if (!args.Kind) {
      Complain("cannot tell the format of '" + args.OutPath + "' from its name: it must end in " +
               ".mid, .midi, .wav, .flac, .ogg, .opus or .mp3, or give --format");
      return std::nullopt;
    }
    args.KindName = LowerCase(std::filesystem::path(args.OutPath).extension().string());
  }
  if (args.Quality && (args.Kind->Sound == nullptr || !args.Kind->Sound->Lossy)) {
    Complain("--quality applies to " + LossyNames() + " only, not to " + args.KindName +
             (args.Kind->Sound != nullptr ? " (lossless)" : ""));
    return std::nullopt;
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProcessForSaving();
  FitMallocToAddressLimit();
  RemoveSaveLitterOnSignals();
  TCommandLine line(Tool, argc, argv);
  const std::optional<TArguments> args = ParseArguments(line);
  if (!args) return ExitUsage;
  if (line.Help || line.Version) {
    line.ShowHelpOrVersion(Usage());
    return ExitDone;
  }
  try {
    if (args->Kind->Sound == nullptr)
      return ExportMidi(args->PatternPath, args->OutPath, args->Speed);
    return ExportAudio(args->PatternPath, args->OutPath, args->Speed, *args->Kind->Sound,
                       args->Quality);
  } catch (const std::bad_alloc&) {
    // Unwinding has removed any new file; an existing output is as it was.
    Complain("out of memory");
    return ExitFailed;
  }
}
