// SPDX-License-Identifier: GPL-2.0-or-later
// audio_timing: how evenly notes sound when the real tick plays them through the built-in
// synthesizer, with stamped messages (the program's way) and, in the same run, with messages
// applied straight to a second synthesizer (fluid_synth_noteon and friends at the moment of
// sending). Both synthesizers are rendered by a writer that works like FluidSynth's "file" audio
// driver: 1024-frame periods, each rendered when its time has come, in real time. The file driver
// itself cannot be used: it has no callback mode (new_fluid_audio_driver2 refuses it), and the
// stamped synthesizer has to render from its own callback.
//
// The system timer drives the tick at 80 ms; the pattern is a woodblock (colour 6, a sharp attack)
// in the top row of every column, so a note starts every 160 ms; the accompaniment is muted with
// channel volume 0 so that only the woodblock is heard. The onsets found in each rendering are
// compared with the note interval; deviations are printed as p50, p99 and max.
//
//   audio_timing [SECONDS]     length of the run (20 by default, at least 10)

#include <fluidsynth.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/bench_support.h"
#include "engine/tick_engine.h"
#include "export/wav_export.h"
#include "platform/audio/synthesizer.h"
#include "platform/midi/midi_sink.h"
#include "platform/realtime/realtime_thread.h"
#include "platform/timer/periodic_timer.h"

namespace {

constexpr int Period = 1024;  // frames per driver period, as audio.period-size 1024
constexpr int32_t Speed = SpeedMin;
constexpr int32_t TickMs = Speed + BasePeriod;
constexpr double NoteIntervalMs = 2.0 * TickMs;  // a column lasts two ticks
constexpr int WoodblockColour = 6;
// Frames of quiet before a rise counts as a new note: half a note interval.
constexpr int64_t QuietFrames = int64_t(NoteIntervalMs / 2 * SynthSampleRate / 1000);

// Renders `render(left, right, Period)` once per period of real time, on its own thread, and
// keeps the audio. Like FluidSynth's file driver, but its deadlines are exact frame times.
class TFileDriver {
 public:
  using TRender = void (*)(void* user, float* left, float* right, int frames);
  TFileDriver(TRender render, void* user) : Render(render), User(user) {}

  void Start() {
    StartTime = MonotonicNs();
    Thread = std::thread([this] { Run(); });
  }
  void Stop() {
    Running = false;
    Thread.join();
  }
  const std::vector<int16_t>& Samples() const { return Audio; }
  bool RealTimePriority() const { return RealTime; }
  // Wall time the writer started, ns: frame f is rendered at StartNs() + (f / Period + 1) periods.
  int64_t StartNs() const { return StartTime; }
  std::vector<double> Left() const {
    std::vector<double> out(Audio.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = Audio[2 * i] / 32768.0;
    return out;
  }

 private:
  void Run() {
    // Audio drivers run at real-time priority (FluidSynth's default audio.realtime-prio is 60);
    // without it the bench would measure the machine's load rather than the synthesizer.
    RealTime = MakeRealtime(60);
    float left[Period], right[Period];
    for (int64_t k = 1; Running; ++k) {
      const int64_t due = StartTime + k * Period * int64_t(1000000000) / SynthSampleRate;
      SleepUntilNs(due);
      Render(User, left, right, Period);
      for (int i = 0; i < Period; ++i) {
        Audio.push_back(int16_t(std::clamp(std::lround(left[i] * 32767.0), -32768L, 32767L)));
        Audio.push_back(int16_t(std::clamp(std::lround(right[i] * 32767.0), -32768L, 32767L)));
      }
    }
  }

  TRender Render;
  void* User;
  std::atomic<bool> Running{true};
  int64_t StartTime = 0;
  bool RealTime = false;  // written by the thread before it renders, read after Stop
  std::thread Thread;
  std::vector<int16_t> Audio;
};

// The direct path: each message goes into FluidSynth the moment it is sent, and also records
// when the woodblock's note-ons left the tick.
class TDirect final : public IMidiSink {
 public:
  TDirect(fluid_synth_t* synth, std::vector<int64_t>& sent) : Synth(synth), Sent(sent) {}
  void Send(const uint8_t* b, int, const TTickTime&) override {
    const int ch = b[0] & 0x0F;
    switch (b[0] & 0xF0) {
      case 0x80:
        fluid_synth_noteoff(Synth, ch, b[1]);
        break;
      case 0x90:
        if (ch == WoodblockColour && b[2] > 0) Sent.push_back(MonotonicNs());
        fluid_synth_noteon(Synth, ch, b[1], b[2]);
        break;
      case 0xB0:
        fluid_synth_cc(Synth, ch, b[1], b[2]);
        break;
      case 0xC0:
        fluid_synth_program_change(Synth, ch, b[1]);
        break;
    }
  }
  void Silence() override { fluid_synth_all_notes_off(Synth, -1); }

 private:
  fluid_synth_t* Synth;
  std::vector<int64_t>& Sent;
};

// Deviations in ms, and for LatencySpread the median latency they are taken around.
struct TStats : TPercentiles {
  double Median = 0;  // ms
};

// Spread of successive intervals around the note interval, |interval - expected|.
TStats Deviations(const std::vector<double>& timesMs) {
  std::vector<double> d;
  for (size_t i = 1; i < timesMs.size(); ++i)
    d.push_back(std::fabs(timesMs[i] - timesMs[i - 1] - NoteIntervalMs));
  return {Percentiles(std::move(d))};
}

// How far each note's latency (onset minus the moment the tick sent it) strays from the median
// latency: the timing the synthesizer adds, whatever the timer did. Frame f counts as heard when
// the writer has rendered it, at startNs + (f + Period) frames. Each sent note is paired with the
// first onset at most 150 ms after it.
TStats LatencySpread(const std::vector<int64_t>& sentNs, const std::vector<int64_t>& onsets,
                     int64_t startNs) {
  std::vector<double> latency;
  size_t j = 0;
  for (int64_t s : sentNs) {
    const double sentMs = double(s - startNs) / 1e6;
    auto heardMs = [&](size_t i) { return double(onsets[i] + Period) * 1000.0 / SynthSampleRate; };
    while (j < onsets.size() && heardMs(j) < sentMs - 5) ++j;
    if (j == onsets.size()) break;
    const double l = heardMs(j) - sentMs;
    if (l < 150) latency.push_back(l);
  }
  if (latency.empty()) return {};
  std::vector<double> sorted = latency;
  std::sort(sorted.begin(), sorted.end());
  const double median = sorted[sorted.size() / 2];
  std::vector<double> d;
  for (double l : latency) d.push_back(std::fabs(l - median));
  TStats s{Percentiles(std::move(d))};
  s.Median = median;
  return s;
}

std::vector<double> FramesToMs(const std::vector<int64_t>& frames) {
  std::vector<double> out;
  for (int64_t f : frames) out.push_back(double(f) * 1000.0 / SynthSampleRate);
  return out;
}

void Print(const char* name, const TStats& s) {
  std::printf("  %-34s %4zu intervals   p50 %6.3f ms   p99 %6.3f ms   max %6.3f ms\n", name,
              s.Count, s.P50, s.P99, s.Max);
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 20;

  std::string error;
  auto stamped = TSynth::New(TSynthClock::Wall, DefaultSoundFont, 2 * Period, &error);
  if (stamped == nullptr) {
    std::fprintf(stderr, "audio_timing: %s\n", error.c_str());
    return 1;
  }
  // The direct synthesizer has the same settings as the program's.
  fluid_settings_t* settings = new_fluid_settings();
  fluid_settings_setnum(settings, "synth.sample-rate", SynthSampleRate);
  fluid_settings_setnum(settings, "synth.gain", SynthGain);
  fluid_settings_setint(settings, "synth.polyphony", SynthPolyphony);
  fluid_settings_setint(settings, "synth.dynamic-sample-loading", 1);
  fluid_synth_t* direct = new_fluid_synth(settings);
  fluid_synth_sfload(direct, DefaultSoundFont, 1);

  std::vector<int64_t> sent;
  // The stamped path is the program's synthesizer, fed through the program's output.
  auto midi = NewMidiOut({[&] { return ForwardTo(*stamped); },
                          [&] { return std::make_unique<TDirect>(direct, sent); }});

  TFileDriver stampedDriver(
      [](void* s, float* l, float* r, int n) { static_cast<TSynth*>(s)->Render(l, r, n); },
      stamped.get());
  TFileDriver directDriver(
      [](void* s, float* l, float* r, int n) {
        fluid_synth_write_float(static_cast<fluid_synth_t*>(s), n, l, 0, 1, r, 0, 1);
      },
      direct);

  {
    TSessionSet sessions;
    for (int32_t c = 0; c < GridColumns; ++c) sessions[0].Set(0, c, WoodblockColour);
    TEngine engine(*midi, SystemTimer(), NoWindow(), sessions);
    engine.OpenMidiOut();
    // Channel volume 0 for the bass (channel 0) and the second voice (channel 10).
    midi->ShortMsg(engine.MidiOut, 0x000007B0, DueNow);
    midi->ShortMsg(engine.MidiOut, 0x000007BA, DueNow);
    stampedDriver.Start();
    directDriver.Start();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // samples load, drivers settle
    engine.TickPeriod = TickMs;
    engine.StartTimer();
    std::printf(
        "audio_timing: %d s at %d ms a tick, %d-frame periods, stamped latency %d frames "
        "(%.1f ms)\n",
        seconds, TickMs, Period, 2 * Period, 2000.0 * Period / SynthSampleRate);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    engine.StopTimer();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stampedDriver.Stop();
    directDriver.Stop();
    engine.CloseMidiOut();
  }

  std::vector<double> sentMs;
  for (int64_t t : sent) sentMs.push_back(double(t - sent.front()) / 1e6);
  const std::string stampedWav = "/tmp/audio_timing_stamped.wav";
  const std::string directWav = "/tmp/audio_timing_direct.wav";
  WriteWavFile(stampedWav, stampedDriver.Samples(), &error);
  WriteWavFile(directWav, directDriver.Samples(), &error);

  std::printf("deviation of note intervals from %.0f ms:\n", NoteIntervalMs);
  Print("sent by the tick (timer)", Deviations(sentMs));
  Print("stamped (the program's synthesizer)",
        Deviations(FramesToMs(Onsets(stampedDriver.Left(), QuietFrames))));
  Print("direct fluid_synth_noteon",
        Deviations(FramesToMs(Onsets(directDriver.Left(), QuietFrames))));
  const std::vector<int64_t> stampedOnsets = Onsets(stampedDriver.Left(), QuietFrames);
  const std::vector<int64_t> directOnsets = Onsets(directDriver.Left(), QuietFrames);
  std::printf("deviation of each note's latency (onset - send) from the median latency:\n");
  const TStats ls = LatencySpread(sent, stampedOnsets, stampedDriver.StartNs());
  const TStats ld = LatencySpread(sent, directOnsets, directDriver.StartNs());
  Print("stamped (the program's synthesizer)", ls);
  Print("direct fluid_synth_noteon", ld);
  std::printf("  median latency: stamped %.1f ms, direct %.1f ms\n", ls.Median, ld.Median);
  std::printf("writer threads at real-time priority: %s\n",
              stampedDriver.RealTimePriority() && directDriver.RealTimePriority() ? "yes" : "no");
  std::printf("stamped: %lld late, %lld dropped messages; audio in %s and %s\n",
              (long long)stamped->LateMessages(), (long long)stamped->DroppedMessages(),
              stampedWav.c_str(), directWav.c_str());

  delete_fluid_synth(direct);
  delete_fluid_settings(settings);
  return 0;
}
