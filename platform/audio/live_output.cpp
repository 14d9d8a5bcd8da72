// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/audio/live_output.h"

#include <fluidsynth.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "platform/audio/jack_audio.h"
#include "platform/audio/pulse_stream.h"
#include "platform/audio/soundfont_need.h"
#include "platform/audio/synthesizer.h"
#include "platform/memory/address_space.h"
#include "platform/timer/periodic_timer.h"

namespace {

// The period is the least the output asks for at a time. The stamp latency is how long a message
// may take to arrive after its stamp and still play on time, since renders are placed by their
// end: a tick up to 10 ms late, with as much again to spare. The buffer is what the audio server
// holds. PulseAudio plays it in blocks of the buffer less two periods, and a render that comes
// later than one block underruns; PipeWire's PulseAudio service runs its whole graph in cycles of
// that latency, and a cycle the machine misses is silence no buffer fills. 106 ms gives blocks
// longer than the pauses of a busy or virtual machine, and PipeWire's longest cycle at 44.1 and
// 48 kHz (docs/sound.md). FluidSynth's own drivers hold four periods.
constexpr int LivePeriod = 512;
constexpr int64_t LiveStampLatency = SynthSampleRate * 20 / 1000;  // frames
constexpr int LivePulseBuffer = SynthSampleRate * 106 / 1000;
constexpr int LiveDriverPeriods = 4;
// How long opening the PulseAudio stream may take before the next output is tried, and how long
// the end of playing may wait for the buffered sound to be played.
constexpr int PulseOpenTimeoutMs = 300;
constexpr int PulseDrainMs = 200;
// Address space a live output takes beyond the synthesizer: PulseAudio's shared memory (the
// client's pool and the server's that it maps, 64 MB each, four in all on PulseAudio 16), its
// mainloop thread's and the loader thread's stacks.
constexpr int64_t LiveOutputBytes = 272 << 20;
// Address space the window and FluidSynth's loader take beyond the counts while the SoundFont
// loads on its own thread as the window is built, as measured on the program (docs/sound.md).
constexpr int64_t LiveAlongsideBytes = 24 << 20;

// The synthesizer playing through an audio output, which calls Render on its own thread: a
// PulseAudio stream or a JACK client of ours, or a FluidSynth audio driver.
class TLiveSynth final : public IMidiSink {
 public:
  TLiveSynth(std::unique_ptr<TSynth> synth, fluid_settings_t* settings, int pulseBuffer)
      : Synth(std::move(synth)), Settings(settings), PulseBuffer(pulseBuffer) {}
  // Fades the sound out and lets the output play what it holds before it stops, so the end
  // does not click; the output's thread stops before the synthesizer it renders goes away.
  ~TLiveSynth() override {
    if (Pulse != nullptr || Driver != nullptr || (Jack != nullptr && !Jack->Gone())) FadeAndWait();
    if (Pulse != nullptr) Pulse->Close(PulseDrainMs);
    Pulse.reset();
    Jack.reset();
    if (Driver != nullptr) delete_fluid_audio_driver(Driver);
    delete_fluid_settings(Settings);
  }

  // Fades the sound out and waits until the output has played what it holds. Main thread.
  void FadeAndWait() {
    Synth->FadeOut();
    const int64_t fadeNs = int64_t(TSynth::FadeFrames) * 1000000000 / Synth->SampleRate();
    const int64_t deadline = MonotonicNs() + 4 * fadeNs;
    // A JACK server that goes away meanwhile renders no more.
    auto jackGone = [this] { return Jack != nullptr && Jack->Gone(); };
    while (!Synth->FadedOut() && !jackGone() && MonotonicNs() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A FluidSynth driver or a JACK server cannot be drained: wait for what it holds to be
    // played. The PulseAudio stream waits for its own as it closes.
    if (Driver != nullptr)
      std::this_thread::sleep_for(std::chrono::microseconds(
          int64_t(LivePeriod) * LiveDriverPeriods * 1000000 / Synth->SampleRate()));
    if (Jack != nullptr && !jackGone())
      std::this_thread::sleep_for(std::chrono::nanoseconds(Jack->LatencyNs()));
  }

  // Tries each audio output in turn; false when none works. Main thread.
  bool Start(std::span<const char* const> drivers) {
    for (const char* name : drivers) {
      if (std::strcmp(name, "pulseaudio") == 0) {
        std::string error;
        Pulse = TPulseStream::Open(
            "LUMIGRID", SynthSampleRate, PulseBuffer, LivePeriod,
            [this](float* left, float* right, int frames, bool afterGap) {
              if (afterGap) Synth->OutputGap();
              Synth->Render(left, right, frames);
            },
            PulseOpenTimeoutMs, &error);
        if (Pulse != nullptr) return true;
        continue;
      }
      if (std::strcmp(name, "jack") == 0) {
        // JACK runs at its server's rate, which the synthesizer must follow. When the server
        // goes away, what is sent meanwhile is taken off the queue unheard.
        Jack = TJackAudio::Open(
            [this](int rate) { return rate == Synth->SampleRate() || Synth->SetSampleRate(rate); },
            [this](float* left, float* right, int frames, bool afterGap) {
              if (afterGap) Synth->OutputGap();
              Synth->Render(left, right, frames);
            },
            [this] { Synth->PassUnheard(); });
        if (Jack != nullptr) return true;
        continue;
      }
      fluid_settings_setstr(Settings, "audio.driver", name);
      Driver = new_fluid_audio_driver2(Settings, &TLiveSynth::OnAudio, this);
      if (Driver != nullptr) return true;
    }
    return false;
  }

  // Loads the SoundFont now that an output plays it. Main thread, after Start.
  void LoadInBackground() { Synth->LoadInBackground(); }

  void Send(const uint8_t* bytes, int length, const TTickTime& time) override {
    Synth->Send(bytes, length, time);
  }
  void Silence() override { Synth->Silence(); }
  // The stamp latency and the output's own: what a PulseAudio server reports for the last frame
  // written (its buffer and the device's, more after an underrun grew the buffer; the buffer
  // asked for until it first reports), a JACK server's period and playback latency, else the
  // driver's periods.
  int64_t LatencyNs() const override {
    const int rate = Synth->SampleRate();
    const int64_t stamps = Synth->LatencyFrames() * 1000000000 / rate;
    const int64_t driver = int64_t(LivePeriod) * LiveDriverPeriods * 1000000000 / rate;
    if (Jack != nullptr) return stamps + Jack->LatencyNs();
    if (Pulse == nullptr) return stamps + driver;
    const int64_t reported = Pulse->LatencyNs();
    return stamps + (reported > 0 ? reported : int64_t(Pulse->BufferFrames()) * 1000000000 / rate);
  }

 private:
  // The driver's render callback: FluidSynth's drivers hand over two zeroed dry buffers and no
  // effect buffers. Audio thread.
  static int OnAudio(void* self, int len, int, float*[], int nout, float* out[]) {
    if (nout < 2) return FLUID_FAILED;
    static_cast<TLiveSynth*>(self)->Synth->Render(out[0], out[1], len);
    return FLUID_OK;
  }

  std::unique_ptr<TSynth> Synth;
  fluid_settings_t* Settings;  // the driver's settings
  const int PulseBuffer;       // frames asked of a PulseAudio server at first
  std::unique_ptr<TPulseStream> Pulse;
  std::unique_ptr<TJackAudio> Jack;
  fluid_audio_driver_t* Driver = nullptr;
};

}  // namespace

// The outputs are tried before the SoundFont is loaded: on a machine with none, loading and
// freeing the font would only delay the window. A larger latency asked for goes to the stamps,
// so that it holds whichever output opens.
std::unique_ptr<IMidiSink> OpenLiveSynth(std::span<const char* const> drivers,
                                         int64_t minLatencyNs) {
  const int64_t minFrames = minLatencyNs * SynthSampleRate / 1000000000;
  const int64_t stampLatency =
      std::max(LiveStampLatency,
               minFrames - std::min<int64_t>(LivePulseBuffer, LivePeriod * LiveDriverPeriods));
  // Under a tight memory limit the synthesizer is left out whole rather than started without the
  // room to finish.
  const int64_t need = AddressSpaceLimited()
                           ? SynthCreateBytes + SoundFontLoadBytes(DefaultSoundFont) * 5 / 4 +
                                 LiveOutputBytes + LiveAlongsideBytes
                           : 0;
  if (!AddressSpaceHasRoom(need)) {
    // The figure a user can act on is the limit, what the process holds now and the room.
    const int64_t limit = AddressSpaceInUse() + need;
    std::fprintf(stderr,
                 "lumigrid: built-in synthesizer off: out of memory: it needs an address-space "
                 "limit of about %lld MB\n",
                 static_cast<long long>((limit + (1 << 20) - 1) >> 20));
    return nullptr;
  }
  std::string error;
  auto synth =
      TSynth::NewWithoutSoundFont(TSynthClock::Wall, DefaultSoundFont, stampLatency, &error);
  if (synth == nullptr) {
    std::fprintf(stderr, "lumigrid: built-in synthesizer off: %s\n", error.c_str());
    return nullptr;
  }
  fluid_settings_t* settings = new_fluid_settings();
  fluid_settings_setnum(settings, "synth.sample-rate", SynthSampleRate);
  fluid_settings_setint(settings, "audio.period-size", LivePeriod);
  fluid_settings_setint(settings, "audio.periods", LiveDriverPeriods);
  auto live = std::make_unique<TLiveSynth>(std::move(synth), settings, LivePulseBuffer);
  if (!live->Start(drivers)) {
    std::string tried;
    for (const char* name : drivers) tried += (tried.empty() ? "" : ", ") + std::string(name);
    std::fprintf(stderr, "lumigrid: built-in synthesizer off: no audio output works (tried %s)\n",
                 tried.c_str());
    return nullptr;
  }
  live->LoadInBackground();
  return live;
}
