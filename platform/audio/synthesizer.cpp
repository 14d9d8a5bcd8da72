// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/audio/synthesizer.h"

#include <fluidsynth.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>

#include "platform/audio/library_logs.h"
#include "platform/audio/soundfont_need.h"
#include "platform/memory/address_space.h"
#include "platform/timer/periodic_timer.h"

namespace {

std::atomic<int64_t> SoundFontLoads{0};

// Note-on, note-off and key pressure: what has no meaning once its moment is long past.
bool IsNote(const uint8_t* bytes) {
  const int kind = bytes[0] & 0xF0;
  return kind == 0x80 || kind == 0x90 || kind == 0xA0;
}

}  // namespace

int64_t SynthSoundFontLoads() {
  return SoundFontLoads.load(std::memory_order_relaxed);
}

TSynth::TSynth(TSynthClock clock, int64_t latency)
    : Clock(clock), StampClock(latency, SynthSampleRate) {
  for (std::atomic<int>& p : Programs) p.store(-1, std::memory_order_relaxed);
}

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
      if (ok) PinPrograms();
      Load.store(ok ? TLoad::Done : TLoad::Failed, std::memory_order_release);
    });
  } catch (const std::system_error& e) {
    // No room for another thread (a tight address-space limit): the synthesizer stays silent.
    std::fprintf(stderr, "lumigrid: built-in synthesizer off: its loader did not start: %s\n",
                 e.what());
    Load.store(TLoad::Failed, std::memory_order_release);
  }
}

// FluidSynth's dynamic sample loading reads an instrument's samples from the file when a channel
// first selects it, and frees them when no channel holds it any more: on the render thread, where
// the deferred program changes are applied. A pinned instrument keeps its samples, so selecting
// it only counts, and so does leaving the instrument a channel held before.
void TSynth::PinPrograms() {
  for (int ch = 0; ch < 16; ++ch) {
    int font = 0, bank = 0, program = 0;
    if (fluid_synth_get_program(Synth, ch, &font, &bank, &program) != FLUID_OK) continue;
    fluid_synth_pin_preset(Synth, font, bank, program);
    const int wanted = Programs[size_t(ch)].load(std::memory_order_relaxed);
    if (wanted >= 0) fluid_synth_pin_preset(Synth, font, bank, wanted);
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

void TSynth::Send(const uint8_t* bytes, int length, const TTickTime& time) {
  TEvent e{};
  std::memcpy(e.Bytes, bytes, size_t(std::clamp(length, 0, 3)));
  e.Length = uint8_t(std::clamp(length, 1, 3));
  Push(e, time.DueNs);
}

void TSynth::Silence() {
  Push(TEvent{});
}

// The stamp is taken under the lock and never falls below the last one, so stamps rise along
// the queue and the render thread can stop at the first event that is not yet due: a silence
// from the window stamped now may come before a tick's messages stamped with its earlier due
// moment.
void TSynth::Push(const TEvent& e, int64_t dueNs) {
  if ((e.Bytes[0] & 0xF0) == 0xC0 && e.Length >= 2)
    Programs[e.Bytes[0] & 0x0F].store(e.Bytes[1] & 0x7F, std::memory_order_relaxed);
  std::lock_guard guard(SendLock);
  if (Queue.Full()) {
    Dropped.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  TEvent stamped = e;
  const int64_t now = dueNs != 0 ? dueNs : MonotonicNs();
  LastStamp = std::max(LastStamp, Clock == TSynthClock::Wall ? now : RenderedFrames());
  stamped.Stamp = LastStamp;
  Queue.Push(stamped);
}

void TSynth::ApplyDue(int64_t frame, bool loaded) {
  for (const TEvent* next; FadeLeft == 0 && (next = Queue.Peek()) != nullptr; Queue.Pop()) {
    const TEvent& e = *next;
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

// The stamps of what is taken meet no frame: the output's clock starts again from its next render.
void TSynth::PassUnheard() {
  const bool loaded = Loaded();
  if (loaded && DeferredCount > 0) ApplyDeferred(INT64_MAX);
  for (const TEvent* next; (next = Queue.Peek()) != nullptr; Queue.Pop()) {
    const TEvent& e = *next;
    if (e.Length == 0 || IsNote(e.Bytes)) continue;
    if (loaded)
      Apply(e);
    else
      Defer(e, 0);
  }
  if (loaded) {
    fluid_synth_all_notes_off(Synth, -1);
    fluid_synth_all_sounds_off(Synth, -1);
  }
  // Notes kept for the load would sound late when the output comes back.
  size_t kept = 0;
  for (size_t i = 0; i < DeferredCount; ++i)
    if (!IsNote(Deferred[i].Bytes)) Deferred[kept++] = Deferred[i];
  DeferredCount = kept;
  FadeLeft = 0;
  if (FadeOutAsked.load(std::memory_order_acquire)) {
    FadingOut = true;
    Out.store(true, std::memory_order_release);
  }
  StampClock.Resync();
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

// Hands the output's messages to a synthesizer that someone else owns and renders.
class TForward final : public IMidiSink {
 public:
  explicit TForward(TSynth& synth) : Synth(synth) {}
  void Send(const uint8_t* bytes, int length, const TTickTime& time) override {
    Synth.Send(bytes, length, time);
  }
  void Silence() override { Synth.Silence(); }

 private:
  TSynth& Synth;
};

}  // namespace

std::unique_ptr<IMidiSink> ForwardTo(TSynth& synth) {
  return std::make_unique<TForward>(synth);
}
