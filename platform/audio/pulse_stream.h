// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A stereo playback stream on a PulseAudio server (or PipeWire's PulseAudio service) that asks
// the server for a buffer far larger than its render period: the server then rides out a busy
// machine, while the caller still renders in small pieces. The stream never stops on an
// underrun: its clock runs on and audio that comes too late is skipped, so what follows a gap
// keeps its place in time. After an underrun the buffer grows and stays grown.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

class TPulseStream {
 public:
  // Fills `left` and `right` with `frames` frames; `afterGap` on the first render after the
  // server reported an underrun. The stream's own thread.
  using TRender = std::function<void(float* left, float* right, int frames, bool afterGap)>;

  // Connects to the running server (never starting one) and starts a float stream at `rate`
  // frames per second with `bufferFrames` frames of buffer, asking for audio `periodFrames` at
  // a time. The application and the stream are called `name`; on PipeWire the stream's node is
  // `name`-audio, leaving `name` to the program's JACK client. Null and a message in *error when
  // there is no server or it refuses; gives up after `timeoutMs` when the server does not answer.
  // Main thread.
  static std::unique_ptr<TPulseStream> Open(const char* name, int rate, int bufferFrames,
                                            int periodFrames, TRender render, int timeoutMs,
                                            std::string* error);
  // Waits for what is buffered to be played, at most `maxWaitMs`, then closes. Main thread.
  void Close(int maxWaitMs);
  // Closes at once if Close was not called. Main thread.
  ~TPulseStream();
  TPulseStream(const TPulseStream&) = delete;
  TPulseStream& operator=(const TPulseStream&) = delete;

  // The buffer asked of the server now, frames; grows after an underrun. Any thread.
  int BufferFrames() const { return Buffer.load(std::memory_order_relaxed); }
  // The time from a write to hearing its last frame, as the server last reported it, ns; 0
  // before the first report. Any thread.
  int64_t LatencyNs() const { return LatencyUs.load(std::memory_order_relaxed) * 1000; }
  // Underruns the server reported. Any thread.
  int64_t Underruns() const { return UnderrunCount.load(std::memory_order_relaxed); }

  // The largest buffer an underrun may grow the stream to, frames per second of audio / this.
  static constexpr int MaxBufferDivisor = 2;  // half a second

 private:
  TPulseStream(int rate, int bufferFrames, int periodFrames, TRender render);
  static void OnContextState(pa_context* c, void* self);
  static void OnStreamState(pa_stream* s, void* self);
  static void OnWrite(pa_stream* s, size_t bytes, void* self);
  static void OnUnderflow(pa_stream* s, void* self);
  // Waits on the mainloop until `done` is true or `deadlineNs` (CLOCK_MONOTONIC) passes; false
  // on the deadline. Main thread, with the mainloop locked.
  bool WaitUntil(const std::function<bool()>& done, int64_t deadlineNs);
  // Asks the server for the current Buffer. Mainloop thread or locked.
  void ApplyBuffer();

  const int Rate;    // frames per second
  const int Period;  // frames
  const TRender Render;
  std::atomic<int> Buffer;  // frames
  std::atomic<int64_t> UnderrunCount{0};
  int64_t UnderrunsRendered = 0;  // the underruns told to Render so far; the stream's thread
  std::atomic<int64_t> LatencyUs{0};
  bool Started = false;  // the first audio has been written and the stream uncorked
  std::vector<float> Left, Right, Interleaved;  // the stream thread's scratch
  pa_threaded_mainloop* Loop = nullptr;
  pa_context* Context = nullptr;
  pa_stream* Stream = nullptr;
};
