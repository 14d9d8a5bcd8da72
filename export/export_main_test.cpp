// Runs the lumigrid-export tool as a user would and checks its exit status, its messages and
// the files it leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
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
  int Signal = 0;   // the signal that ended it, when one did
  std::string Out;  // stdout
  std::string Err;  // stderr
};

// How a run is set up beyond its arguments.
struct TRunOptions {
  long FileSizeLimit = 0;  // bytes; writes beyond it fail as on a full disk (0: none)
  long MemoryLimit = 0;    // bytes of address space (0: no limit)
  int Signal = 0;          // sent SignalAfterMs after the start (0: none)
  int SignalAfterMs = 0;
  bool WithoutProc = false;  // /proc hidden, so that new files cannot be unnamed
};

class ExportTool : public TTempDirTest {
 protected:
  ExportTool() : TTempDirTest("lumigrid-tool") {}

  void SetUp() override {
    TTempDirTest::SetUp();
    if (HasFatalFailure()) return;
    fs::create_directory(Dir / "out");
  }

  // Runs the tool with `args`, with the signal dispositions the test runner has (SIGXFSZ ends
  // a process by default). Status 125: WithoutProc could not be set up.
  TRun Run(const std::vector<std::string>& args, const TRunOptions& options = {}) const {
    const long fileSizeLimit = options.FileSizeLimit, memoryLimit = options.MemoryLimit;
    const std::string out = PathOf("stdout"), err = PathOf("stderr");
    const pid_t child = ::fork();
    if (child == 0) {
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0) ::_exit(126);
      for (auto [resource, bytes] :
           {std::pair{RLIMIT_FSIZE, fileSizeLimit}, std::pair{RLIMIT_AS, memoryLimit}}) {
        const struct rlimit limit = {rlim_t(bytes), rlim_t(bytes)};
        if (bytes > 0 && ::setrlimit(resource, &limit) != 0) ::_exit(126);
      }
      if (options.WithoutProc &&
          (::unshare(CLONE_NEWNS) != 0 ||
           ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
           ::mount("lumigrid-noproc", "/proc", "tmpfs", 0, nullptr) != 0))
        ::_exit(125);
      std::vector<char*> argv = {const_cast<char*>(LUMIGRID_EXPORT_TOOL)};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (child > 0 && options.Signal != 0) {
      ::usleep(useconds_t(options.SignalAfterMs) * 1000);
      ::kill(child, options.Signal);
    }
    TRun run;
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
      if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
    }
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
  // The export is 899 bytes; a 500-byte limit makes its write fail midway. SIGXFSZ has its
  // default action here: the tool itself must turn it into an error.
  const TRun run = Run({SmallPattern, out}, {.FileSizeLimit = 500});
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("'" + out + "'"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("File too large"), std::string::npos) << run.Err;
  EXPECT_EQ(ReadWholeFile<std::string>(out), "previous contents");
  EXPECT_EQ(OutputFolder(), std::vector<std::string>{"x.mid"});
}

// Past a size limit every kind of output fails with the real cause, and leaves no file.
TEST_F(ExportTool, SizeLimitNamesTheRealCause) {
  for (const std::string name : {"new.mid", "new.wav"}) {
    const TRun run = Run({SmallPattern, PathOf("out/" + name)}, {.FileSizeLimit = 500});
    EXPECT_EQ(run.Status, 1) << name;
    EXPECT_NE(run.Err.find("'" + PathOf("out/" + name) + "': File too large\n"), std::string::npos)
        << run.Err;
  }
  EXPECT_TRUE(OutputFolder().empty());
}

// Where the output name leads: links are followed and kept, a file with other names keeps them,
// and a name that leads to anything but a regular file is refused before anything is written.
TEST_F(ExportTool, OutputThroughLinks) {
  const std::string expected = ReadWholeFile<std::string>(LUMIGRID_TESTDATA "/small.mid");
  WriteWholeFile(PathOf("out/target.mid"), "old");
  WriteWholeFile(PathOf("out/linked.mid"), "old");
  fs::create_hard_link(PathOf("out/linked.mid"), PathOf("out/other.mid"));
  fs::create_symlink("target.mid", PathOf("out/link.mid"));
  fs::create_symlink("created.mid", PathOf("out/dangling.mid"));
  fs::create_symlink("../fifo", PathOf("out/to-fifo.mid"));
  ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0);
  // A device of our own like /dev/null, so that a faulty tool cannot replace the system's.
  const bool device = ::mknod(PathOf("null").c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
  fs::create_symlink(device ? "../null" : "../fifo", PathOf("out/to-null.mid"));
  struct TCase {
    std::string Name;    // the output name given
    std::string Target;  // the file that gets the export; "" when refused
  };
  const TCase cases[] = {{"link.mid", "target.mid"},
                         {"dangling.mid", "created.mid"},
                         {"linked.mid", "other.mid"},
                         {"to-fifo.mid", ""},
                         {"to-null.mid", ""}};
  for (const TCase& c : cases) {
    const TRun run = Run({SmallPattern, PathOf("out/" + c.Name)});
    if (c.Target.empty()) {
      EXPECT_EQ(run.Status, 1) << c.Name;
      EXPECT_NE(run.Err.find("': not a regular file\n"), std::string::npos) << run.Err;
      continue;
    }
    EXPECT_EQ(run.Status, 0) << c.Name << ": " << run.Err;
    EXPECT_EQ(ReadWholeFile<std::string>(PathOf("out/" + c.Target)), expected) << c.Name;
  }
  EXPECT_TRUE(fs::is_symlink(PathOf("out/link.mid")));
  EXPECT_TRUE(fs::is_symlink(PathOf("out/dangling.mid")));
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("out/linked.mid")), expected);
  EXPECT_TRUE(fs::is_fifo(PathOf("fifo")));
  if (device) {
    EXPECT_TRUE(fs::is_character_file(PathOf("null")));
  }
  EXPECT_EQ(OutputFolder(),
            (std::vector<std::string>{"created.mid", "dangling.mid", "link.mid", "linked.mid",
                                      "other.mid", "target.mid", "to-fifo.mid", "to-null.mid"}));
}

// A WAV output that cannot be created is told before the render; a full disk is told as such.
TEST_F(ExportTool, UnwritableWavOutputIsToldFirst) {
  // With too little memory for a render, only a check made before it can give this message.
  const std::string out = PathOf("out/missing/x.wav");
  const TRun run = Run({SmallPattern, out}, {.MemoryLimit = 55l << 20});
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("cannot create '" + out + "': No such file or directory\n"),
            std::string::npos)
      << run.Err;
}

TEST_F(ExportTool, FullDiskNamesTheRealCause) {
  const std::string mount = PathOf("out/full");
  fs::create_directory(mount);
  if (::mount("lumigrid-full", mount.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (needs root and mount rights): "
                 << std::strerror(errno);
  for (const std::string name : {"x.mid", "x.wav"}) {
    const TRun run = Run({SmallPattern, mount + "/" + name, "--speed", "-100"});
    EXPECT_EQ(run.Status, name == "x.mid" ? 0 : 1) << name << ": " << run.Err;
    if (name == "x.wav") {
      EXPECT_NE(run.Err.find("': No space left on device\n"), std::string::npos) << run.Err;
    }
  }
  EXPECT_TRUE(fs::exists(mount + "/x.mid"));
  EXPECT_FALSE(fs::exists(mount + "/x.wav"));
  EXPECT_EQ(std::distance(fs::directory_iterator(mount), fs::directory_iterator()), 1);
  ::umount2(mount.c_str(), MNT_DETACH);
}

// A signal that ends the tool at any moment of a WAV export leaves the output either complete
// (the save was done) or as it was, and nothing else; the status tells that a signal ended it.
// A signal that comes while the program is still being loaded ends it before it has a handler.
// Where new files cannot be unnamed (here: no /proc) the tool removes its named one itself.
TEST_F(ExportTool, SignalsLeaveNoTemporaryFile) {
  if (access("/usr/share/sounds/sf2/default-GM.sf2", R_OK) != 0) GTEST_SKIP() << "no SoundFont";
  const std::string out = PathOf("out/x.wav");
  ASSERT_EQ(Run({SmallPattern, out}).Status, 0);
  const std::string complete = ReadWholeFile<std::string>(out);
  const bool canHideProc = Run({SmallPattern, out}, {.WithoutProc = true}).Status == 0;
  struct TCase {
    int Signal;
    int AfterMs;
    bool WithoutProc;
  };
  std::vector<TCase> cases;
  for (bool withoutProc : {false, true}) {
    if (withoutProc && !canHideProc) {
      std::cerr << "cannot hide /proc here (needs root): named new files are not tried\n";
      continue;
    }
    for (int ms = 0; ms <= 600; ms += 25) cases.push_back({SIGTERM, ms, withoutProc});
    for (int ms : {50, 150, 250}) {
      cases.push_back({SIGINT, ms, withoutProc});
      cases.push_back({SIGHUP, ms, withoutProc});
    }
  }
  int handled = 0;
  for (const TCase& c : cases) {
    WriteWholeFile(out, "old");
    const TRun run =
        Run({SmallPattern, out},
            {.Signal = c.Signal, .SignalAfterMs = c.AfterMs, .WithoutProc = c.WithoutProc});
    const std::string shown = std::string(strsignal(c.Signal)) + " after " +
                              std::to_string(c.AfterMs) + " ms" +
                              (c.WithoutProc ? " without /proc" : "");
    const std::string now = ReadWholeFile<std::string>(out);
    EXPECT_TRUE(now == complete || now == "old") << shown << ": " << now.size() << " bytes";
    if (run.Status == 0) {
      EXPECT_TRUE(now == complete) << shown;
    }
    if (run.Status > 0) {
      ++handled;
      EXPECT_EQ(run.Status, 128 + c.Signal) << shown << ": " << run.Err;
    }
    if (run.Status < 0) {
      EXPECT_EQ(run.Signal, c.Signal) << shown;
    }
    EXPECT_EQ(OutputFolder(), std::vector<std::string>{"x.wav"}) << shown;
  }
  EXPECT_GT(handled, 0) << "no signal came while an export ran";
}

// Short of memory the tool says so and leaves nothing; it never aborts. The limit at which that
// happens depends on the libraries' sizes, so a range of limits is tried, each with a clean end.
TEST_F(ExportTool, OutOfMemoryIsAMessage) {
  const std::string out = PathOf("out/x.wav");
  int outOfMemory = 0;
  for (long mb = 40; mb <= 120; mb += 5) {
    const TRun run = Run({SmallPattern, out, "--speed", "100"}, {.MemoryLimit = mb << 20});
    const std::string shown = std::to_string(mb) + " MB: " + run.Err;
    ASSERT_NE(run.Status, -1) << shown;
    if (run.Status == 0) {
      fs::remove(out);
      continue;
    }
    EXPECT_EQ(run.Status, 1) << shown;
    const size_t last = run.Err.rfind("lumigrid-export: ");
    EXPECT_NE(last, std::string::npos) << shown;
    if (run.Err.find("lumigrid-export: out of memory\n") != std::string::npos) ++outOfMemory;
    EXPECT_TRUE(OutputFolder().empty()) << shown;
  }
  EXPECT_GT(outOfMemory, 0) << "no limit between 40 and 120 MB ran out of memory in the render";
}

}  // namespace
