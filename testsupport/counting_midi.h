// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The MIDI device for tests where the tick runs on its own thread: counts what it receives and
// may act at the start of each tick. Thread-safe.

#include <atomic>
#include <cstdint>
#include <functional>

#include "platform/midi/midi_out.h"

class TCountingMidi : public IMidiOutApi {
 public:
  std::atomic<uint64_t> Messages{0};  // every short message, setup included
  std::atomic<uint64_t> Ticks{0};     // ticks begun, counted by their first message
  std::atomic<uint64_t> Resets{0};
  // Runs on the sending thread at the first message of each tick, with the tick's number
  // (0, 1, ...) and that message. Set before the tick first runs.
  std::function<void(uint64_t tick, uint32_t msg)> OnTick;

  uint32_t Open(THMidiOut* out) override {
    *out = 7;
    return MmSysErrNoError;
  }
  uint32_t ShortMsg(THMidiOut, uint32_t msg, const TTickTime&) override {
    Messages.fetch_add(1, std::memory_order_relaxed);
    // The first message of every tick is the only one on channel 10 with a status of its own.
    const uint8_t status = uint8_t(msg);
    if (status == 0x9A || status == 0x8A) {
      const uint64_t tick = Ticks.fetch_add(1, std::memory_order_release);
      if (OnTick) OnTick(tick, msg);
    }
    return MmSysErrNoError;
  }
  uint32_t Reset(THMidiOut) override {
    Resets.fetch_add(1, std::memory_order_relaxed);
    return MmSysErrNoError;
  }
  uint32_t Close(THMidiOut) override { return MmSysErrNoError; }
};
