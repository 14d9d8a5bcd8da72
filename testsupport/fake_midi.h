// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The MIDI device for tests: records every call and answers Open and Close from scripts.
// Single-threaded: the tests call it from their own thread (the tick driven by hand or the window
// tests' fired timer).

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/midi/midi_out.h"
#include "testsupport/call_log.h"

// One call that reached the MIDI output: what was called, on which handle, with which message.
struct TMidiCall {
  std::string Kind;  // "Open", "ShortMsg", "Reset", "Close", "NextTickAt" (Msg: due in ms)
  THMidiOut Handle;
  uint32_t Msg;
  bool operator==(const TMidiCall&) const = default;
};

class TFakeMidi : public IMidiOutApi {
 public:
  // `log`, when given, also gets "open" and "close" in the order of every fake sharing it.
  explicit TFakeMidi(TCallLog* log = nullptr) : Log(log) {}

  uint32_t OpenResult = MmSysErrNoError;    // what Open answers
  THMidiOut OpenHandle = 7;                 // handle a successful Open hands out
  std::deque<uint32_t> CloseResults;        // answers of Close, in order
  uint32_t CloseDefault = MmSysErrNoError;  // answer once CloseResults is used up
  // Called after each short message is recorded; lets a test act in the middle of a tick.
  std::function<void(uint32_t msg)> OnShortMsg;
  std::function<void()> OnReset;  // runs inside each reset, between a choice and the open
  int64_t Latency = 0;            // what OutputLatencyNs answers, ns

  std::vector<TMidiCall> Calls;    // every call, in order
  std::vector<uint32_t> Messages;  // the short messages, in the order sent
  std::vector<TTickTime> Times;    // the time each of Messages carried
  std::vector<TTickTime> Clocks;   // the ticks' clocks, in order
  int Resets = 0;
  int Closes = 0;

  uint32_t Open(THMidiOut* out) override {
    Calls.push_back({"Open", NoMidiOut, 0});
    Note("open");
    if (OpenResult == MmSysErrNoError) *out = OpenHandle;
    return OpenResult;
  }
  uint32_t ShortMsg(THMidiOut h, uint32_t msg, const TTickTime& time) override {
    Calls.push_back({"ShortMsg", h, msg});
    Messages.push_back(msg);
    Times.push_back(time);
    if (OnShortMsg) OnShortMsg(msg);
    return h == NoMidiOut ? MmSysErrInvalHandle : MmSysErrNoError;
  }
  uint32_t Reset(THMidiOut h) override {
    Calls.push_back({"Reset", h, 0});
    ++Resets;
    if (OnReset) OnReset();
    return MmSysErrNoError;
  }
  uint32_t Close(THMidiOut h) override {
    Calls.push_back({"Close", h, 0});
    ++Closes;
    Note("close");
    if (CloseResults.empty()) return CloseDefault;
    const uint32_t r = CloseResults.front();
    CloseResults.pop_front();
    return r;
  }

  int64_t OutputLatencyNs() override { return Latency; }
  void TickClock(THMidiOut, const TTickTime& tick) override { Clocks.push_back(tick); }
  void NextTickAt(THMidiOut h, const TTickTime& next) override {
    Calls.push_back({"NextTickAt", h, uint32_t(next.DueNs / 1000000)});
  }

  // Forgets the calls, messages and clocks seen so far; the scripts stay.
  void Forget() {
    Calls.clear();
    Messages.clear();
    Times.clear();
    Clocks.clear();
  }
  // The number of calls of one kind.
  int Count(const std::string& kind) const {
    int n = 0;
    for (const TMidiCall& c : Calls) n += c.Kind == kind;
    return n;
  }

 private:
  void Note(const char* call) {
    if (Log) Log->push_back(call);
  }

  TCallLog* Log;  // not owned; null keeps no log
};
