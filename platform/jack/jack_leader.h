// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What the JACK port hears of a leader: the MIDI input port "LUMIGRID:in" beside "LUMIGRID:out",
// whose MIDI clock it reads, and the transport. Once a process cycle it stamps each clock message
// with the moment of its frame, on the port's own line of frames against time, and hands them,
// then the state of the input's connections and of the transport, to the follower's queue. It
// only reads and stamps: the ticks run on the follower's thread.

#include <jack/transport.h>

#include <atomic>
#include <cstdint>

#include "platform/jack/leader_queue.h"
#include "platform/midi/midi_clock_parser.h"

typedef struct _jack_client jack_client_t;
typedef struct _jack_port jack_port_t;
struct TJackCycle;

inline constexpr const char* JackInputName = "in";

// Fills the transport part of cycle `c` from what jack_transport_query answered (`foreign`: valid
// bar, beat and tick that LUMIGRID did not write): the master's fields as published, unchecked.
// The process callback, and the tests that replay a recorded master.
void FillTransport(TLeaderEvent& c, jack_transport_state_t state, const jack_position_t& pos,
                   bool foreign);

class TJackLeaderInput {
 public:
  // Hands what it hears to `queue`, which outlives it.
  explicit TJackLeaderInput(TLeaderQueue& queue) : Queue(queue) {}
  TJackLeaderInput(const TJackLeaderInput&) = delete;
  TJackLeaderInput& operator=(const TJackLeaderInput&) = delete;

  // Registers the input port on `client` and the callback that counts its connections; false
  // when the server refuses. Before the client is activated; main or reconnect thread.
  bool Register(jack_client_t* client);
  // The client has closed or its server went away: no connection is left. Only while no process
  // callback runs.
  void Forget();
  // The server went away. Any thread.
  void Lost() { Queue.Lost(); }

  // Reads this cycle: the input's events, stamped within `cycle`, and the transport as
  // jack_transport_query answered (`foreign`: valid bar, beat and tick that LUMIGRID did not
  // write). Returns the moment a leader stopped in this cycle, ns (a MIDI clock's Stop after its
  // Start or Continue; the first cycle of another master's transport standing after it rolled),
  // else 0. The process callback, once a cycle; allocates nothing, never waits.
  int64_t Read(uint32_t frames, const TJackCycle& cycle, jack_transport_state_t state,
               const jack_position_t& pos, bool foreign);
  // The connect callback Register sets. A client has only one, so a later one set on the same
  // client (the port's) must hand every call on to this one. JACK's notification thread.
  static void OnConnect(uint32_t a, uint32_t b, int connect, void* self);

 private:
  TLeaderQueue& Queue;
  jack_client_t* Client = nullptr;
  jack_port_t* Port = nullptr;
  std::atomic<int32_t> Connections{0};  // connections of the input, from the connect callback
  TClockParser Parser;                  // the process callback's
  // The process callback's: a clock started and not stopped since; a foreign master's transport
  // rolled in the last cycle.
  bool ClockRuns = false;
  bool TransportRolled = false;
};
