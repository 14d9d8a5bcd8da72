// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What lumigrid-link's test and bench need around it: a network of the process's own for Link's
// multicast, and a JACK client that hears LinkHut's click (Ableton's example peer, from
// ableton-link-utils) and reads the transport every cycle.

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/child_process.h"  // TPeerProcess, for LinkHut and the bridge

// Moves this process into a network namespace of its own with only the loopback up and a
// multicast route on it, so that Link's packets reach the peers this process starts and nothing
// else; every child started afterwards shares it. "" when done, else why it could not be done
// (not root, no ip tool). Main thread, before the first child that talks Link.
std::string EnterPrivateNetwork();

// One click LinkHut played: the frame its first sample is in, and whether it was the bar's
// (LinkHut's high tone on phase 0 of its quantum) or another beat's.
struct THeardClick {
  uint32_t Frame;
  bool Bar;
};

// One process cycle as the listener saw it.
struct TSeenCycle {
  uint32_t Frame;  // JACK frame time of its first frame
  uint32_t Frames;
  jack_time_t Us;  // the server's time of the cycle (jack_get_cycle_times)
  jack_transport_state_t State;
  jack_position_t Pos;
};

// Client `name` with an audio input "click" (connect LinkHut:out_1 to it) and a MIDI input
// "midi"; keeps the first Capacity cycles, clicks and MIDI events. Main thread, while the server
// runs.
class TClickListener {
 public:
  static constexpr size_t Capacity = 1 << 16;
  explicit TClickListener(const char* name = "link-listener");
  ~TClickListener();
  TClickListener(const TClickListener&) = delete;
  TClickListener& operator=(const TClickListener&) = delete;
  bool Good() const { return Ok; }
  jack_client_t* Jack() const { return Client; }
  double Rate() const { return SampleRate; }
  // Waits up to `seconds` for a port of that name and connects it to `to`.
  bool Connect(const char* from, const char* to, double seconds = 30) const;
  // The largest playback latency of the physical playback ports, frames.
  double PlaybackLatency() const;
  std::vector<TSeenCycle> Cycles() const;
  std::vector<THeardClick> Clicks() const;
  // MIDI events heard on "midi": frame and first byte and note.
  struct TNote {
    uint32_t Frame;
    uint8_t Status, Key, Velocity;
  };
  std::vector<TNote> Notes() const;
  // The last cycle recorded.
  TSeenCycle Last() const;
  void Close();

 private:
  static int OnProcess(jack_nframes_t frames, void* self);

  jack_client_t* Client = nullptr;
  jack_port_t* Audio = nullptr;
  jack_port_t* Midi = nullptr;
  bool Ok = false;
  double SampleRate = 48000;
  std::vector<TSeenCycle> CycleLog;
  std::vector<THeardClick> ClickLog;
  std::vector<TNote> NoteLog;
  std::atomic<size_t> CycleCount{0}, ClickCount{0}, NoteCount{0};
  // The process thread's click finder.
  uint32_t QuietSamples = 0;  // samples in a row near silence
  int Measuring = -1;         // samples left of the new click's tone being measured, -1 none
  int Crossings = 0;          // zero crossings counted in them
  float LastSample = 0;
  uint32_t ClickFrame = 0;
};
