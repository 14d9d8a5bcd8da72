// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The growable in-memory track body of a running recording, and the steps that frame it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class TFile;

// A growable byte buffer. Appends never throw: when memory runs out the append reports false
// and the buffer keeps what it had, so the tick that appends can still release its lock.
class TRecordBuffer {
 public:
  // Appends `count` bytes; false (nothing appended) when the buffer cannot grow. Timer thread
  // under the record lock, or window thread while the buffer is unpublished.
  bool Append(const uint8_t* bytes, size_t count) noexcept;
  template <size_t N>
  bool Append(const uint8_t (&bytes)[N]) noexcept {
    return Append(bytes, N);
  }

  size_t Size() const { return Bytes.size(); }
  const uint8_t* Data() const { return Bytes.data(); }

 private:
  std::vector<uint8_t> Bytes;
};

// A new recording body: the program setup and the tempo for `tickPeriod` ms, ready to be
// published to the tick. Window thread.
std::unique_ptr<TRecordBuffer> NewRecordBuffer(int32_t tickPeriod);
// The same with the tempo in microseconds per quarter note, for ticks whose period a leader
// sets (four ticks of it a quarter note, so each tick stays one MIDI tick). Window thread.
std::unique_ptr<TRecordBuffer> NewRecordBufferOfUs(uint32_t usPerQuarter);

// Writes a finished body (ending in the end of track) as a whole file: header, "MTrk", the body's
// size, the body. False when any write failed. Window thread.
bool WriteRecordingFile(TFile& file, const TRecordBuffer& body);
