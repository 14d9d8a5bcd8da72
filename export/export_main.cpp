// lumigrid-export: writes a pattern file in another form without the window, the way the Save
// command writes a session under a .mid name. The window program itself reads no command line;
// only this tool does.
//
//   lumigrid-export PATTERN.lgr OUT.mid [--speed N]
//   lumigrid-export PATTERN.lgr OUT.wav [--speed N]
//
// Exit status: 0 done, 1 the pattern could not be read, the output not written (a message names
// the file and the cause; the output is then left as it was) or memory ran out, 2 bad arguments,
// 128 + the signal when SIGINT, SIGTERM or SIGHUP ended it (no new file is left behind).

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine.h"
#include "export.h"
#include "file.h"
#include "grid_item.h"
#include "memory.h"
#include "wav_export.h"

namespace {

constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

constexpr std::string_view Usage =
    "usage: lumigrid-export PATTERN.lgr OUT.mid [--speed N]\n"
    "       lumigrid-export PATTERN.lgr OUT.wav [--speed N]\n"
    "Writes the pattern file PATTERN.lgr as the Standard MIDI File OUT.mid (or .midi), the way\n"
    "LUMIGRID saves a session under a MIDI name, or renders one pass over it (plus a 2-second\n"
    "tail) to OUT.wav through the built-in synthesizer, 44.1 kHz 16-bit stereo.\n"
    "  --speed N  speed slider position, -100 (fastest) to 100 (slowest); default 0.\n"
    "             The tick period is N + 180 ms.\n"
    "  --help     show this text\n";

// Reports a failure on stderr as one line.
void Complain(const std::string& text) {
  std::cerr << "lumigrid-export: " << text << "\n";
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

// Pattern file → WAV audio as the program plays it. Returns the exit status.
int ExportAudio(const std::string& patternPath, const std::string& outPath, int32_t speed) {
  TGridItem grid(GridColumns, GridRows);
  if (!ReadPattern(patternPath, grid)) return ExitFailed;
  return ExportWav(grid, outPath, speed);
}

// One kind of output, chosen by the output name's extension (lower case, with its dot).
struct TOutputKind {
  std::vector<std::string> Extensions;
  int (*Export)(const std::string& patternPath, const std::string& outPath, int32_t speed);
};

const TOutputKind OutputKinds[] = {
    {{".mid", ".midi"}, ExportMidi},
    {{".wav"}, ExportAudio},
};

const TOutputKind* OutputKindOf(const std::string& outPath) {
  std::string ext = std::filesystem::path(outPath).extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return char(std::tolower(c)); });
  for (const TOutputKind& kind : OutputKinds)
    if (std::find(kind.Extensions.begin(), kind.Extensions.end(), ext) != kind.Extensions.end())
      return &kind;
  return nullptr;
}

struct TArguments {
  bool Help = false;
  std::string PatternPath;
  std::string OutPath;
  int32_t Speed = 0;
};

// Parses the command line; nullopt, after a message, when it is not usable.
std::optional<TArguments> ParseArguments(int argc, char** argv) {
  TArguments args;
  std::vector<std::string> names;
  bool speedSeen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      args.Help = true;
      return args;
    }
    if (arg == "--speed") {
      if (speedSeen) {
        Complain("--speed given more than once");
        return std::nullopt;
      }
      if (i + 1 >= argc) {
        Complain("--speed needs a value from -100 to 100");
        return std::nullopt;
      }
      const std::string value = argv[++i];
      int32_t speed = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), speed);
      if (error != std::errc() || end != value.data() + value.size() || speed < SpeedMin ||
          speed > SpeedMax) {
        Complain("--speed must be an integer from -100 to 100, not '" + value + "'");
        return std::nullopt;
      }
      args.Speed = speed;
      speedSeen = true;
      continue;
    }
    if (arg.size() > 1 && arg[0] == '-') {
      Complain("unknown option '" + arg + "' (try --help)");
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
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  PrepareProcessForSaving();
  FitMallocToAddressLimit();
  RemoveSaveLitterOnSignals();
  const std::optional<TArguments> args = ParseArguments(argc, argv);
  if (!args) return ExitUsage;
  if (args->Help) {
    std::cout << Usage;
    return ExitDone;
  }
  const TOutputKind* kind = OutputKindOf(args->OutPath);
  if (kind == nullptr) {
    Complain("cannot tell the output kind of '" + args->OutPath +
             "': its name must end in .mid, .midi or .wav");
    return ExitUsage;
  }
  try {
    return kind->Export(args->PatternPath, args->OutPath, args->Speed);
  } catch (const std::bad_alloc&) {
    // Unwinding has removed any new file; an existing output is as it was.
    Complain("out of memory");
    return ExitFailed;
  }
}
