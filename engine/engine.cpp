#include "engine.h"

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
