// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The Standard MIDI File frame shared by the recording and the pattern export: format 0, one
// track, 4 ticks per quarter note, big-endian numbers.

#include <array>
#include <cstdint>

// "MThd", length 6, format 0, one track, division 4.
inline constexpr std::array<uint8_t, 14> SmfHeader = {0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00,
                                                      0x06, 0x00, 0x00, 0x00, 0x01, 0x00, 0x04};

// "MTrk" followed by a zero length, which the export overwrites once the body is written.
inline constexpr std::array<uint8_t, 8> TrackHeader = {0x4D, 0x54, 0x72, 0x6B, 0, 0, 0, 0};

// Delta 0, end-of-track meta event.
inline constexpr std::array<uint8_t, 4> EndOfTrack = {0x00, 0xFF, 0x2F, 0x00};

// Offset of the track length field in every file written, and of the first body byte.
inline constexpr int64_t TrackLengthOffset = 18;
inline constexpr int64_t TrackBodyOffset = 22;

// Big-endian 32-bit value, as the track length is stored.
constexpr std::array<uint8_t, 4> BigEndian32(uint32_t v) {
  return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}

// Delta 0, set-tempo meta event of `us` microseconds per quarter note (24 bits).
constexpr std::array<uint8_t, 7> TempoEventOfUs(uint32_t us) {
  return {0x00, 0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)};
}
// Delta 0, set-tempo meta event: tickPeriod (ms, 80..280) × 4000 µs per quarter note, so one
// MIDI tick lasts exactly one engine tick.
constexpr std::array<uint8_t, 7> TempoEvent(int32_t tickPeriod) {
  return TempoEventOfUs(uint32_t(tickPeriod) * 4000u);
}
// Status byte of the last grid note event written in full within the current note tick; 0 is
// "none". Cleared at the start of each note tick's grid note events.
using TRunningStatus = uint8_t;
inline constexpr TRunningStatus NoRunningStatus = 0;

// Encodes one grid note event (a note-on or note-off made from a cell) at delta 0 into `out`:
// 00 note vel when `status` equals `running`, else 00 status note vel, and `running` takes the
// status. Returns the number of bytes, 3 or 4.
constexpr int EncodeGridNoteEvent(uint8_t (&out)[4], TRunningStatus& running, uint8_t status,
                                  uint8_t note, uint8_t velocity) {
  out[0] = 0x00;
  if (status == running) {
    out[1] = note;
    out[2] = velocity;
    return 3;
  }
  running = status;
  out[1] = status;
  out[2] = note;
  out[3] = velocity;
  return 4;
}
