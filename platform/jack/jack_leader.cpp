// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/jack/jack_leader.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include "platform/jack/jack_port.h"

namespace {

// A clock message as the follower reads it, with its kind and moment.
TLeaderEvent LeaderEventOf(const TClockMessage& m) {
  TLeaderEvent e;
  switch (m.Kind) {
    case TClockMessage::TKind::Clock:
      e.Kind = TLeaderEvent::TKind::Clock;
      break;
    case TClockMessage::TKind::Start:
      e.Kind = TLeaderEvent::TKind::Start;
      break;
    case TClockMessage::TKind::Continue:
      e.Kind = TLeaderEvent::TKind::Continue;
      break;
    case TClockMessage::TKind::Stop:
      e.Kind = TLeaderEvent::TKind::Stop;
      break;
    case TClockMessage::TKind::SongPosition:
      e.Kind = TLeaderEvent::TKind::SongPosition;
      e.Value = m.Value;
      break;
  }
  // Each kind carries its moment, but only a song position carries a value; the others leave Value
  // as TLeaderEvent sets it.
  e.AtNs = m.AtNs;
  return e;
}

}  // namespace

bool TJackLeaderInput::Register(jack_client_t* client) {
  Client = client;
  Port = jack_port_register(client, JackInputName, JACK_DEFAULT_MIDI_TYPE, JackPortIsInput, 0);
  // Zeroed before the callback is set, so that a count OnConnect stores is not overwritten here.
  Connections.store(0, std::memory_order_relaxed);
  return Port != nullptr && jack_set_port_connect_callback(client, &OnConnect, this) == 0;
}

void TJackLeaderInput::Forget() {
  Client = nullptr;
  Port = nullptr;
  Connections.store(0, std::memory_order_relaxed);
  // With both flags cleared, a transport found standing in the first cycle on the next server does
  // not count as a stop.
  ClockRuns = false;
  TransportRolled = false;
}

// The server's notification thread, not the real-time one: it may ask the server.
void TJackLeaderInput::OnConnect(uint32_t, uint32_t, int, void* self) {
  auto* input = static_cast<TJackLeaderInput*>(self);
  if (input->Port == nullptr) return;
  // Asks for the whole count afresh instead of adding or subtracting one, so calls about other
  // ports do no harm.
  input->Connections.store(jack_port_connected(input->Port), std::memory_order_relaxed);
}

int64_t TJackLeaderInput::Read(uint32_t frames, const TJackCycle& cycle,
                               jack_transport_state_t state, const jack_position_t& pos,
                               bool foreign) {
  if (Port == nullptr) return 0;
  int64_t stop = 0;
  // With 1024 frames over 21333333 ns a frame lasts about 20833.33 ns, and an event at frame 512
  // is stamped 10666667 ns after StartNs.
  const double frameNs = double(cycle.NextNs - cycle.StartNs) / double(frames > 0 ? frames : 1);
  void* buffer = jack_port_get_buffer(Port, frames);
  const uint32_t count = buffer != nullptr ? jack_midi_get_event_count(buffer) : 0;
  for (uint32_t i = 0; i < count; ++i) {
    jack_midi_event_t e;
    if (jack_midi_event_get(&e, buffer, i) != 0) continue;
    const int64_t at = cycle.StartNs + int64_t(double(e.time) * frameNs + 0.5);
    Parser.Read(e.buffer, e.size, at, [this, &stop](const TClockMessage& m) {
      const TLeaderEvent l = LeaderEventOf(m);
      if (l.Kind == TLeaderEvent::TKind::Start || l.Kind == TLeaderEvent::TKind::Continue)
        ClockRuns = true;
      // A Stop with no clock running is still queued for the follower, but does not count as a
      // leader stopping.
      if (l.Kind == TLeaderEvent::TKind::Stop && ClockRuns) {
        ClockRuns = false;
        // The first stop in the cycle is the one returned; 0 stands for none yet.
        if (stop == 0) stop = l.AtNs;
      }
      Queue.Push(l);
    });
  }
  // Pushed after the cycle's clock messages, and even when there were none or the port gave no
  // buffer.
  TLeaderEvent c;
  c.Kind = TLeaderEvent::TKind::Cycle;
  c.AtNs = cycle.StartNs;
  c.Connections = Connections.load(std::memory_order_relaxed);
  c.CycleNs = cycle.NextNs - cycle.StartNs;
  c.CycleFrames = frames;
  c.NsPerFrame = frameNs;
  FillTransport(c, state, pos, foreign);
  // TransportRolled still holds the last cycle's state here, so it must be compared before the
  // next line overwrites it. A MIDI Stop already found in this cycle takes precedence, and a
  // master that merely stops leading gives no stop.
  if (c.TransportLeads && TransportRolled && !c.Rolling && stop == 0) stop = cycle.StartNs;
  TransportRolled = c.TransportLeads && c.Rolling;
  Queue.Push(c);
  Queue.Notify();
  return stop;
}

void FillTransport(TLeaderEvent& c, jack_transport_state_t state, const jack_position_t& pos,
                   bool foreign) {
  c.Rolling = state == JackTransportRolling;
  c.TransportFrame = pos.frame;
  c.FrameRate = pos.frame_rate;
  c.TransportLeads = foreign && (pos.valid & JackPositionBBT) != 0;
  // Rolling, frame and rate are filled in either way; without a foreign master's BBT the musical
  // fields are left untouched.
  if (!c.TransportLeads) return;
  c.HaveFields = true;
  c.Bar = pos.bar;
  c.Beat = pos.beat;
  c.Tick = pos.tick;
  c.TicksPerBeat = pos.ticks_per_beat;
  c.BeatsPerBar = pos.beats_per_bar;
  c.BeatType = pos.beat_type;
  c.BeatsPerMinute = pos.beats_per_minute;
}
