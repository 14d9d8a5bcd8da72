// SPDX-License-Identifier: GPL-2.0-or-later
#include "testsupport/sync_peers.h"

#include <errno.h>
#include <jack/midiport.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace {

// Records what a JACK client hears and reads of the transport, then measures how far a program's
// notes and clocks lie from the transport position. The process callback fills two preallocated
// arrays and publishes their lengths through atomic counts, from which other threads take copies.
// Those copies go to the analysis, which finds each event's cycle by index, extrapolates that
// cycle's position to the event's frame and subtracts the place the program's own count gives it.
void PauseMs(int ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

TTransportListener::TTransportListener(const char* name)
    : RecordedCycles(Capacity), RecordedEvents(Capacity) {
  jack_status_t status{};
  Client = jack_client_open(name, JackNoStartServer, &status);
  if (Client == nullptr) return;
  Ports[0] = jack_port_register(Client, "program", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  Ports[1] = jack_port_register(Client, "leader", JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  Rate = jack_get_sample_rate(Client);
  PeriodFrames = jack_get_buffer_size(Client);
  // The callback is set before activation, as JACK requires, and the short circuit leaves a client
  // with a missing port inactive.
  Ok = Ports[0] != nullptr && Ports[1] != nullptr &&
       jack_set_process_callback(Client, &TTransportListener::OnProcess, this) == 0 &&
       jack_activate(Client) == 0;
}

TTransportListener::~TTransportListener() {
  // Closing here ends the callbacks before the arrays they write to are destroyed.
  if (Client != nullptr) jack_client_close(Client);
}

bool TTransportListener::WaitForPort(const char* name, double seconds) const {
  for (int ms = 0; ms < seconds * 1000; ms += 2) {
    if (jack_port_by_name(Client, name) != nullptr) return true;
    PauseMs(2);
  }
  return false;
}

bool TTransportListener::Connect(const char* from, const char* to) const {
  for (int ms = 0; ms < 5000; ++ms) {
    const int r = jack_connect(Client, from, to);
    // EEXIST means the two ports are already connected, which is as good as success.
    if (r == 0 || r == EEXIST) return true;
    PauseMs(1);
  }
  return false;
}

std::vector<TListenedCycle> TTransportListener::Cycles() const {
  const size_t n = CycleCount.load(std::memory_order_acquire);
  return {RecordedCycles.begin(), RecordedCycles.begin() + long(n)};
}

std::vector<TListenedEvent> TTransportListener::Events() const {
  const size_t n = EventCount.load(std::memory_order_acquire);
  return {RecordedEvents.begin(), RecordedEvents.begin() + long(n)};
}

int TTransportListener::OnProcess(uint32_t frames, void* self) {
  auto* l = static_cast<TTransportListener*>(self);
  const size_t c = l->CycleCount.load(std::memory_order_relaxed);
  // Once the cycles are full, events are no longer recorded either, so every event's index names a
  // stored cycle.
  if (c >= Capacity) return 0;
  TListenedCycle& cycle = l->RecordedCycles[c];
  cycle.Frame = jack_last_frame_time(l->Client);
  cycle.Frames = frames;
  cycle.State = jack_transport_query(l->Client, &cycle.Pos);
  size_t n = l->EventCount.load(std::memory_order_relaxed);
  for (int p = 0; p < 2; ++p) {
    void* buffer = jack_port_get_buffer(l->Ports[p], frames);
    const uint32_t count = jack_midi_get_event_count(buffer);
    for (uint32_t i = 0; i < count && n < Capacity; ++i) {
      jack_midi_event_t e;
      if (jack_midi_event_get(&e, buffer, i) != 0 || e.size == 0) continue;
      TListenedEvent& out = l->RecordedEvents[n++];
      out.Frame = cycle.Frame + e.time;
      out.Cycle = uint32_t(c);
      out.Source = p == 0 ? FromProgram : FromLeader;
      out.Length = uint8_t(std::min<size_t>(e.size, 3));
      std::copy(e.buffer, e.buffer + out.Length, out.Bytes);
    }
  }
  // The release stores come after the entries are written and pair with the acquire loads in
  // Cycles() and Events(), so a copy never includes a half-written entry.
  l->EventCount.store(n, std::memory_order_release);
  l->CycleCount.store(c + 1, std::memory_order_release);
  return 0;
}

double BbtTicksAt(const TListenedCycle& cycle, uint32_t frame) {
  const jack_position_t& p = cycle.Pos;
  const double beats = double(p.bar - 1) * p.beats_per_bar + (p.beat - 1);
  // The signed difference survives the wrap of the 32-bit frame time: frame 10 after 4294967290
  // gives 16.
  const double passed = double(int32_t(frame - cycle.Frame));
  return beats * p.ticks_per_beat + p.tick +
         passed * p.beats_per_minute * p.ticks_per_beat / (60.0 * p.frame_rate);
}

TLeadReading ReadAtProgramEvents(const std::vector<TListenedCycle>& cycles,
                                 const std::vector<TListenedEvent>& events) {
  constexpr uint8_t Start = 0xFA, Clock = 0xF8;
  TLeadReading r;
  int64_t clocks = -1;  // clocks heard since Start; none before it
  for (const TListenedEvent& e : events) {
    if (e.Source != FromProgram) continue;
    if (e.Bytes[0] == Start) clocks = 0;
    const bool clock = e.Bytes[0] == Clock;
    const bool note = (e.Bytes[0] & 0xE0) == 0x80;
    if (clocks < 0 || (!clock && !note) || (note && clocks == 0)) continue;
    // The count advances even if the cycle is skipped below, so later events keep their place.
    // After seven clocks, a note gets (7 - 1) / 6 = 1, the whole sixteenth its tick began on.
    const double own = clock ? double(clocks++) / 6 : double((clocks - 1) / 6);  // sixteenths
    // `cycles` must reach as far as the indexes held in `events`.
    const TListenedCycle& c = cycles[e.Cycle];
    if (c.State != JackTransportRolling || !(c.Pos.valid & JackPositionBBT)) continue;
    const double bpm = c.Pos.beats_per_minute;
    const double d = BbtTicksAt(c, e.Frame) - own * c.Pos.ticks_per_beat / 4;
    r.BbtTicks.push_back(d);
    r.Frames.push_back(d * 60 * c.Pos.frame_rate / (bpm * c.Pos.ticks_per_beat));
    r.BeatsPerMinute.push_back(bpm);
    r.At.push_back(e.Frame);
  }
  return r;
}
