// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A MIDI output with the shape of the system MIDI mapper: open, short message, reset, close,
// with numeric results (0 success). The program reaches it through IMidiOutApi so that tests
// can script results.

#include <cstdint>

// Handle of an open output; -1 = none.
using THMidiOut = intptr_t;
inline constexpr THMidiOut NoMidiOut = -1;

inline constexpr uint32_t MmSysErrNoError = 0;
inline constexpr uint32_t MmSysErrAllocated = 4;  // the output is already open
inline constexpr uint32_t MmSysErrInvalHandle = 5;
inline constexpr uint32_t MmSysErrNoDriver = 6;
inline constexpr uint32_t MmSysErrInvalParam = 11;  // not a valid short message
inline constexpr uint32_t MidiErrStillPlaying = 65;

// What a tick tells the followers of LUMIGRID's own clock besides its clocks.
enum class TTickCue : uint8_t {
  None,    // playback goes on
  Start,   // playback starts from the top: MIDI Start
  Locate,  // playback goes on from another place, or again after a stop: Song Position Pointer
           // and Continue
};

// One tick as the one who runs it (the timer, or a follower of a leader) tells the outputs.
struct TTickTime {
  int64_t DueNs = 0;     // when the tick is due, ns on CLOCK_MONOTONIC; 0 = now
  int64_t PeriodNs = 0;  // until the next tick, ns; 0 = not part of a periodic grid
  int64_t Index = 0;     // ticks from the top, each a sixteenth of LUMIGRID's own clock
  TTickCue Cue = TTickCue::None;
};

// The time of a message sent outside any tick (the program setup at open): due now.
inline constexpr TTickTime DueNow{};

class IMidiOutApi {
 public:
  virtual ~IMidiOutApi() = default;
  // Opens the default output; 0 and a handle in *out on success.
  virtual uint32_t Open(THMidiOut* out) = 0;
  // Sends one packed message: status | data1 << 8 | data2 << 16, or, for running status,
  // data1 | data2 << 8 (the last status byte sent applies), meant for `time`: the tick that sends
  // it hands its own time, so that each output places it on the tick's due moment however late
  // the tick ran; DueNow outside a tick. The thread that runs the ticks and, at open, the window
  // thread.
  virtual uint32_t ShortMsg(THMidiOut h, uint32_t msg, const TTickTime& time) = 0;
  // Turns every note on every channel off. Window thread, while ticks may be sending.
  virtual uint32_t Reset(THMidiOut h) = 0;
  // Closes: 0 when closed, 65 while output is still pending, other values errors.
  virtual uint32_t Close(THMidiOut h) = 0;
  // Time from sending a message to hearing it, ns: the largest of the open destinations', 0 when
  // none delays (or none is open). Any thread.
  virtual int64_t OutputLatencyNs() { return 0; }
  // The tick's clock, sent once a tick before its messages, with the tick's time: the ports to
  // other programs send MIDI clock over its period (after Start, or Song Position Pointer and
  // Continue, as its cue says) and publish its position; a tick without a period has none. The
  // thread that runs the ticks, one tick at a time.
  virtual void TickClock(THMidiOut h, const TTickTime& tick) {
    (void)h;
    (void)tick;
  }
  // The speed changed within a tick: the next tick is due at `next.DueNs`, not one old period
  // after the last, with period `next.PeriodNs` (`next.Index` the ticks played so far). The thread
  // that runs the ticks, between two of them.
  virtual void NextTickAt(THMidiOut h, const TTickTime& next) {
    (void)h;
    (void)next;
  }
  // Playback stops while the output stays open (a leader stopped): every note still sounding
  // gets its note-off now, and the ports to other programs send Stop. What ticks already sent
  // for their due time at or after `fromNs` (ns on CLOCK_MONOTONIC, the due time of the
  // leader's stop; 0 = now) does not sound where the output still holds it. The thread that
  // runs the ticks, between two of them.
  virtual void StopPlayback(THMidiOut h, int64_t fromNs) {
    (void)h;
    (void)fromNs;
  }
  // How long before a leader's moment a tick is due so that what it sends reaches other
  // programs on that moment: the port to other programs' latency when one is open, else the
  // output's latency. Any thread.
  virtual int64_t LeadLatencyNs() { return OutputLatencyNs(); }
};
