// SPDX-License-Identifier: GPL-2.0-or-later
// transport_trace: records a transport trace (testsupport/transport_trace.h) from the running JACK
// server: every cycle's transport and the MIDI real-time messages on its input "trace:leader".
// Usage: transport_trace OUT SECONDS [MIDI-PORT-TO-CONNECT] [NOTE...]
// Ends after SECONDS or on SIGINT/SIGTERM, then writes OUT; each NOTE becomes a '#' line. What
// comes in on "trace:program" (LUMIGRID:out, connected by hand) is written too, as "p" lines.

#include <jack/jack.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "testsupport/sync_peers.h"

namespace {

std::atomic<bool> Ending{false};

void OnSignal(int) {
  Ending = true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: transport_trace OUT SECONDS [MIDI-PORT] [NOTE...]\n");
    return 2;
  }
  signal(SIGINT, OnSignal);
  signal(SIGTERM, OnSignal);
  TTransportListener listener("trace");
  if (!listener.Good()) {
    fprintf(stderr, "transport_trace: no JACK server\n");
    return 1;
  }
  if (argc > 3 && argv[3][0] != '\0') {
    const std::string to = std::string(jack_get_client_name(listener.Jack())) + ":leader";
    if (!listener.Connect(argv[3], to.c_str()))
      fprintf(stderr, "transport_trace: no %s\n", argv[3]);
  }
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(atof(argv[2]));
  while (!Ending && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::vector<TListenedCycle> cycles = listener.Cycles();
  const std::vector<TListenedEvent> events = listener.Events();
  FILE* out = fopen(argv[1], "w");
  if (out == nullptr) return 1;
  fprintf(out, "# transport_trace: %u frames a cycle at %u Hz\n", listener.PeriodFrames,
          listener.Rate);
  for (int i = 4; i < argc; ++i) fprintf(out, "# %s\n", argv[i]);
  size_t e = 0;
  for (const TListenedCycle& c : cycles) {
    for (; e < events.size() && int32_t(events[e].Frame - c.Frame - c.Frames) < 0; ++e) {
      const TListenedEvent& m = events[e];
      if (m.Source == FromProgram) {
        // What a program connected to "trace:program" sent: "p FRAME BYTES", in hex.
        fprintf(out, "p %u", m.Frame);
        for (int b = 0; b < m.Length; ++b) fprintf(out, " %x", m.Bytes[b]);
        fprintf(out, "\n");
        continue;
      }
      if (m.Bytes[0] < 0xF0) continue;
      if (m.Bytes[0] == 0xF2 && m.Length == 3)
        fprintf(out, "m %u f2 %d\n", m.Frame, m.Bytes[1] | m.Bytes[2] << 7);
      else
        fprintf(out, "m %u %x\n", m.Frame, m.Bytes[0]);
    }
    const jack_position_t& p = c.Pos;
    fprintf(out, "c %u %u %d %u %u %d %d %d %g %g %g %.9g %u\n", c.Frame, c.Frames, int(c.State),
            p.frame, unsigned(p.valid), p.bar, p.beat, p.tick, double(p.beats_per_bar),
            double(p.beat_type), p.ticks_per_beat, p.beats_per_minute, p.frame_rate);
  }
  fclose(out);
  return 0;
}
