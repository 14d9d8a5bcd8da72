// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The synthesizer's JACK output: a client of its own, "fluidsynth" with the outputs "left" and
// "right" (the names FluidSynth's own JACK driver used, so that saved connections find them),
// that outlives its server. When the server goes away the client is given up without a call into
// libjack, and a thread of its own looks for a server again and brings the ports back on it with
// the connections they had.

#include <jack/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

inline constexpr const char* JackAudioClientName = "fluidsynth";

// The output and its reconnect thread; the owner renders into it through TRender and TIdle.
class TJackAudio {
 public:
  // Renders `frames` stereo frames into `left` and `right`; `afterGap` on the first render on a
  // new server, whose frames do not follow the last ones. The process callback's thread.
  using TRender = std::function<void(float* left, float* right, int frames, bool afterGap)>;
  // Called every IdlePeriodNs while no server plays, on the reconnect thread, while no render
  // runs: the owner takes what was meant for the sound that is not played.
  using TIdle = std::function<void()>;
  // How often the reconnect thread looks for a new server while none plays, and how often it
  // lets the owner take what is queued.
  static constexpr int64_t RetryPeriodNs = 200000000;
  static constexpr int64_t IdlePeriodNs = 50000000;

  // Opens the client on the JACK server that runs (never starting one) and starts rendering;
  // null when no server runs or it refuses. `rate` receives the server's rate before the first
  // render and returns whether the renderer can follow it; on a later server at another rate the
  // ports stay away (one line on stderr) until a server at the first rate runs. Main thread.
  static std::unique_ptr<TJackAudio> Open(const std::function<bool(int rate)>& rate, TRender render,
                                          TIdle idle);
  // Stops the reconnect thread, then closes the client unless its server went away. Main thread.
  ~TJackAudio();
  TJackAudio(const TJackAudio&) = delete;
  TJackAudio& operator=(const TJackAudio&) = delete;

  // The time from the end of a render to its sound: the server's period and the latency the
  // playback ports report downstream of the outputs, ns. Any thread.
  int64_t LatencyNs() const { return Latency.load(std::memory_order_relaxed); }
  // Whether the server went away and no new one plays. Any thread.
  bool Gone() const { return ServerGone.load(std::memory_order_seq_cst); }

 private:
  TJackAudio(TRender render, TIdle idle) : Render(std::move(render)), Idle(std::move(idle)) {}
  // Opens and activates a client with the two outputs on the running server and makes the
  // connections kept from the last one; false when none runs. Given `follow`, the renderer is
  // asked to follow the server's rate first, which every later server must then run at. Main
  // thread, or the reconnect thread while no process callback runs.
  bool Connect(const std::function<bool(int rate)>* follow = nullptr);
  // Makes the kept connections whose other port exists now. Reconnect or main thread.
  void Restore();
  // Reads the latency of the playback behind the outputs, after a connect and whenever the period
  // or the connections change. Reconnect or main thread.
  void ReadLatency();
  // The reconnect thread: restores connections while a server plays, looks for a new one when
  // it went away.
  void Reconnect();
  // What JACK's callbacks of one client are given: it outlives a client given up with its server
  // gone, whose callbacks libjack may still make, and then leads to no owner.
  struct TLink {
    std::atomic<TJackAudio*> Owner;
    std::atomic<bool> InProcess{false};   // a process callback is inside Render
    std::atomic<bool> ServerGone{false};  // the client's server went away
    std::mutex Lock;                      // held by the callbacks outside the process callback
    explicit TLink(TJackAudio* owner) : Owner(owner) {}
  };
  // Leaves the client of a server that went away, or one about to close: its callbacks lead
  // nowhere from now on, and the last render on it has ended. Reconnect or main thread.
  void GiveUp();
  static int OnProcess(uint32_t frames, void* link);
  static int OnBufferSize(uint32_t frames, void* link);
  static void OnShutdown(jack_status_t code, const char* reason, void* link);
  static void OnConnect(uint32_t a, uint32_t b, int connect, void* link);

  const TRender Render;
  const TIdle Idle;
  int Rate = 0;              // frames per second of the first server, which later ones must keep
  bool RateRefused = false;  // a server at another rate was said on stderr; reconnect thread
  // The client and its ports; changed only while no process callback of theirs runs, and under
  // ConnectionsLock, under which the notification thread reads them.
  jack_client_t* Client = nullptr;
  jack_port_t* Ports[2] = {nullptr, nullptr};
  TLink* Link = nullptr;  // the client's; kept once the client is given up or closed
  std::atomic<bool> ServerGone{false};
  std::atomic<bool> FirstRender{true};    // the next render is the first on this client
  std::atomic<int64_t> Latency{0};        // ns
  std::atomic<int> Period{0};             // frames
  std::atomic<bool> LatencyStale{false};  // the period or the connections changed
  // The connections of the outputs, by output (0 left, 1 right) and the other port's full name,
  // as the server last reported them; kept across servers. Under ConnectionsLock.
  std::mutex ConnectionsLock;
  std::set<std::pair<int, std::string>> Connections;
  // Connections undone on the server, with when (ns), until they are forgotten or made again.
  std::map<std::pair<int, std::string>, int64_t> Undone;
  std::atomic<bool> Unrestored{false};  // some of Connections are not made on this server
  // The reconnect thread and its stop signal.
  std::mutex RetryLock;
  std::condition_variable RetryWake;
  bool Closing = false;  // guarded by RetryLock
  std::thread Retry;
};
