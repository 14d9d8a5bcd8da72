// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/jack/jack_port.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/jack/jack_leader.h"
#include "platform/jack/jack_log.h"
#include "platform/timer/periodic_timer.h"

namespace {

// How far JACK's clock runs ahead of CLOCK_MONOTONIC, ns. Read between two readings of ours;
// the tightest of three tries keeps a preemption in between from spoiling it. JACK's clock counts
// whole µs, hence the half µs. Any thread.
int64_t JackClockOffsetNs() {
  int64_t best = 0;
  int64_t bestWidth = std::numeric_limits<int64_t>::max();
  for (int i = 0; i < 3; ++i) {
    const int64_t before = MonotonicNs();
    const int64_t jack = int64_t(jack_get_time()) * 1000 + 500;
    const int64_t after = MonotonicNs();
    if (after - before < bestWidth) {
      bestWidth = after - before;
      best = jack - (before + after) / 2;
    }
  }
  return best;
}

constexpr int64_t NsPerSecond = 1000000000;
constexpr int64_t ClosePollNs = 2000000;  // how often the close looks whether Stop is out

}  // namespace

int64_t TJackCycle::OffsetOf(int64_t ns) const {
  const double frames = double(ns - StartNs) * double(Frames) / double(NextNs - StartNs);
  return int64_t(std::floor(frames + 0.5));
}

// Events are taken in time order from two sources, the queue and the clock of the current tick;
// on a tie the clock goes first, so a tick's clock leads its messages. Each event is written no
// earlier than the one before it, as JACK requires.
void TJackPlacer::Place(const TJackCycle& cycle, int64_t latencyNs, TJackQueue& queue, TWrite write,
                        void* context) {
  constexpr int64_t Never = std::numeric_limits<int64_t>::max();
  const int64_t frames = cycle.Frames;
  int64_t last = 0;
  auto emit = [&](int64_t offset, const uint8_t* bytes, int length) {
    if (offset < 0) LateCount.fetch_add(1, std::memory_order_relaxed);
    offset = std::max(offset, last);
    if (!write(context, uint32_t(offset), bytes, length))
      DroppedCount.fetch_add(1, std::memory_order_relaxed);
    last = offset;
  };
  const uint8_t clock[1] = {MidiTimingClock};
  for (;;) {
    const TJackItem* item = queue.Peek();
    if (item != nullptr && item->Kind == TJackItem::TKind::Next) {
      Retime(item->Stamp, item->Period, cycle);
      queue.Pop();
      continue;
    }
    if (item != nullptr &&
        (item->Kind == TJackItem::TKind::Message || item->Kind == TJackItem::TKind::Tick) &&
        item->Seq < CutSeq.load(std::memory_order_acquire) &&
        item->Stamp >= CutNs.load(std::memory_order_relaxed)) {
      // Sent for after a stop that came since.
      queue.Pop();
      continue;
    }
    // The clocks of a tick begun before a stop end at the stop's moment too.
    if (ClockIndex < ClocksPerTick && TickSeq < CutSeq.load(std::memory_order_acquire) &&
        NextClockNs() >= CutNs.load(std::memory_order_relaxed))
      ClockIndex = ClocksPerTick;
    const int64_t itemAt = item != nullptr ? cycle.OffsetOf(item->Stamp + latencyNs) : Never;
    const int64_t clockAt =
        ClockIndex < ClocksPerTick ? cycle.OffsetOf(NextClockNs() + latencyNs) : Never;
    if (clockAt <= itemAt) {
      if (clockAt >= frames) return;
      emit(clockAt, clock, 1);
      ++ClockIndex;
      continue;
    }
    if (itemAt >= frames) return;
    switch (item->Kind) {
      case TJackItem::TKind::Message:
        emit(itemAt, item->Bytes, item->Length);
        break;
      case TJackItem::TKind::Tick: {
        for (; ClockIndex < ClocksPerTick; ++ClockIndex) emit(itemAt, clock, 1);
        const bool rejoin = RejoinOwed.exchange(false, std::memory_order_acq_rel);
        if (item->Cue == TTickCue::Start ||
            (State == TClock::NotStarted && item->Cue == TTickCue::None)) {
          const uint8_t start[1] = {MidiStart};
          emit(itemAt, start, 1);
        } else if (State != TClock::Running || item->Cue == TTickCue::Locate || rejoin) {
          // Playback goes on after a stop, a lost server or a move, or a follower has just
          // connected: from where it stands.
          const uint8_t position[3] = {MidiSongPosition, uint8_t(item->Index & 0x7F),
                                       uint8_t(item->Index >> 7 & 0x7F)};
          const uint8_t resume[1] = {MidiContinue};
          emit(itemAt, position, 3);
          emit(itemAt, resume, 1);
        }
        State = TClock::Running;
        TickSeq = item->Seq;
        TickStart = item->Stamp;
        TickPeriod = item->Period;
        ClockIndex = 0;
        ClockBase = TickStart;
        ClockSpan = TickPeriod;
        ClockBaseIndex = 0;
        Mark.Valid = true;
        Mark.Frame = cycle.FirstFrame + uint32_t(itemAt);
        Mark.Index = item->Index;
        Mark.PeriodNs = item->Period;
        Mark.PeriodFrames =
            double(item->Period) * double(frames) / double(cycle.NextNs - cycle.StartNs);
        break;
      }
      case TJackItem::TKind::Halt: {
        const uint8_t stop[1] = {MidiStop};
        if (State == TClock::Running) emit(itemAt, stop, 1);
        if (State != TClock::NotStarted) State = TClock::Halted;
        ClockIndex = ClocksPerTick;
        break;
      }
      case TJackItem::TKind::Next:
        break;
      case TJackItem::TKind::Stop: {
        const uint8_t stop[1] = {MidiStop};
        emit(itemAt, stop, 1);
        ClockIndex = ClocksPerTick;
        StopWritten.store(true, std::memory_order_release);
        break;
      }
    }
    queue.Pop();
  }
}

// Word of a tick that has already begun, or of one long gone, changes nothing. The clock spreads
// what it still owes from its last clock written, so no two clocks come closer than the rest; the
// position published takes the new period from the tick's own frame, and never runs backwards
// (jack_timebase.h holds it where it stood).
void TJackPlacer::Retime(int64_t nextNs, int64_t periodNs, const TJackCycle& cycle) {
  if (State != TClock::Running || nextNs <= TickStart || periodNs <= 0) return;
  if (ClockIndex < ClocksPerTick) {
    const int last = ClockIndex - 1;
    const int64_t from = last < 0 ? TickStart : ClockNs(last);
    if (nextNs > from) {
      ClockBase = from;
      ClockBaseIndex = std::max(last, 0);
      ClockSpan = nextNs - from;
    }
  }
  Mark.PeriodNs = periodNs;
  Mark.PeriodFrames =
      double(periodNs) * double(cycle.Frames) / double(cycle.NextNs - cycle.StartNs);
}

void TJackPlacer::Resume() {
  if (State == TClock::Running || State == TClock::Halted) State = TClock::Resuming;
  ClockIndex = ClocksPerTick;
  Mark.Valid = false;
}

TJackCycle CurrentJackCycle(jack_client_t* client) {
  jack_nframes_t first = 0;
  jack_time_t startUs = 0;
  jack_time_t nextUs = 0;
  float periodUs = 0;
  jack_get_cycle_times(client, &first, &startUs, &nextUs, &periodUs);
  const int64_t offset = JackClockOffsetNs();
  TJackCycle cycle;
  cycle.FirstFrame = first;
  cycle.Frames = jack_get_buffer_size(client);
  cycle.StartNs = int64_t(startUs) * 1000 - offset;
  cycle.NextNs = int64_t(nextUs) * 1000 - offset;
  if (cycle.NextNs <= cycle.StartNs) cycle.NextNs = cycle.StartNs + 1;
  return cycle;
}

TJackPort::TJackPort(TLeaderQueue* leader)
    : Leader(leader != nullptr ? std::make_unique<TJackLeaderInput>(*leader) : nullptr) {}

std::unique_ptr<TJackPort> TJackPort::Open(TLeaderQueue* leader) {
  QuietJackLog();
  std::unique_ptr<TJackPort> port(new TJackPort(leader));
  if (!port->Connect()) return nullptr;
  port->Retry = std::thread([p = port.get()] { p->Reconnect(); });
  return port;
}

// The client takes exactly "LUMIGRID", so that connections saved by name find it; only when a
// client of that name is already there (a second copy of the program) does it take the name the
// server makes unique.
bool TJackPort::Connect() {
  jack_status_t status{};
  Client =
      jack_client_open(JackClientName, JackOptions(JackNoStartServer | JackUseExactName), &status);
  // jackd2 answers a taken name with a server error, PipeWire with JackNameNotUnique; only no
  // server at all ends the search here. A server busy elsewhere (another one starting) answers
  // the same error while the name is free, so the other name is kept only when a client really
  // holds "LUMIGRID"; otherwise the exact name is asked for once more.
  if (Client == nullptr && (status & JackServerFailed) == 0) {
    Client = jack_client_open(JackClientName, JackNoStartServer, &status);
    char* holder =
        Client != nullptr ? jack_get_uuid_for_client_name(Client, JackClientName) : nullptr;
    if (holder != nullptr) {
      jack_free(holder);
    } else if (Client != nullptr) {
      jack_client_close(Client);
      Client = jack_client_open(JackClientName, JackOptions(JackNoStartServer | JackUseExactName),
                                &status);
      if (Client == nullptr && (status & JackServerFailed) == 0)
        Client = jack_client_open(JackClientName, JackNoStartServer, &status);
    }
  }
  if (Client == nullptr) return false;
  SampleRate = jack_get_sample_rate(Client);
  DriverStamps = std::strstr(jack_get_version_string(), "PipeWire") != nullptr;
  Clock.Reset();
  Link = new TLink(this);
  OnBufferSize(jack_get_buffer_size(Client), Link);
  Port = jack_port_register(Client, JackPortName, JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
  bool ok = Port != nullptr && (Leader == nullptr || Leader->Register(Client)) &&
            jack_set_process_callback(Client, &TJackPort::OnProcess, Link) == 0 &&
            jack_set_buffer_size_callback(Client, &TJackPort::OnBufferSize, Link) == 0;
  if (ok) ok = jack_set_port_connect_callback(Client, &TJackPort::OnConnect, Link) == 0;
  if (ok) {
    jack_on_shutdown(Client, &TJackPort::OnShutdown, Link);
    ok = jack_activate(Client) == 0;
  }
  if (!ok) Disconnect();
  if (ok) Timebase.Ask(Client);
  return ok;
}

// A client whose server went away is left alone: jackd2's jack_client_close on it may crash or
// block, so it is given up, a few kB each time a server goes. Its callbacks lead nowhere from
// here on; only a client closed cleanly calls nothing any more, and only its link goes.
void TJackPort::Disconnect() {
  bool closed = false;
  if (Client != nullptr && !Gone()) {
    Timebase.Release(Client);
    closed = jack_client_close(Client) == 0;
  }
  if (Link != nullptr) {
    {
      std::lock_guard guard(Link->Lock);
      Link->Owner.store(nullptr, std::memory_order_release);
    }
    if (closed) delete Link;
  }
  Link = nullptr;
  Timebase.Forget();
  if (Leader != nullptr) Leader->Forget();
  Client = nullptr;
  Port = nullptr;
}

// The old client is given up first. Its server went away a while ago (the thread waits a second
// between looks), and its process callback never runs again, so the queue and the placement have
// no reader until the new client starts. Nothing queued before is sent late on the new server;
// the clock resumes at the next tick.
void TJackPort::Reconnect() {
  std::unique_lock lock(RetryLock);
  for (;;) {
    // A server seen gone is given a whole period before its client is given up.
    const bool wasGone = Gone();
    RetryWake.wait_for(lock,
                       std::chrono::nanoseconds(wasGone ? ReconnectPeriodNs : TimebasePollNs));
    if (Closing) return;
    if (!Gone()) {
      Timebase.AskIfFree(Client);
      continue;
    }
    if (!wasGone) continue;
    Disconnect();
    Queue.Clear();
    Placer.Resume();
    if (Connect()) ServerGone.store(false, std::memory_order_release);
  }
}

// Once the server is gone no process callback runs, so there is nothing to wait for. Otherwise
// the Stop goes out at the latency after the later of now and the last stamp, and one more cycle
// lets the clients behind the port read it before the port goes.
TJackPort::~TJackPort() {
  if (Retry.joinable()) {
    {
      std::lock_guard lock(RetryLock);
      Closing = true;
    }
    RetryWake.notify_all();
    Retry.join();
  }
  if (Client == nullptr) return;
  if (!Gone() && jack_port_connected(Port) > 0) {
    if (!StopQueued) QueueStop(std::max(MonotonicNs(), LastStamp));
    const int64_t periodNs = int64_t(jack_get_buffer_size(Client)) * NsPerSecond / SampleRate;
    const int64_t deadline = MonotonicNs() + LatencyNs() + 4 * periodNs;
    int64_t stoppedAt = -1;
    while (!Gone() && MonotonicNs() < deadline) {
      const int64_t cycles = Cycles.load(std::memory_order_acquire);
      if (stoppedAt < 0 && Placer.Stopped()) stoppedAt = cycles;
      if (stoppedAt >= 0 && cycles > stoppedAt) break;
      const timespec pause{0, ClosePollNs};
      nanosleep(&pause, nullptr);
    }
  }
  Disconnect();
}

void TJackPort::Push(const TJackItem& queued) {
  TJackItem item = queued;
  item.Seq = ++PushSeq;
  LastStamp = std::max(LastStamp, item.Stamp);
  if (!Queue.Push(item)) QueueFull.fetch_add(1, std::memory_order_relaxed);
  PushedSeq.store(PushSeq, std::memory_order_release);
}

void TJackPort::TickClock(const TTickTime& tick) {
  if (tick.PeriodNs <= 0 || Gone()) return;
  TJackItem item;
  item.Kind = TJackItem::TKind::Tick;
  item.Stamp = tick.DueNs != 0 ? tick.DueNs : MonotonicNs();
  item.Period = tick.PeriodNs;
  item.Index = tick.Index;
  item.Cue = tick.Cue;
  Push(item);
}

// Not counted in LastStamp: the next tick's due time is no message's, and the Stop at the close
// goes after the last message.
void TJackPort::NextTickAt(const TTickTime& next) {
  if (next.PeriodNs <= 0 || Gone()) return;
  TJackItem item;
  item.Kind = TJackItem::TKind::Next;
  item.Stamp = next.DueNs;
  item.Period = next.PeriodNs;
  item.Index = next.Index;
  if (!Queue.Push(item)) QueueFull.fetch_add(1, std::memory_order_relaxed);
}

void TJackPort::Send(const uint8_t* bytes, int length, const TTickTime& time) {
  if (length < 1 || length > 3 || Gone()) return;
  TJackItem item;
  item.Stamp = time.DueNs != 0 ? time.DueNs : MonotonicNs();
  std::copy(bytes, bytes + length, item.Bytes);
  item.Length = uint8_t(length);
  Push(item);
}

int64_t TJackPort::QueueEndOf(const TNoteLedger& sounding, int64_t stamp) {
  TJackItem item;
  item.Stamp = stamp > 0 ? stamp : std::max(MonotonicNs(), LastStamp);
  item.Length = 3;
  for (const TChannelMessage& m : sounding.EndMessages()) {
    std::copy(m.begin(), m.end(), item.Bytes);
    Push(item);
  }
  return item.Stamp;
}

// The notes end on the frame of the stop, so nothing rings on in the programs that follow. A
// stop that comes while ticks due after it are still queued (they were sent a latency ahead)
// drops them: the note-offs and All Notes Off, queued after them, end whatever they would have
// ended.
void TJackPort::StopPlayback(const TNoteLedger& sounding, int64_t fromNs) {
  if (Gone()) return;
  // What is still queued for the stop's moment or later goes, though the stop be learnt late.
  int64_t stamp = 0;
  if (fromNs > 0 && fromNs < LastStamp) {
    Placer.Cut(fromNs, PushSeq + 1);
    stamp = std::max(fromNs, MonotonicNs());
  }
  TJackItem halt;
  halt.Kind = TJackItem::TKind::Halt;
  halt.Stamp = QueueEndOf(sounding, stamp);
  Push(halt);
}

void TJackPort::Silence() {
  if (Gone()) return;
  TJackItem item;
  item.Stamp = MonotonicNs();
  item.Length = 3;
  for (uint8_t ch = 0; ch < 16; ++ch) {
    for (uint8_t controller : {uint8_t(123), uint8_t(120)}) {
      item.Bytes[0] = uint8_t(0xB0 | ch);
      item.Bytes[1] = controller;
      item.Bytes[2] = 0;
      Push(item);
    }
  }
}

// The Stop goes on the same frame as the note-offs, so no clock comes between them and the close.
void TJackPort::End(const TNoteLedger& sounding) {
  if (Gone()) return;
  QueueStop(QueueEndOf(sounding));
}

void TJackPort::QueueStop(int64_t stamp) {
  TJackItem stop;
  stop.Kind = TJackItem::TKind::Stop;
  stop.Stamp = stamp;
  Push(stop);
  StopQueued = true;
}

int64_t TJackPort::Dropped() const {
  return QueueFull.load(std::memory_order_relaxed) + Placer.Dropped();
}

// The real-time thread: no lock, no allocation, no output.
// The cycle's start as seen here feeds the line that places the events. PipeWire stamps each
// cycle from its driver's clock, so its cycle times are exact. jackd's are its own estimate,
// which moves by a few frames from one cycle to another and sometimes by far more after a stall;
// there the moment this callback wakes is taken instead: often late, never early, and the line
// follows the earliest.
int TJackPort::OnProcess(uint32_t frames, void* link) {
  const int64_t woke = MonotonicNs();
  TJackPort* port = static_cast<TLink*>(link)->Owner.load(std::memory_order_acquire);
  if (port == nullptr) return 0;
  void* buffer = jack_port_get_buffer(port->Port, frames);
  jack_midi_clear_buffer(buffer);
  jack_nframes_t first = 0;
  jack_time_t startUs = 0;
  jack_time_t nextUs = 0;
  float periodUs = 0;
  jack_get_cycle_times(port->Client, &first, &startUs, &nextUs, &periodUs);
  jack_position_t position;
  const jack_transport_state_t transport = jack_transport_query(port->Client, &position);
  port->Timebase.BeginCycle(first, frames, transport, position);
  const int64_t started = port->DriverStamps ? int64_t(startUs) * 1000 - JackClockOffsetNs() : woke;
  port->Clock.Observe(first, frames, started, port->SampleRate);
  TJackCycle cycle;
  cycle.FirstFrame = first;
  cycle.Frames = frames;
  cycle.StartNs = port->Clock.TimeOf(first);
  cycle.NextNs = std::max(port->Clock.TimeOf(first + frames), cycle.StartNs + 1);
  if (port->Leader != nullptr) {
    // A leader that stops in this cycle: what was queued for its moment or later does not go
    // out, before the follower has even heard of the stop.
    const int64_t stop =
        port->Leader->Read(frames, cycle, transport, position, port->Timebase.Foreign());
    if (stop != 0)
      port->Placer.Cut(stop - port->LatencyNs(),
                       port->PushedSeq.load(std::memory_order_acquire) + 1);
  }
  port->Placer.Place(cycle, port->LatencyNs(), port->Queue, &TJackPort::Write, buffer);
  port->Cycles.fetch_add(1, std::memory_order_release);
  return 0;
}

int TJackPort::OnBufferSize(uint32_t frames, void* link) {
  auto* l = static_cast<TLink*>(link);
  std::lock_guard guard(l->Lock);
  TJackPort* port = l->Owner.load(std::memory_order_acquire);
  if (port == nullptr) return 0;
  port->Latency.store(int64_t(frames) * NsPerSecond / port->SampleRate + JackMarginNs,
                      std::memory_order_relaxed);
  return 0;
}

void TJackPort::OnShutdown(void* link) {
  auto* l = static_cast<TLink*>(link);
  std::lock_guard guard(l->Lock);
  TJackPort* port = l->Owner.load(std::memory_order_acquire);
  if (port == nullptr) return;
  port->ServerGone.store(true, std::memory_order_release);
  if (port->Leader != nullptr) port->Leader->Lost();
}

// The callback runs only while the client is open, so Client and Port are the live ones. It
// replaced the input's own, which it calls first.
void TJackPort::OnConnect(uint32_t a, uint32_t b, int connect, void* link) {
  auto* l = static_cast<TLink*>(link);
  std::lock_guard guard(l->Lock);
  TJackPort* port = l->Owner.load(std::memory_order_acquire);
  if (port == nullptr) return;
  if (port->Leader != nullptr) TJackLeaderInput::OnConnect(a, b, connect, port->Leader.get());
  if (connect == 0 || port->Port == nullptr) return;
  if (jack_port_by_id(port->Client, a) == port->Port ||
      jack_port_by_id(port->Client, b) == port->Port)
    port->Placer.Rejoin();
}

bool TJackPort::Write(void* buffer, uint32_t offset, const uint8_t* bytes, int length) {
  return jack_midi_event_write(buffer, offset, bytes, size_t(length)) == 0;
}

std::unique_ptr<IMidiSink> OpenJackPort(TLeaderQueue* leader) {
  return TJackPort::Open(leader);
}
