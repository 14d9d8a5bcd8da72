// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Reads the messages of a MIDI clock out of whatever bytes reach the clock input: Timing Clock,
// Start, Continue, Stop and Song Position Pointer. Everything else is passed over safely: system
// exclusive up to its end, channel messages and their running-status data, other system
// messages, undefined and stray bytes. A real-time byte counts wherever it stands, also inside
// a system exclusive or between the data bytes of another message, as MIDI allows. A Song
// Position Pointer may be split over several events. Allocates nothing; one thread.

#include <cstddef>
#include <cstdint>

// One message of a MIDI clock, as the parser found it.
struct TClockMessage {
  // Timing Clock, Start, Continue, Stop, Song Position Pointer (Value sixteenths from the top).
  enum class TKind : uint8_t { Clock, Start, Continue, Stop, SongPosition };
  TKind Kind = TKind::Clock;
  int64_t AtNs = 0;   // ns on CLOCK_MONOTONIC: the moment the bytes were received
  int32_t Value = 0;  // SongPosition only: 0..16383
};

class TClockParser {
 public:
  // Reads `n` bytes received at `atNs` and hands each clock message found to `out`, as a
  // TClockMessage, in order.
  template <class TOut>
  void Read(const uint8_t* bytes, size_t n, int64_t atNs, TOut&& out) {
    for (size_t i = 0; i < n; ++i) {
      TClockMessage m;
      if (Take(bytes[i], atNs, &m)) out(m);
    }
  }

 private:
  // Takes one byte; true and the message in *m when it completes one.
  bool Take(uint8_t byte, int64_t atNs, TClockMessage* m);

  enum class TState : uint8_t { Idle, SysEx, Position, Skip };
  TState State = TState::Idle;
  int DataLeft = 0;  // Skip: data bytes still owed to a message passed over
  uint8_t Low = 0;   // Position: the first data byte
  bool HaveLow = false;
};
