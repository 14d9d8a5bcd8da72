// SPDX-License-Identifier: GPL-2.0-or-later
// Runs the lumigrid-export tool as a user would and checks its exit status, its messages and
// the files it leaves.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "model/grid_item.h"
#include "platform/file/posix_file.h"
#include "smf/pattern_export.h"
#include "testsupport/small_file_system.h"
#include "testsupport/temp_dir.h"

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
  long FileSizeLimit = 0;    // bytes; writes beyond it fail as on a full disk (0: none)
  long MemoryLimit = 0;      // bytes of address space (0: no limit)
  int Signal = 0;            // sent once the tool is held at HoldAt (0: none)
  const char* HoldAt = "";   // the call the tool is held at until the signal comes (hold_call.cpp)
  int HoldNth = 1;           // which of those calls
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
  // a process by default). Status 125: WithoutProc could not be set up. Its output comes through
  // pipes, which a file-size limit leaves whole, however long the paths in a message are. With
  // a signal, the tool is held at the chosen call, the signal sent once it is there, and
  // `*held` tells whether it ever got there.
  TRun Run(const std::vector<std::string>& args, const TRunOptions& options = {},
           bool* held = nullptr) const {
    const long fileSizeLimit = options.FileSizeLimit, memoryLimit = options.MemoryLimit;
    int out[2] = {-1, -1}, err[2] = {-1, -1}, hold[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 ||
        (options.Signal != 0 && ::pipe2(hold, O_CLOEXEC) != 0)) {
      ADD_FAILURE() << "no pipe: " << std::strerror(errno);
      for (int fd : {out[0], out[1], err[0], err[1], hold[0], hold[1]})
        if (fd >= 0) ::close(fd);
      return {};
    }
    // Made before the fork: the child only sets them.
    const std::string holdFd = std::to_string(hold[1]), holdNth = std::to_string(options.HoldNth),
                      holdUnder = PathOf("out/");
    const pid_t child = ::fork();
    if (child == 0) {
      if (::dup2(out[1], 1) < 0 || ::dup2(err[1], 2) < 0) ::_exit(126);
      if (options.Signal != 0 && (::fcntl(hold[1], F_SETFD, 0) != 0 ||
                                  ::setenv("LD_PRELOAD", LUMIGRID_HOLD_CALL, 1) != 0 ||
                                  ::setenv("LUMIGRID_HOLD_CALL", options.HoldAt, 1) != 0 ||
                                  ::setenv("LUMIGRID_HOLD_NTH", holdNth.c_str(), 1) != 0 ||
                                  ::setenv("LUMIGRID_HOLD_UNDER", holdUnder.c_str(), 1) != 0 ||
                                  ::setenv("LUMIGRID_HOLD_FD", holdFd.c_str(), 1) != 0))
        ::_exit(126);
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
    ::close(out[1]);
    ::close(err[1]);
    if (options.Signal != 0) {
      ::close(hold[1]);
      // A byte when the tool is held; the end of the pipe, with none, when it ended first.
      char byte = 0;
      ssize_t n;
      while ((n = ::read(hold[0], &byte, 1)) < 0 && errno == EINTR) {
      }
      ::close(hold[0]);
      if (held != nullptr) *held = n == 1;
      if (child > 0 && n == 1) ::kill(child, options.Signal);
    }
    TRun run;
    // Both pipes are read together, so that a child that fills one never waits for the other.
    pollfd ends[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* texts[2] = {&run.Out, &run.Err};
    for (int open = 2; open > 0;) {
      if (::poll(ends, 2, -1) < 0 && errno != EINTR) break;
      for (int i = 0; i < 2; ++i) {
        if (ends[i].fd < 0 || ends[i].revents == 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
        if (n > 0) texts[i]->append(buffer, size_t(n));
        if (n > 0 || (n < 0 && errno == EINTR)) continue;
        ::close(ends[i].fd);
        ends[i].fd = -1;  // poll passes over it from now on
        --open;
      }
    }
    for (const pollfd& end : ends)
      if (end.fd >= 0) ::close(end.fd);
    int status = 0;
    if (child > 0 && ::waitpid(child, &status, 0) == child) {
      if (WIFEXITED(status)) run.Status = WEXITSTATUS(status);
      if (WIFSIGNALED(status)) run.Signal = WTERMSIG(status);
    }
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

// The sound formats, each with what libsndfile must find in its file.
struct TSoundCase {
  std::string Name;  // the extension without its dot, and the --format value
  int Format;        // libsndfile's container | encoding
  int Rate;          // frames per second
};
const TSoundCase SoundCases[] = {
    {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100},
    {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100},
    {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100},
    {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000},
    {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 44100},
};

// What libsndfile reads in the file at `path`: its format, rate, length and title ("?" when it
// cannot open it).
struct TSoundInfo {
  int Format = 0;
  int Rate = 0;
  int Channels = 0;
  int64_t Frames = 0;
  std::string Title = "?";
};
TSoundInfo SoundInfoOf(const std::string& path) {
  TSoundInfo out;
  SF_INFO info{};
  SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &info);
  if (sound == nullptr) return out;
  const char* title = sf_get_string(sound, SF_STR_TITLE);
  out = {info.format, info.samplerate, info.channels, info.frames, title != nullptr ? title : ""};
  sf_close(sound);
  return out;
}

TEST_F(ExportTool, HelpAndVersion) {
  TRun run = Run({"--help"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Out.rfind("usage: lumigrid-export PATTERN.lgr OUT [--speed N] [--format FMT] "
                          "[--quality Q]\n       lumigrid-export --help | --version\n",
                          0),
            0u)
      << run.Out;
  for (const std::string name : {"mid", "wav", "flac", "ogg", "opus", "mp3"})
    EXPECT_NE(run.Out.find("\n  " + name + " "), std::string::npos) << name;
  for (const std::string option : {"--speed N", "--format FMT", "--quality Q", "Exit status"})
    EXPECT_NE(run.Out.find(option), std::string::npos) << option;
  EXPECT_EQ(run.Err, "");

  run = Run({"--version"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Out, "lumigrid-export " LUMIGRID_VERSION "\n");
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
      {SmallPattern, PathOf("out/x.aiff")},
      {SmallPattern, PathOf("out/x.")},
      {SmallPattern, out, "--format"},
      {SmallPattern, out, "--format", "vorbis"},
      {SmallPattern, out, "--format", ""},
      {SmallPattern, out, "--format", "ogg", "--format", "mp3"},
      {SmallPattern, PathOf("out/x.ogg"), "--quality"},
      {SmallPattern, PathOf("out/x.ogg"), "--quality", "1.5"},
      {SmallPattern, PathOf("out/x.ogg"), "--quality", "-0.1"},
      {SmallPattern, PathOf("out/x.ogg"), "--quality", "nan"},
      {SmallPattern, PathOf("out/x.ogg"), "--quality", "0.5x"},
      {SmallPattern, PathOf("out/x.ogg"), "--quality", "0,5"},
      {SmallPattern, PathOf("out/x.ogg"), "--quality", "0.5", "--quality", "0.6"},
      // Lossless and MIDI output take no quality, whether named or chosen.
      {SmallPattern, PathOf("out/x.flac"), "--quality", "0.5"},
      {SmallPattern, PathOf("out/x.wav"), "--quality", "0.5"},
      {SmallPattern, out, "--quality", "0.5"},
      {SmallPattern, PathOf("out/x.ogg"), "--format", "flac", "--quality", "0.5"},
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

// The extension chooses the format in any case; --format chooses it whatever the name. Every
// sound file decodes to the pass and its tail, in stereo at its rate, titled by the pattern.
TEST_F(ExportTool, FormatByExtensionOrOption) {
  const std::string midi = ReadWholeFile<std::string>(LUMIGRID_TESTDATA "/small.mid");
  struct TCase {
    std::vector<std::string> Options;
    std::string Name;
    int Format;  // 0: the MIDI file
  };
  std::vector<TCase> cases = {{{"--format", "MID"}, "no-extension", 0},
                              {{"--format", "mid"}, "named.wav", 0},
                              {{"--format", "Opus"}, "named.mp3", SoundCases[3].Format}};
  for (const TSoundCase& c : SoundCases) {
    std::string upper = c.Name;
    for (char& ch : upper) ch = char(std::toupper(uint8_t(ch)));
    cases.push_back({{}, "small." + c.Name, c.Format});
    cases.push_back({{}, "SMALL." + upper, c.Format});
    cases.push_back({{"--format", upper}, "small-" + c.Name, c.Format});
  }
  // One pass of 64 ticks at 80 ms plus the 2 s tail.
  const double seconds = 64 * 0.080 + 2;
  for (const TCase& c : cases) {
    // The MIDI file at the default speed is the fixture; the sound is rendered at the fastest.
    std::vector<std::string> args = {SmallPattern, PathOf("out/" + c.Name)};
    if (c.Format != 0) args.insert(args.end(), {"--speed", "-100"});
    args.insert(args.end(), c.Options.begin(), c.Options.end());
    const TRun run = Run(args);
    ASSERT_EQ(run.Status, 0) << c.Name << ": " << run.Err;
    EXPECT_EQ(run.Err, "") << c.Name;
    if (c.Format == 0) {
      EXPECT_TRUE(ReadWholeFile<std::string>(PathOf("out/" + c.Name)) == midi) << c.Name;
      continue;
    }
    const TSoundInfo info = SoundInfoOf(PathOf("out/" + c.Name));
    EXPECT_EQ(info.Format, c.Format) << c.Name;
    EXPECT_EQ(info.Channels, 2) << c.Name;
    EXPECT_EQ(info.Frames, int64_t(seconds * info.Rate + 0.5)) << c.Name;
    const bool wav = (c.Format & SF_FORMAT_TYPEMASK) == SF_FORMAT_WAV;
    EXPECT_EQ(info.Title, wav ? "" : "small") << c.Name;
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

// A size limit met while a sound format is written, a few headers in or halfway through the
// sound: the old file stays whole whether it is replaced or, having another name, overwritten in
// place, and a new name is left unmade; the message gives the real cause.
TEST_F(ExportTool, SizeLimitWhileEncodingKeepsTheOldFile) {
  for (const TSoundCase& c : SoundCases) {
    for (long limit : {100l, 60000l}) {
      const std::string shown = c.Name + " limited to " + std::to_string(limit) + " bytes";
      const std::string replaced = PathOf("out/replaced." + c.Name),
                        linked = PathOf("out/linked." + c.Name),
                        created = PathOf("out/created." + c.Name);
      WriteWholeFile(replaced, "previous contents");
      WriteWholeFile(linked, "previous contents");
      fs::create_hard_link(linked, PathOf("out/other." + c.Name));
      for (const std::string& out : {replaced, linked, created}) {
        const TRun run = Run({SmallPattern, out, "--speed", "-100"}, {.FileSizeLimit = limit});
        EXPECT_EQ(run.Status, 1) << shown << ", " << out;
        EXPECT_EQ(run.Err, "lumigrid-export: cannot write '" + out + "': File too large\n")
            << shown;
      }
      EXPECT_EQ(ReadWholeFile<std::string>(replaced), "previous contents") << shown;
      EXPECT_EQ(ReadWholeFile<std::string>(linked), "previous contents") << shown;
      EXPECT_EQ(OutputFolder(), (std::vector<std::string>{"linked." + c.Name, "other." + c.Name,
                                                          "replaced." + c.Name}))
          << shown;
      for (const std::string& name : OutputFolder()) fs::remove(PathOf("out/" + name));
    }
  }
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
  // With room to start but too little for a render, only a check made before it can give this
  // message. What starting takes depends on the machine's libraries, so it is searched for.
  long fails = 1, starts = 4096;  // MB
  ASSERT_EQ(Run({"--version"}, {.MemoryLimit = starts << 20}).Status, 0);
  while (starts - fails > 1) {
    const long mb = (fails + starts) / 2;
    (Run({"--version"}, {.MemoryLimit = mb << 20}).Status == 0 ? starts : fails) = mb;
  }
  const TRunOptions tight = {.MemoryLimit = (starts + 4) << 20};
  const std::string out = PathOf("out/missing/x.wav");
  const TRun run = Run({SmallPattern, out}, tight);
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Err.find("cannot create '" + out + "': No such file or directory\n"),
            std::string::npos)
      << run.Err;
  // The same limit is too tight for the render itself.
  EXPECT_EQ(Run({SmallPattern, PathOf("out/x.wav")}, tight).Status, 1)
      << "the render fits in " << starts + 4 << " MB";
  EXPECT_TRUE(OutputFolder().empty());
}

// A disk that fills up while a sound file is written: the old file of that name stays whole
// and nothing else is left; the message says the disk is full.
TEST_F(ExportTool, FullDiskNamesTheRealCause) {
  const std::string mount = PathOf("out/full");
  const TSmallFileSystem disk(mount, "size=64k");
  if (!disk.Mounted) GTEST_SKIP() << disk.WhyNot();
  EXPECT_EQ(Run({SmallPattern, mount + "/x.mid", "--speed", "-100"}).Status, 0);
  std::vector<std::string> names = {"x.mid"};
  for (const TSoundCase& c : SoundCases) {
    const std::string out = mount + "/x." + c.Name;
    WriteWholeFile(out, "previous contents");
    names.push_back("x." + c.Name);
    const TRun run = Run({SmallPattern, out, "--speed", "-100"});
    EXPECT_EQ(run.Status, 1) << c.Name << ": " << run.Err;
    EXPECT_EQ(run.Err, "lumigrid-export: cannot write '" + out + "': No space left on device\n");
    EXPECT_EQ(ReadWholeFile<std::string>(out), "previous contents") << c.Name;
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(mount)) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(left, names);
}

// A signal that ends the tool at any moment of a sound export leaves the output either complete
// (the save was done) or as it was, and nothing else; the status tells that a signal ended it.
// Each signal is put at each moment that matters, in every format: before the handlers exist
// (the signal's own default ends the tool), before the new file exists, while the synthesizer
// renders, while the new file is written, and once it is complete but before it replaces the
// old one (the save holds the signal until the new file is in place). The tool is held at the
// call that marks the moment until the signal comes, so every case meets its moment whatever
// the machine's speed. Where new files cannot be unnamed (here: no /proc) the tool removes its
// named one itself.
TEST_F(ExportTool, SignalsLeaveNoTemporaryFile) {
  if (access("/usr/share/sounds/sf2/default-GM.sf2", R_OK) != 0) GTEST_SKIP() << "no SoundFont";
  const bool canHideProc =
      Run({SmallPattern, PathOf("out/x.wav")}, {.WithoutProc = true}).Status == 0;
  fs::remove(PathOf("out/x.wav"));
  if (!canHideProc)
    std::cerr << "cannot hide /proc here (needs root): named new files are not tried\n";
  enum class TEnd { BySignal, Untouched, Complete };  // how the run must end
  struct TMoment {
    std::string Shown;
    const char* HoldAt;
    int Nth;
    TEnd End;
  };
  // The render of one pass at the fastest speed takes some 5000 blocks: a thousand in, it is
  // well under way, and far from done.
  const TMoment moments[] = {
      {"before the handlers exist", "sigaction", 1, TEnd::BySignal},
      {"before the new file exists", "create", 1, TEnd::Untouched},
      {"while the synthesizer renders", "fluid_synth_process", 1000, TEnd::Untouched},
      {"while the new file is written", "write", 2, TEnd::Untouched},
      {"before the new file replaces the old", "rename", 1, TEnd::Complete}};
  for (const TSoundCase& format : SoundCases) {
    const std::string name = "x." + format.Name, out = PathOf("out/" + name);
    ASSERT_EQ(Run({SmallPattern, out, "--speed", "-100"}).Status, 0) << name;
    const int64_t frames = SoundInfoOf(out).Frames;
    for (bool withoutProc : {false, true}) {
      if (withoutProc && !canHideProc) continue;
      for (const TMoment& moment : moments) {
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
          const std::string shown = name + ", " + strsignal(signal) + " " + moment.Shown +
                                    (withoutProc ? " without /proc" : "");
          WriteWholeFile(out, "old");
          bool held = false;
          const TRun run = Run({SmallPattern, out, "--speed", "-100"},
                               {.Signal = signal,
                                .HoldAt = moment.HoldAt,
                                .HoldNth = moment.Nth,
                                .WithoutProc = withoutProc},
                               &held);
          EXPECT_TRUE(held) << shown << ": the tool never got there: " << run.Status << " "
                            << run.Err;
          if (moment.End == TEnd::BySignal) {
            EXPECT_EQ(run.Signal, signal) << shown << ": " << run.Status << " " << run.Err;
          } else {
            EXPECT_EQ(run.Status, 128 + signal) << shown << ": " << run.Err;
          }
          if (moment.End == TEnd::Complete) {
            EXPECT_EQ(SoundInfoOf(out).Frames, frames) << shown;
          } else {
            EXPECT_EQ(ReadWholeFile<std::string>(out), "old") << shown;
          }
          EXPECT_EQ(OutputFolder(), std::vector<std::string>{name}) << shown;
          for (const std::string& left : OutputFolder())
            if (left != name) fs::remove(PathOf("out/" + left));
        }
      }
    }
    fs::remove(out);
  }
}

// Short of memory the tool says so and leaves nothing; it never aborts. The limit at which that
// happens depends on the libraries' sizes, so a range of limits is tried, each with a clean end.
// Every memory limit below what the tool needs ends in a message, never a signal: found from the
// least limit at which it exports (searched for, since it depends on the machine), then every
// megabyte below it down to where the process cannot even load its libraries.
TEST_F(ExportTool, AnyMemoryLimitEndsInAMessage) {
  const std::string out = PathOf("out/x.wav");
  const auto runAt = [&](long mb) {
    return Run({SmallPattern, out, "--speed", "100"}, {.MemoryLimit = mb << 20});
  };
  long fails = 1, works = 4096;  // MB
  ASSERT_EQ(runAt(works).Status, 0) << "no export even with " << works << " MB";
  while (works - fails > 1) {
    const long mb = (fails + works) / 2;
    const TRun run = runAt(mb);
    ASSERT_EQ(run.Signal, 0) << mb << " MB: " << run.Err;
    (run.Status == 0 ? works : fails) = mb;
    fs::remove(out);
  }
  int soundFont = 0, below = 0;
  for (long mb = works - 1; mb > 0 && below < 80; --mb, ++below) {
    const TRun run = runAt(mb);
    const std::string shown = std::to_string(mb) + " MB: " + run.Err;
    ASSERT_EQ(run.Signal, 0) << shown;
    EXPECT_TRUE(OutputFolder().empty()) << shown;
    // The dynamic loader's own failure, before the tool runs: nothing lower is of interest.
    if (run.Status == 127 &&
        run.Err.find("error while loading shared libraries") != std::string::npos)
      break;
    EXPECT_EQ(run.Status, 1) << shown;
    EXPECT_EQ(run.Err.rfind("lumigrid-export: ", 0), 0u) << shown;
    if (run.Err.rfind("lumigrid-export: out of memory: loading the SoundFont ", 0) == 0)
      ++soundFont;
  }
  EXPECT_GT(soundFont, 0) << "no limit below " << works << " MB stopped before the SoundFont load";
}

}  // namespace
