// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/audio/synthesizer.h"

#include <alsa/asoundlib.h>
#include <fluidsynth.h>
#include <jack/jack.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/audio/pulse_stream.h"
#include "platform/audio/soundfont_need.h"
#include "platform/memory/address_space.h"
#include "platform/timer/periodic_timer.h"

namespace {

// Live audio. The period is the least the output asks for at a time. The stamp latency is how
// long a message may take to arrive after its stamp and still play on time, since renders are
// placed by their end: a tick up to 10 ms late, with as much again to spare. The buffer is what
// the audio server holds. PulseAudio plays it in blocks of the buffer less two periods, and a
// render that comes later than one block underruns; PipeWire's PulseAudio service runs its whole
// graph in cycles of that latency, and a cycle the machine misses is silence no buffer fills.
// A virtual machine here paused the render thread, or all of itself, for up to 40 ms: 106 ms
// gives 83 ms blocks, and PipeWire's longest cycle (2048 frames) at 44.1 and 48 kHz. (60 ms,
// 37 ms blocks, underran about once in five idle minutes there.) FluidSynth's own drivers
// hold four periods.
constexpr int LivePeriod = 512;
constexpr int64_t LiveStampLatency = SynthSampleRate * 20 / 1000;  // frames
constexpr int LivePulseBuffer = SynthSampleRate * 106 / 1000;
constexpr int LiveDriverPeriods = 4;
// How long opening the PulseAudio stream may take before the next output is tried, and how long
// the end of playing may wait for the buffered sound to be played.
constexpr int PulseOpenTimeoutMs = 300;
constexpr int PulseDrainMs = 200;
// Address space FluidSynth's settings and a synthesizer of SynthPolyphony voices take: 3.9 MB
// measured, twice that kept.
constexpr int64_t SynthCreateBytes = 8 << 20;
// Address space a live output takes beyond the synthesizer: PulseAudio's shared memory (the
// client's pool and the server's that it maps, 64 MB each, four in all on PulseAudio 16), its
// mainloop thread's and the loader thread's stacks.
constexpr int64_t LiveOutputBytes = 272 << 20;

std::atomic<int64_t> LogWarnings{0};
std::atomic<int64_t> OutOfMemory{0};
std::atomic<int64_t> StolenVoices{0};
std::atomic<int64_t> SoundFontLoads{0};

// FluidSynth's errors and warnings are counted instead of printed: probing audio drivers that
// cannot work here would otherwise flood the terminal. Any thread.
void CountLog(int, const char* message, void*) {
  LogWarnings.fetch_add(1, std::memory_order_relaxed);
  // FluidSynth goes on after a failed allocation with the sample or zone left out.
  if (std::strcmp(message, "Out of memory") == 0)
    OutOfMemory.fetch_add(1, std::memory_order_relaxed);
}

// FluidSynth tells of a voice it had to end early for a new note only at its debug level.
void CountStolenVoice(int, const char* message, void*) {
  if (std::strncmp(message, "Killing voice", 13) == 0)
    StolenVoices.fetch_add(1, std::memory_order_relaxed);
}

void IgnoreAlsaError(const char*, int, const char*, int, const char*, ...) {}

void IgnoreJackMessage(const char*) {}

// Routes FluidSynth's, alsa-lib's and JACK's messages away from the terminal, once per process.
void QuietLibraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    fluid_set_log_function(FLUID_ERR, &CountLog, nullptr);
    fluid_set_log_function(FLUID_WARN, &CountLog, nullptr);
    fluid_set_log_function(FLUID_INFO, nullptr, nullptr);
    fluid_set_log_function(FLUID_DBG, &CountStolenVoice, nullptr);
    snd_lib_error_set_handler(&IgnoreAlsaError);
    jack_set_error_function(&IgnoreJackMessage);
    jack_set_info_function(&IgnoreJackMessage);
  });
}

// Note-on, note-off and key pressure: what has no meaning once its moment is long past.
bool IsNote(const uint8_t* bytes) {
  const int kind = bytes[0] & 0xF0;
  return kind == 0x80 || kind == 0x90 || kind == 0xA0;
}

// The rate of the JACK server running now, 0 when none runs. JACK's client library starts a
// server when none runs unless told not to, which here would fail after seconds of retries;
// FluidSynth's driver does not tell it, so it is only used once this has found a server. The probe
// has a name of its own: "LUMIGRID" belongs to the MIDI port's client.
int RunningJackRate() {
  jack_client_t* client = jack_client_open("LUMIGRID-probe", JackNoStartServer, nullptr);
  if (client == nullptr) return 0;
  const int rate = int(jack_get_sample_rate(client));
  jack_client_close(client);
  return rate;
}

}  // namespace

int64_t SynthOutOfMemory() {
  return OutOfMemory.load(std::memory_order_relaxed);
}

int64_t SynthLogWarnings() {
  return LogWarnings.load(std::memory_order_relaxed);
}

int64_t SynthStolenVoices() {
  return StolenVoices.load(std::memory_order_relaxed);
}

int64_t SynthSoundFontLoads() {
  return SoundFontLoads.load(std::memory_order_relaxed);
}

// e = how far the device's frame count runs ahead of the wall clock since the anchor. A render
// that comes late only makes e smaller, so the largest e seen is the truest; it decays by 1 frame
// in 2000 (500 ppm, far above real clock drift) so a slower device clock is still followed. A
// render more than the latency behind is a late callback, which the next ones make up for, or a
// stall that lost time for good; only when the device stays that far behind for a quarter of a
// second does the mapping move down to it.
void TStampClock::Observe(int64_t nowNs, int64_t end, int frames) {
  if (!Anchored) {
    Anchored = true;
    AnchorNs = nowNs;
    Offset = double(end);
    return;
  }
  const double e = double(end) - double(nowNs - AnchorNs) * Rate / 1e9;
  if (Resyncing) {
    Resyncing = false;
    Offset = e;
    BehindFrames = 0;
    return;
  }
  Offset -= frames / 2000.0;
  if (e >= Offset - double(Latency)) {
    Offset = std::max(Offset, e);
    BehindFrames = 0;
    return;
  }
  BehindBest = BehindFrames == 0 ? e : std::max(BehindBest, e);
  BehindFrames += frames;
  if (BehindFrames >= Rate / 4) {
    Offset = BehindBest;
    BehindFrames = 0;
  }
}

int64_t TStampClock::DueFrame(int64_t stampNs) const {
  return int64_t(std::floor(double(stampNs - AnchorNs) * Rate / 1e9 + Offset)) + Latency;
}

TSynth::TSynth(TSynthClock clock, int64_t latency) : Clock(clock), StampClock(latency) {}

std::unique_ptr<TSynth> TSynth::New(TSynthClock clock, const std::string& soundFont,
                                    int64_t latency, std::string* error, int rate) {
  auto s = NewWithoutSoundFont(clock, soundFont, latency, error);
  if (s == nullptr) return nullptr;
  // The rate is set before the load: a new rate takes a new FluidSynth synthesizer.
  if (rate != s->Rate && !s->SetSampleRate(rate)) {
    *error = "the synthesizer cannot render at " + std::to_string(rate) + " Hz";
    return nullptr;
  }
  if (!s->LoadSoundFont(error)) return nullptr;
  s->Load.store(TLoad::Done, std::memory_order_release);
  return s;
}

std::unique_ptr<TSynth> TSynth::NewWithoutSoundFont(TSynthClock clock, const std::string& soundFont,
                                                    int64_t latency, std::string* error) {
  QuietLibraries();
  struct stat st;
  if (stat(soundFont.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = "no SoundFont at " + soundFont +
             " (the package fluid-soundfont-gm provides the General MIDI SoundFont)";
    return nullptr;
  }
  // FluidSynth does not check every allocation of its settings and voices.
  if (!AddressSpaceHasRoom(SynthCreateBytes)) {
    *error = "out of memory: the synthesizer takes about " +
             std::to_string(SynthCreateBytes >> 20) + " MB";
    return nullptr;
  }
  std::unique_ptr<TSynth> s(new TSynth(clock, latency));
  s->SoundFontPath = soundFont;
  s->Settings = new_fluid_settings();
  fluid_settings_setnum(s->Settings, "synth.sample-rate", SynthSampleRate);
  fluid_settings_setnum(s->Settings, "synth.gain", SynthGain);
  fluid_settings_setint(s->Settings, "synth.polyphony", SynthPolyphony);
  fluid_settings_setint(s->Settings, "synth.dynamic-sample-loading", 1);
  s->Synth = new_fluid_synth(s->Settings);
  if (s->Synth == nullptr) {
    *error = "the synthesizer could not be created";
    return nullptr;
  }
  return s;
}

// FluidSynth's loader may crash when an allocation fails, and so may a program change that
// loads an instrument's samples, so the room for both is made sure of first: the load, and a
// quarter more for the instruments chosen after it (a fifth of the load for the program's ten
// on the General MIDI SoundFont).
bool TSynth::LoadSoundFont(std::string* error) {
  SoundFontLoads.fetch_add(1, std::memory_order_relaxed);
  // The SoundFont's headers are read only when there is a limit to measure them against.
  const int64_t need = AddressSpaceLimited() ? SoundFontLoadBytes(SoundFontPath) * 5 / 4 : 0;
  if (!AddressSpaceHasRoom(need)) {
    *error = "out of memory: loading the SoundFont " + SoundFontPath + " takes about " +
             std::to_string((need + (1 << 20) - 1) >> 20) + " MB";
    return false;
  }
  const int64_t outOfMemory = SynthOutOfMemory();
  if (fluid_synth_sfload(Synth, SoundFontPath.c_str(), 1) == FLUID_FAILED) {
    *error = "the SoundFont " + SoundFontPath + " could not be loaded";
    return false;
  }
  if (SynthOutOfMemory() != outOfMemory) {
    *error = "out of memory: the SoundFont " + SoundFontPath + " loaded without some of its sounds";
    return false;
  }
  return true;
}

void TSynth::LoadInBackground() {
  Load.store(TLoad::Loading, std::memory_order_relaxed);
  try {
    Loader = std::thread([this] {
      std::string error;
      const bool ok = LoadSoundFont(&error);
      if (!ok) std::fprintf(stderr, "lumigrid: built-in synthesizer off: %s\n", error.c_str());
      Load.store(ok ? TLoad::Done : TLoad::Failed, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // No room for another thread (a tight address-space limit): the synthesizer stays silent.
    std::fprintf(stderr, "lumigrid: built-in synthesizer off: its loader did not start: %s\n",
                 e.what());
    Load.store(TLoad::Failed, std::memory_order_release);
  }
}

// With no SoundFont loaded yet the synthesizer holds nothing worth keeping, so a new one is made
// at the new rate.
bool TSynth::SetSampleRate(int rate) {
  fluid_settings_setnum(Settings, "synth.sample-rate", rate);
  fluid_synth_t* synth = new_fluid_synth(Settings);
  if (synth == nullptr) return false;
  delete_fluid_synth(Synth);
  Synth = synth;
  Rate = rate;
  StampClock.SetRate(rate);
  return true;
}

std::string TSynth::InstrumentName(int channel) const {
  fluid_preset_t* preset = fluid_synth_get_channel_preset(Synth, channel);
  const char* name = preset != nullptr ? fluid_preset_get_name(preset) : nullptr;
  return name != nullptr ? name : "";
}

TSynth::~TSynth() {
  // The loader may still be inside FluidSynth, which offers no way to abandon a load.
  if (Loader.joinable()) Loader.join();
  if (Synth != nullptr) delete_fluid_synth(Synth);
  if (Settings != nullptr) delete_fluid_settings(Settings);
}

void TSynth::Send(const uint8_t* bytes, int length) {
  TEvent e{};
  std::memcpy(e.Bytes, bytes, size_t(std::clamp(length, 0, 3)));
  e.Length = uint8_t(std::clamp(length, 1, 3));
  Push(e);
}

void TSynth::Silence() {
  Push(TEvent{});
}

// The stamp is taken under the lock and never falls below the last one, so stamps rise along
// the queue and the render thread can stop at the first event that is not yet due: a silence
// from the window stamped now may come before a tick's messages stamped with its earlier due
// moment.
void TSynth::Push(const TEvent& e) {
  std::lock_guard guard(SendLock);
  const uint64_t head = Head.load(std::memory_order_relaxed);
  if (head - Tail.load(std::memory_order_acquire) >= QueueSize) {
    Dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  TEvent& slot = Queue[head % QueueSize];
  slot = e;
  LastStamp = std::max(LastStamp, Clock == TSynthClock::Wall ? TickDueNs() : RenderedFrames());
  slot.Stamp = LastStamp;
  Head.store(head + 1, std::memory_order_release);
}

void TSynth::ApplyDue(int64_t frame, bool loaded) {
  uint64_t tail = Tail.load(std::memory_order_relaxed);
  const uint64_t head = Head.load(std::memory_order_acquire);
  for (; tail != head && FadeLeft == 0; ++tail) {
    const TEvent& e = Queue[tail % QueueSize];
    const int64_t due = Clock == TSynthClock::Wall ? StampClock.DueFrame(e.Stamp) : e.Stamp;
    if (due > frame) break;
    if (!loaded) {
      Defer(e, due);
      continue;
    }
    if (due + SynthBlock <= frame) Late.fetch_add(1, std::memory_order_relaxed);
    if (e.Length == 0)
      FadeLeft = FadeFrames;  // what follows waits for the fade to end
    else
      Apply(e);
  }
  Tail.store(tail, std::memory_order_release);
}

void TSynth::Defer(const TEvent& e, int64_t due) {
  if (e.Length == 0) {
    // Nothing sounds yet, so a silence only ends the notes kept so far.
    size_t kept = 0;
    for (size_t i = 0; i < DeferredCount; ++i)
      if (!IsNote(Deferred[i].Bytes)) Deferred[kept++] = Deferred[i];
    DeferredCount = kept;
    return;
  }
  if (DeferredCount == DeferredSize) {
    Dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  Deferred[DeferredCount] = e;
  Deferred[DeferredCount].Stamp = due;
  ++DeferredCount;
}

void TSynth::ApplyDeferred(int64_t frame) {
  for (size_t i = 0; i < DeferredCount; ++i) {
    const TEvent& e = Deferred[i];
    if (!IsNote(e.Bytes)) {
      Apply(e);
    } else if (e.Stamp + StampClock.LatencyFrames() >= frame) {
      Late.fetch_add(1, std::memory_order_relaxed);
      Apply(e);
    }
  }
  DeferredCount = 0;
}

void TSynth::Fade(float* left, float* right, int n) {
  for (int i = 0; i < n; ++i) {
    const float x = float(FadeLeft - i) / FadeFrames;
    const float gain = x * x * x;
    left[i] *= gain;
    right[i] *= gain;
  }
  FadeLeft -= n;
  if (FadeLeft > 0) return;
  if (FadingOut) {
    Out.store(true, std::memory_order_release);
    return;
  }
  fluid_synth_all_notes_off(Synth, -1);
  fluid_synth_all_sounds_off(Synth, -1);
}

void TSynth::Apply(const TEvent& e) {
  const int ch = e.Bytes[0] & 0x0F;
  const int d1 = e.Bytes[1];
  const int d2 = e.Bytes[2];
  switch (e.Bytes[0] & 0xF0) {
    case 0x80:
      fluid_synth_noteoff(Synth, ch, d1);
      break;
    case 0x90:  // velocity 0 is a note-off
      fluid_synth_noteon(Synth, ch, d1, d2);
      break;
    case 0xA0:
      fluid_synth_key_pressure(Synth, ch, d1, d2);
      break;
    case 0xB0:
      fluid_synth_cc(Synth, ch, d1, d2);
      break;
    case 0xC0:
      fluid_synth_program_change(Synth, ch, d1);
      break;
    case 0xD0:
      fluid_synth_channel_pressure(Synth, ch, d1);
      break;
    case 0xE0:
      fluid_synth_pitch_bend(Synth, ch, d1 | d2 << 7);
      break;
    default:  // system messages mean nothing to the synthesizer
      break;
  }
}

void TSynth::Render(float* left, float* right, int frames) {
  int64_t frame = Rendered.load(std::memory_order_relaxed);
  if (Clock == TSynthClock::Wall) StampClock.Observe(MonotonicNs(), frame + frames, frames);
  std::fill(left, left + frames, 0.0f);
  std::fill(right, right + frames, 0.0f);
  const bool loaded = Loaded();
  if (loaded && DeferredCount > 0) ApplyDeferred(frame);
  for (int done = 0; done < frames;) {
    const bool out = Out.load(std::memory_order_relaxed);
    if (!out && !FadingOut && FadeOutAsked.load(std::memory_order_acquire)) {
      FadingOut = true;
      FadeLeft = FadeFrames;
    }
    if (!out) ApplyDue(frame, loaded);
    // Pieces end on FluidSynth's block boundaries, so each message starts a block of its own.
    // Its blocks count only what it rendered: frames rendered before the SoundFont was there
    // would otherwise put them off the pieces, and a note would sound a block early or late
    // depending on where in a render its moment fell.
    int n = std::min(frames - done, SynthBlock - int(SynthFrames % SynthBlock));
    if (FadeLeft > 0) n = std::min(n, FadeLeft);
    float* dry[2] = {left + done, right + done};
    float* fx[4] = {left + done, right + done, left + done, right + done};  // effects mixed in
    if (loaded && !out) {
      fluid_synth_process(Synth, n, 4, fx, 2, dry);
      SynthFrames += n;
      if (FadeLeft > 0) Fade(left + done, right + done, n);
    } else if (FadeLeft > 0) {
      FadeLeft = 0;  // nothing sounds, so nothing to fade
      if (FadingOut) Out.store(true, std::memory_order_release);
    }
    done += n;
    frame += n;
    Rendered.store(frame, std::memory_order_release);
  }
}

namespace {

// The synthesizer playing through an audio output, which calls Render on its own thread: a
// PulseAudio stream of ours or a FluidSynth audio driver.
class TLiveSynth final : public IMidiSink {
 public:
  TLiveSynth(std::unique_ptr<TSynth> synth, fluid_settings_t* settings, int pulseBuffer)
      : Synth(std::move(synth)), Settings(settings), PulseBuffer(pulseBuffer) {}
  // Fades the sound out and lets the output play what it holds before it stops, so the end
  // does not click; the output's thread stops before the synthesizer it renders goes away.
  ~TLiveSynth() override {
    if (Pulse != nullptr || Driver != nullptr) FadeAndWait();
    if (Pulse != nullptr) Pulse->Close(PulseDrainMs);
    Pulse.reset();
    if (Driver != nullptr) delete_fluid_audio_driver(Driver);
    delete_fluid_settings(Settings);
  }

  // Fades the sound out and waits until the output has played what it holds. Main thread.
  void FadeAndWait() {
    Synth->FadeOut();
    const int64_t fadeNs = int64_t(TSynth::FadeFrames) * 1000000000 / Synth->SampleRate();
    const int64_t deadline = MonotonicNs() + 4 * fadeNs;
    while (!Synth->FadedOut() && MonotonicNs() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // A FluidSynth driver cannot be drained: wait for the buffer it holds to be played. The
    // PulseAudio stream waits for its own as it closes.
    if (Driver != nullptr)
      std::this_thread::sleep_for(std::chrono::microseconds(
          int64_t(LivePeriod) * LiveDriverPeriods * 1000000 / Synth->SampleRate()));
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
        // JACK runs at its server's rate, which the synthesizer must follow.
        const int rate = RunningJackRate();
        if (rate == 0 || (rate != Synth->SampleRate() && !Synth->SetSampleRate(rate))) continue;
        fluid_settings_setnum(Settings, "synth.sample-rate", rate);
      }
      fluid_settings_setstr(Settings, "audio.driver", name);
      Driver = new_fluid_audio_driver2(Settings, &TLiveSynth::OnAudio, this);
      if (Driver != nullptr) return true;
    }
    return false;
  }

  // Loads the SoundFont now that an output plays it. Main thread, after Start.
  void LoadInBackground() { Synth->LoadInBackground(); }

  void Send(const uint8_t* bytes, int length) override { Synth->Send(bytes, length); }
  void Silence() override { Synth->Silence(); }
  // The stamp latency and the output's own: what a PulseAudio server reports for the last frame
  // written (its buffer and the device's, more after an underrun grew the buffer; the buffer
  // asked for until it first reports), else the driver's periods.
  int64_t LatencyNs() const override {
    const int rate = Synth->SampleRate();
    const int64_t stamps = Synth->LatencyFrames() * 1000000000 / rate;
    const int64_t driver = int64_t(LivePeriod) * LiveDriverPeriods * 1000000000 / rate;
    if (Pulse == nullptr) return stamps + driver;
    const int64_t reported = Pulse->LatencyNs();
    return stamps + (reported > 0 ? reported : int64_t(Pulse->BufferFrames()) * 1000000000 / rate);
  }

 private:
  // The driver's render callback: drivers other than JACK hand over two zeroed dry buffers and
  // no effect buffers. Audio thread.
  static int OnAudio(void* self, int len, int, float*[], int nout, float* out[]) {
    if (nout < 2) return FLUID_FAILED;
    static_cast<TLiveSynth*>(self)->Synth->Render(out[0], out[1], len);
    return FLUID_OK;
  }

  std::unique_ptr<TSynth> Synth;
  fluid_settings_t* Settings;  // the driver's settings
  const int PulseBuffer;       // frames asked of a PulseAudio server at first
  std::unique_ptr<TPulseStream> Pulse;
  fluid_audio_driver_t* Driver = nullptr;
};

// Hands the output's messages to a synthesizer that someone else owns and renders.
class TForward final : public IMidiSink {
 public:
  explicit TForward(TSynth& synth) : Synth(synth) {}
  void Send(const uint8_t* bytes, int length) override { Synth.Send(bytes, length); }
  void Silence() override { Synth.Silence(); }

 private:
  TSynth& Synth;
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
  const int64_t need =
      AddressSpaceLimited()
          ? SynthCreateBytes + SoundFontLoadBytes(DefaultSoundFont) * 5 / 4 + LiveOutputBytes
          : 0;
  if (!AddressSpaceHasRoom(need)) {
    std::fprintf(stderr,
                 "lumigrid: built-in synthesizer off: out of memory: it takes about %lld MB of "
                 "address space\n",
                 static_cast<long long>((need + (1 << 20) - 1) >> 20));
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

std::unique_ptr<IMidiSink> ForwardTo(TSynth& synth) {
  return std::make_unique<TForward>(synth);
}
