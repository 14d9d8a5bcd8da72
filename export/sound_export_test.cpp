// SPDX-License-Identifier: GPL-2.0-or-later
#include "export/sound_export.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/tick_engine.h"
#include "export/wav_export.h"
#include "model/grid_item.h"
#include "platform/audio/synthesizer.h"
#include "platform/file/posix_file.h"
#include "testsupport/temp_dir.h"

namespace {

namespace fs = std::filesystem;

constexpr int32_t FastPeriod = SpeedMin + BasePeriod;  // 80 ms keeps the renders short
const TSoundTags Tags = {.Title = "small", .Software = "LUMIGRID " LUMIGRID_VERSION};

bool HaveSoundFont() {
  return access(DefaultSoundFont, R_OK) == 0;
}

// A pattern with notes of several instruments, pitches and lengths, some columns empty, so that
// onsets stand apart from the accompaniment's.
TGridItem Pattern() {
  TGridItem g(GridColumns, GridRows);
  for (int32_t c = 0; c < GridColumns; c += 3) g.Set((7 * c) % GridRows, c, 1 + c % 8);
  g.Set(17, 4, 8);
  g.Set(3, 20, 5);
  return g;
}

// One decoded file: what libsndfile says of it and its samples.
struct TDecoded {
  bool Opened = false;
  std::string Error;
  SF_INFO Info{};
  std::map<int, std::string> Strings;  // SF_STR_* present
  std::vector<int16_t> Shorts;         // interleaved
  std::vector<float> Floats;           // interleaved, full scale 1
};

TDecoded Decode(const std::string& path) {
  TDecoded d;
  SNDFILE* sound = sf_open(path.c_str(), SFM_READ, &d.Info);
  if (sound == nullptr) {
    d.Error = sf_strerror(nullptr);
    return d;
  }
  d.Opened = true;
  for (int kind : {SF_STR_TITLE, SF_STR_SOFTWARE})
    if (const char* text = sf_get_string(sound, kind)) d.Strings[kind] = text;
  const size_t samples = size_t(d.Info.frames) * size_t(d.Info.channels);
  d.Shorts.resize(samples);
  d.Shorts.resize(size_t(sf_read_short(sound, d.Shorts.data(), sf_count_t(samples))));
  sf_seek(sound, 0, SEEK_SET);
  d.Floats.resize(samples);
  d.Floats.resize(size_t(sf_read_float(sound, d.Floats.data(), sf_count_t(samples))));
  sf_close(sound);
  return d;
}

// Left + right of interleaved 16-bit samples, full scale 1.
std::vector<float> Mono(const std::vector<int16_t>& s) {
  std::vector<float> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = (s[2 * i] + s[2 * i + 1]) / 65536.0f;
  return out;
}

std::vector<float> Mono(const std::vector<float>& s) {
  std::vector<float> out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = (s[2 * i] + s[2 * i + 1]) / 2;
  return out;
}

// Normalised correlation of a[i] with b[i + lag] over the frames both have.
double Correlation(const std::vector<float>& a, const std::vector<float>& b, long lag,
                   size_t from = 0, size_t count = SIZE_MAX) {
  double ab = 0, aa = 0, bb = 0;
  const size_t end = std::min(a.size(), from + std::min(count, a.size()));
  for (size_t i = from; i < end; ++i) {
    const long j = long(i) + lag;
    if (j < 0 || size_t(j) >= b.size()) continue;
    ab += double(a[i]) * b[j];
    aa += double(a[i]) * a[i];
    bb += double(b[j]) * b[j];
  }
  return aa > 0 && bb > 0 ? ab / std::sqrt(aa * bb) : 0;
}

// The lag within ±`range` frames at which b follows a best, found on a loud stretch.
long BestLag(const std::vector<float>& a, const std::vector<float>& b, long range) {
  const size_t from = a.size() / 4, count = 20000;
  long best = 0;
  double top = -2;
  for (long lag = -range; lag <= range; ++lag) {
    const double c = Correlation(a, b, lag, from, count);
    if (c > top) top = c, best = lag;
  }
  return best;
}

// The sound's energy over time, in 1 ms windows every 0.25 ms: index k is the window ending at
// k / 4 ms.
std::vector<double> Energy(const std::vector<float>& mono, int rate) {
  const size_t window = size_t(rate / 1000);
  std::vector<double> out;
  // Rounded per window, so that 44.1 kHz keeps time with 48 kHz.
  for (size_t k = 4, end = window; end < mono.size(); ++k, end = (k * size_t(rate) + 2000) / 4000) {
    double e = 0;
    for (size_t i = end - window; i < end; ++i) e += double(mono[i]) * mono[i];
    out.push_back(e / double(window));
  }
  return out;
}

// How much later (s) the note due at `due` seconds starts in `heard` than in `wav`: the shift,
// within ±10 ms, at which the energies from 10 ms before it to 60 ms after match best.
double OnsetShift(const std::vector<double>& wav, const std::vector<double>& heard, double due) {
  const long from = std::max(40L, long((due - 0.010) * 4000)), to = long((due + 0.060) * 4000);
  long best = 0;
  double top = -2;
  for (long lag = -40; lag <= 40; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (long k = from; k < to && k + lag < long(heard.size()) && k < long(wav.size()); ++k) {
      ab += wav[size_t(k)] * heard[size_t(k + lag)];
      aa += wav[size_t(k)] * wav[size_t(k)];
      bb += heard[size_t(k + lag)] * heard[size_t(k + lag)];
    }
    const double c = ab / std::sqrt(aa * bb + 1e-30);
    if (c > top) top = c, best = lag;
  }
  return best / 4000.0;
}

// The moments (s) at which Pattern()'s columns with notes are due.
std::vector<double> NoteTimes() {
  const TGridItem g = Pattern();
  std::vector<double> times;
  for (int32_t c = 0; c < GridColumns; ++c)
    for (int32_t r = 0; r < GridRows; ++r)
      if (g.Get(r, c) != 0) {
        times.push_back(2 * c * FastPeriod / 1000.0);
        break;
      }
  return times;
}

// The render of Pattern() at `rate`, made once per rate for all the tests.
const TWavRender& RenderAt(int rate) {
  static std::map<int, TWavRender> renders;
  if (!renders.contains(rate)) {
    std::string error;
    EXPECT_TRUE(
        RenderPattern(Pattern(), FastPeriod, DefaultSoundFont, &renders[rate], &error, rate))
        << error;
  }
  return renders[rate];
}

class SoundExport : public TTempDirTest {
 protected:
  SoundExport() : TTempDirTest("lumigrid-sound") {}

  void SetUp() override {
    TTempDirTest::SetUp();
    if (!HaveSoundFont()) GTEST_SKIP() << "no SoundFont";
  }

  // Writes the render at the format's rate as `name` in `format`; its path, "" on failure.
  std::string Write(const TSoundFormat& format, const std::string& name, double quality) {
    const std::string path = PathOf(name);
    TSafeSave file(path);
    std::string error;
    EXPECT_TRUE(
        WriteSoundFile(file, path, format, RenderAt(format.Rate).Samples, quality, Tags, &error))
        << format.Name << ": " << error;
    return path;
  }
  std::string Write(const TSoundFormat& format) {
    return Write(format, "out." + std::string(format.Name), format.DefaultQuality);
  }
};

TEST_F(SoundExport, FormatsAreNamedInAnyCase) {
  ASSERT_EQ(SoundFormats().size(), 5u);
  for (const TSoundFormat& format : SoundFormats()) {
    std::string upper(format.Name);
    for (char& c : upper) c = char(std::toupper(uint8_t(c)));
    EXPECT_EQ(SoundFormatNamed(format.Name), &format);
    EXPECT_EQ(SoundFormatNamed(upper), &format);
  }
  for (const char* name : {"", "mid", "wa", "wavx", "vorbis", "mp4", "aiff"})
    EXPECT_EQ(SoundFormatNamed(name), nullptr) << name;
  // Opus takes only a few rates; 44.1 kHz is not one of them.
  EXPECT_EQ(SoundFormatNamed("opus")->Rate, 48000);
}

// Every format decodes to the render's length, two channels at its rate, in the format asked
// for, with the pattern's name and the software in its tags where it has tags.
TEST_F(SoundExport, EachFormatDecodesBackWhole) {
  const std::map<std::string_view, int> formats = {
      {"wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16},
      {"flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
      {"ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
      {"opus", SF_FORMAT_OGG | SF_FORMAT_OPUS},
      {"mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III}};
  for (const TSoundFormat& format : SoundFormats()) {
    TDecoded d = Decode(Write(format));
    ASSERT_TRUE(d.Opened) << format.Name << ": " << d.Error;
    const sf_count_t frames = sf_count_t(RenderAt(format.Rate).Samples.size() / 2);
    EXPECT_EQ(d.Info.frames, frames) << format.Name;
    EXPECT_EQ(sf_count_t(d.Shorts.size()), 2 * frames) << format.Name << ": all of it decodes";
    EXPECT_EQ(d.Info.channels, 2) << format.Name;
    EXPECT_EQ(d.Info.samplerate, format.Rate) << format.Name;
    EXPECT_EQ(d.Info.format, formats.at(format.Name)) << format.Name;
    if (format.Name == "wav") {
      EXPECT_TRUE(d.Strings.empty()) << "the WAV stays as it always was";
      continue;
    }
    EXPECT_EQ(d.Strings[SF_STR_TITLE], "small") << format.Name;
    if (format.Name == "mp3") {
      // libsndfile reads no software from MP3: the ID3v2 frame itself, in UTF-8.
      const std::string bytes = ReadWholeFile<std::string>(PathOf("out.mp3"));
      EXPECT_EQ(bytes.rfind("ID3\4", 0), 0u);
      EXPECT_NE(bytes.find(std::string("TSSE\0\0\0\x0f\0\0\3LUMIGRID 1.0.0", 21)),
                std::string::npos);
      continue;
    }
    // libsndfile adds its own name to the software.
    EXPECT_EQ(d.Strings[SF_STR_SOFTWARE].rfind("LUMIGRID 1.0.0", 0), 0u)
        << format.Name << ": " << d.Strings[SF_STR_SOFTWARE];
  }
}

TEST_F(SoundExport, FlacHoldsExactlyTheWavSamples) {
  const TDecoded wav = Decode(Write(*SoundFormatNamed("wav")));
  const TDecoded flac = Decode(Write(*SoundFormatNamed("flac")));
  ASSERT_FALSE(wav.Shorts.empty());
  EXPECT_TRUE(flac.Shorts == wav.Shorts);
  EXPECT_TRUE(wav.Shorts == RenderAt(SynthSampleRate).Samples);
  EXPECT_LT(fs::file_size(PathOf("out.flac")), fs::file_size(PathOf("out.wav")) * 2 / 3);
}

// The lossy formats hold the same sound: close to the samples that went in once aligned, and
// with each note starting where the WAV has it, as heard from the start of the file.
TEST_F(SoundExport, LossyFormatsSoundLikeTheWav) {
  const std::vector<double> wav = Energy(Mono(RenderAt(SynthSampleRate).Samples), 44100);
  for (const TSoundFormat& format : SoundFormats()) {
    if (!format.Lossy) continue;
    const TDecoded d = Decode(Write(format));
    ASSERT_TRUE(d.Opened) << format.Name << ": " << d.Error;
    const std::vector<float> in = Mono(RenderAt(format.Rate).Samples), out = Mono(d.Floats);
    const long lag = BestLag(in, out, format.Rate / 20);
    EXPECT_LE(std::abs(lag), format.Rate / 1000) << format.Name << ": decoded late by frames";
    EXPECT_GT(Correlation(in, out, lag), 0.99) << format.Name << " at lag " << lag;

    const std::vector<double> heard = Energy(out, format.Rate);
    for (double due : NoteTimes()) {
      EXPECT_LE(std::fabs(OnsetShift(wav, heard, due)), 0.002)
          << format.Name << ": the note due at " << due << " s";
    }
  }
}

// --quality reaches the encoder over its whole range: a lower quality makes a smaller file, the
// default falls between.
TEST_F(SoundExport, QualitySetsTheSize) {
  for (const TSoundFormat& format : SoundFormats()) {
    if (!format.Lossy) continue;
    const std::string name(format.Name);
    const auto low = fs::file_size(Write(format, "low." + name, 0.0));
    const auto usual = fs::file_size(Write(format, "usual." + name, format.DefaultQuality));
    const auto high = fs::file_size(Write(format, "high." + name, 1.0));
    EXPECT_LT(low, usual) << name;
    EXPECT_LT(usual, high) << name;
  }
}

// A file with other names is overwritten in place, where the encoders' seeks back to complete
// their headers go to the bytes held for it: it decodes to the same sound as a replaced file.
TEST_F(SoundExport, OverwriteInPlaceWritesTheSameSound) {
  for (const TSoundFormat& format : SoundFormats()) {
    const std::string name(format.Name);
    const std::string linked = PathOf("linked." + name);
    ASSERT_TRUE(WriteWholeFile(linked, "old"));
    fs::create_hard_link(linked, PathOf("other." + name));
    {
      TSafeSave file(linked);
      ASSERT_TRUE(file.InPlace()) << name;
      std::string error;
      ASSERT_TRUE(WriteSoundFile(file, linked, format, RenderAt(format.Rate).Samples,
                                 format.DefaultQuality, Tags, &error))
          << error;
    }
    const TDecoded inPlace = Decode(PathOf("other." + name)), replaced = Decode(Write(format));
    ASSERT_TRUE(inPlace.Opened) << name << ": " << inPlace.Error;
    EXPECT_EQ(inPlace.Info.frames, replaced.Info.frames) << name;
    EXPECT_TRUE(inPlace.Shorts == replaced.Shorts) << name;
    EXPECT_EQ(inPlace.Strings, replaced.Strings) << name;
  }
}

}  // namespace
