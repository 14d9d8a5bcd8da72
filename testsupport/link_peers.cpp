// SPDX-License-Identifier: GPL-2.0-or-later
#include "testsupport/link_peers.h"

#include <jack/midiport.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

// Sets up the network and the JACK listener that Link tests measure with. The process thread runs
// OnProcess once a cycle, which logs the cycle with its transport state, searches the audio for
// clicks and copies the MIDI events. It alone writes the three logs and their counts, and the
// other threads read through the getters. EnterPrivateNetwork has to come before any child that
// should share the namespace.
void PauseMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

constexpr float ClickLevel = 0.3f;    // LinkHut's click starts at full scale
constexpr float QuietLevel = 0.02f;   // between clicks it is silent
constexpr double QuietSeconds = 0.1;  // its clicks last 100 ms, 250 ms or more apart
constexpr double ToneSeconds = 0.01;  // the tone measured: 15.7 (bar) or 11.1 crossings a ms

}  // namespace

std::string EnterPrivateNetwork() {
  if (geteuid() != 0) return "a network namespace of its own needs root";
  if (unshare(CLONE_NEWNET) != 0) return "unshare(CLONE_NEWNET) was refused";
  // Runs after unshare because the shell inherits the new namespace, whose loopback starts down
  // and without routes.
  if (system("ip link set lo up && ip route add 224.0.0.0/4 dev lo") != 0)
    return "the ip tool (package iproute2) could not set up the loopback";
  return "";
}

// The logs get their full size here, so the process thread fills entries without allocating.
TClickListener::TClickListener(const char* name)
    : CycleLog(Capacity), ClickLog(Capacity), NoteLog(Capacity) {
  jack_status_t status{};
  Client = jack_client_open(name, JackNoStartServer, &status);
  if (Client == nullptr) return;
  SampleRate = jack_get_sample_rate(Client);
  Audio = jack_port_register(Client, "click", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
  Midi = jack_port_register(Client, "midi", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  // Activation comes last: from then on OnProcess may run, and it uses both ports and SampleRate.
  Ok = Audio != nullptr && Midi != nullptr &&
       jack_set_process_callback(Client, &TClickListener::OnProcess, this) == 0 &&
       jack_activate(Client) == 0;
}

TClickListener::~TClickListener() {
  Close();
}

void TClickListener::Close() {
  if (Client != nullptr) jack_client_close(Client);
  // Clearing the pointer lets the destructor call Close again after an explicit one; the logs stay
  // readable.
  Client = nullptr;
}

bool TClickListener::Connect(const char* from, const char* to, double seconds) const {
  // Counts only the pauses, so 30 seconds means 15000 tries; a refused connection is tried again
  // like a missing port.
  for (int ms = 0; ms < seconds * 1000; ms += 2) {
    if (jack_port_by_name(Client, from) != nullptr && jack_port_by_name(Client, to) != nullptr) {
      const int r = jack_connect(Client, from, to);
      if (r == 0 || r == EEXIST) return true;
    }
    PauseMs(2);
  }
  return false;
}

double TClickListener::PlaybackLatency() const {
  // Playback ports are inputs from JACK's side, hence JackPortIsInput.
  const char** ports = jack_get_ports(Client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                      JackPortIsPhysical | JackPortIsInput);
  if (ports == nullptr) return 0;
  jack_nframes_t most = 0;
  for (const char** name = ports; *name != nullptr; ++name) {
    jack_latency_range_t range{};
    if (jack_port_t* port = jack_port_by_name(Client, *name)) {
      jack_port_get_latency_range(port, JackPlaybackLatency, &range);
      most = std::max(most, range.max);
    }
  }
  jack_free(ports);
  return double(most);
}

std::vector<TSeenCycle> TClickListener::Cycles() const {
  // The acquire load pairs with the release store in OnProcess: entries below the count are
  // complete and not written again, so copying works while recording goes on.
  return {CycleLog.begin(), CycleLog.begin() + long(CycleCount.load(std::memory_order_acquire))};
}

std::vector<THeardClick> TClickListener::Clicks() const {
  return {ClickLog.begin(), ClickLog.begin() + long(ClickCount.load(std::memory_order_acquire))};
}

std::vector<TClickListener::TNote> TClickListener::Notes() const {
  return {NoteLog.begin(), NoteLog.begin() + long(NoteCount.load(std::memory_order_acquire))};
}

TSeenCycle TClickListener::Last() const {
  const size_t n = CycleCount.load(std::memory_order_acquire);
  return n == 0 ? TSeenCycle{} : CycleLog[n - 1];
}

int TClickListener::OnProcess(jack_nframes_t frames, void* self) {
  auto* l = static_cast<TClickListener*>(self);
  TSeenCycle c{};
  jack_time_t next = 0;
  float period = 0;
  jack_get_cycle_times(l->Client, &c.Frame, &c.Us, &next, &period);
  c.Frames = frames;
  c.State = jack_transport_query(l->Client, &c.Pos);
  const size_t n = l->CycleCount.load(std::memory_order_relaxed);
  // A full log drops later cycles, while the click search below continues.
  if (n < Capacity) {
    l->CycleLog[n] = c;
    l->CycleCount.store(n + 1, std::memory_order_release);
  }

  const auto* in = static_cast<const float*>(jack_port_get_buffer(l->Audio, frames));
  const auto quiet = uint32_t(QuietSeconds * l->SampleRate);
  const int tone = int(ToneSeconds * l->SampleRate);
  for (uint32_t i = 0; i < frames; ++i) {
    const float x = in[i];
    // The finder's state lives in members, so a tone may run across a cycle boundary. At 48000 Hz
    // Measuring starts at 480 and falls below zero on the 481st sample after the click's first.
    if (l->Measuring >= 0) {
      if ((x >= 0) != (l->LastSample >= 0)) ++l->Crossings;
      if (--l->Measuring < 0) {
        const size_t k = l->ClickCount.load(std::memory_order_relaxed);
        if (k < Capacity) {
          // 1568 Hz on the bar, 1109 Hz on the other beats: 31 or 22 crossings in 10 ms.
          l->ClickLog[k] = {l->ClickFrame, l->Crossings > 26};
          l->ClickCount.store(k + 1, std::memory_order_release);
        }
      }
    } else if (std::fabs(x) >= ClickLevel && l->QuietSamples >= quiet) {
      // Needs 4800 quiet samples at 48000 Hz beforehand, so a click within the first 100 ms of
      // listening is not logged.
      l->ClickFrame = c.Frame + i;
      l->Measuring = tone;
      l->Crossings = 0;
    }
    // Levels from 0.02 up to 0.3 end the quiet without starting a click.
    l->QuietSamples = std::fabs(x) < QuietLevel ? l->QuietSamples + 1 : 0;
    l->LastSample = x;
  }

  void* midi = jack_port_get_buffer(l->Midi, frames);
  const uint32_t count = jack_midi_get_event_count(midi);
  for (uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t e;
    if (jack_midi_event_get(&e, midi, i) != 0 || e.size == 0) continue;
    const size_t k = l->NoteCount.load(std::memory_order_relaxed);
    if (k >= Capacity) break;
    // An event's time is its offset within the cycle; bytes a short message lacks become 0.
    l->NoteLog[k] = {c.Frame + e.time, e.buffer[0], e.size > 1 ? e.buffer[1] : uint8_t(0),
                     e.size > 2 ? e.buffer[2] : uint8_t(0)};
    l->NoteCount.store(k + 1, std::memory_order_release);
  }
  return 0;
}
