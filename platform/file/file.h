#pragma once
// A small file layer over POSIX descriptors. It stands where the program would otherwise hold raw
// OS handles: opening a name for reading, creating a file for writing, reading, writing and
// seeking. All calls are made on the window thread (or a tool's main thread).

#include <cstddef>
#include <cstdint>
#include <string>

// One open file. Move-only; the destructor closes it. A TFile that failed to open is "invalid"
// (IsOpen() false) and every operation on it fails without effect.
class TFile {
 public:
  TFile() = default;
  ~TFile();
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
  bool Write(const void* buffer, size_t count);

  // Current position in bytes from the start, or -1 on error.
  int64_t Position();
  // Moves to `offset` bytes from the start. False on error (and Failed() is set).
  bool SeekTo(int64_t offset);

  // True once any write or seek on this file has failed.
  bool Failed() const { return WriteFailed; }

  // Closes the descriptor; false if the close reported an error (which also sets Failed()).
  bool Close();

 protected:
  explicit TFile(int fd) : Fd(fd) {}
  int Fd = -1;
  bool WriteFailed = false;
};

// A file being saved under `path` without ever exposing a partial file: the bytes go to a
// temporary file in the same folder, which Commit() flushes to disk and renames over `path`.
// A TSafeSave that is not committed removes its temporary file, so a failed save leaves an
// existing file exactly as it was and leaves nothing behind.
class TSafeSave : public TFile {
 public:
  // Creates the temporary file beside `path`. IsOpen() is false when the folder cannot be
  // written (it does not exist, no permission, read-only file system).
  explicit TSafeSave(const std::string& path);
  ~TSafeSave();
  TSafeSave(const TSafeSave&) = delete;
  TSafeSave& operator=(const TSafeSave&) = delete;

  // Flushes, closes and renames the temporary file over the target. Returns false, and removes
  // the temporary file, when any write failed or the flush, close or rename fails. An existing
  // target keeps its permission bits.
  bool Commit();

  // The name of the temporary file ("" when none was created); for tests.
  const std::string& TempPath() const { return Temp; }

 private:
  void Discard();
  std::string Target;
  std::string Temp;
};
