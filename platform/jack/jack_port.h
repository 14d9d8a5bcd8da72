// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The JACK MIDI output port "LUMIGRID:out". Every message is stamped with the moment its tick was
// due and written in the JACK process callback at the frame of that stamp plus a fixed latency,
// so a connected synthesizer or DAW gets each event on its exact frame, not at the start of a
// period. The port also sends MIDI clock: Start before the first tick, six Timing Clocks evenly
// over every tick (a tick is a sixteenth note), Stop when playback stops and Song Position Pointer
// and Continue when it goes on again or moves, or when a new connection to the port appears while
// it plays (so a follower that connects late joins at once), and, when it closes, the note-offs of
// what is still sounding, then Stop. Given a leader's queue, the client also has the MIDI input
// "LUMIGRID:in", whose clock and the transport it hands to the follower (jack_leader.h).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/jack/frame_clock.h"
#include "platform/jack/jack_timebase.h"
#include "platform/jack/leader_queue.h"
#include "platform/midi/midi_sink.h"
#include "platform/realtime/spsc_queue.h"

typedef struct _jack_client jack_client_t;

inline constexpr const char* JackClientName = "LUMIGRID";
inline constexpr const char* JackPortName = "out";
// Time a message may reach the port after its stamp and still be placed on its frame, on top of
// one JACK period: covers a tick that runs late under load (docs/timing.md), and the 10 ms more
// the benchmarks inject, with room for a short stall of the machine.
inline constexpr int64_t JackMarginNs = 20000000;
inline constexpr int ClocksPerTick = 6;  // 24 Timing Clocks per quarter note, a tick a sixteenth

inline constexpr uint8_t MidiSongPosition = 0xF2;
inline constexpr uint8_t MidiStart = 0xFA;
inline constexpr uint8_t MidiContinue = 0xFB;
inline constexpr uint8_t MidiTimingClock = 0xF8;
inline constexpr uint8_t MidiStop = 0xFC;

// One entry of the queue from the senders to the process callback.
struct TJackItem {
  enum class TKind : uint8_t {
    Message,  // Bytes[0..Length) at Stamp
    Tick,     // a tick of period Period begins at Stamp; its messages follow
    Stop,     // the port closes: Stop at Stamp, and no clock after it
    Halt,     // playback stops: Stop at Stamp, and no clock until the next tick
    Next,     // the speed changed: the tick last begun ends at Stamp, the next has period Period
  };
  int64_t Stamp = 0;              // ns on CLOCK_MONOTONIC
  int64_t Period = 0;             // ns, Tick and Next only
  int64_t Index = 0;              // Tick only: ticks from the top, each a sixteenth
  TTickCue Cue = TTickCue::None;  // Tick only: whether playback starts or moves here
  uint8_t Bytes[3] = {};
  uint8_t Length = 0;
  TKind Kind = TKind::Message;
  int64_t Seq = 0;  // its place in the order the items were queued, from 1
};

// The queue from the senders to the process callback; 60 ticks of the busiest kind.
using TJackQueue = TSpscQueue<TJackItem, 4096>;

// One JACK process cycle as the placement sees it: its frames and the times they span.
struct TJackCycle {
  uint32_t FirstFrame = 0;  // JACK frame time of the cycle's first frame
  uint32_t Frames = 0;      // frames in the cycle
  int64_t StartNs = 0;      // ns on CLOCK_MONOTONIC at FirstFrame
  int64_t NextNs = 0;       // ns on CLOCK_MONOTONIC at FirstFrame + Frames
  // The frame offset from FirstFrame at which `ns` falls, rounded to the nearest frame; negative
  // when it has passed, Frames or more when it lies in a later cycle.
  int64_t OffsetOf(int64_t ns) const;
};

// Where each queued message and each clock goes within a cycle. Events are written in time order
// at the frame of their stamp plus the latency; the clock of a tick comes before its messages.
// An event whose frame has passed goes at offset 0 (never before an event already written) and is
// counted late. When the speed changes within a tick, word of when the next tick is due (Next)
// comes ahead of it, and is taken at once: the clocks of the tick still to go are spread evenly
// from the last one written to the next tick, and the tick's record for the published position
// takes the new period. A new tick that still comes before the last tick's six clocks are all out
// first sends the clocks still owed, so a follower's count of clocks stays with the ticks. The
// process callback's thread, or a test's.
class TJackPlacer {
 public:
  // Writes one event at `offset` in the cycle; false when the port's buffer is full.
  using TWrite = bool (*)(void* context, uint32_t offset, const uint8_t* bytes, int length);

  // Places everything due in `cycle` from `queue` and the clock, through `write`.
  void Place(const TJackCycle& cycle, int64_t latencyNs, TJackQueue& queue, TWrite write,
             void* context);

  // Events that went out after their frame had passed. Any thread.
  int64_t Late() const { return LateCount.load(std::memory_order_relaxed); }
  // Events the port's buffer had no room for. Any thread.
  int64_t Dropped() const { return DroppedCount.load(std::memory_order_relaxed); }
  // Playback stops at `fromNs`: the messages and ticks queued before item `beforeSeq` that are
  // stamped at or after it are dropped, so nothing a tick sent for after a leader's stop sounds.
  // The ticks' thread.
  void Cut(int64_t fromNs, int64_t beforeSeq) {
    CutNs.store(fromNs, std::memory_order_relaxed);
    CutSeq.store(beforeSeq, std::memory_order_release);
  }
  // Whether the Stop has been written. Any thread.
  bool Stopped() const { return StopWritten.load(std::memory_order_acquire); }
  // The last tick placed: the frame of its grid, its index and period. Same thread as Place.
  const TTickMark& LastTick() const { return Mark; }
  // The port is back on a new server after the old one went away: what was owed is lost, and the
  // next tick tells followers where playback stands (Song Position Pointer, the tick count in
  // sixteenths, then Continue) instead of starting them from the top. Only while no process
  // callback runs.
  void Resume();
  // A new connection to the port: the next tick tells where playback stands (Song Position
  // Pointer, then Continue) on its frame, so that a follower that waits for Start or Continue
  // joins there; before the first tick, Start does. Any thread.
  void Rejoin() { RejoinOwed.store(true, std::memory_order_release); }

 private:
  // Time of clock k of the current tick, ns: its clocks from ClockBaseIndex on are spread evenly
  // over ClockSpan from ClockBase, clock ClocksPerTick being the next tick's first.
  int64_t ClockNs(int k) const {
    return ClockBase + (k - ClockBaseIndex) * ClockSpan / (ClocksPerTick - ClockBaseIndex);
  }
  int64_t NextClockNs() const { return ClockNs(ClockIndex); }
  // The tick running now ends at `nextNs`, and the next one has period `periodNs`.
  void Retime(int64_t nextNs, int64_t periodNs, const TJackCycle& cycle);

  enum class TClock { NotStarted, Running, Resuming, Halted };
  TClock State = TClock::NotStarted;
  int64_t TickStart = 0;           // ns, when the current tick was due
  int64_t TickPeriod = 0;          // ns
  int ClockIndex = ClocksPerTick;  // next clock of the current tick; ClocksPerTick = none owed
  int64_t ClockBase = 0;           // ns, where the clocks from ClockBaseIndex on are spread from
  int64_t ClockSpan = 0;           // ns, over which they are spread
  int ClockBaseIndex = 0;
  int64_t TickSeq = 0;  // the current tick's place in the queue's order
  TTickMark Mark;
  std::atomic<int64_t> LateCount{0};
  std::atomic<int64_t> DroppedCount{0};
  std::atomic<bool> StopWritten{false};
  std::atomic<bool> RejoinOwed{false};  // Rejoin was called since the last tick
  std::atomic<int64_t> CutNs{0};        // see Cut
  std::atomic<int64_t> CutSeq{0};       // 0: nothing is cut
};

// The cycle the process callback of `client` is running, with JACK's own estimate of its times
// moved from JACK's clock onto CLOCK_MONOTONIC (jackd2 keeps its own on CLOCK_MONOTONIC_RAW).
// Process callback only.
TJackCycle CurrentJackCycle(jack_client_t* client);

typedef struct _jack_port jack_port_t;
class TJackLeaderInput;

// The sink behind OpenJackPort. When the server goes away, a thread of its own looks for a server
// again every ReconnectPeriodNs and brings the port back on it. The client is the transport's
// timebase master while no other client is (jack_timebase.h); the same thread looks every
// TimebasePollNs whether the timebase is free and asks for it then, so that LUMIGRID leads again
// soon after a master lets go.
class TJackPort final : public IMidiSink {
 public:
  static constexpr int64_t ReconnectPeriodNs = 1000000000;
  static constexpr int64_t TimebasePollNs = 100000000;
  // Registers the client and its port (and, given `leader`, the input whose clock goes there)
  // and starts processing; null when no server runs or the server refuses. `leader` outlives the
  // port. Main thread.
  static std::unique_ptr<TJackPort> Open(TLeaderQueue* leader = nullptr);
  // Sends Stop after the last message, waits (bounded) until it has gone out, then closes the
  // client. Main thread.
  ~TJackPort() override;
  TJackPort(const TJackPort&) = delete;
  TJackPort& operator=(const TJackPort&) = delete;

  // Queues one message stamped with `time.DueNs`, its tick's due time, or now when that is 0.
  // Timer or window thread, one at a time.
  void Send(const uint8_t* bytes, int length, const TTickTime& time) override;
  // A tick with a period is queued for the clock, stamped with its due time (now when that is
  // 0). The ticks' thread.
  void TickClock(const TTickTime& tick) override;
  // Queues word that the tick last clocked ends at `next.DueNs`; the placer takes it at once, so
  // the clock and the published position move to the new period before that tick comes. The
  // ticks' thread.
  void NextTickAt(const TTickTime& next) override;
  // Queues the note-offs of what is sounding and All Notes Off on the channels used, then Stop,
  // at `fromNs` (0: now) when that is still ahead of what was queued, which is then dropped from
  // there on; the clock waits for the next tick. The ticks' thread.
  void StopPlayback(const TNoteLedger& sounding, int64_t fromNs) override;
  // A follower times its ticks by this port's latency.
  bool PlacesOnFrames() const override { return true; }
  // Queues all notes off (CC 123) and all sound off (CC 120) on every channel, stamped now.
  void Silence() override;
  // Queues the note-offs of what is sounding, then All Notes Off on the channels used, then Stop,
  // all after the last message. Main thread.
  void End(const TNoteLedger& sounding) override;
  // One JACK period plus JackMarginNs; follows the server's period size. Any thread.
  int64_t LatencyNs() const override { return Latency.load(std::memory_order_relaxed); }

  // Events written after their frame had passed, and events lost because the queue or the
  // port's buffer was full. Any thread.
  int64_t Late() const { return Placer.Late(); }
  int64_t Dropped() const;
  // Whether the server has gone away (the port with it) and no new one has been found. Any
  // thread.
  bool Gone() const { return ServerGone.load(std::memory_order_acquire); }
  // Whether LUMIGRID is the JACK transport's timebase master. Any thread.
  bool Leading() const { return !Gone() && Timebase.Leading(); }

 private:
  explicit TJackPort(TLeaderQueue* leader);
  // Opens a client with the port on the running server and starts it; false when none runs.
  // Main thread, or the reconnect thread while no process callback runs.
  bool Connect();
  // Closes the client, if any. Same threads as Connect.
  void Disconnect();
  // The reconnect thread: while the port lives, looks for a server whenever the last went away.
  void Reconnect();
  void Push(const TJackItem& item);
  // Queues the Stop at `stamp`, once. Main thread.
  void QueueStop(int64_t stamp);
  // Queues the messages that end what `sounding` holds, after the last message; their stamp.
  int64_t QueueEndOf(const TNoteLedger& sounding, int64_t stamp = 0);
  // What libjack's callbacks on one client reach: the port while the client is its own, nothing
  // after. A client whose server went away is given up, never closed, and its notification
  // thread may still call; so the link of a client not closed cleanly is never freed (a few
  // bytes a restart).
  struct TLink {
    explicit TLink(TJackPort* owner) : Owner(owner) {}
    std::atomic<TJackPort*> Owner;
    std::mutex Lock;  // held by the callbacks off the real-time thread while they use Owner
  };
  // Each callback's `link` is the client's TLink.
  static int OnProcess(uint32_t frames, void* link);
  static int OnBufferSize(uint32_t frames, void* link);
  static void OnShutdown(void* link);
  // A connection made or broken anywhere on the server: handed to the input's callback, and one
  // made to our port makes the placer rejoin. JACK's notification thread.
  static void OnConnect(uint32_t a, uint32_t b, int connect, void* link);
  static bool Write(void* buffer, uint32_t offset, const uint8_t* bytes, int length);

  // The client and its port; changed only while no process callback runs.
  jack_client_t* Client = nullptr;
  jack_port_t* Port = nullptr;
  TLink* Link = nullptr;            // the client's, made and left with it
  uint32_t SampleRate = 48000;      // frames per second
  bool DriverStamps = false;        // the server is PipeWire's, whose cycle times are exact
  TFrameClock Clock;                // frames against time; the process callback's
  std::atomic<int64_t> Latency{0};  // ns
  std::atomic<bool> ServerGone{false};
  std::atomic<int64_t> Cycles{0};  // process cycles run, to see the Stop through one more
  // Producer side.
  int64_t LastStamp = 0;              // stamp of the last item queued
  int64_t PushSeq = 0;                // items queued
  std::atomic<int64_t> PushedSeq{0};  // PushSeq, for the process callback
  bool StopQueued = false;            // End has queued the Stop
  std::atomic<int64_t> QueueFull{0};
  TJackQueue Queue;
  TJackPlacer Placer;
  // LUMIGRID as timebase master, its position from the placer's ticks.
  TJackTimebase Timebase{Placer.LastTick()};
  // The input and the transport, for the follower; null without a leader's queue.
  std::unique_ptr<TJackLeaderInput> Leader;
  // The reconnect thread and its stop signal; it also asks for the timebase again.
  std::mutex RetryLock;
  std::condition_variable RetryWake;
  bool Closing = false;  // guarded by RetryLock
  std::thread Retry;
};

// Registers client "LUMIGRID" with MIDI output port "out" (and, given `leader`, input port "in")
// on the JACK server that is running, and never starts one; null when no server runs. If the server
// goes away, every call returns at once until the port is back on a new server. Main thread.
std::unique_ptr<IMidiSink> OpenJackPort(TLeaderQueue* leader = nullptr);
