// SPDX-License-Identifier: GPL-2.0-or-later
#include "system_output.h"

#include "alsa_port.h"
#include "jack_port.h"
#include "midi_sink.h"
#include "synth.h"

// Hands NewMidiOut one opener per output, synthesizer first; the latency is captured by copy, so
// its opener stays valid after this returns.
std::unique_ptr<IMidiOutApi> NewSystemMidiOut(int64_t minLatencyNs) {
  return NewMidiOut({[minLatencyNs] { return OpenLiveSynth(LiveAudioDrivers, minLatencyNs); },
                     [] { return OpenAlsaPort(); }, [] { return OpenJackPort(); }});
}
