// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What a leader tells LUMIGRID, as the port to other programs reads it in its process callback:
// the MIDI clock's real-time messages on the input port, each stamped with the moment of its
// frame, and once per process cycle the state of the input's connections and of the transport.

#include <cstdint>

struct TLeaderEvent {
  enum class TKind : uint8_t {
    Clock,         // Timing Clock
    Start,         // Start: the next clock is the top of the song
    Continue,      // Continue: the next clock goes on from the position that stands
    Stop,          // Stop
    SongPosition,  // Song Position Pointer: Value sixteenths from the top
    Cycle,         // one process cycle ended: the fields below
  };
  TKind Kind = TKind::Cycle;
  int64_t AtNs = 0;   // ns on CLOCK_MONOTONIC: the message's frame; for Cycle the cycle's first
  int32_t Value = 0;  // SongPosition only: 0..16383

  // Cycle only.
  int32_t Connections = 0;  // connections to the MIDI clock input
  int64_t CycleNs = 0;      // length of the cycle, ns
  // The transport at AtNs, meaningful when TransportLeads: another client is timebase master
  // and its bar, beat and tick are valid.
  bool TransportLeads = false;
  bool Rolling = false;
  uint32_t TransportFrame = 0;  // the transport's frame at AtNs
  uint32_t CycleFrames = 0;     // frames in the cycle
  double NsPerFrame = 0;        // length of one of the server's frames, ns
  double FrameRate = 0;         // the transport's frames per second
  double Position = 0;          // sixteenths from the top at AtNs, from bar, beat and tick
  double TickResolution = 0;    // sixteenths one of the master's ticks stands for
  double Bpm = 0;               // the master's quarter notes per minute
  // The master's own fields, as published, when HaveFields: the follower checks them and works
  // out from them how the master counts; without them Position, TickResolution and Bpm stand.
  bool HaveFields = false;
  int32_t Bar = 0, Beat = 0, Tick = 0;
  double TicksPerBeat = 0, BeatsPerBar = 0, BeatType = 0, BeatsPerMinute = 0;
};

// Sixteenths from the top of the song at a transport position: bars and beats count from 1, a
// beat of `beatType` (4: a quarter note) holds 16 / beatType sixteenths.
inline double SixteenthsOf(int32_t bar, int32_t beat, int32_t tick, double ticksPerBeat,
                           double beatsPerBar, double beatType) {
  const double perBeat = beatType > 0 ? 16.0 / beatType : 4.0;
  const double beats = double(bar - 1) * beatsPerBar + double(beat - 1) +
                       (ticksPerBeat > 0 ? double(tick) / ticksPerBeat : 0.0);
  return beats * perBeat;
}
