// SPDX-License-Identifier: GPL-2.0-or-later
// Replays the fuzz corpus through the fuzz target's own check on every test run, and makes sure
// the strict MIDI file reader behind that check refuses broken files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "testsupport/smf_check.h"

namespace {

std::vector<uint8_t> ReadWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzReplay, EveryCorpusFilePasses) {
  const std::filesystem::path corpus = LUMIGRID_TESTDATA "/fuzz";
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    if (!entry.is_regular_file()) continue;
    const std::vector<uint8_t> bytes = ReadWhole(entry.path());
    EXPECT_EQ(CheckPatternExport(bytes.data(), bytes.size()), "") << entry.path();
    ++files;
  }
  EXPECT_GE(files, 5) << "the corpus in " << corpus << " has gone missing";
}

// Inputs the corpus might lose in a merge but whose paths matter: empty, short with a partial
// value, exactly one pattern, and longer than a pattern.
TEST(FuzzReplay, LengthsAroundThePatternSize) {
  for (size_t size : {0, 1, 2, 5, 10, 4095, 4096, 4097, 5000, 8192}) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = uint8_t(i * 37 + 11);
    EXPECT_EQ(CheckPatternExport(bytes.data(), bytes.size()), "") << size << " bytes";
  }
}

TEST(FuzzReplay, ReaderRefusesBrokenFiles) {
  // 63-byte frame, then ticks 0 and 1 of the accompaniment; tick 0 plays two notes of colour 1.
  const std::vector<uint8_t> good = {
      0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01, 0x00,
      0x04, 0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x48,  // length 72
      0x00, 0xC0, 0x23, 0x00, 0xCA, 0x68, 0x00, 0xC1, 0x03, 0x00, 0xC2, 0x12, 0x00,
      0xC3, 0x1C, 0x00, 0xC4, 0x37, 0x00, 0xC5, 0x68, 0x00, 0xC6, 0x73, 0x00, 0xC7,
      0x6B, 0x00, 0xC8, 0x38, 0x00, 0xFF, 0x51, 0x03, 0x0A, 0xFC, 0x80,        // 180 ms
      0x01, 0x9A, 0x24, 0x50, 0x00, 0x90, 0x24, 0x7F, 0x00, 0x80, 0x1F, 0x7F,  // tick 0
      0x00, 0x91, 0x59, 0x7F, 0x00, 0x24, 0x7F,                                // notes 89, 36
      0x01, 0x8A, 0x24, 0x7F, 0x00, 0x90, 0x1F, 0x7F, 0x00, 0x80, 0x24, 0x7F,  // tick 1
      0x00, 0xFF, 0x2F, 0x00};
  const TSmfTrack parsed = ParseSmf(good);
  ASSERT_EQ(parsed.Error, "");
  EXPECT_EQ(parsed.TickPeriod, 180);
  EXPECT_EQ(parsed.Ticks, 2);
  ASSERT_EQ(parsed.NoteTicks.size(), 1u);
  EXPECT_EQ(parsed.NoteTicks[0], (std::vector<TGridEvent>{{0x91, 89}, {0x91, 36}}));

  // Each case replaces Cut bytes at At with Bytes and, unless the length is the fault, sets the
  // track length to match again, so that only the named fault remains.
  struct TBreak {
    const char* What;
    size_t At;
    size_t Cut;
    std::vector<uint8_t> Bytes;
    bool KeepLength = false;
  };
  const std::vector<uint8_t> firstChunk(good.begin() + 59, good.begin() + 71);
  const std::vector<TBreak> breaks = {
      {"track length one short", 21, 1, {0x47}, true},
      {"format 1", 9, 1, {0x01}},
      {"tempo of no whole ms", 58, 1, {0x81}},
      {"chunk out of the accompaniment order", 78, 12, firstChunk},
      {"delta 2 before a chunk", 78, 1, {0x02}},
      {"status repeated in full", 75, 3, {0x00, 0x91, 0x24, 0x7F}},
      {"note-on with velocity 0", 74, 1, {0x00}},
      {"channel 9", 72, 1, {0x99}},
      {"control change among the notes", 72, 1, {0xB1}},
      {"note of no row", 73, 1, {0x25}},
      {"running status first", 71, 4, {0x00, 0x59, 0x7F}},
      {"no end of track", 90, 4, {}},
      {"grid note event after a phase-1 chunk", 90, 0, {0x00, 0x91, 0x24, 0x7F}},
  };
  for (const TBreak& b : breaks) {
    std::vector<uint8_t> bad = good;
    bad.erase(bad.begin() + ptrdiff_t(b.At), bad.begin() + ptrdiff_t(b.At + b.Cut));
    bad.insert(bad.begin() + ptrdiff_t(b.At), b.Bytes.begin(), b.Bytes.end());
    if (!b.KeepLength) {
      const uint32_t length = uint32_t(bad.size() - 22);
      for (int i = 0; i < 4; ++i) bad[size_t(18 + i)] = uint8_t(length >> (24 - 8 * i));
    }
    EXPECT_NE(ParseSmf(bad).Error, "") << b.What;
  }
}

}  // namespace
