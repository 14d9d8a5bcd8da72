// SPDX-License-Identifier: GPL-2.0-or-later
// The export's sound branch under an address-space limit set just above what the process
// already has, so that each run meets memory running out at one chosen place: the render's own
// buffer, or the SoundFont load. Each run is a child process, since the limit stays with it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/tick_engine.h"
#include "export/sound_export.h"
#include "export/wav_export.h"
#include "model/grid_item.h"
#include "platform/audio/soundfont_need.h"
#include "platform/audio/synthesizer.h"
#include "platform/memory/address_space.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t MiB = 1 << 20;
constexpr int32_t SlowestSpeed = SpeedMax;  // the longest render

// The address space the process has now, bytes.
int64_t AddressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  int64_t pages = 0;
  statm >> pages;
  return pages * ::sysconf(_SC_PAGESIZE);
}

// What a child that exported with `room` bytes of address space beyond what it had gave.
struct TLimitedRun {
  int Status = -1;  // exit status, -1 when a signal ended it
  int Signal = 0;
  std::string Err;  // stderr
};

class ExportUnderMemoryLimit : public TTempDirTest {
 protected:
  ExportUnderMemoryLimit() : TTempDirTest("lumigrid-memory") {}

  TLimitedRun ExportWithRoom(int64_t room) const {
    const std::string out = PathOf("out.wav"), err = PathOf("stderr");
    TGridItem pattern(GridColumns, GridRows);
    for (int32_t c = 0; c < GridColumns; ++c) pattern.Set(c % GridRows, c, 1 + c % 8);
    const pid_t child = ::fork();
    if (child == 0) {
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (e < 0 || ::dup2(e, 2) < 0) ::_exit(126);
      const int64_t limit = AddressSpaceInUse() + room;
      const struct rlimit as = {rlim_t(limit), rlim_t(limit)};
      if (::setrlimit(RLIMIT_AS, &as) != 0) ::_exit(126);
      FitMallocToAddressLimit();
      ::_exit(ExportSound(pattern, out, SlowestSpeed, *SoundFormatNamed("wav"), {}, {}));
    }
    TLimitedRun run;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
      if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
    }
    run.Err = ReadWholeFile<std::string>(err);
    fs::remove(err);
    return run;
  }
};

TEST_F(ExportUnderMemoryLimit, RunsOutAtEachPlaceWithAMessageAndNoFile) {
  if (::access(DefaultSoundFont, R_OK) != 0) GTEST_SKIP() << "no SoundFont at " << DefaultSoundFont;
  // The render's buffer: 16-bit stereo for one pass (two ticks a column) and the tail.
  const int64_t renderBytes = (int64_t(2 * GridColumns) * TickPeriodOf(SlowestSpeed) + WavTailMs) *
                              SynthSampleRate / 1000 * 4;
  const int64_t loadBytes = SoundFontLoadBytes(DefaultSoundFont);
  ASSERT_GT(loadBytes, 0);
  // Room for the synthesizer itself before its SoundFont: a few MB, 16 MB given.
  const int64_t synthBytes = 16 * MiB;
  struct TCase {
    const char* Where;
    int64_t Room;
    int Status;
    std::string Err;  // what stderr starts with
  } cases[] = {
      {"the render's buffer", renderBytes / 2, 1, "lumigrid-export: out of memory\n"},
      {"the SoundFont load", renderBytes + synthBytes + loadBytes / 2, 1,
       "lumigrid-export: out of memory: loading the SoundFont "},
      {"room for all", renderBytes + synthBytes + 2 * loadBytes + 64 * MiB, 0, ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Where);
    const TLimitedRun run = ExportWithRoom(c.Room);
    EXPECT_EQ(run.Signal, 0);
    EXPECT_EQ(run.Status, c.Status) << run.Err;
    EXPECT_EQ(run.Err.substr(0, c.Err.size()), c.Err);
    EXPECT_EQ(fs::exists(PathOf("out.wav")), c.Status == 0);
    fs::remove(PathOf("out.wav"));
  }
}

}  // namespace
