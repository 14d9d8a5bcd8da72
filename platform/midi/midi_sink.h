// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The destinations behind the system MIDI output, and the seam that lets tests build an output
// from destinations of their own.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "platform/midi/midi_out.h"
#include "platform/midi/running_status.h"

// One destination of the output's messages (the built-in synthesizer, the ALSA port).
class IMidiSink {
 public:
  virtual ~IMidiSink() = default;
  // Delivers one complete message (1..3 bytes, status first) meant for `time.DueNs` (0: now).
  // Timer or window thread; the output never calls one sink from two threads at once.
  virtual void Send(const uint8_t* bytes, int length, const TTickTime& time) = 0;
  // Ends every note and sound on every channel and keeps the instruments. Window thread.
  virtual void Silence() = 0;
  // The output closes: `sounding` holds what its messages left on. A port to other programs
  // sends the messages that end it, so that nothing keeps ringing there; the built-in
  // synthesizer needs none, it fades out as it closes. Main thread, just before destruction.
  virtual void End(const TNoteLedger& sounding) { (void)sounding; }
  // Time from a message's stamp to the moment it is heard, ns; 0 when it plays at once. May
  // grow while playing. Any thread; never waits.
  virtual int64_t LatencyNs() const { return 0; }
  // The tick's clock (IMidiOutApi::TickClock), before its messages; the output calls this as
  // it calls Send.
  virtual void TickClock(const TTickTime& tick) { (void)tick; }
  // The tick last clocked ends at `next.DueNs` instead (the speed changed); the output calls this
  // as it calls TickClock, between ticks.
  virtual void NextTickAt(const TTickTime& next) { (void)next; }
  // Playback stops while the output stays open: `sounding` holds what the messages left on,
  // which the destination ends now; a destination that holds messages until their moment drops
  // those due at or after `fromNs` (0: now). The output then forgets `sounding`.
  virtual void StopPlayback(const TNoteLedger& sounding, int64_t fromNs) {
    (void)fromNs;
    for (const TChannelMessage& m : sounding.EndMessages()) Send(m.data(), int(m.size()), DueNow);
  }
  // Whether the destination places what it is sent on other programs' frames (the JACK port),
  // so that a follower of a leader times its ticks by this destination's latency.
  virtual bool PlacesOnFrames() const { return false; }
};

// Starts one destination; null when it cannot work here (no audio device, no sequencer).
using TSinkOpener = std::function<std::unique_ptr<IMidiSink>()>;

// An output that, on each Open, starts every destination it can and counts as open when at
// least one works; fails with MmSysErrNoDriver when none does. Main thread.
std::unique_ptr<IMidiOutApi> NewMidiOut(std::vector<TSinkOpener> openers);
