// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// LUMIGRID as the JACK transport's timebase master. While no other client is master, the port's
// client asks the server, conditionally, to make it master, and then publishes for every cycle
// where LUMIGRID's own playback stands: 4/4, a bar of 16 ticks, a beat of 4 ticks, 1920 BBT ticks
// a beat and a tempo of 15000 / the tick period in ms. The position is counted from the ticks the
// port has placed, one step a tick, and never worked out from the transport's frame through the
// tempo, so it agrees with the notes on the port. LUMIGRID never starts, stops or locates the
// transport. Another client that takes the timebase over keeps it; LUMIGRID asks again once no
// client is master, and gives the timebase back when its port closes.
//
// On both jackd2 and PipeWire what the master writes in one cycle is what every client reads in
// the next, so the position published is the one at the next cycle's first frame.

#include <jack/transport.h>

#include <atomic>
#include <cstdint>

// The last tick the port placed. Written and read on the process callback's thread.
struct TTickMark {
  bool Valid = false;       // a tick has been placed since the port last started
  uint32_t Frame = 0;       // JACK frame time at which the tick's grid frame falls
  int64_t Index = 0;        // the tick's position in ticks (sixteenths); BarTick = Index mod 16
  int64_t PeriodNs = 0;     // the tick's period
  double PeriodFrames = 0;  // the same, in frames
};

// A transport position as the JACK transport carries it.
struct TBbt {
  int32_t Bar = 1;   // from 1
  int32_t Beat = 1;  // from 1, four to a bar
  int32_t Tick = 0;  // 0 .. BbtTicksPerBeat - 1
  double BeatsPerMinute = 0;
  // BBT ticks since 1|1|0.
  int64_t Ticks() const;
  bool operator==(const TBbt&) const = default;
};

inline constexpr int TicksPerBar = 16;            // LUMIGRID ticks (sixteenths) in a bar of 4/4
inline constexpr int TicksPerBeat = 4;            // LUMIGRID ticks in a beat
inline constexpr int32_t BbtTicksPerBeat = 1920;  // the BBT resolution published
inline constexpr int32_t BbtTicksPerTick = BbtTicksPerBeat / TicksPerBeat;

// The position at JACK frame time `frame`, at or after the frame of `tick`, the last tick placed:
// the tick's index plus the part of its period that has passed, to the nearest BBT tick. Once the
// tick's period has passed and the next tick is still not there, the position rests at the last
// BBT tick before it rather than run ahead of the notes. Tempo 15000 / the period in ms.
TBbt BbtAt(const TTickMark& tick, uint32_t frame);

// Whether LUMIGRID is master and what the transport shows, decided once a cycle on the process
// callback's thread from what the transport carries and from whether the server calls LUMIGRID's
// timebase callback. The server gives no word when another client takes the timebase over, and
// PipeWire's answer to a conditional request is 0 even when it refuses, so mastership is judged by
// what happens: the server calling back makes LUMIGRID master; the transport showing, two cycles in
// a row, a position LUMIGRID did not write, or rolling on without calling back, ends it.
class TJackTimebase {
 public:
  // Cycles after a request within which a server that granted it calls back.
  static constexpr int64_t AnswerCycles = 8;
  // Cycles in a row of a position not ours before the timebase counts as taken over: a request to
  // locate shows its own position for one cycle before the master's answer to it.
  static constexpr int LostCycles = 2;
  // Cycles in a row without any client's position before the timebase counts as free.
  static constexpr int64_t FreeCycles = 8;

  // `tick`: the placer's record of its last tick, read by the timebase callback.
  explicit TJackTimebase(const TTickMark& tick) : Tick(tick) {}
  TJackTimebase(const TJackTimebase&) = delete;
  TJackTimebase& operator=(const TJackTimebase&) = delete;

  // Asks the server to make LUMIGRID master, only if no other client is master, when it is
  // neither master nor asking already. Main thread or the port's reconnect thread, while the
  // client is active.
  void Ask(jack_client_t* client);
  // Asks as Ask does when no client's position has been on the transport for FreeCycles cycles:
  // LUMIGRID takes the timebase back once the master that took it over has let it go. Same
  // threads.
  void AskIfFree(jack_client_t* client);
  // Whether AskIfFree would ask. Any thread.
  bool TransportFree() const { return Free.load(std::memory_order_acquire); }
  // Gives the timebase back, if LUMIGRID has it. Same threads, before the client closes.
  void Release(jack_client_t* client);
  // The client has closed, or its server went away: the timebase went with it. Only while no
  // process callback runs.
  void Forget();

  // The process callback, before anything else: the cycle's first frame and length, and what
  // jack_transport_query answered in it.
  void BeginCycle(uint32_t firstFrame, uint32_t frames, jack_transport_state_t state,
                  const jack_position_t& pos);
  // The timebase callback's work: writes into `pos` the position at the next cycle's first frame.
  // The process callback's thread, after BeginCycle in the same cycle.
  void Publish(jack_position_t* pos);
  // Whether this cycle's transport carries a position from another client: valid BBT that
  // LUMIGRID did not write. The process callback's thread, after BeginCycle.
  bool Foreign() const { return ForeignNow; }
  // Whether LUMIGRID is the timebase master. Any thread.
  bool Leading() const { return State.load(std::memory_order_acquire) == TState::Leading; }

  // The halves of Ask around the server's call, for tests: BeginAsking is true when the request
  // should go out; AskRefused undoes it when the server refuses at once.
  bool BeginAsking();
  void AskRefused();

 private:
  enum class TState : int { Idle, Asking, Leading };
  // What LUMIGRID wrote into one cycle's position.
  struct TWritten {
    bool Valid = false;  // BBT was written
    int64_t Ticks = 0;   // BBT ticks since 1|1|0
    double BeatsPerMinute = 0;
  };
  static void OnTimebase(jack_transport_state_t state, jack_nframes_t frames, jack_position_t* pos,
                         int newPosition, void* self);
  // Whether `pos` is one of the last positions LUMIGRID wrote.
  bool Ours(const jack_position_t& pos) const;

  const TTickMark& Tick;
  std::atomic<TState> State{TState::Idle};
  std::atomic<int64_t> Requests{0};  // requests sent, so the process thread sees each one
  std::atomic<bool> Free{false};     // no valid BBT for FreeCycles cycles in a row
  // The process callback's thread only.
  int64_t Cycle = 0;            // cycles begun
  int64_t SeenRequests = 0;     // Requests when last looked at
  int64_t AskedCycle = 0;       // the cycle in which the last request was seen
  int64_t PublishedCycle = -1;  // the cycle of the last Publish
  int Strange = 0;              // cycles in a row of a position not ours while master
  int64_t NoPosition = 0;       // cycles in a row without valid BBT
  jack_transport_state_t LastState = JackTransportStopped;
  uint32_t NextFrame = 0;  // the next cycle's first frame
  bool ForeignNow = false;
  TWritten Written[2];  // the last two writes, newest first
  bool HaveWritten = false;
  int64_t LastTicks = 0;   // the last position published, BBT ticks
  int64_t LastIndex = -1;  // the tick index it came from
};
