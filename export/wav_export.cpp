// SPDX-License-Identifier: GPL-2.0-or-later
#include "export/wav_export.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>

#include "engine/tick_engine.h"
#include "model/grid_item.h"
#include "platform/audio/library_logs.h"
#include "platform/audio/synthesizer.h"
#include "platform/file/posix_file.h"
#include "platform/midi/midi_sink.h"

namespace {

// Renders `frames` frames and appends them, converted to 16 bits, to `out`.
void RenderInto(TSynth& synth, int64_t frames, TWavRender* out) {
  constexpr int Chunk = 4096;
  float left[Chunk], right[Chunk];
  while (frames > 0) {
    const int n = int(std::min<int64_t>(frames, Chunk));
    synth.Render(left, right, n);
    for (int i = 0; i < n; ++i) {
      for (float x : {left[i], right[i]}) {
        out->Peak = std::max(out->Peak, std::fabs(x));
        const long s = std::lround(double(x) * 32767.0);
        out->Samples.push_back(int16_t(std::clamp(s, -32768L, 32767L)));
      }
    }
    frames -= n;
  }
}

// First frame of tick `k` at `period` ms and `rate` frames per second; rounded per tick so that
// the ticks never drift.
int64_t TickStart(int64_t k, int32_t period, int rate) {
  return (k * period * rate + 500) / 1000;
}

void PutLe(std::vector<uint8_t>& b, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(uint8_t(v >> (8 * i)));
}

}  // namespace

bool RenderPattern(const TGridItem& pattern, int32_t tickPeriod, const std::string& soundFont,
                   TWavRender* out, std::string* error, int rate) {
  if (pattern.Width != GridColumns || pattern.Height != GridRows) {
    *error = "the pattern is not 32 x 32 cells";
    return false;
  }
  *out = TWavRender{};
  out->Rate = rate;
  const int64_t ticks = 2 * int64_t(pattern.Width);
  const int64_t tail = int64_t(WavTailMs) * rate / 1000;  // frames
  // All of it at once, before the synthesizer: a render that cannot have its memory fails
  // before it starts.
  out->Samples.reserve(size_t(2 * (TickStart(ticks, tickPeriod, rate) + tail)));
  const int64_t outOfMemory = SynthOutOfMemory();
  std::unique_ptr<TSynth> synth = TSynth::New(TSynthClock::Virtual, soundFont, 0, error, rate);
  if (synth == nullptr) return false;

  // The render keeps the synthesizer for itself and takes its audio after each tick.
  auto midi = NewMidiOut({[&] { return ForwardTo(*synth); }});
  TSessionSet sessions;
  for (int32_t i = 0; i < pattern.Size(); ++i) sessions[0].Set(i, pattern.Get(i));
  TEngine engine(*midi, NoTimer(), NoWindow(), sessions);
  engine.OpenMidiOut();

  for (int64_t k = 0; k < ticks; ++k) {
    engine.Tick();
    RenderInto(*synth, TickStart(k + 1, tickPeriod, rate) - TickStart(k, tickPeriod, rate), out);
  }
  // The next tick would end the last column's notes and the bass; All Notes Off on every channel
  // releases them the same way, so the tail holds only their release and the reverb.
  for (uint32_t ch = 0; ch < 16; ++ch) midi->ShortMsg(engine.MidiOut, 0xB0 | ch | 123 << 8, DueNow);
  RenderInto(*synth, tail, out);
  engine.CloseMidiOut();
  // An instrument whose samples did not fit would be missing from the sound without a word.
  if (SynthOutOfMemory() != outOfMemory) {
    *error = "out of memory: the instruments' samples did not all fit";
    return false;
  }
  return true;
}

bool WriteWavFile(TSafeSave& file, const std::string& path, const std::vector<int16_t>& samples,
                  std::string* error) {
  constexpr uint32_t Channels = 2, Bits = 16;
  const uint64_t dataBytes = uint64_t(samples.size()) * 2;
  if (dataBytes > 0xFFFFFFFFu - 36) {
    *error = "the audio is too long for a WAV file";
    return false;
  }
  std::vector<uint8_t> b;
  b.insert(b.end(), {'R', 'I', 'F', 'F'});
  PutLe(b, uint32_t(36 + dataBytes), 4);
  b.insert(b.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  PutLe(b, 16, 4);  // size of the format chunk
  PutLe(b, 1, 2);   // PCM
  PutLe(b, Channels, 2);
  PutLe(b, SynthSampleRate, 4);
  PutLe(b, SynthSampleRate * Channels * Bits / 8, 4);  // bytes per second
  PutLe(b, Channels * Bits / 8, 2);                    // bytes per frame
  PutLe(b, Bits, 2);
  b.insert(b.end(), {'d', 'a', 't', 'a'});
  PutLe(b, uint32_t(dataBytes), 4);
  // The samples go out in slices, so that the file's bytes never stand in memory beside them.
  constexpr size_t Slice = 32768;
  bool ok = file.Write(b.data(), b.size());
  for (size_t at = 0; ok && at < samples.size(); at += Slice) {
    b.clear();
    const size_t end = std::min(samples.size(), at + Slice);
    for (size_t i = at; i < end; ++i) PutLe(b, uint16_t(samples[i]), 2);
    ok = file.Write(b.data(), b.size());
  }
  if (ok && file.Commit()) return true;
  *error = "cannot write '" + path + "': " + file.ErrorText();
  return false;
}

bool WriteWavFile(const std::string& path, const std::vector<int16_t>& samples,
                  std::string* error) {
  TSafeSave file(path);
  if (!file.IsOpen()) {
    *error = "cannot create '" + path + "': " + file.ErrorText();
    return false;
  }
  return WriteWavFile(file, path, samples, error);
}
