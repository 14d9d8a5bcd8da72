// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A transport trace: what a JACK client read of the transport in each process cycle, and the MIDI
// real-time messages it heard, as the recorder (`transport_trace`) writes them, one line each:
//
//   c FRAMETIME FRAMES STATE FRAME VALID BAR BEAT TICK BEATSPERBAR BEATTYPE TICKSPERBEAT BPM RATE
//   m FRAMETIME STATUS
//   p FRAMETIME BYTES...   (what a program sent to the recorder's other input, in hex)
//
// FRAMETIME is the cycle's first frame on the server's clock (for a MIDI message its own frame),
// STATE the jack_transport_state_t, VALID the jack_position_bits_t, the rest jack_position_t's
// fields. Lines starting with '#' say what was recorded. Recorded from real masters, kept in
// testdata/, replayed in the follower's tests and read by the sync bench.

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/jack/leader_event.h"

struct TTraceCycle {
  uint32_t FrameTime = 0;  // the cycle's first frame on the server's clock
  uint32_t Frames = 0;     // its length
  int32_t State = 0;       // jack_transport_state_t
  uint32_t Frame = 0;      // the transport's frame
  uint32_t Valid = 0;      // jack_position_bits_t
  int32_t Bar = 0, Beat = 0, Tick = 0;
  double BeatsPerBar = 0, BeatType = 0, TicksPerBeat = 0, BeatsPerMinute = 0;
  uint32_t FrameRate = 0;
};

struct TTraceMidi {
  uint32_t FrameTime = 0;  // the message's frame on the server's clock
  uint8_t Status = 0;      // 0xF8 clock, 0xFA start, 0xFB continue, 0xFC stop, 0xF2 position
  int32_t Value = 0;       // the Song Position Pointer's sixteenths
};

struct TTransportTrace {
  std::vector<TTraceCycle> Cycles;
  std::vector<TTraceMidi> Midi;
};

// Reads a trace; an empty one when the file is missing or holds no cycle.
inline TTransportTrace ReadTransportTrace(const std::string& path) {
  TTransportTrace t;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string kind;
    s >> kind;
    if (kind == "c") {
      TTraceCycle c;
      s >> c.FrameTime >> c.Frames >> c.State >> c.Frame >> c.Valid >> c.Bar >> c.Beat >> c.Tick >>
          c.BeatsPerBar >> c.BeatType >> c.TicksPerBeat >> c.BeatsPerMinute >> c.FrameRate;
      if (s) t.Cycles.push_back(c);
    } else if (kind == "m") {
      TTraceMidi m;
      unsigned status = 0;
      s >> m.FrameTime >> std::hex >> status >> std::dec;
      m.Status = uint8_t(status);
      if (m.Status == 0xF2) s >> m.Value;
      if (s) t.Midi.push_back(m);
    }
  }
  return t;
}

// JackPositionBBT and JackTransportRolling, as the trace writes them.
inline constexpr uint32_t TracePositionBbt = 0x10;
inline constexpr int32_t TraceRolling = 1;

// The cycle event the JACK port hands the follower for `c` (FillTransport's copy of the fields):
// the server's frames stand for moments at `nsPerFrame` from frame 0.
inline TLeaderEvent TraceCycleEvent(const TTraceCycle& c, double nsPerFrame) {
  TLeaderEvent e;
  e.Kind = TLeaderEvent::TKind::Cycle;
  e.AtNs = int64_t(double(c.FrameTime) * nsPerFrame);
  e.CycleNs = int64_t(double(c.Frames) * nsPerFrame);
  e.CycleFrames = c.Frames;
  e.NsPerFrame = nsPerFrame;
  e.Rolling = c.State == TraceRolling;
  e.TransportFrame = c.Frame;
  e.FrameRate = c.FrameRate;
  e.TransportLeads = (c.Valid & TracePositionBbt) != 0;
  if (!e.TransportLeads) return e;
  e.HaveFields = true;
  e.Bar = c.Bar;
  e.Beat = c.Beat;
  e.Tick = c.Tick;
  e.TicksPerBeat = c.TicksPerBeat;
  e.BeatsPerBar = c.BeatsPerBar;
  e.BeatType = c.BeatType;
  e.BeatsPerMinute = c.BeatsPerMinute;
  return e;
}
