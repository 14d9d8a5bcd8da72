// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/jack/jack_timebase.h"

#include <jack/jack.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

int64_t TBbt::Ticks() const {
  return (int64_t(Bar - 1) * TicksPerBar / TicksPerBeat + (Beat - 1)) * BbtTicksPerBeat + Tick;
}

namespace {

constexpr double NsPerMinute = 60e9;

// The position `ticks` BBT ticks after 1|1|0.
TBbt BbtOfTicks(int64_t ticks, double beatsPerMinute) {
  constexpr int64_t perBar = int64_t(BbtTicksPerBeat) * TicksPerBar / TicksPerBeat;
  TBbt b;
  b.Bar = int32_t(ticks / perBar + 1);
  b.Beat = int32_t(ticks % perBar / BbtTicksPerBeat + 1);
  b.Tick = int32_t(ticks % BbtTicksPerBeat);
  b.BeatsPerMinute = beatsPerMinute;
  return b;
}

double BeatsPerMinuteOf(int64_t periodNs) {
  return periodNs > 0 ? NsPerMinute / double(periodNs * TicksPerBeat) : 0;
}

}  // namespace

// The frame counter wraps; the tick lies less than 2^31 frames back.
TBbt BbtAt(const TTickMark& tick, uint32_t frame) {
  const double passed = double(int32_t(frame - tick.Frame));
  int64_t part = BbtTicksPerTick - 1;
  if (tick.PeriodFrames > 0 && passed < tick.PeriodFrames)
    part = std::llround(std::max(0.0, passed) / tick.PeriodFrames * BbtTicksPerTick);
  return BbtOfTicks(tick.Index * BbtTicksPerTick + part, BeatsPerMinuteOf(tick.PeriodNs));
}

bool TJackTimebase::BeginAsking() {
  TState idle = TState::Idle;
  if (!State.compare_exchange_strong(idle, TState::Asking, std::memory_order_acq_rel)) return false;
  Requests.fetch_add(1, std::memory_order_release);
  return true;
}

void TJackTimebase::AskRefused() {
  TState asking = TState::Asking;
  State.compare_exchange_strong(asking, TState::Idle, std::memory_order_acq_rel);
}

// jackd2 answers EBUSY when another client is master; PipeWire answers 0 and never calls back,
// which the process thread notices after AnswerCycles.
void TJackTimebase::Ask(jack_client_t* client) {
  if (!BeginAsking()) return;
  if (jack_set_timebase_callback(client, 1, &TJackTimebase::OnTimebase, this) != 0) AskRefused();
}

void TJackTimebase::AskIfFree(jack_client_t* client) {
  if (Free.load(std::memory_order_acquire)) Ask(client);
}

void TJackTimebase::Release(jack_client_t* client) {
  if (State.exchange(TState::Idle, std::memory_order_acq_rel) != TState::Idle)
    jack_release_timebase(client);
}

void TJackTimebase::Forget() {
  State.store(TState::Idle, std::memory_order_release);
  Free.store(false, std::memory_order_release);
  NoPosition = 0;
  HaveWritten = false;
  LastIndex = -1;
  Strange = 0;
}

// PipeWire hands the BBT on as a beat count in floating point, so a reader may see one BBT tick
// less than was written; the tempo comes back exactly.
bool TJackTimebase::Ours(const jack_position_t& pos) const {
  if (!HaveWritten) return false;
  const bool valid = (pos.valid & JackPositionBBT) != 0;
  for (const TWritten& w : Written) {
    if (w.Valid != valid) continue;
    if (!valid) return true;
    const TBbt seen{pos.bar, pos.beat, pos.tick, pos.beats_per_minute};
    if (std::llabs(seen.Ticks() - w.Ticks) <= 2 &&
        std::fabs(pos.beats_per_minute - w.BeatsPerMinute) < 1e-3)
      return true;
  }
  return false;
}

void TJackTimebase::BeginCycle(uint32_t firstFrame, uint32_t frames, jack_transport_state_t state,
                               const jack_position_t& pos) {
  ++Cycle;
  NextFrame = firstFrame + frames;
  const bool valid = (pos.valid & JackPositionBBT) != 0;
  const bool ours = Ours(pos);
  switch (State.load(std::memory_order_acquire)) {
    case TState::Asking: {
      const int64_t requests = Requests.load(std::memory_order_acquire);
      if (requests != SeenRequests) {
        SeenRequests = requests;
        AskedCycle = Cycle;
      } else if (Cycle - AskedCycle > AnswerCycles) {
        AskRefused();
      }
      break;
    }
    case TState::Leading: {
      const bool silent = state == JackTransportRolling && LastState == JackTransportRolling &&
                          PublishedCycle != Cycle - 1;
      Strange = !ours || silent ? Strange + 1 : 0;
      if (Strange >= LostCycles) {
        TState leading = TState::Leading;
        State.compare_exchange_strong(leading, TState::Idle, std::memory_order_acq_rel);
        Strange = 0;
      }
      break;
    }
    case TState::Idle:
      break;
  }
  LastState = state;
  ForeignNow = valid && !ours && !Leading();
  // Free once no client's position has been there for a few cycles in a row: a master that
  // leaves out its position for a cycle (relocating, or PipeWire handing on a stopped master's)
  // still holds the timebase, and asking then could take it from it.
  NoPosition = valid ? 0 : NoPosition + 1;
  Free.store(NoPosition >= FreeCycles, std::memory_order_release);
}

// The server calls back only its master: that makes LUMIGRID master, whatever it answered to the
// request. Before the first tick there is no position to give, and none is given.
void TJackTimebase::Publish(jack_position_t* pos) {
  State.store(TState::Leading, std::memory_order_release);
  PublishedCycle = Cycle;
  Strange = 0;
  TWritten w;
  if (Tick.Valid) {
    TBbt b = BbtAt(Tick, NextFrame);
    // Held, not moved back, when the last position ran onto a tick that then came late.
    if (Tick.Index >= LastIndex && b.Ticks() < LastTicks)
      b = BbtOfTicks(LastTicks, b.BeatsPerMinute);
    LastTicks = b.Ticks();
    LastIndex = Tick.Index;
    pos->valid = JackPositionBBT;
    pos->bar = b.Bar;
    pos->beat = b.Beat;
    pos->tick = b.Tick;
    pos->bar_start_tick = double(b.Bar - 1) * TicksPerBar / TicksPerBeat * BbtTicksPerBeat;
    pos->beats_per_bar = float(TicksPerBar / TicksPerBeat);
    pos->beat_type = 4;
    pos->ticks_per_beat = BbtTicksPerBeat;
    pos->beats_per_minute = b.BeatsPerMinute;
    pos->bbt_offset = 0;
    w.Valid = true;
    w.Ticks = b.Ticks();
    w.BeatsPerMinute = b.BeatsPerMinute;
  } else {
    pos->valid = jack_position_bits_t(0);
  }
  Written[1] = Written[0];
  Written[0] = w;
  if (!HaveWritten) Written[1] = w;
  HaveWritten = true;
}

void TJackTimebase::OnTimebase(jack_transport_state_t, jack_nframes_t, jack_position_t* pos, int,
                               void* self) {
  static_cast<TJackTimebase*>(self)->Publish(pos);
}
