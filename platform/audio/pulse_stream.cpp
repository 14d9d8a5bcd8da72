// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/audio/pulse_stream.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/realtime/monotonic_clock.h"
#include "platform/realtime/realtime_thread.h"

namespace {

constexpr int Channels = 2;
// SCHED_FIFO priority of the thread that renders: above every normally scheduled thread and the
// timer's (10), below the kernel's interrupt threads (50); a render is a few ms at most.
constexpr int RenderThreadPriority = 20;
constexpr size_t FrameBytes = Channels * sizeof(float);
// Appended to the stream's name to make the name of its node on a PipeWire server.
constexpr const char* StreamNodeSuffix = "-audio";

// Wakes a thread waiting on the mainloop when a wait's deadline passes.
void SignalLoop(pa_mainloop_api*, pa_time_event*, const timeval*, void* loop) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
}

}  // namespace

TPulseStream::TPulseStream(int rate, int bufferFrames, int periodFrames, TRender render)
    : Rate(rate), Period(periodFrames), Render(std::move(render)), Buffer(bufferFrames) {}

std::unique_ptr<TPulseStream> TPulseStream::Open(const char* name, int rate, int bufferFrames,
                                                 int periodFrames, TRender render, int timeoutMs,
                                                 std::string* error) {
  std::unique_ptr<TPulseStream> p(
      new TPulseStream(rate, bufferFrames, periodFrames, std::move(render)));
  const int64_t deadline = MonotonicNs() + int64_t(timeoutMs) * 1000000;
  p->Loop = pa_threaded_mainloop_new();
  if (p->Loop == nullptr) {
    *error = "PulseAudio: no mainloop";
    return nullptr;
  }
  pa_threaded_mainloop_lock(p->Loop);
  p->Context = pa_context_new(pa_threaded_mainloop_get_api(p->Loop), name);
  bool ready = false;
  if (p->Context != nullptr) {
    pa_context_set_state_callback(p->Context, &TPulseStream::OnContextState, p.get());
    // The server is never started for us: a desktop without one has chosen another output.
    if (pa_context_connect(p->Context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0 &&
        pa_threaded_mainloop_start(p->Loop) >= 0) {
      ready = p->WaitUntil(
          [&] {
            const pa_context_state_t s = pa_context_get_state(p->Context);
            return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
          },
          deadline);
      ready = ready && pa_context_get_state(p->Context) == PA_CONTEXT_READY;
    }
  }
  if (ready) {
    const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, uint32_t(rate), Channels};
    // PipeWire names the stream's node after the application unless told otherwise, and a JACK
    // client of the same program asking for that name would then be renamed.
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, "node.name", (std::string(name) + StreamNodeSuffix).c_str());
    p->Stream = pa_stream_new_with_proplist(p->Context, name, &format, nullptr, props);
    pa_proplist_free(props);
  }
  if (p->Stream != nullptr) {
    pa_stream_set_state_callback(p->Stream, &TPulseStream::OnStreamState, p.get());
    pa_stream_set_write_callback(p->Stream, &TPulseStream::OnWrite, p.get());
    pa_stream_set_underflow_callback(p->Stream, &TPulseStream::OnUnderflow, p.get());
    // No prebuffering: the stream never stops on an underrun, so it starts corked and the
    // first write uncorks it.
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(bufferFrames * FrameBytes);
    attr.prebuf = 0;
    attr.minreq = uint32_t(periodFrames * FrameBytes);
    attr.fragsize = uint32_t(-1);
    const auto flags = pa_stream_flags_t(PA_STREAM_START_CORKED | PA_STREAM_INTERPOLATE_TIMING |
                                         PA_STREAM_AUTO_TIMING_UPDATE);
    ready = pa_stream_connect_playback(p->Stream, nullptr, &attr, flags, nullptr, nullptr) >= 0 &&
            p->WaitUntil(
                [&] {
                  const pa_stream_state_t s = pa_stream_get_state(p->Stream);
                  return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
                },
                deadline) &&
            pa_stream_get_state(p->Stream) == PA_STREAM_READY;
  } else {
    ready = false;
  }
  if (!ready) {
    *error = std::string("PulseAudio: ") +
             (p->Context != nullptr ? pa_strerror(pa_context_errno(p->Context)) : "no context");
    pa_threaded_mainloop_unlock(p->Loop);
    return nullptr;  // the destructor stops the mainloop
  }
  pa_threaded_mainloop_unlock(p->Loop);
  return p;
}

bool TPulseStream::WaitUntil(const std::function<bool()>& done, int64_t deadlineNs) {
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(Loop);
  while (!done()) {
    const int64_t left = deadlineNs - MonotonicNs();
    if (left <= 0) return false;
    pa_time_event* wake = pa_context_rttime_new(
        Context, pa_rtclock_now() + pa_usec_t(left / 1000 + 1), &SignalLoop, Loop);
    pa_threaded_mainloop_wait(Loop);
    api->time_free(wake);
  }
  return true;
}

void TPulseStream::OnContextState(pa_context*, void* self) {
  pa_threaded_mainloop_signal(static_cast<TPulseStream*>(self)->Loop, 0);
}

void TPulseStream::OnStreamState(pa_stream*, void* self) {
  pa_threaded_mainloop_signal(static_cast<TPulseStream*>(self)->Loop, 0);
}

// Renders what the server asks for, in pieces of at most one period's worth of scratch.
void TPulseStream::OnWrite(pa_stream* s, size_t bytes, void* self) {
  auto* p = static_cast<TPulseStream*>(self);
  if (!p->Started) {
    // The mainloop's thread is PulseAudio's; it renders in real time, as FluidSynth's drivers
    // have it, from its first write on.
    MakeRealtime(RenderThreadPriority);
  }
  const int64_t underruns = p->UnderrunCount.load(std::memory_order_relaxed);
  bool afterGap = underruns != p->UnderrunsRendered;
  p->UnderrunsRendered = underruns;
  size_t frames = bytes / FrameBytes;
  while (frames > 0) {
    const int n = int(std::min(frames, size_t(4 * p->Period)));
    if (p->Left.size() < size_t(n)) {
      p->Left.resize(size_t(n));
      p->Right.resize(size_t(n));
      p->Interleaved.resize(size_t(n) * Channels);
    }
    p->Render(p->Left.data(), p->Right.data(), n, afterGap);
    afterGap = false;
    for (int i = 0; i < n; ++i) {
      p->Interleaved[size_t(i) * 2] = p->Left[size_t(i)];
      p->Interleaved[size_t(i) * 2 + 1] = p->Right[size_t(i)];
    }
    if (pa_stream_write(s, p->Interleaved.data(), size_t(n) * FrameBytes, nullptr, 0,
                        PA_SEEK_RELATIVE) < 0)
      return;
    frames -= size_t(n);
  }
  // The time from now to when the end of this write is heard: the server's buffer and the
  // device's own latency. The synthesizer places its frames by the end of each render, so this
  // is the latency its frames see, however much the server asked for. The write that starts the
  // stream is played at once and says nothing of the ones after it.
  pa_usec_t latency = 0;
  int negative = 0;
  if (p->Started && pa_stream_get_latency(s, &latency, &negative) == 0)
    p->LatencyUs.store(negative != 0 ? 0 : int64_t(latency), std::memory_order_relaxed);
  if (!p->Started) {
    p->Started = true;
    pa_operation* op = pa_stream_cork(s, 0, nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
  }
}

// An underrun means this machine needs more buffer than it was given: half as much again, up
// to the limit, kept for the rest of the stream's life.
void TPulseStream::OnUnderflow(pa_stream*, void* self) {
  auto* p = static_cast<TPulseStream*>(self);
  p->UnderrunCount.fetch_add(1, std::memory_order_relaxed);
  const int now = p->Buffer.load(std::memory_order_relaxed);
  const int grown = std::min(now * 3 / 2, p->Rate / MaxBufferDivisor);
  if (grown <= now) return;
  p->Buffer.store(grown, std::memory_order_relaxed);
  p->ApplyBuffer();
}

void TPulseStream::ApplyBuffer() {
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  attr.tlength = uint32_t(size_t(Buffer.load(std::memory_order_relaxed)) * FrameBytes);
  attr.prebuf = 0;
  attr.minreq = uint32_t(size_t(Period) * FrameBytes);
  attr.fragsize = uint32_t(-1);
  pa_operation* op = pa_stream_set_buffer_attr(Stream, &attr, nullptr, nullptr);
  if (op != nullptr) pa_operation_unref(op);
}

void TPulseStream::Close(int maxWaitMs) {
  if (Stream == nullptr) return;
  pa_threaded_mainloop_lock(Loop);
  // What is buffered is played out first: the server's own drain is not used, since a stream
  // that never prebuffers may not report the end of its buffer. When the server cannot tell how
  // much it holds yet, the whole wait is taken rather than cutting the end off.
  if (maxWaitMs > 0 && pa_stream_get_state(Stream) == PA_STREAM_READY) {
    int64_t waitNs = int64_t(maxWaitMs) * 1000000;
    pa_usec_t latency = 0;
    int negative = 0;
    if (pa_stream_get_latency(Stream, &latency, &negative) == 0)
      waitNs = negative != 0 ? 0 : std::min(int64_t(latency) * 1000, waitNs);
    pa_threaded_mainloop_unlock(Loop);
    std::this_thread::sleep_for(std::chrono::nanoseconds(waitNs));
    pa_threaded_mainloop_lock(Loop);
  }
  pa_stream_set_write_callback(Stream, nullptr, nullptr);
  pa_stream_set_underflow_callback(Stream, nullptr, nullptr);
  pa_stream_set_state_callback(Stream, nullptr, nullptr);
  pa_stream_disconnect(Stream);
  pa_stream_unref(Stream);
  Stream = nullptr;
  pa_threaded_mainloop_unlock(Loop);
}

TPulseStream::~TPulseStream() {
  Close(0);
  if (Loop == nullptr) return;
  pa_threaded_mainloop_stop(Loop);
  if (Context != nullptr) {
    pa_context_set_state_callback(Context, nullptr, nullptr);
    pa_context_disconnect(Context);
    pa_context_unref(Context);
  }
  pa_threaded_mainloop_free(Loop);
}
