// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A small file layer over POSIX descriptors. It stands where the program would otherwise hold raw
// OS handles: opening a name for reading, creating a file for writing, reading, writing and
// seeking. All calls are made on the window thread (or a tool's main thread).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

// One open file. Move-only; the destructor closes it. A TFile that failed to open is "invalid"
// (IsOpen() false) and every operation on it fails without effect.
class TFile {
 public:
  TFile() = default;
  virtual ~TFile();
  TFile(TFile&& other) noexcept;
  TFile& operator=(TFile&& other) noexcept;
  TFile(const TFile&) = delete;
  TFile& operator=(const TFile&) = delete;

  // Opens an existing regular file for reading. A FIFO, a device, a directory or a name that does
  // not exist gives an invalid TFile; the open itself never blocks.
  static TFile OpenForRead(const std::string& path);

  bool IsOpen() const { return Fd >= 0; }

  // Reads up to `count` bytes, retrying short reads and EINTR until `count` bytes or the end of
  // the file. Returns false on a read error; `*got` holds what was read before it.
  bool Read(void* buffer, size_t count, size_t* got);

  // Writes all `count` bytes, retrying short writes and EINTR. Returns false on an error
  // (a full disk, a file-size limit); the error also sticks in Failed().
  virtual bool Write(const void* buffer, size_t count);

  // Current position in bytes from the start, or -1 on error.
  virtual int64_t Position();
  // Moves to `offset` bytes from the start. False on error (and Failed() is set).
  virtual bool SeekTo(int64_t offset);
  // Length of the file in bytes, as written so far; -1 on error. For writers that seek from the
  // end (an encoding library's stream callbacks).
  virtual int64_t Length();

  // True once any write or seek on this file has failed.
  bool Failed() const { return WriteFailed; }

  // Closes the descriptor; false if the close reported an error (which also sets Failed()).
  bool Close();

  // Why the first failure of this file happened: the errno of the call that failed, or
  // NotRegularFile; 0 while nothing has failed.
  int Error() const { return Errno; }
  // Error() as a short English text for a message ("No space left on device").
  std::string ErrorText() const;

  // Error() of a save refused because the name is neither a regular file nor a missing one.
  static constexpr int NotRegularFile = -1;

 protected:
  explicit TFile(int fd) : Fd(fd) {}
  // Marks the file failed and keeps `error` as the reason unless an earlier one is known.
  bool Fail(int error);

  int Fd = -1;
  bool WriteFailed = false;
  int Errno = 0;
};

// A file being saved under `path` the way trusted desktop software saves, never exposing a
// partial file where it can be helped:
//  - A symbolic link is followed to the file it names, which is replaced (or created, for a link
//    to nothing); the link stays a link. A name that is not a regular file (a folder, a device,
//    a FIFO) is refused.
//  - Normally the bytes go to a new file in the target's folder, unnamed while it is written
//    where the file system allows, which Commit() flushes to disk and renames over the target;
//    the folder is then flushed too. The new file keeps the old one's owner, group and mode
//    (without the set-user-ID and set-group-ID bits); a new name gets the usual rw-rw-rw- less
//    the umask and the folder's default ACL.
//  - Where a replacement would lose something — the file has other hard links, its owner or
//    group cannot be given to a new file, or the folder cannot take a new file but the file
//    itself can be written — the file is overwritten in place at Commit(), as a plain overwrite
//    would: the new length is reserved first, so that a full disk or a size limit leaves the old
//    contents untouched.
// A TSafeSave that is not committed removes its new file, so a failed save leaves an existing
// file exactly as it was and nothing behind.
class TSafeSave : public TFile {
 public:
  // Prepares the save. IsOpen() is false, and Error() says why, when nothing can be written
  // under `path` (no folder, no permission, a read-only file system, not a regular file).
  explicit TSafeSave(const std::string& path);
  ~TSafeSave() override;
  TSafeSave(const TSafeSave&) = delete;
  TSafeSave& operator=(const TSafeSave&) = delete;

  bool Write(const void* buffer, size_t count) override;
  int64_t Position() override;
  bool SeekTo(int64_t offset) override;
  int64_t Length() override;

  // Makes the written bytes the content of the target and flushes them to disk. Returns false,
  // with Error() set, when any write failed or the flush, close or rename fails; the target then
  // keeps its old contents (an overwrite in place keeps them when the disk has no room; see above).
  bool Commit();

  // The file the save replaces or creates, links followed; "" when refused. For tests.
  const std::string& TargetPath() const { return Target; }
  // True when the save overwrites the target in place. For tests.
  bool InPlace() const { return Direct; }

 private:
  bool ResolveTarget(const std::string& path, struct stat* st, bool* exists);
  bool CreateReplacement(const struct stat* existing);
  bool OpenInPlace();
  bool CommitReplacement();
  bool CommitInPlace();
  void Discard();

  std::string Target;    // the regular file being replaced or created
  std::string Temp;      // name of the new file while it has one ("" when unnamed or none)
  bool Direct = false;   // overwrite Target in place at Commit()
  std::string Pending;   // the bytes of an in-place save, written at Commit()
  size_t PendingAt = 0;  // position in Pending, bytes
  mode_t KeepMode = 0;   // mode for the new file; 0: leave it as created
  bool KeepModeSet = false;
};

// Sets the process up for saving at start: a write past a file-size limit becomes an ordinary
// error (EFBIG) instead of ending the process with SIGXFSZ, and the soft limit of open files is
// raised to the hard limit. Call once from main, before any thread starts.
void PrepareProcessForSaving();

// For a command-line tool: SIGINT, SIGTERM or SIGHUP removes the named new file of a save under
// way and ends the process with status 128 + the signal. An overwrite in place holds these
// signals until it is complete. Call once from main.
void RemoveSaveLitterOnSignals();
