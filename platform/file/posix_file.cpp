// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/file/posix_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <utility>

#include "platform/realtime/monotonic_clock.h"

namespace {

// Links followed from the chosen name before the save gives up, as the kernel's own limit.
constexpr int MaxLinkHops = 40;

// The named new file of one save under way, for the signal handler of a tool: the save that
// claims the slot (state 1) writes the name, then marks it ready (state 2); the handler reads it
// only when ready. Lock-free atomics are safe to use from a signal handler.
char LitterName[PATH_MAX + 1];
std::atomic<int> LitterState{0};
static_assert(std::atomic<int>::is_always_lock_free);

void NoteLitter(const std::string& name) {
  int free = 0;
  if (name.size() > PATH_MAX || !LitterState.compare_exchange_strong(free, 1)) return;
  std::memcpy(LitterName, name.c_str(), name.size() + 1);
  LitterState.store(2);
}

void ForgetLitter(const std::string& name) {
  if (LitterState.load() == 2 && name == LitterName) LitterState.store(0);
}

void OnEndSignal(int signal) {
  if (LitterState.load() == 2) ::unlink(LitterName);
  ::_exit(128 + signal);
}

// The signals that end a tool; a save holds them back while it makes its result visible.
sigset_t EndSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) ::sigaddset(&set, s);
  return set;
}

// The folder part of `path` with its slash, or "." for a name without one.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
}

// A fresh name beside `target`: the target's name, cut short where needed so that a name as long
// as the file system allows still has room, then "." and six random letters.
std::string SiblingName(const std::string& target) {
  static constexpr char Letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != ssize_t(sizeof bits)) {
    bits = uint64_t(MonotonicNs() % 1000000000) * 0x9E3779B97F4A7C15u ^ uint64_t(::getpid()) << 32;
  }
  const size_t base = target.rfind('/') + 1;  // npos + 1 == 0: no folder part
  std::string name = target.substr(0, base + std::min(target.size() - base, size_t(NAME_MAX - 7)));
  name += '.';
  for (int i = 0; i < 6; ++i, bits /= 62) name += Letters[bits % 62];
  return name;
}

// Whether an unnamed new file can be given a name later: that goes through /proc.
bool CanNameUnnamedFiles() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Flushes the folder's entries, so that a rename in it survives a power cut. Folders that cannot
// be opened for reading, or whose file system cannot flush one, are passed over.
int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  const int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return error;
}

}  // namespace

TFile::~TFile() {
  Close();
}

TFile::TFile(TFile&& other) noexcept
    : Fd(std::exchange(other.Fd, -1)), WriteFailed(other.WriteFailed), Errno(other.Errno) {}

TFile& TFile::operator=(TFile&& other) noexcept {
  if (this != &other) {
    Close();
    Fd = std::exchange(other.Fd, -1);
    WriteFailed = other.WriteFailed;
    Errno = other.Errno;
  }
  return *this;
}

TFile TFile::OpenForRead(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting; anything that is not a
  // regular file is then refused before a single byte is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return TFile();
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return TFile();
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return TFile(fd);
}

bool TFile::Fail(int error) {
  WriteFailed = true;
  if (Errno == 0) Errno = error;
  return false;
}

std::string TFile::ErrorText() const {
  return Errno == NotRegularFile ? "not a regular file" : std::strerror(Errno);
}

bool TFile::Read(void* buffer, size_t count, size_t* got) {
  *got = 0;
  if (Fd < 0) return false;
  auto* p = static_cast<char*>(buffer);
  while (*got < count) {
    ssize_t n = ::read(Fd, p + *got, count - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return true;
}

bool TFile::Write(const void* buffer, size_t count) {
  if (Fd < 0) return Fail(EBADF);
  const auto* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(Fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errno);
    }
    if (n == 0) return Fail(EIO);
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t TFile::Position() {
  if (Fd < 0) return -1;
  return ::lseek(Fd, 0, SEEK_CUR);
}

bool TFile::SeekTo(int64_t offset) {
  if (Fd < 0) return Fail(EBADF);
  if (::lseek(Fd, offset, SEEK_SET) < 0) return Fail(errno);
  return true;
}

int64_t TFile::Length() {
  struct stat st;
  if (Fd < 0 || ::fstat(Fd, &st) != 0) return -1;
  return st.st_size;
}

bool TFile::Close() {
  if (Fd < 0) return true;
  // The descriptor is gone after close even when it reports an error, so EINTR is not retried.
  if (::close(std::exchange(Fd, -1)) != 0) return Fail(errno);
  return true;
}

TSafeSave::TSafeSave(const std::string& path) {
  struct stat st;
  bool exists = false;
  if (!ResolveTarget(path, &st, &exists)) return;
  // Other names of the same file see a replacement only when it is written in place.
  if (exists && st.st_nlink > 1) {
    OpenInPlace();
    return;
  }
  if (CreateReplacement(exists ? &st : nullptr)) return;
  // An existing file whose folder takes no new file, or whose owner a new file cannot have, is
  // written in place, as a plain overwrite would; the reason then is that open's.
  if (exists)
    OpenInPlace();
  else
    Fail(errno);
}

bool TSafeSave::ResolveTarget(const std::string& path, struct stat* st, bool* exists) {
  std::string name = path;
  for (int hops = 0; hops <= MaxLinkHops; ++hops) {
    if (::lstat(name.c_str(), st) != 0) {
      if (errno != ENOENT) return Fail(errno);
      // Missing (a link to nothing included): created there, if its folder allows.
      Target = name;
      return true;
    }
    if (!S_ISLNK(st->st_mode)) {
      if (S_ISDIR(st->st_mode)) return Fail(EISDIR);
      if (!S_ISREG(st->st_mode)) return Fail(NotRegularFile);
      Target = name;
      *exists = true;
      return true;
    }
    // The kernel's rule for links in a shared folder such as /tmp: one planted there by another
    // user is not followed, so that it cannot point a save at the saver's own files.
    struct stat folder;
    if (::stat(FolderOf(name).c_str(), &folder) == 0 && (folder.st_mode & S_ISVTX) &&
        (folder.st_mode & S_IWOTH) && st->st_uid != ::geteuid() && st->st_uid != folder.st_uid)
      return Fail(EACCES);
    char link[PATH_MAX];
    const ssize_t n = ::readlink(name.c_str(), link, sizeof link);
    if (n < 0) return Fail(errno);
    if (size_t(n) == sizeof link) return Fail(ENAMETOOLONG);
    // A relative link is relative to the folder holding the link, as the kernel reads it.
    const std::string next(link, size_t(n));
    name = next[0] == '/' ? next : name.substr(0, name.rfind('/') + 1) + next;
  }
  return Fail(ELOOP);
}

bool TSafeSave::CreateReplacement(const struct stat* existing) {
  // A new name gets 0666 less the umask and the folder's default ACL from the kernel itself; a
  // replacement stays private until Commit() gives it the old file's mode.
  const mode_t mode = existing != nullptr ? 0600 : 0666;
  int fd = -1;
  if (CanNameUnnamedFiles()) {
    fd = ::open(FolderOf(Target).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, mode);
    // Without support for unnamed files in this file system (or kernel) a named one is used.
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return false;
  }
  if (fd < 0) {
    std::string name;
    for (int tries = 0; fd < 0 && tries < 100; ++tries) {
      name = SiblingName(Target);
      fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
      if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    Temp = name;
    NoteLitter(Temp);
  }
  Fd = fd;
  if (existing == nullptr) return true;
  struct stat mine;
  if (::fstat(fd, &mine) != 0 ||
      ((mine.st_uid != existing->st_uid || mine.st_gid != existing->st_gid) &&
       ::fchown(fd, existing->st_uid, existing->st_gid) != 0)) {
    // Not the saver's to give away: the owner is kept by writing the file itself instead.
    const int error = errno;
    Discard();
    errno = error;
    return false;
  }
  KeepMode = existing->st_mode & 07777 & ~mode_t(S_ISUID | S_ISGID);
  KeepModeSet = true;
  return true;
}

bool TSafeSave::OpenInPlace() {
  // Not emptied now: the old contents stay until Commit() has the new ones complete.
  const int fd = ::open(Target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int error = errno;
    ::close(fd);
    return Fail(S_ISREG(st.st_mode) ? error : NotRegularFile);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  Fd = fd;
  Direct = true;
  return true;
}

TSafeSave::~TSafeSave() {
  Discard();
}

void TSafeSave::Discard() {
  TFile::Close();
  if (!Temp.empty()) {
    ::unlink(Temp.c_str());
    ForgetLitter(Temp);
    Temp.clear();
  }
  Pending.clear();
}

bool TSafeSave::Write(const void* buffer, size_t count) {
  if (!Direct) return TFile::Write(buffer, count);
  if (Fd < 0) return Fail(EBADF);
  try {
    if (Pending.size() < PendingAt + count) Pending.resize(PendingAt + count);
  } catch (const std::bad_alloc&) {
    return Fail(ENOMEM);
  } catch (const std::length_error&) {
    return Fail(EFBIG);
  }
  std::memcpy(Pending.data() + PendingAt, buffer, count);
  PendingAt += count;
  return true;
}

int64_t TSafeSave::Position() {
  if (!Direct) return TFile::Position();
  return Fd < 0 ? -1 : int64_t(PendingAt);
}

bool TSafeSave::SeekTo(int64_t offset) {
  if (!Direct) return TFile::SeekTo(offset);
  if (Fd < 0) return Fail(EBADF);
  if (offset < 0) return Fail(EINVAL);
  PendingAt = size_t(offset);
  return true;
}

int64_t TSafeSave::Length() {
  if (!Direct) return TFile::Length();
  return Fd < 0 ? -1 : int64_t(Pending.size());
}

bool TSafeSave::Commit() {
  if (Fd < 0 || WriteFailed) {
    Fail(EBADF);
    Discard();
    return false;
  }
  // A signal that ends the program waits until the new contents are in place or undone.
  const sigset_t held = EndSignals();
  sigset_t before;
  ::pthread_sigmask(SIG_BLOCK, &held, &before);
  const bool ok = Direct ? CommitInPlace() : CommitReplacement();
  if (!ok) Discard();
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return ok;
}

bool TSafeSave::CommitReplacement() {
  if (KeepModeSet && ::fchmod(Fd, KeepMode) != 0) return Fail(errno);
  if (::fsync(Fd) != 0) return Fail(errno);
  if (Temp.empty()) {
    // The unnamed file gets a name of its own first: a rename cannot take a descriptor.
    const std::string self = "/proc/self/fd/" + std::to_string(Fd);
    for (int tries = 0; Temp.empty(); ++tries) {
      const std::string name = SiblingName(Target);
      if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        Temp = name;
      else if (errno != EEXIST || tries == 100)
        return Fail(errno);
    }
  }
  if (!Close()) return false;
  if (::rename(Temp.c_str(), Target.c_str()) != 0) return Fail(errno);
  ForgetLitter(Temp);
  Temp.clear();
  const int error = SyncFolder(FolderOf(Target));
  return error == 0 || Fail(error);
}

bool TSafeSave::CommitInPlace() {
  struct stat st;
  if (::fstat(Fd, &st) != 0) return Fail(errno);
  const off_t size = off_t(Pending.size());
  // Reserving the new length first finds a full disk, a quota or a size limit while the old
  // contents are still whole; file systems without reservation are written all the same.
  if (size > 0) {
    int r;
    while ((r = ::fallocate(Fd, 0, 0, size)) != 0 && errno == EINTR) {
    }
    if (r != 0 && errno != EOPNOTSUPP && errno != ENOSYS) {
      const int error = errno;
      // A reservation that failed part way may have lengthened the file. Its old length is put
      // back; when even that fails the file is no longer as it was, which is then the error.
      if (size > st.st_size && ::ftruncate(Fd, st.st_size) != 0) return Fail(errno);
      return Fail(error);
    }
  }
  size_t done = 0;
  while (done < Pending.size()) {
    const ssize_t n = ::pwrite(Fd, Pending.data() + done, Pending.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(n < 0 ? errno : EIO);
    done += size_t(n);
  }
  if (::ftruncate(Fd, size) != 0) return Fail(errno);
  if (::fsync(Fd) != 0) return Fail(errno);
  Pending.clear();
  return Close();
}

void PrepareProcessForSaving() {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
}

void RemoveSaveLitterOnSignals() {
  struct sigaction action {};
  action.sa_handler = OnEndSignal;
  action.sa_mask = EndSignals();
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal the caller chose to ignore (a background job's SIGINT) stays ignored.
    struct sigaction old {};
    if (::sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    ::sigaction(s, &action, nullptr);
  }
}
