// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/file/posix_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testsupport/small_file_system.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class FileLayer : public TTempDirTest {
 protected:
  FileLayer() : TTempDirTest("lumigrid-file") {}

  // Names in the test folder, so that a temporary file left behind shows.
  std::vector<std::string> Listing() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Dir)) names.push_back(e.path().filename());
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
  const std::string cases[] = {PathOf("fifo"), Dir.string(), "/dev/null", PathOf("missing")};
  for (const std::string& path : cases) {
    TFile file = TFile::OpenForRead(path);
    EXPECT_FALSE(file.IsOpen()) << path;
    char buffer[4];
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
    EXPECT_FALSE(file.InPlace());
    EXPECT_EQ(ReadWholeFile<std::string>(PathOf("out.lgr")), "old contents");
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
    PrepareProcessForSaving();
    const struct rlimit limit = {100, 100};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(10);
    TSafeSave file(PathOf("out.lgr"));
    if (!file.IsOpen()) ::_exit(11);
    const std::string bytes(4096, 'y');
    if (file.Write(bytes.data(), bytes.size())) ::_exit(12);
    if (!file.Failed()) ::_exit(13);
    if (file.Commit()) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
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
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Error(), EISDIR);
  EXPECT_FALSE(file.Write("abc", 3));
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
  EXPECT_EQ(file.Position(), 4);
  EXPECT_EQ(file.Length(), 6) << "the length is the end written, not the position";
  ASSERT_TRUE(file.SeekTo(8));
  ASSERT_TRUE(file.Write("Z", 1));
  EXPECT_EQ(file.Length(), 9) << "a write past the end fills the gap";
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("out")), std::string("abXYef\0\0Z", 9));
}

// Saves `text` under `path` in one go; the error of the first step that failed, 0 when saved.
int SaveText(const std::string& path, const std::string& text, bool* inPlace = nullptr) {
  TSafeSave file(path);
  if (inPlace != nullptr) *inPlace = file.InPlace();
  if (!file.IsOpen()) return file.Error();
  if (!file.Write(text.data(), text.size()) || !file.Commit()) return file.Error();
  return 0;
}

// Runs `body` in a child process, as `uid`:`gid` without supplementary groups when given, and
// returns what it returned, or -1 when the child did not exit normally (a signal ended it). The
// test process keeps its own rights, limits and signal dispositions.
int InChild(const std::function<int()>& body, uid_t uid = uid_t(-1), gid_t gid = gid_t(-1)) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (uid != uid_t(-1) && (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0))
      ::_exit(125);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

struct stat StatOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st;
}

// Links: the save goes to the file a link names, created when missing; the link stays a link.
TEST_F(FileLayer, SaveThroughALinkReplacesTheFileItNames) {
  fs::create_directory(PathOf("sub"));
  WriteWholeFile(PathOf("target.mid"), "old");
  WriteWholeFile(PathOf("sub/deep.mid"), "old");
  fs::create_symlink("target.mid", PathOf("link.mid"));
  fs::create_symlink(PathOf("target.mid"), PathOf("absolute.mid"));
  fs::create_symlink("sub/hop.mid", PathOf("chain.mid"));  // to a relative link inside sub
  fs::create_symlink("deep.mid", PathOf("sub/hop.mid"));   // relative to sub, not to Dir
  fs::create_symlink("created.mid", PathOf("dangling.mid"));
  struct TCase {
    std::string Link;    // the name chosen
    std::string Target;  // the file that must get the new contents
  };
  const TCase cases[] = {{"link.mid", "target.mid"},
                         {"absolute.mid", "target.mid"},
                         {"chain.mid", "sub/deep.mid"},
                         {"dangling.mid", "created.mid"}};
  for (const TCase& c : cases) {
    const auto linkBefore = fs::read_symlink(PathOf(c.Link));
    EXPECT_EQ(SaveText(PathOf(c.Link), "new " + c.Link), 0) << c.Link;
    EXPECT_EQ(ReadWholeFile<std::string>(PathOf(c.Target)), "new " + c.Link) << c.Link;
    EXPECT_TRUE(fs::is_symlink(PathOf(c.Link))) << c.Link;
    EXPECT_EQ(fs::read_symlink(PathOf(c.Link)), linkBefore) << c.Link;
  }
  EXPECT_EQ(Listing(), (std::vector<std::string>{"absolute.mid", "chain.mid", "created.mid",
                                                 "dangling.mid", "link.mid", "sub", "target.mid"}));
}

// A name that is, or leads to, anything but a regular file or nothing is refused before a byte
// is written, and nothing is created.
TEST_F(FileLayer, SaveRefusesWhatIsNotARegularFile) {
  fs::create_directory(PathOf("folder"));
  ASSERT_EQ(::mkfifo(PathOf("fifo").c_str(), 0600), 0);
  fs::create_symlink("fifo", PathOf("to-fifo.mid"));
  fs::create_symlink("folder", PathOf("to-folder.mid"));
  fs::create_symlink("loop-b.mid", PathOf("loop-a.mid"));
  fs::create_symlink("loop-a.mid", PathOf("loop-b.mid"));
  // The refusal happens in the constructor, so even a broken one never replaces the system's
  // /dev/null: nothing is committed here.
  fs::create_symlink("/dev/null", PathOf("to-null.mid"));
  struct TCase {
    std::string Name;
    int Error;
  };
  const TCase cases[] = {{"fifo", TFile::NotRegularFile},
                         {"to-fifo.mid", TFile::NotRegularFile},
                         {"to-null.mid", TFile::NotRegularFile},
                         {"folder", EISDIR},
                         {"to-folder.mid", EISDIR},
                         {"loop-a.mid", ELOOP}};
  const std::vector<std::string> before = Listing();
  for (const TCase& c : cases) {
    TSafeSave file(PathOf(c.Name));
    EXPECT_FALSE(file.IsOpen()) << c.Name;
    EXPECT_EQ(file.Error(), c.Error) << c.Name;
    EXPECT_FALSE(file.ErrorText().empty()) << c.Name;
  }
  EXPECT_EQ(Listing(), before);
  EXPECT_TRUE(fs::is_empty(PathOf("folder")));
  EXPECT_TRUE(S_ISCHR(StatOf("/dev/null").st_mode));
}

// A link that another user planted in a shared folder such as /tmp is not followed, as the
// kernel does not follow it on open; links of the saver's own or of the folder's owner are.
TEST_F(FileLayer, LinkPlantedInASharedFolderIsNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make links of another owner";
  fs::permissions(Dir, fs::perms(0755));
  fs::create_directory(PathOf("shared"));
  fs::permissions(PathOf("shared"), fs::perms(01777));
  WriteWholeFile(PathOf("precious"), "old");
  struct TCase {
    std::string Link;
    uid_t Owner;
    int Error;
  };
  const TCase cases[] = {{"shared/planted.mid", 65534, EACCES}, {"shared/mine.mid", 0, 0}};
  for (const TCase& c : cases) {
    fs::create_symlink(PathOf("precious"), PathOf(c.Link));
    ASSERT_EQ(::lchown(PathOf(c.Link).c_str(), c.Owner, c.Owner), 0);
    EXPECT_EQ(SaveText(PathOf(c.Link), "new"), c.Error) << c.Link;
    EXPECT_EQ(ReadWholeFile<std::string>(PathOf("precious")), c.Error == 0 ? "new" : "old");
    EXPECT_TRUE(fs::is_symlink(PathOf(c.Link))) << c.Link;
  }
}

// A file with other names is written in place, so that every name sees the new contents.
TEST_F(FileLayer, HardLinkedFileIsOverwrittenInPlace) {
  WriteWholeFile(PathOf("a.lgr"), "old contents, longer than the new ones");
  fs::create_hard_link(PathOf("a.lgr"), PathOf("b.lgr"));
  const ino_t inode = StatOf(PathOf("a.lgr")).st_ino;
  bool inPlace = false;
  EXPECT_EQ(SaveText(PathOf("a.lgr"), "new", &inPlace), 0);
  EXPECT_TRUE(inPlace);
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("b.lgr")), "new");
  EXPECT_EQ(StatOf(PathOf("a.lgr")).st_ino, inode);
  EXPECT_EQ(StatOf(PathOf("a.lgr")).st_nlink, 2u);

  // Seeking back works on the bytes held for the overwrite as on a file.
  {
    TSafeSave file(PathOf("b.lgr"));
    ASSERT_TRUE(file.InPlace());
    ASSERT_TRUE(file.Write("abcdef", 6));
    EXPECT_EQ(file.Position(), 6);
    ASSERT_TRUE(file.SeekTo(2));
    ASSERT_TRUE(file.Write("XY", 2));
    EXPECT_EQ(file.Position(), 4);
    EXPECT_EQ(file.Length(), 6);
    ASSERT_TRUE(file.SeekTo(8));
    ASSERT_TRUE(file.Write("Z", 1));
    EXPECT_EQ(file.Length(), 9);
    EXPECT_EQ(ReadWholeFile<std::string>(PathOf("a.lgr")), "new") << "nothing before Commit";
    ASSERT_TRUE(file.Commit());
  }
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("a.lgr")), std::string("abXYef\0\0Z", 9));
  EXPECT_EQ(Listing(), (std::vector<std::string>{"a.lgr", "b.lgr"}));
}

// Owner, group and mode of a replaced file, as root (who may give any owner) and as nobody (who
// may not, and whose saves then go in place).
TEST_F(FileLayer, OwnerGroupAndModeAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set up files of other owners";
  const uid_t nobody = 65534;
  const gid_t nogroup = 65534;
  fs::permissions(Dir, fs::perms(0755));
  fs::create_directory(PathOf("open"));
  fs::permissions(PathOf("open"), fs::perms(0777));
  fs::create_directory(PathOf("closed"));
  fs::permissions(PathOf("closed"), fs::perms(0555));
  struct TCase {
    std::string Name;
    uid_t Owner;
    gid_t Group;
    mode_t Mode;
    uid_t Saver;   // 0: root
    int Error;     // of the save
    bool InPlace;  // the file keeps its inode
    mode_t ModeAfter;
  };
  const TCase cases[] = {
      {"open/nobodys.lgr", nobody, nogroup, 0640, 0, 0, false, 0640},
      {"open/setuid.lgr", 0, 0, 06755, 0, 0, false, 0755},
      {"open/private.lgr", 0, nogroup, 0600, 0, 0, false, 0600},
      {"open/own.lgr", nobody, nogroup, 0604, nobody, 0, false, 0604},
      {"open/roots.lgr", 0, 0, 0666, nobody, 0, true, 0666},
      {"open/foreign-group.lgr", nobody, 0, 0664, nobody, 0, true, 0664},
      {"open/unwritable.lgr", 0, 0, 0644, nobody, EACCES, true, 0644},
      {"closed/own.lgr", nobody, nogroup, 0644, nobody, 0, true, 0644},
      {"closed/roots.lgr", 0, 0, 0666, nobody, 0, true, 0666},
  };
  for (const TCase& c : cases) {
    WriteWholeFile(PathOf(c.Name), "old");
    ASSERT_EQ(::chown(PathOf(c.Name).c_str(), c.Owner, c.Group), 0);
    ASSERT_EQ(::chmod(PathOf(c.Name).c_str(), c.Mode), 0);
    const ino_t inode = StatOf(PathOf(c.Name)).st_ino;
    const std::string path = PathOf(c.Name);
    const int error = c.Saver == 0
                          ? SaveText(path, "new")
                          : InChild([&] { return SaveText(path, "new"); }, c.Saver, nogroup);
    EXPECT_EQ(error, c.Error) << c.Name;
    const struct stat st = StatOf(path);
    EXPECT_EQ(ReadWholeFile<std::string>(path), c.Error == 0 ? "new" : "old") << c.Name;
    EXPECT_EQ(st.st_uid, c.Owner) << c.Name;
    EXPECT_EQ(st.st_gid, c.Group) << c.Name;
    EXPECT_EQ(st.st_mode & 07777, c.ModeAfter) << c.Name;
    EXPECT_EQ(st.st_ino == inode, c.InPlace) << c.Name;
  }
  // A new name in a folder nobody cannot write cannot be made; nothing appears.
  EXPECT_EQ(InChild([&] { return SaveText(PathOf("closed/new.lgr"), "new"); }, nobody, nogroup),
            EACCES);
  EXPECT_FALSE(fs::exists(PathOf("closed/new.lgr")));
  EXPECT_EQ(std::distance(fs::directory_iterator(PathOf("open")), fs::directory_iterator()), 7);
}

// A new file gets 0666 less the umask, and the save leaves the umask as it found it.
TEST_F(FileLayer, NewFileFollowsTheUmask) {
  const std::string path = PathOf("new.lgr");
  EXPECT_EQ(InChild([&] {
              ::umask(027);
              if (SaveText(path, "new") != 0) return 1;
              return ::umask(0) == 027 ? 0 : 2;
            }),
            0);
  EXPECT_EQ(StatOf(path).st_mode & 07777, 0640u);
}

// Past a file-size limit, with SIGXFSZ as the program sets it up at start, every kind of save
// fails with "File too large", keeps the old file and leaves nothing behind.
TEST_F(FileLayer, SizeLimitFailsEveryKindOfSave) {
  const std::string old(50, 'o');
  WriteWholeFile(PathOf("replaced.lgr"), old);
  WriteWholeFile(PathOf("linked.lgr"), old);
  fs::create_hard_link(PathOf("linked.lgr"), PathOf("other.lgr"));
  const std::string names[] = {"new.lgr", "replaced.lgr", "linked.lgr"};
  for (const std::string& name : names) {
    const std::string path = PathOf(name);
    const int error = InChild([&] {
      PrepareProcessForSaving();
      const struct rlimit limit = {100, 100};
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
      return SaveText(path, std::string(4096, 'n')) == EFBIG ? 0 : 2;
    });
    EXPECT_EQ(error, 0) << name << ": -1 killed, 1 setrlimit, 2 not EFBIG";
  }
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("replaced.lgr")), old);
  EXPECT_EQ(ReadWholeFile<std::string>(PathOf("other.lgr")), old);
  EXPECT_EQ(Listing(), (std::vector<std::string>{"linked.lgr", "other.lgr", "replaced.lgr"}));
}

// On a full file system the error is the file system's own, and the old file stays whole.
TEST_F(FileLayer, FullDiskGivesItsOwnReason) {
  const std::string mount = PathOf("full");
  const TSmallFileSystem disk(mount, "size=256k");
  if (!disk.Mounted) GTEST_SKIP() << disk.WhyNot();
  const std::string old(3000, 'o');
  WriteWholeFile(mount + "/replaced.lgr", old);
  WriteWholeFile(mount + "/linked.lgr", old);
  fs::create_hard_link(mount + "/linked.lgr", mount + "/other.lgr");
  ASSERT_TRUE(disk.Fill());
  for (const std::string name : {"new.lgr", "replaced.lgr", "linked.lgr"})
    EXPECT_EQ(SaveText(mount + "/" + name, std::string(20000, 'n')), ENOSPC) << name;
  EXPECT_EQ(ReadWholeFile<std::string>(mount + "/replaced.lgr"), old);
  EXPECT_EQ(ReadWholeFile<std::string>(mount + "/other.lgr"), old);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(mount)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"filler", "linked.lgr", "other.lgr", "replaced.lgr"}));
}

}  // namespace
