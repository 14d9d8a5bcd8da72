// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// The bridge on a JACK client and a Link session: the client "lumigrid-link" is the transport's
// timebase master, unconditionally, while it runs, and a sync client, so that a start waits for
// the session's bar. Every cycle it hands the bridge the cycle's first frame and that frame's
// host time: the server's time of the cycle (jack_get_cycle_times) moved onto Link's clock by
// the distance between the two clocks, measured in the same cycle, so that neither clock is read
// as the other.

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "link/link_bridge.h"

namespace ableton {
class Link;
}

class TJackLink {
 public:
  // `quantum`: beats a bar. Opens nothing yet.
  explicit TJackLink(int32_t quantum);
  ~TJackLink();
  TJackLink(const TJackLink&) = delete;
  TJackLink& operator=(const TJackLink&) = delete;

  // Opens the client, joins the session at the transport's tempo (as the session's tempo when
  // no other peer is there) and takes the timebase. False with `error` set when no server
  // answers or the server refuses. Main thread.
  bool Open(std::string& error);
  // Gives the timebase back, closes the client and leaves the session. Main thread.
  void Close();
  // The server has gone away. Any thread.
  bool ServerGone() const { return Gone.load(std::memory_order_acquire); }
  // Reads the playback latency anew when the graph's latencies changed. Main thread.
  void Poll();

 private:
  static int OnProcess(jack_nframes_t frames, void* self);
  static int OnSync(jack_transport_state_t state, jack_position_t* pos, void* self);
  static void OnTimebase(jack_transport_state_t state, jack_nframes_t frames, jack_position_t* pos,
                         int newPosition, void* self);
  static void OnLatency(jack_latency_callback_mode_t mode, void* self);
  static void OnShutdown(jack_status_t code, const char* reason, void* self);
  // The bridge's answer for the current cycle, worked out by whichever callback comes first in
  // it; the transport is told what the answer asks. Process thread.
  const TBridgeAnswer& Update();
  // The largest playback latency of the physical playback ports, frames; 0 without any.
  double PlaybackLatency() const;

  int32_t Quantum;
  jack_client_t* Client = nullptr;
  std::unique_ptr<ableton::Link> Session;
  std::unique_ptr<TLinkBridge> Bridge;
  std::atomic<bool> Gone{false};
  std::atomic<bool> LatencyChanged{false};
  std::atomic<double> Latency{0};  // frames
  // The process thread only.
  bool HaveCycle = false;
  jack_nframes_t CycleFrame = 0;  // the current cycle's first frame as the server counts it
  int64_t Unwrapped = 0;          // the same, counted without wrapping
  TBridgeAnswer Answer;
};
