// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The output the program plays through: the built-in synthesizer beside the ports to other
// programs.

#include <cstdint>
#include <memory>

#include "platform/jack/leader_queue.h"
#include "platform/midi/midi_out.h"

// The program's output: the built-in General MIDI synthesizer, the ALSA sequencer port "LUMIGRID"
// and the JACK MIDI port "LUMIGRID:out", all fed the same messages. Open succeeds when any works.
// The synthesizer delays every message by at least `minLatencyNs` (benches raise it; the program
// keeps 0, the synthesizer's own). Created and destroyed on the main thread, outside the timer's
// life.
// Given `leader`, the JACK client also has the input "LUMIGRID:in", and what it hears of a leader
// (its MIDI clock, the transport) goes there; `leader` outlives the output.
std::unique_ptr<IMidiOutApi> NewSystemMidiOut(int64_t minLatencyNs = 0,
                                              TLeaderQueue* leader = nullptr);
