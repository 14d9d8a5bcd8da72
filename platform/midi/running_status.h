#pragma once
// Expansion of packed short messages into complete MIDI messages. A packed message is
// status | data1 << 8 | data2 << 16; a value whose low byte is below 0x80 is a running-status
// message data1 | data2 << 8 that reuses the last status byte sent.

#include <cstdint>

// Status byte that running status refers to; 0 = none yet.
using TRunningByte = uint8_t;

// Writes the complete message `msg` stands for into `out` (status first) and returns its length
// in bytes (1..3), or 0 when `msg` is no valid short message (a running-status message with no
// status to reuse, a data byte of 0x80 or more, a system-exclusive status). Channel statuses
// become the new running status, system common statuses clear it, real-time statuses leave it
// alone. Called under the owner's lock, any thread.
int ExpandShortMsg(uint32_t msg, TRunningByte& running, uint8_t out[3]);
