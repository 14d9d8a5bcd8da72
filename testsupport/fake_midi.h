#pragma once
// Scripted stand-ins for the MIDI output, the timer service and the window, shared by the engine
// tests. Single-threaded: the tests drive the tick by hand on their own thread.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "engine.h"

// One call that reached the MIDI output: what was called, on which handle, with which message.
struct TMidiCall {
  std::string Kind;  // "Open", "ShortMsg", "Reset", "Close"
  THMidiOut Handle;
  uint32_t Msg;
  bool operator==(const TMidiCall&) const = default;
};

// Records every call; Open and Close answer from scripts.
class TFakeMidi : public IMidiOutApi {
 public:
  uint32_t OpenResult = MmSysErrNoError;
  THMidiOut OpenHandle = 7;
  std::deque<uint32_t> CloseResults;        // answers of Close, in order
  uint32_t CloseDefault = MmSysErrNoError;  // answer once CloseResults is used up
  // Called after each short message is recorded; lets a test act in the middle of a tick.
  std::function<void(uint32_t msg)> OnShortMsg;
  std::vector<TMidiCall> Calls;

  uint32_t Open(THMidiOut* out) override {
    Calls.push_back({"Open", NoMidiOut, 0});
    if (OpenResult == MmSysErrNoError) *out = OpenHandle;
    return OpenResult;
  }
  uint32_t ShortMsg(THMidiOut h, uint32_t msg) override {
    Calls.push_back({"ShortMsg", h, msg});
    if (OnShortMsg) OnShortMsg(msg);
    return h == NoMidiOut ? MmSysErrInvalHandle : MmSysErrNoError;
  }
  uint32_t Reset(THMidiOut h) override {
    Calls.push_back({"Reset", h, 0});
    return MmSysErrNoError;
  }
  uint32_t Close(THMidiOut h) override {
    Calls.push_back({"Close", h, 0});
    if (CloseResults.empty()) return CloseDefault;
    const uint32_t r = CloseResults.front();
    CloseResults.pop_front();
    return r;
  }

  // The messages sent, in order, and the number of calls of one kind.
  std::vector<uint32_t> Messages() const {
    std::vector<uint32_t> out;
    for (const TMidiCall& c : Calls)
      if (c.Kind == "ShortMsg") out.push_back(c.Msg);
    return out;
  }
  int Count(const std::string& kind) const {
    int n = 0;
    for (const TMidiCall& c : Calls) n += c.Kind == kind;
    return n;
  }
};

// Records every call as text ("SetEvent 180 10", "KillEvent 3", "Sleep 100"...); the caps and the
// ids handed out by SetEvent are scripted.
class TFakeTimer : public ITimerApi {
 public:
  uint32_t CapsResult = 0;
  TTimeCaps Caps = {1, 1000000};
  std::deque<uint32_t> EventIds;  // ids SetEvent returns, in order; 0 = failure
  uint32_t NextId = 100;          // ids once EventIds is used up
  TTimerCallback Callback = nullptr;
  uintptr_t User = 0;
  std::vector<std::string> Calls;

  uint32_t GetDevCaps(TTimeCaps* caps, uint32_t size) override {
    Calls.push_back("GetDevCaps " + std::to_string(size));
    if (CapsResult == 0) *caps = Caps;
    return CapsResult;
  }
  uint32_t BeginPeriod(uint32_t ms) override {
    Calls.push_back("BeginPeriod " + std::to_string(ms));
    return 0;
  }
  uint32_t EndPeriod(uint32_t ms) override {
    Calls.push_back("EndPeriod " + std::to_string(ms));
    return 0;
  }
  uint32_t SetEvent(uint32_t delayMs, uint32_t resolutionMs, TTimerCallback callback,
                    uintptr_t user, uint32_t flags) override {
    Calls.push_back("SetEvent " + std::to_string(delayMs) + " " + std::to_string(resolutionMs) +
                    " " + std::to_string(flags));
    Callback = callback;
    User = user;
    if (EventIds.empty()) return NextId++;
    const uint32_t id = EventIds.front();
    EventIds.pop_front();
    return id;
  }
  uint32_t KillEvent(uint32_t id) override {
    Calls.push_back("KillEvent " + std::to_string(id));
    return 0;
  }
  void Sleep(uint32_t ms) override { Calls.push_back("Sleep " + std::to_string(ms)); }

  int Count(const std::string& prefix) const {
    int n = 0;
    for (const std::string& c : Calls) n += c.rfind(prefix, 0) == 0;
    return n;
  }
};

// Records the columns the tick reports.
class TFakeWindow : public IColumnSink {
 public:
  std::vector<int32_t> Columns;
  void PostColumn(int32_t column) override { Columns.push_back(column); }
};
