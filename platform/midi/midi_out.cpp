// SPDX-License-Identifier: GPL-2.0-or-later
#include <algorithm>
#include <mutex>

#include "platform/midi/midi_sink.h"
#include "platform/midi/running_status.h"

namespace {

// The output device: one open handle at a time, fanning every message out to its sinks. One
// lock orders the timer thread's messages against the window thread's resets, so each sink sees
// one caller at a time and running status follows the order the messages were accepted in.
class TMidiOut final : public IMidiOutApi {
 public:
  explicit TMidiOut(std::vector<TSinkOpener> openers) : Openers(std::move(openers)) {}

  uint32_t Open(THMidiOut* out) override {
    std::lock_guard guard(Lock);
    if (Handle != NoMidiOut) return MmSysErrAllocated;
    std::vector<std::unique_ptr<IMidiSink>> started;
    for (auto& open : Openers)
      if (auto sink = open()) started.push_back(std::move(sink));
    if (started.empty()) return MmSysErrNoDriver;
    Sinks = std::move(started);
    Handle = ++LastHandle;
    Running = 0;
    Sounding = TNoteLedger();
    *out = Handle;
    return MmSysErrNoError;
  }

  uint32_t ShortMsg(THMidiOut h, uint32_t msg, const TTickTime& time) override {
    std::lock_guard guard(Lock);
    if (h == NoMidiOut || h != Handle) return MmSysErrInvalHandle;
    uint8_t bytes[3];
    const int n = ExpandShortMsg(msg, Running, bytes);
    if (n == 0) return MmSysErrInvalParam;
    for (auto& sink : Sinks) sink->Send(bytes, n, time);
    Sounding.Take(bytes, n);
    return MmSysErrNoError;
  }

  uint32_t Reset(THMidiOut h) override {
    std::lock_guard guard(Lock);
    if (h == NoMidiOut || h != Handle) return MmSysErrInvalHandle;
    for (auto& sink : Sinks) sink->Silence();
    Sounding.Clear();
    return MmSysErrNoError;
  }

  int64_t OutputLatencyNs() override {
    std::lock_guard guard(Lock);
    int64_t latency = 0;
    for (auto& sink : Sinks) latency = std::max(latency, sink->LatencyNs());
    return latency;
  }

  void TickClock(THMidiOut h, const TTickTime& tick) override {
    std::lock_guard guard(Lock);
    if (h == NoMidiOut || h != Handle) return;
    for (auto& sink : Sinks) sink->TickClock(tick);
  }

  void NextTickAt(THMidiOut h, const TTickTime& next) override {
    std::lock_guard guard(Lock);
    if (h == NoMidiOut || h != Handle) return;
    for (auto& sink : Sinks) sink->NextTickAt(next);
  }

  void StopPlayback(THMidiOut h, int64_t fromNs) override {
    std::lock_guard guard(Lock);
    if (h == NoMidiOut || h != Handle) return;
    for (auto& sink : Sinks) sink->StopPlayback(Sounding, fromNs);
    Sounding.Clear();
  }

  int64_t LeadLatencyNs() override {
    std::lock_guard guard(Lock);
    int64_t latency = -1;
    for (auto& sink : Sinks)
      if (sink->PlacesOnFrames()) latency = std::max(latency, sink->LatencyNs());
    if (latency >= 0) return latency;
    for (auto& sink : Sinks) latency = std::max(latency, sink->LatencyNs());
    return std::max<int64_t>(latency, 0);
  }

  // Nothing is ever queued for later, so the close never answers "still playing". Each sink is
  // told first what is still sounding, so that the ports can end it.
  uint32_t Close(THMidiOut h) override {
    std::vector<std::unique_ptr<IMidiSink>> closing;
    {
      std::lock_guard guard(Lock);
      if (h == NoMidiOut || h != Handle) return MmSysErrInvalHandle;
      for (auto& sink : Sinks) sink->End(Sounding);
      Sounding = TNoteLedger();
      closing = std::move(Sinks);
      Sinks.clear();
      Handle = NoMidiOut;
    }
    // The sinks stop their audio threads outside the lock.
    closing.clear();
    return MmSysErrNoError;
  }

 private:
  const std::vector<TSinkOpener> Openers;
  std::mutex Lock;  // guards everything below
  std::vector<std::unique_ptr<IMidiSink>> Sinks;
  THMidiOut Handle = NoMidiOut;
  THMidiOut LastHandle = 0;  // handles count up from 1, so a stale one is never reused
  TRunningByte Running = 0;
  TNoteLedger Sounding;  // what the messages accepted since the open left on
};

}  // namespace

std::unique_ptr<IMidiOutApi> NewMidiOut(std::vector<TSinkOpener> openers) {
  return std::make_unique<TMidiOut>(std::move(openers));
}
