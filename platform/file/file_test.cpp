/*
 * Checks reading and saving on real files in a test folder, because the results that matter are
 * what the file system holds afterwards. The reading tests open names of several kinds and look at
 * the byte count that Read hands back. The saving tests write through TSafeSave, commit it or let
 * it go out of scope, then compare the target's bytes and the folder's listing, where a leftover
 * temporary file would show as an extra name. One save runs in a forked child, which reports back
 * by its exit status.
 */
#include "file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;

class FileLayer : public TTempDirTest {
 protected:
  FileLayer() : TTempDirTest("lumigrid-file") {}

  // Names in the test folder, so that a temporary file left behind shows.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir)) names.push_back(e.path().filename());
    // A directory iterator gives names in no set order, so they are sorted before a test compares
    // them.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(FileLayer, OpenForReadReadsARegularFile) {
  WriteWholeFile(PathOf("a"), "hello");
  TFile file = TFile::OpenForRead(PathOf("a"));
  ASSERT_TRUE(file.IsOpen());
  char buffer[16];
  size_t got = 99;
  ASSERT_TRUE(file.Read(buffer, sizeof buffer, &got));
  EXPECT_EQ(std::string(buffer, got), "hello");
}

TEST_F(FileLayer, OpenForReadRefusesWhatIsNotARegularFile) {
  // A FIFO without a writer would block a plain open for ever; it must be refused at once.
  ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0);
  // The missing name fails in the open itself; the other three open and are then refused by the
  // check of the file's type.
  const std::string cases[] = {PathOf("fifo"), Dir.string(), "/dev/null", PathOf("missing")};
  for (const std::string& path : cases) {
    TFile file = TFile::OpenForRead(path);
    EXPECT_FALSE(file.IsOpen()) << path;
    char buffer[4];
    // Starting from 99 shows that Read sets the count to 0 even when there is no descriptor to
    // read.
    size_t got = 99;
    EXPECT_FALSE(file.Read(buffer, sizeof buffer, &got)) << path;
    EXPECT_EQ(got, 0u) << path;
  }
}

TEST_F(FileLayer, ReadOfAnUnreadableRegularFileFails) {
  // /proc/self/mem opens as a regular file whose read at offset 0 fails with an I/O error.
  TFile file = TFile::OpenForRead("/proc/self/mem");
  ASSERT_TRUE(file.IsOpen());
  std::vector<uint8_t> buffer(4096);
  size_t got = 99;
  EXPECT_FALSE(file.Read(buffer.data(), buffer.size(), &got));
}

TEST_F(FileLayer, CommitWritesTheFileAndLeavesNothingElse) {
  TSafeSave file(PathOf("out.lgr"));
  ASSERT_TRUE(file.IsOpen());
  EXPECT_FALSE(fs::exists(PathOf("out.lgr"))) << "nothing appears under the name before Commit";
  ASSERT_TRUE(file.Write("abc", 3));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("out.lgr")), "abc");
  EXPECT_EQ(Listing(), std::vector<std::string>{"out.lgr"});
}

TEST_F(FileLayer, CommitReplacesAnExistingFileAndKeepsItsMode) {
  WriteWholeFile(PathOf("out.lgr"), "old contents");
  // 0640 differs from the 0600 the temporary file is created with, so the check below fails unless
  // Commit copies the old mode.
  ASSERT_EQ(::chmod(PathOf("out.lgr").c_str(), 0640), 0);
  {
    TSafeSave file(PathOf("out.lgr"));
    ASSERT_TRUE(file.Write("new", 3));
    ASSERT_TRUE(file.Commit());
  }
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("out.lgr")), "new");
  struct stat st;
  ASSERT_EQ(::stat(PathOf("out.lgr").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Listing(), std::vector<std::string>{"out.lgr"});
}

TEST_F(FileLayer, UncommittedSaveLeavesTheOldFileAndNoTemporary) {
  WriteWholeFile(PathOf("out.lgr"), "old contents");
  {
    TSafeSave file(PathOf("out.lgr"));
    ASSERT_TRUE(file.Write("new", 3));
    // Proves that a temporary file did exist, so that the listing below shows the destructor
    // removing it.
    EXPECT_TRUE(fs::exists(file.TempPath()));
  }
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("out.lgr")), "old contents");
  EXPECT_EQ(Listing(), std::vector<std::string>{"out.lgr"});
}

TEST_F(FileLayer, FullDiskLeavesTheOldFileByteIdentical) {
  const std::string old(5000, 'x');
  WriteWholeFile(PathOf("out.lgr"), old);
  // A file-size limit makes writes fail as a full disk would. It is set in a child process so
  // that the test runner itself is not limited.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With 100 bytes allowed, the first write of the 4096 stores only 100; Write then tries the
    // other 3996 and gets an error. SIGXFSZ has to be ignored, or that second try would kill the
    // child instead of returning.
    const struct rlimit limit = {100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    TSafeSave file(PathOf("out.lgr"));
    if (!file.IsOpen()) ::_exit(11);
    const std::string bytes(4096, 'y');
    if (file.Write(bytes.data(), bytes.size())) ::_exit(12);
    if (!file.Failed()) ::_exit(13);
    // _exit runs no destructors, so the temporary file must already be gone when Commit returns
    // false; the parent's listing checks that.
    if (file.Commit()) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit status to read, so that case stops the test here.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setrlimit, 11 open, 12 write, 13 Failed, 14 Commit";
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("out.lgr")), old);
  EXPECT_EQ(Listing(), std::vector<std::string>{"out.lgr"});
}

TEST_F(FileLayer, SaveIntoAFolderThatCannotHoldItFails) {
  WriteWholeFile(PathOf("plain"), "a file, not a folder");
  // Neither a missing folder nor a path through a regular file can be created, even by root.
  const std::string cases[] = {PathOf("missing/out.lgr"), PathOf("plain/out.lgr")};
  for (const std::string& path : cases) {
    TSafeSave file(path);
    EXPECT_FALSE(file.IsOpen()) << path;
    EXPECT_FALSE(file.Write("abc", 3)) << path;
    EXPECT_FALSE(file.Commit()) << path;
    EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_EQ(Listing(), std::vector<std::string>{"plain"});
}

TEST_F(FileLayer, SaveIntoAReadOnlyFolderFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into a read-only folder regardless of mode";
  fs::create_directory(PathOf("ro"));
  fs::permissions(PathOf("ro"), fs::perms(0555));
  TSafeSave file(PathOf("ro/out.lgr"));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_FALSE(file.Commit());
  fs::permissions(PathOf("ro"), fs::perms(0755));
  EXPECT_TRUE(fs::is_empty(PathOf("ro")));
}

TEST_F(FileLayer, SaveOverAFolderFailsAndRemovesTheTemporary) {
  fs::create_directory(PathOf("out.lgr"));
  TSafeSave file(PathOf("out.lgr"));
  ASSERT_TRUE(file.IsOpen());
  ASSERT_TRUE(file.Write("abc", 3));
  // Creating the temporary file needs only the parent folder, so the clash shows no earlier than
  // the rename, which cannot put a file over a folder; Commit then unlinks the temporary file.
  EXPECT_FALSE(file.Commit());
  EXPECT_TRUE(fs::is_directory(PathOf("out.lgr")));
  EXPECT_EQ(Listing(), std::vector<std::string>{"out.lgr"});
}

TEST_F(FileLayer, SeekBackOverwritesInPlace) {
  TSafeSave file(PathOf("out"));
  ASSERT_TRUE(file.Write("abcdef", 6));
  EXPECT_EQ(file.Position(), 6);
  ASSERT_TRUE(file.SeekTo(2));
  ASSERT_TRUE(file.Write("XY", 2));
  // Two bytes written from offset 2 end at 4, and the "ef" beyond stays, since neither the seek
  // nor Commit cuts the file at the current position.
  EXPECT_EQ(file.Position(), 4);
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("out")), "abXYef");
}

}  // namespace
