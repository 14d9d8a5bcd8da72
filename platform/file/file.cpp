#include "file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

TFile::~TFile() {
  Close();
}

TFile::TFile(TFile&& other) noexcept
    : Fd(std::exchange(other.Fd, -1)), WriteFailed(other.WriteFailed) {}

TFile& TFile::operator=(TFile&& other) noexcept {
  if (this != &other) {
    Close();
    Fd = std::exchange(other.Fd, -1);
    WriteFailed = other.WriteFailed;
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
  if (Fd < 0) {
    WriteFailed = true;
    return false;
  }
  const auto* p = static_cast<const char*>(buffer);
  size_t done = 0;
  while (done < count) {
    ssize_t n = ::write(Fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      WriteFailed = true;
      return false;
    }
    if (n == 0) {
      WriteFailed = true;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

int64_t TFile::Position() {
  if (Fd < 0) return -1;
  return ::lseek(Fd, 0, SEEK_CUR);
}

bool TFile::SeekTo(int64_t offset) {
  if (Fd < 0 || ::lseek(Fd, offset, SEEK_SET) < 0) {
    WriteFailed = true;
    return false;
  }
  return true;
}

bool TFile::Close() {
  if (Fd < 0) return true;
  int r = ::close(std::exchange(Fd, -1));
  if (r != 0) WriteFailed = true;
  return r == 0;
}

TSafeSave::TSafeSave(const std::string& path) : Target(path) {
  // The temporary name is the target's with a suffix of seven bytes; the target's last part is
  // cut short where needed, so that a name as long as the file system allows can still be saved.
  const size_t base = path.rfind('/') + 1;  // npos + 1 == 0: no folder part
  const size_t room = NAME_MAX - 7;
  std::string tmpl = path.substr(0, base + std::min(path.size() - base, room)) + ".XXXXXX";
  // mkstemp creates the file O_EXCL with mode 0600 in the target's own folder, so the final
  // rename stays within one file system.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return;
  Fd = fd;
  Temp = tmpl;
}

TSafeSave::~TSafeSave() {
  Discard();
}

void TSafeSave::Discard() {
  TFile::Close();
  if (!Temp.empty()) ::unlink(Temp.c_str());
  Temp.clear();
}

bool TSafeSave::Commit() {
  if (Fd < 0 || Temp.empty()) return false;
  // A new file gets the usual rw-r--r-- (less the umask); a replaced one keeps its own mode.
  struct stat st;
  mode_t mode;
  if (::stat(Target.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  bool ok = !WriteFailed && ::fchmod(Fd, mode) == 0 && ::fsync(Fd) == 0;
  ok = TFile::Close() && ok;
  if (ok && ::rename(Temp.c_str(), Target.c_str()) == 0) {
    Temp.clear();
    return true;
  }
  Discard();
  return false;
}
