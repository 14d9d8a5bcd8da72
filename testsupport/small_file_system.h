// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A small file system for tests of what a full or read-only disk does to a save: a tmpfs of a
// few pages mounted on a folder for one test. Mounting needs root, or a mount namespace of the
// test's own; where it is not allowed the test skips. Test thread.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

class TSmallFileSystem {
 public:
  // Mounts a tmpfs of `size` ("size=64k") on `folder`, made first when missing.
  TSmallFileSystem(const std::string& folder, const std::string& size) : Folder(folder) {
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    Mounted =
        ::mount("lumigrid-small", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, size.c_str()) == 0;
    Error = Mounted ? 0 : errno;
  }
  // Unmounts, at once when nothing holds it open and as soon as nothing does otherwise.
  ~TSmallFileSystem() {
    if (Mounted) ::umount2(Folder.c_str(), MNT_DETACH);
  }
  TSmallFileSystem(const TSmallFileSystem&) = delete;
  TSmallFileSystem& operator=(const TSmallFileSystem&) = delete;

  // Why the mount failed, for the skip message.
  std::string WhyNot() const {
    return "cannot mount a small tmpfs here (needs root and mount rights): " +
           std::string(std::strerror(Error));
  }
  // Fills the file system to the last byte with one file, "filler"; false when that file cannot
  // be made.
  bool Fill() const {
    const int fd = ::open((Folder + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const std::string block(512, 'f');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    ::close(fd);
    return true;
  }
  // Makes the file system read-only; false when refused.
  bool MakeReadOnly() const {
    return ::mount(nullptr, Folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

  bool Mounted = false;  // whether the mount succeeded
  int Error = 0;         // errno of a mount that failed

 private:
  std::string Folder;
};
