// SPDX-License-Identifier: GPL-2.0-or-later
#include "export/wav_export.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <numbers>

#include "engine/tick_engine.h"
#include "model/grid_item.h"
#include "model/tables.h"
#include "platform/audio/library_logs.h"
#include "platform/audio/synthesizer.h"
#include "testsupport/temp_dir.h"

namespace {

constexpr int32_t FastPeriod = SpeedMin + BasePeriod;  // 80 ms keeps the renders short

bool HaveSoundFont() {
  return access(DefaultSoundFont, R_OK) == 0;
}

// Left channel of a render as floats, full scale 1.
std::vector<double> Left(const TWavRender& r) {
  std::vector<double> out(r.Samples.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = r.Samples[2 * i] / 32768.0;
  return out;
}

// Magnitude of frequency `hz` in v[from, from + n) (Goertzel).
double Magnitude(const std::vector<double>& v, size_t from, size_t n, double hz) {
  const double w = 2 * std::numbers::pi * hz / SynthSampleRate;
  const double c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (size_t i = 0; i < n; ++i) {
    const double s = v[from + i] + c * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  return std::sqrt(s1 * s1 + s2 * s2 - c * s1 * s2);
}

TWavRender Render(const TGridItem& g, int32_t period) {
  TWavRender r;
  std::string error;
  EXPECT_TRUE(RenderPattern(g, period, DefaultSoundFont, &r, &error)) << error;
  return r;
}

// Every row lit in every column, the colours cycling down the rows so that all eight
// instruments play across the whole range.
TGridItem FullBoard() {
  TGridItem g(GridColumns, GridRows);
  for (int32_t r = 0; r < GridRows; ++r)
    for (int32_t c = 0; c < GridColumns; ++c) g.Set(r, c, 1 + r % 8);
  return g;
}

uint32_t Le32(const std::vector<char>& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

TEST(WavExport, OneCellSoundsAtItsPitchFromItsTick) {
  if (!HaveSoundFont()) GTEST_SKIP() << "no SoundFont";
  // Row 17 is middle C (261.6 Hz), far above the bass; colour 8, the trumpet, holds its pitch.
  // Column 4 is played at tick 8. The render without the cell cancels the accompaniment out.
  TGridItem empty(GridColumns, GridRows), one(GridColumns, GridRows);
  one.Set(17, 4, 8);
  const std::vector<double> base = Left(Render(empty, BasePeriod));
  const std::vector<double> with = Left(Render(one, BasePeriod));
  ASSERT_EQ(base.size(), with.size());
  std::vector<double> diff(base.size());
  double loudest = 0;
  for (size_t i = 0; i < diff.size(); ++i) {
    diff[i] = with[i] - base[i];
    loudest = std::max(loudest, std::fabs(diff[i]));
  }
  ASSERT_GT(loudest, 0.01);

  const size_t tick = size_t(8 * BasePeriod * SynthSampleRate / 1000);
  size_t onset = 0;
  while (std::fabs(diff[onset]) < loudest / 20) ++onset;
  EXPECT_GE(onset, tick) << "frames";
  EXPECT_LT(onset, tick + SynthBlock + SynthSampleRate / 100) << "within a block and 10 ms";

  // The trumpet's third harmonic is its loudest, so the pitch is where the first three harmonics
  // are strong together (harmonic product), which also tells octaves apart.
  double bestHz = 0, best = 0;
  for (double hz = 60; hz <= 700; hz += 0.5) {
    double m = 1;
    for (int h = 1; h <= 3; ++h) m *= Magnitude(diff, onset + 1000, 8192, h * hz);
    if (m > best) best = m, bestHz = hz;
  }
  EXPECT_NEAR(bestHz, 261.6, 3.0);
  // An octave lower would put its odd harmonics halfway between these.
  double harmonics = 0, between = 0;
  for (int h = 1; h <= 3; ++h) {
    harmonics = std::max(harmonics, Magnitude(diff, onset + 1000, 8192, h * bestHz));
    between = std::max(between, Magnitude(diff, onset + 1000, 8192, (h - 0.5) * bestHz));
  }
  EXPECT_LT(between, harmonics / 10);
}

TEST(WavExport, FullyLitBoardNeitherClipsNorRunsOutOfVoices) {
  if (!HaveSoundFont()) GTEST_SKIP() << "no SoundFont";
  // At the fastest speed the most notes overlap.
  const int64_t warnings = SynthLogWarnings(), stolen = SynthStolenVoices();
  const TWavRender r = Render(FullBoard(), FastPeriod);
  EXPECT_LT(r.Peak, 0.9f) << "full scale is 1";
  EXPECT_GT(r.Peak, 0.3f) << "and it is not needlessly quiet";
  EXPECT_EQ(SynthStolenVoices() - stolen, 0);
  EXPECT_EQ(SynthLogWarnings() - warnings, 0);
}

TEST(WavExport, SameInputGivesTheSameBytesInAWellFormedFile) {
  if (!HaveSoundFont()) GTEST_SKIP() << "no SoundFont";
  TGridItem g(GridColumns, GridRows);
  for (int32_t c = 0; c < GridColumns; c += 3) g.Set(c % GridRows, c, 1 + c % 8);
  const TScratchFolder folder("lumigrid-wav");
  ASSERT_FALSE(folder.Dir().empty());
  const std::string a = folder.PathOf("a.wav"), b = folder.PathOf("b.wav");
  std::string error;
  ASSERT_TRUE(WriteWavFile(a, Render(g, FastPeriod).Samples, &error)) << error;
  ASSERT_TRUE(WriteWavFile(b, Render(g, FastPeriod).Samples, &error)) << error;
  const std::vector<char> first = ReadWholeFile<std::vector<char>>(a),
                          second = ReadWholeFile<std::vector<char>>(b);
  std::remove(a.c_str());
  std::remove(b.c_str());
  EXPECT_TRUE(first == second);

  // One pass of 64 ticks plus the tail, 4 bytes a frame after a 44-byte header.
  const size_t frames = (64 * FastPeriod + WavTailMs) * SynthSampleRate / 1000;
  ASSERT_EQ(first.size(), 44 + 4 * frames);
  EXPECT_EQ(std::string(first.data(), 4), "RIFF");
  EXPECT_EQ(Le32(first, 4), first.size() - 8);
  EXPECT_EQ(std::string(first.data() + 8, 8), "WAVEfmt ");
  EXPECT_EQ(Le32(first, 20), 0x00020001u) << "PCM, two channels";
  EXPECT_EQ(Le32(first, 24), 44100u);
  EXPECT_EQ(Le32(first, 28), 176400u);
  EXPECT_EQ(Le32(first, 32), 0x00100004u) << "4 bytes a frame, 16 bits";
  EXPECT_EQ(std::string(first.data() + 36, 4), "data");
  EXPECT_EQ(Le32(first, 40), 4 * frames);
}

TEST(WavExport, FailuresAreReportedAndLeaveNoFile) {
  TWavRender r;
  std::string error;
  EXPECT_FALSE(RenderPattern(FullBoard(), BasePeriod, "/nonexistent/gm.sf2", &r, &error));
  EXPECT_NE(error.find("fluid-soundfont-gm"), std::string::npos) << error;

  const TScratchFolder folder("lumigrid-wav");
  ASSERT_FALSE(folder.Dir().empty());
  const std::string path = folder.PathOf("no-such-folder/out.wav");
  EXPECT_FALSE(WriteWavFile(path, std::vector<int16_t>(8, 0), &error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_TRUE(ReadWholeFile<std::vector<char>>(path).empty());
}

}  // namespace
