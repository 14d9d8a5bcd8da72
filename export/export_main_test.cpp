// Runs the lumigrid-export tool as a user would and checks its exit status, its messages and
// the files it leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "export.h"
#include "file.h"
#include "grid_item.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

// What one run of the tool gave.
struct TRun {
  int Status = -1;  // exit status, -1 when it did not exit normally
  std::string Out;  // stdout
  std::string Err;  // stderr
};

class ExportTool : public TTempDirTest {
 protected:
  ExportTool() : TTempDirTest("lumigrid-tool") {}

  void SetUp() override {
    TTempDirTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directory(Dir / "out");
  }

  // Runs the tool with `args`; a positive `fileSizeLimit` (bytes) makes writes beyond it fail
  // as on a full disk.
  TRun Run(const std::vector<std::string>& args, long fileSizeLimit = 0) const {
    const std::string out = PathOf("stdout"), err = PathOf("stderr");
    const pid_t child = ::fork();
    if (child == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
      if (fileSizeLimit > 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {rlim_t(fileSizeLimit), rlim_t(fileSizeLimit)};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
      }
      std::vector<char*> argv = {const_cast<char*>(LUMIGRID_EXPORT_TOOL)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    TRun run;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status))
      run.Status = WEXITSTATUS(status);
    run.Out = ReadWholeFile<std::string>(out);
    run.Err = ReadWholeFile<std::string>(err);
    return run;
  }

  // Names in the output folder, so that a partial or temporary file shows.
  std::vector<std::string> OutputFolder() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir / "out")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

const std::string SmallPattern = LUMIGRID_TESTDATA "/small.lgr";

TEST_F(ExportTool, HelpPrintsUsage) {
  const TRun run = Run({"--help"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Out.rfind("usage: lumigrid-export PATTERN.lgr OUT.mid [--speed N]\n", 0), 0u);
  EXPECT_EQ(run.Err, "");
}

TEST_F(ExportTool, BadArgumentsAreRefusedWithOneLine) {
  const std::string out = PathOf("out/x.mid");
  const std::vector<std::vector<std::string>> cases = {
      {},
      {SmallPattern},
      {SmallPattern, out, "extra"},
      {SmallPattern, out, "--tempo", "3"},
      {SmallPattern, out, "-s"},
      {SmallPattern, out, "--speed"},
      {SmallPattern, out, "--speed", "101"},
      {SmallPattern, out, "--speed", "-101"},
      {SmallPattern, out, "--speed", "1.5"},
      {SmallPattern, out, "--speed", "ten"},
      {SmallPattern, out, "--speed", "10x"},
      {SmallPattern, out, "--speed", ""},
      {SmallPattern, out, "--speed", "99999999999"},
      {SmallPattern, out, "--speed", "1", "--speed", "2"},
      {SmallPattern, PathOf("out/x.lgr")},
      {SmallPattern, PathOf("out/x.wav.txt")},
      {SmallPattern, PathOf("out/mid")},
      {SmallPattern, PathOf("out/x.mid.lgr")},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += " '" + a + "'";
    const TRun run = Run(args);
    EXPECT_EQ(run.Status, 2) << shown;
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << shown << ": " << run.Err;
    EXPECT_EQ(run.Err.rfind("lumigrid-export: ", 0), 0u) << shown;
    EXPECT_EQ(run.Out, "") << shown;
  }
  EXPECT_TRUE(OutputFolder().empty());
}

TEST_F(ExportTool, WritesWhatTheSaveCommandWrites) {
  const std::string out = PathOf("out/small.mid");
  const TRun run = Run({SmallPattern, out});
  EXPECT_EQ(run.Status, 0) << run.Err;
  EXPECT_EQ(run.Err, "");
  EXPECT_EQ(ReadWholeFile<std::string>(out),
            ReadWholeFile<std::string>(LUMIGRID_TESTDATA "/small.mid"));
}

TEST_F(ExportTool, SpeedSetsTheTempoAndAnyMidiExtensionIsTaken) {
  TGridItem grid(GridColumns, GridRows);
  {
    TFile pattern = TFile::OpenForRead(SmallPattern);
    ASSERT_TRUE(pattern.IsOpen());
    grid.ReadFrom(pattern);
  }
  struct TCase {
    std::string Speed;
    std::string Name;
    int32_t TickPeriod;
  };
  const TCase cases[] = {{"-100", "a.MID", 80}, {"100", "b.Midi", 280}, {"0", "c.midi", 180}};
  for (const TCase& c : cases) {
    const std::string expected = PathOf("expected.mid");
    {
      TSafeSave file(expected);
      WriteGridAsMidi(file, grid, c.TickPeriod);
      ASSERT_TRUE(file.Commit());
    }
    const TRun run = Run({"--speed", c.Speed, SmallPattern, PathOf("out/" + c.Name)});
    EXPECT_EQ(run.Status, 0) << c.Name << ": " << run.Err;
    EXPECT_EQ(ReadWholeFile<std::string>(PathOf("out/" + c.Name)),
              ReadWholeFile<std::string>(expected))
        << c.Name;
  }
}

TEST_F(ExportTool, UnreadablePatternIsNamedAndNothingIsWritten) {
  const std::string out = PathOf("out/x.mid");
  // Missing, a folder, and a file whose read fails with an I/O error.
  const std::string cases[] = {PathOf("missing.lgr"), Dir.string(), "/proc/self/mem"};
  for (const std::string& pattern : cases) {
    const TRun run = Run({pattern, out});
    EXPECT_EQ(run.Status, 1) << pattern;
    EXPECT_NE(run.Err.find("'" + pattern + "'"), std::string::npos) << run.Err;
    EXPECT_EQ(std::count(run.Err.begin(), run.Err.end(), '\n'), 1) << run.Err;
  }
  EXPECT_TRUE(OutputFolder().empty());
}

TEST_F(ExportTool, UnwritableOutputIsNamedAndLeavesNoFile) {
  fs::create_directory(Dir / "out" / "folder.mid");
  // A folder that does not exist, and a name taken by a folder.
  const std::string cases[] = {PathOf("out/missing/x.mid"), PathOf("out/folder.mid")};
  for (const std::string& out : cases) {
    const TRun run = Run({SmallPattern, out});
    EXPECT_EQ(run.Status, 1) << out;
    EXPECT_NE(run.Err.find("'" + out + "'"), std::string::npos) << run.Err;
  }
  EXPECT_EQ(OutputFolder(), std::vector<std::string>{"folder.mid"});
  EXPECT_TRUE(fs::is_empty(Dir / "out" / "folder.mid"));
}

TEST_F(ExportTool, FailedWriteLeavesAnExistingOutputUntouched) {
  const std::string out = PathOf("out/x.mid");
  WriteWholeFile(out, "previous contents");
  // The export is 899 bytes; a 500-byte limit makes its write fail midway.
  const TRun run = Run({SmallPattern, out}, 500);
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("'" + out + "'"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadWholeFile<std::string>(out), "previous contents");
  EXPECT_EQ(OutputFolder(), std::vector<std::string>{"x.mid"});
}

}  // namespace
