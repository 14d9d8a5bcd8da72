// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The bridge between a Link session and the JACK transport, without either library and without
// a clock: each JACK cycle brings its first frame and the host time of that frame, and the bridge
// answers with what the timebase master publishes for the next cycle and what the transport is
// told. Host time is Link's clock (CLOCK_MONOTONIC_RAW on Linux) in microseconds; the JACK side
// converts the server's own time to it before it gets here.
//
// The position published for a cycle is the session's beat at the moment that cycle's first
// frame is heard (the frame plus the playback latency), as bar, beat and tick of a bar of
// `quantum` beats whose start is the session's phase 0. It is read from the session's beat time
// every cycle, never carried on from the frames, so a tempo change keeps the bar and the beat
// where they are, and a JACK client or a Link peer coming or going moves nothing.

#include <array>
#include <cstdint>

// The host time of JACK frames: a line fitted by least squares through the (frame, host time)
// pairs of the last Points cycles, so that one cycle's late wake-up or the server's rounding
// moves no beat. Process thread only.
class TFrameTimeFilter {
 public:
  static constexpr int Points = 512;  // about 11 s of 1024-frame cycles at 48 kHz
  // `rate`: the server's frames per second, the slope used until two pairs are in.
  explicit TFrameTimeFilter(double rate);
  // Adds the pair of one cycle: its first frame (counted without wrapping) and its host time, µs.
  void Add(int64_t frame, double hostUs);
  // The host time at `frame`, µs, on the fitted line; 0 before the first pair.
  double HostAt(double frame) const;
  // The frame at host time `hostUs` on the same line; 0 before the first pair.
  double FrameAt(double hostUs) const;
  bool Empty() const { return Count == 0; }

 private:
  struct TPoint {
    double Frame;   // frames after the first pair's
    double HostUs;  // µs after the first pair's
  };
  void Fit();

  double NominalSlope;  // µs a frame at the stated rate
  int64_t OriginFrame = 0;
  double OriginUs = 0;
  std::array<TPoint, Points> Window{};
  int Count = 0;  // pairs in Window
  int Next = 0;   // where the next pair goes
  double Slope = 0;
  double Intercept = 0;  // the line: host = OriginUs + Intercept + Slope × (frame − OriginFrame)
};

// What the bridge needs of a Link session: a snapshot of its timeline and start/stop state,
// taken once a cycle, and the changes to send back. Host times in µs on Link's clock.
class TLinkSession {
 public:
  virtual ~TLinkSession() = default;
  // Quarter notes a minute.
  virtual double Tempo() const = 0;
  // The session's beat at `hostUs`, for a bar of `quantum` beats.
  virtual double BeatAt(int64_t hostUs, double quantum) const = 0;
  // The host time of `beat`, the other way round.
  virtual int64_t TimeAt(double beat, double quantum) const = 0;
  virtual bool IsPlaying() const = 0;
  // When the session last started or stopped.
  virtual int64_t PlayingSinceUs() const = 0;
  // Starts the session at `hostUs`, beat 0 falling on the next bar at or after it (at once when
  // the session has no other peer), as Link's setIsPlayingAndRequestBeatAtTime does.
  virtual void Start(int64_t hostUs, double quantum) = 0;
  // Stops the session at `hostUs`.
  virtual void Stop(int64_t hostUs) = 0;
  // Numbers this peer's beats anew from the session's start, beat 0 on the next bar at or after
  // it, as Link's requestBeatAtStartPlayingTime does: peers share tempo and phase, each counts
  // its own beats, and a Link app counts from its start.
  virtual void CountFromStart(double quantum) = 0;
};

// A transport position as the timebase master writes it.
struct TLinkBbt {
  int32_t Bar = 1;   // from 1
  int32_t Beat = 1;  // from 1, Quantum to a bar
  int32_t Tick = 0;  // 0 .. BbtTicksPerBeat − 1
  double BarStartTick = 0;
  int32_t BeatsPerBar = 4;
  double BeatsPerMinute = 120;
  bool operator==(const TLinkBbt&) const = default;
};

inline constexpr int32_t LinkTicksPerBeat = 1920;  // the BBT resolution published

// The bar, beat and tick of session beat `beat` in bars of `quantum` beats, bar 1 at beat 0; a
// beat before 0 counts back into bar 0 and below.
TLinkBbt LinkBbtOf(double beat, int32_t quantum, double beatsPerMinute);

// One JACK cycle as the bridge sees it.
struct TBridgeCycle {
  int64_t Frame = 0;         // the cycle's first frame, counted without wrapping
  double HostUs = 0;         // host time at that frame by the server's clock, µs, unfiltered
  uint32_t Frames = 0;       // the cycle's length
  double LatencyFrames = 0;  // the playback latency JACK reports
  bool Rolling = false;      // the transport rolls in this cycle
  bool Starting = false;     // the transport waits to roll (for the sync clients)
};

// What the transport is told after a cycle.
enum class TTransportAsk { None, Start, Stop };

// The bridge's answer to one cycle.
struct TBridgeAnswer {
  TTransportAsk Ask = TTransportAsk::None;
  // The sync callback's answer: the transport may roll from the next cycle on.
  bool Ready = false;
  // What is published for the next cycle: rolling, the session's beat where it is heard;
  // waiting for the bar, the beat where the first cycle that will roll is heard; stopped, where
  // the transport stopped.
  TLinkBbt Position;
};

// The bridge's state from cycle to cycle. Process thread only.
//
// Start and stop: the session's playing state starts and stops the transport, and a start or
// stop that happened on the JACK side (the transport starting or stopping without the bridge
// having asked) goes to the session. A start rolls the transport from the cycle in which the
// session's next bar (quantum) at or after the moment it started is heard, its first frame a
// little before the bar (bar 0 of the count), so that a client writing that cycle puts its first
// beat on the bar; until then the transport waits, Starting, for the bridge's sync answer. A
// transport rolling at the bridge's first cycle counts as a start on the JACK side. While a start
// waits, the position published is already the one of the first cycle that will roll: clients read
// the last position written until the transport rolls, and jackd2 calls the timebase master once as
// the wait begins and not again before the first rolling cycle, whose readers would otherwise take
// the bar's position for a moment up to a cycle later.
class TLinkBridge {
 public:
  TLinkBridge(int32_t quantum, double rate);
  TBridgeAnswer Cycle(const TBridgeCycle& cycle, TLinkSession& session);
  int32_t Quantum() const { return Beats; }
  // The host time at which frame `frame` is heard, µs.
  double HeardUs(double frame, double latencyFrames) const {
    return Filter.HostAt(frame + latencyFrames);
  }

 private:
  // The session's beat where the first cycle after `cycle` that is heard across `startBeat` (or
  // past it) begins to be heard.
  double FirstRollingBeat(const TBridgeCycle& cycle, TLinkSession& session, double startBeat) const;

  int32_t Beats;  // the quantum
  TFrameTimeFilter Filter;
  bool TransportWasOn = false;  // rolling or starting in the last cycle
  bool WasPlaying = false;      // the session played in the last cycle
  int64_t PlayingSinceUs = 0;   // and had started then
  bool AskedOn = false;         // what the bridge last asked of the transport, or saw it take
  TLinkBbt Rested;              // the position while stopped
  bool HaveRested = false;
};
