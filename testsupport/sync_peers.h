// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The programs around LUMIGRID when it plays in time with others: a JACK client that hears two
// MIDI sources and reads the transport in every cycle, as another program beside LUMIGRID would
// (what its port sent, what a leader sent, and the transport's position and state cycle by
// cycle), and the leaders themselves, jack_transport and jack_midi_clock, run as child processes.
// For the sync tests and the sync bench.

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "testsupport/child_process.h"  // TPeerProcess, for the leaders

// One process cycle as the listener saw it.
struct TListenedCycle {
  uint32_t Frame;   // JACK frame time of its first frame
  uint32_t Frames;  // its length
  jack_transport_state_t State;
  jack_position_t Pos;
};

// Which input an event came in on.
enum TListenedSource : uint8_t { FromProgram, FromLeader };

// One MIDI event the listener heard.
struct TListenedEvent {
  uint32_t Frame;  // JACK frame time
  uint32_t Cycle;  // index of its cycle among the recorded ones
  TListenedSource Source;
  uint8_t Bytes[3];
  uint8_t Length;
};

// Client `name` with MIDI inputs "program" and "leader" on the default server; keeps the first
// Capacity cycles and events. Main thread, while the server runs.
class TTransportListener {
 public:
  static constexpr size_t Capacity = 1 << 18;
  explicit TTransportListener(const char* name = "sync-listener");
  ~TTransportListener();
  TTransportListener(const TTransportListener&) = delete;
  TTransportListener& operator=(const TTransportListener&) = delete;

  // Whether the client runs.
  bool Good() const { return Ok; }
  jack_client_t* Jack() const { return Client; }
  // Waits up to `seconds` for a port of that name; true when it is there.
  bool WaitForPort(const char* name, double seconds) const;
  // Connects two ports, trying again for up to 5 s while the port's client is not yet active.
  bool Connect(const char* from, const char* to) const;
  // What was recorded so far. Any thread.
  std::vector<TListenedCycle> Cycles() const;
  std::vector<TListenedEvent> Events() const;
  uint32_t Rate = 48000;         // frames per second
  uint32_t PeriodFrames = 1024;  // frames per cycle at the start

 private:
  static int OnProcess(uint32_t frames, void* self);

  jack_client_t* Client = nullptr;
  jack_port_t* Ports[2] = {nullptr, nullptr};
  bool Ok = false;
  std::vector<TListenedCycle> RecordedCycles;
  std::vector<TListenedEvent> RecordedEvents;
  std::atomic<size_t> CycleCount{0};
  std::atomic<size_t> EventCount{0};
};

// The position of `cycle`, carried on at its tempo to `frame`, in BBT ticks since 1|1|0; the
// cycle's BBT must be valid.
double BbtTicksAt(const TListenedCycle& cycle, uint32_t frame);

// What another client reads of a leading program: for each note and clock the program sent after
// its Start that arrived in a rolling cycle with BBT, the position read there against the tick's
// own place in the program's count (tick n, the n-th since the Start, at n sixteenths; its clock
// j at n + j/6; a tick's notes follow its first clock), and the tempo read.
struct TLeadReading {
  std::vector<double> BbtTicks;        // read minus own, BBT ticks
  std::vector<double> Frames;          // the same in frames at the tempo read
  std::vector<double> BeatsPerMinute;  // the tempo read
  std::vector<uint32_t> At;            // the event's frame time
};
TLeadReading ReadAtProgramEvents(const std::vector<TListenedCycle>& cycles,
                                 const std::vector<TListenedEvent>& events);
