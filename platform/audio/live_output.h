// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The built-in synthesizer on the first audio output that works: a PulseAudio stream of its own
// (PipeWire's pipewire-pulse included), FluidSynth's ALSA driver, a JACK client of its own that
// comes back when its server restarts, FluidSynth's SDL2 driver; each only when the address space
// has room for the synthesizer, its SoundFont and the output.

#include <cstdint>
#include <memory>
#include <span>

#include "platform/midi/midi_sink.h"

// The audio outputs the live synthesizer tries, in order: "pulseaudio" is a stream of its own on
// a PulseAudio server (PipeWire's included), "jack" a client of its own (jack_audio.h), used only
// when its server is already running, the others FluidSynth's drivers.
inline constexpr const char* LiveAudioDrivers[] = {"pulseaudio", "alsa", "jack", "sdl2"};

// Starts the built-in synthesizer on the first of `drivers` that works and then loads the
// default SoundFont in the background (notes sent before it is there sound if the load ends
// within their latency); null, after one line on stderr, when no output works or the SoundFont
// is missing, and then nothing is loaded. The time from a message to its sound is at least
// `minLatencyNs` (benches raise it; 0 keeps the output's own). Never starts an audio server.
// Main thread.
std::unique_ptr<IMidiSink> OpenLiveSynth(std::span<const char* const> drivers = LiveAudioDrivers,
                                         int64_t minLatencyNs = 0);
