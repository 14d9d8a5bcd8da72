// SPDX-License-Identifier: GPL-2.0-or-later
#include "engine/tick_engine.h"

namespace {

class TNoWindow final : public IColumnSink {
 public:
  void PostColumn(int32_t) override {}
};

class TNoTimer final : public ITimerApi {
 public:
  uint32_t GetDevCaps(TTimeCaps* caps, uint32_t) override {
    *caps = {1, 1000000};
    return 0;
  }
  uint32_t BeginPeriod(uint32_t) override { return 0; }
  uint32_t EndPeriod(uint32_t) override { return 0; }
  uint32_t SetEvent(uint32_t, uint32_t, TTimerCallback, uintptr_t, uint32_t) override { return 0; }
  uint32_t SetEventAfter(uint32_t, uint32_t, uint32_t, TTimerCallback, uintptr_t,
                         uint32_t) override {
    return 0;
  }
  uint32_t KillEvent(uint32_t) override { return 0; }
  void Sleep(uint32_t) override {}
};

}  // namespace

IColumnSink& NoWindow() {
  static TNoWindow window;
  return window;
}

ITimerApi& NoTimer() {
  static TNoTimer timer;
  return timer;
}

TEngine::TEngine(IMidiOutApi& midi, ITimerApi& timer, IColumnSink& window,
                 const TSessionSet& sessions)
    : Sessions(sessions), Midi(midi), Timer(timer), Window(window) {}

TEngine::~TEngine() {
  // The window's teardown normally stopped and closed both already; this only matters when an
  // engine is dropped on an error path. StopTimer also ends a period begun for a timer that
  // never started, and does nothing the second time.
  StopTimer();
  CloseMidiOut();
  // No tick can run any more, so the recording is freed without the lock.
  delete RecordBuffer.exchange(nullptr);
}

void TEngine::StartRecording(std::unique_ptr<TRecordBuffer> body) {
  std::lock_guard lock(RecordLock);
  delete RecordBuffer.exchange(body.release(), std::memory_order_relaxed);
}

std::unique_ptr<TRecordBuffer> TEngine::StopRecording() {
  std::lock_guard lock(RecordLock);
  return std::unique_ptr<TRecordBuffer>(RecordBuffer.exchange(nullptr, std::memory_order_relaxed));
}
