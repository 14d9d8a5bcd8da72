// SPDX-License-Identifier: GPL-2.0-or-later
// The built-in sound across JACK restarts: the real program, offscreen, with a dummy jackd of the
// bench's own as its only audio output (no PulseAudio server, no ALSA device). The server is
// stopped and started again under its name, RESTARTS times; after each start a listener of the
// same name as before waits for the program's outputs and its sound. Printed per restart, from
// the moment the new server answered: the synthesizer's outputs back, the listener connected
// again by the program, the first frame of sound heard, and LUMIGRID:out back; then their
// median and largest, and the program's exit status on SIGTERM.
// Usage: jack_restart --program PATH [--restarts N] [--loaded]

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "platform/timer/periodic_timer.h"
#include "testsupport/jack_testing.h"
#include "testsupport/sync_peers.h"

namespace {

constexpr const char* Listener = "lumigrid-listener";

// Ms from `startNs` until `done` holds, polled every millisecond; -1 after 10 s.
template <typename F>
double MsUntil(int64_t startNs, F done) {
  while (!done()) {
    if (MonotonicNs() - startNs > 10000000000) return -1;
    SleepUntilNs(MonotonicNs() + 1000000);
  }
  return double(MonotonicNs() - startNs) / 1e6;
}

void Print(const char* what, const std::vector<double>& ms) {
  const TPercentiles p = Percentiles(ms);
  std::printf("%-28s median %6.0f ms, max %6.0f ms (%zu restarts)\n", what, p.P50, p.Max, p.Count);
}

}  // namespace

int main(int argc, char** argv) {
  std::string program;
  int restarts = 10;
  bool loaded = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--program") == 0 && i + 1 < argc)
      program = argv[++i];
    else if (std::strcmp(argv[i], "--restarts") == 0 && i + 1 < argc)
      restarts = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--loaded") == 0)
      loaded = true;
  }
  if (program.empty()) {
    std::fprintf(stderr, "usage: jack_restart --program PATH [--restarts N] [--loaded]\n");
    return 2;
  }
  if (!PrivateJackRegistry().empty()) {
    std::fprintf(stderr, "jack_restart: %s\n", PrivateJackRegistry().c_str());
    return 1;
  }
  double load[3] = {};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("== jackd -d dummy -r 48000 -p 1024, %u cores, load %.2f %.2f %.2f%s\n",
              std::thread::hardware_concurrency(), load[0], load[1], load[2],
              loaded ? ", every core kept busy" : "");
  auto server = std::make_unique<TJackServer>();
  if (!server->Running()) return 1;
  const std::string name = server->Name();
  auto listener = std::make_unique<TJackListener>(Listener);
  TPeerProcess lumigrid({program},
                        {"QT_QPA_PLATFORM=offscreen", "PULSE_SERVER=unix:/proc/none/pulse",
                         "ALSA_CONFIG_PATH=/dev/null"});
  const int64_t spawned = MonotonicNs();
  if (MsUntil(spawned, [&] { return listener->Hear("fluidsynth:left"); }) < 0) {
    std::fprintf(stderr, "jack_restart: no sound on JACK\n");
    return 1;
  }
  std::unique_ptr<TBusyLoad> busy;
  if (loaded) busy = std::make_unique<TBusyLoad>();
  std::vector<double> back, connected, sound, port;
  std::printf("%-8s %12s %14s %12s %16s\n", "restart", "outputs ms", "connected ms", "sound ms",
              "LUMIGRID:out ms");
  for (int r = 1; r <= restarts; ++r) {
    const int64_t heard = listener->SoundFrames();
    if (MsUntil(MonotonicNs(), [&] { return listener->SoundFrames() > heard; }) < 0) break;
    listener.reset();
    server->Stop();
    server.reset();
    server = std::make_unique<TJackServer>(1024, name);
    if (!server->Running()) return 1;
    const int64_t answered = MonotonicNs();
    listener = std::make_unique<TJackListener>(Listener);
    back.push_back(MsUntil(answered, [&] { return listener->PortExists("fluidsynth:left"); }));
    connected.push_back(MsUntil(
        answered, [&] { return listener->Connected("fluidsynth:left", "lumigrid-listener:in"); }));
    sound.push_back(MsUntil(answered, [&] { return listener->SoundFrames() > 0; }));
    port.push_back(MsUntil(answered, [&] { return listener->PortExists("LUMIGRID:out"); }));
    std::printf("%-8d %12.0f %14.0f %12.0f %16.0f\n", r, back.back(), connected.back(),
                sound.back(), port.back());
    std::fflush(stdout);
  }
  busy.reset();
  Print("outputs back", back);
  Print("connected again", connected);
  Print("first sound", sound);
  Print("LUMIGRID:out back", port);
  std::printf("exit status on SIGTERM: %d\n", lumigrid.Stop());
  return 0;
}
