// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The ALSA sequencer output port "LUMIGRID", which any synthesizer, DAW or hardware port can
// subscribe to.

#include <memory>

#include "platform/midi/midi_sink.h"

// Creates the client and port "LUMIGRID"; null when the sequencer is not available (no
// /dev/snd/seq, or ALSA refuses). Main thread.
std::unique_ptr<IMidiSink> OpenAlsaPort();
