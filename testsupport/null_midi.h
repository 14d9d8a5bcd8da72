// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The MIDI device that takes everything and sends nothing anywhere: for the program's own cost
// alone, and as the base of a device that watches only some of the calls. Thread-safe.

#include <cstdint>

#include "platform/midi/midi_out.h"

class TNullMidiOut : public IMidiOutApi {
 public:
  uint32_t Open(THMidiOut* out) override {
    *out = 7;
    return MmSysErrNoError;
  }
  uint32_t ShortMsg(THMidiOut, uint32_t, const TTickTime&) override { return MmSysErrNoError; }
  uint32_t Reset(THMidiOut) override { return MmSysErrNoError; }
  uint32_t Close(THMidiOut) override { return MmSysErrNoError; }
};
