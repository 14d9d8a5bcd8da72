// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/audio/system_output.h"

#include "platform/audio/live_output.h"
#include "platform/midi/alsa_port.h"
#include "platform/jack/jack_port.h"
#include "platform/midi/midi_sink.h"

// Hands NewMidiOut three openers to call, one for each output; the latency and the `leader`
// pointer are captured by value, so only the queue itself must outlive them.
std::unique_ptr<IMidiOutApi> NewSystemMidiOut(int64_t minLatencyNs, TLeaderQueue* leader) {
  return NewMidiOut({[minLatencyNs] { return OpenLiveSynth(LiveAudioDrivers, minLatencyNs); },
                     [] { return OpenAlsaPort(); }, [leader] { return OpenJackPort(leader); }});
}
