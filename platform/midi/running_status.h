// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// Expansion of packed short messages into complete MIDI messages. A packed message is
// status | data1 << 8 | data2 << 16; a value whose low byte is below 0x80 is a running-status
// message data1 | data2 << 8 that reuses the last status byte sent.

#include <array>
#include <cstdint>
#include <vector>

// Status byte that running status refers to; 0 = none yet.
using TRunningByte = uint8_t;

// Writes the complete message `msg` stands for into `out` (status first) and returns its length
// in bytes (1..3), or 0 when `msg` is no valid short message (a running-status message with no
// status to reuse, a data byte of 0x80 or more, a system-exclusive status). Channel statuses
// become the new running status, system common statuses clear it, real-time statuses leave it
// alone. Called under the owner's lock, any thread.
int ExpandShortMsg(uint32_t msg, TRunningByte& running, uint8_t out[3]);

// One complete three-byte channel message.
using TChannelMessage = std::array<uint8_t, 3>;

// What a stream of complete messages has left sounding: the note-ons not yet ended, per channel
// and note, and the channels it used. Kept under the owner's lock, any thread.
class TNoteLedger {
 public:
  // Takes one complete message (status first). A note-on with velocity 0 ends a note, as a
  // note-off does; All Notes Off (CC 123) and All Sound Off (CC 120) end every note of their
  // channel.
  void Take(const uint8_t* bytes, int length);
  // Forgets every note, after every channel was silenced.
  void Clear();
  // The messages that end what is sounding: a note-off for every note-on not yet ended, in
  // channel and note order, then All Notes Off on every channel used.
  std::vector<TChannelMessage> EndMessages() const;

 private:
  std::array<std::array<uint8_t, 128>, 16> Sounding{};  // note-ons not yet ended, capped at 255
  uint16_t Used = 0;                                    // bit n: channel n carried a message
};
