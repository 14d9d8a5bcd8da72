// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "model/palette.h"

namespace {

TEST(RowNote, MapsRowsOfA32RowGridToCMajorWhiteKeys) {
  struct TCase {
    int32_t Row;
    int32_t Note;
  };
  const TCase cases[] = {{31, 36}, {30, 38}, {29, 40}, {28, 41}, {27, 43}, {26, 45},
                         {25, 47}, {24, 48}, {17, 60}, {10, 72}, {3, 84},  {0, 89}};
  for (const TCase& c : cases) EXPECT_EQ(RowNote(c.Row, 32), c.Note) << "row " << c.Row;
}

TEST(RowNote, RisesStrictlyFromBottomToTop) {
  for (int32_t r = 0; r < 31; ++r) EXPECT_GT(RowNote(r, 32), RowNote(r + 1, 32)) << "row " << r;
}

TEST(ProgramSetup, FileFormIsTheShortMessagesAtDeltaZero) {
  ASSERT_EQ(ProgramSetupBytes.size(), 3 * ProgramSetup.size());
  for (size_t i = 0; i < ProgramSetup.size(); ++i) {
    const uint32_t m = ProgramSetup[i];
    EXPECT_EQ(ProgramSetupBytes[3 * i], 0x00) << "delta of change " << i;
    EXPECT_EQ(ProgramSetupBytes[3 * i + 1], m & 0xFF) << "status of change " << i;
    EXPECT_EQ(ProgramSetupBytes[3 * i + 2], (m >> 8) & 0xFF) << "program of change " << i;
    EXPECT_EQ(m >> 16, 0u) << "program changes have one data byte";
  }
  const uint8_t head[] = {0x00, 0xC0, 0x23, 0x00, 0xCA, 0x68};
  const uint8_t tail[] = {0x00, 0xC8, 0x38};
  EXPECT_TRUE(std::equal(std::begin(head), std::end(head), ProgramSetupBytes.begin()));
  EXPECT_TRUE(std::equal(std::begin(tail), std::end(tail), ProgramSetupBytes.end() - 3));
}

TEST(ProgramSetup, GivesEachChannelItsInstrument) {
  // Channel → General MIDI program (0-based): the bass, the second voice, then colours 1..8.
  const std::map<int, int> programs = {{0, 35 /* Fretless Bass */},
                                       {10, 104 /* Sitar */},
                                       {1, 3 /* Honky-tonk Piano */},
                                       {2, 18 /* Rock Organ */},
                                       {3, 28 /* muted Electric Guitar */},
                                       {4, 55 /* Orchestra Hit */},
                                       {5, 104 /* Sitar */},
                                       {6, 115 /* Woodblock */},
                                       {7, 107 /* Koto */},
                                       {8, 56 /* Trumpet */}};
  const int order[] = {0, 10, 1, 2, 3, 4, 5, 6, 7, 8};
  ASSERT_EQ(ProgramSetup.size(), std::size(order));
  for (size_t i = 0; i < ProgramSetup.size(); ++i) {
    const uint32_t m = ProgramSetup[i];
    EXPECT_EQ(m & 0xF0, 0xC0u) << "change " << i << " is a program change";
    EXPECT_EQ(int(m & 0x0F), order[i]) << "channel of change " << i;
    EXPECT_EQ(int((m >> 8) & 0xFF), programs.at(order[i])) << "program of change " << i;
  }
}

// Two cycles of the accompaniment played tick by tick: after each tick the bass (channel 0)
// sounds exactly one note, the root (C 36 in the first half-bar, E 40 in the second) on phase 0
// and the G below (31) on phase 1; the second voice (channel 10) sounds the root on phase 0
// only. Note-ons carry velocity 127, the second voice's 80; note-offs 127.
TEST(TickMessages, PlayTheAlternatingBassAndTheSecondVoice) {
  std::set<int> bass, voice;
  for (int32_t t = 0; t < 32; ++t) {
    const int32_t barTick = t % 16;
    const int half = HalfBar(barTick), phase = t % 2;
    const int root = half == 0 ? 36 : 40;
    for (const uint32_t* m = TickMessages[half][phase]; *m != 0; ++m) {
      const int status = int(*m & 0xFF), note = int((*m >> 8) & 0xFF), vel = int(*m >> 16);
      const int channel = status & 0x0F;
      const bool on = (status & 0xF0) == 0x90;
      ASSERT_TRUE(on || (status & 0xF0) == 0x80) << "tick " << t;
      ASSERT_TRUE(channel == 0 || channel == 10) << "tick " << t;
      EXPECT_EQ(vel, on && channel == 10 ? 80 : 127) << "tick " << t;
      std::set<int>& sounding = channel == 0 ? bass : voice;
      if (on)
        sounding.insert(note);
      else
        sounding.erase(note);
    }
    EXPECT_EQ(bass, std::set<int>{phase == 0 ? root : 31}) << "BarTick " << barTick;
    EXPECT_EQ(voice, phase == 0 ? std::set<int>{root} : std::set<int>{}) << "BarTick " << barTick;
  }
}

TEST(TickMessages, EveryListHoldsExactlyThreeMessagesBeforeItsTerminator) {
  for (int half = 0; half < 2; ++half)
    for (int phase = 0; phase < 2; ++phase) {
      int count = 0;
      for (const uint32_t* m = TickMessages[half][phase]; *m != 0; ++m) ++count;
      EXPECT_EQ(count, 3) << "half-bar " << half << " phase " << phase;
    }
  EXPECT_EQ(TickMessages[0][0][0], 0x0050249Au);
  EXPECT_EQ(TickMessages[0][0][1], 0x007F2490u);
  EXPECT_EQ(TickMessages[0][0][2], 0x007F1F80u);
}

TEST(TickChunks, AreTheTickMessagesInTrackForm) {
  const uint8_t secondHalfPhase1[12] = {0x01, 0x8A, 0x28, 0x7F, 0x00, 0x90,
                                        0x1F, 0x7F, 0x00, 0x80, 0x28, 0x7F};
  EXPECT_TRUE(std::equal(TickChunks[1][1], TickChunks[1][1] + 12, secondHalfPhase1));
  for (int half = 0; half < 2; ++half)
    for (int phase = 0; phase < 2; ++phase) {
      const uint8_t* chunk = TickChunks[half][phase];
      // The chunk must carry exactly what the device is sent on the same tick, one MIDI tick
      // after the previous tick's.
      for (int i = 0; i < 3; ++i) {
        const uint32_t m = TickMessages[half][phase][i];
        EXPECT_EQ(chunk[4 * i], i == 0 ? 1 : 0);
        EXPECT_EQ(chunk[4 * i + 1], m & 0xFF);
        EXPECT_EQ(chunk[4 * i + 2], (m >> 8) & 0xFF);
        EXPECT_EQ(chunk[4 * i + 3], (m >> 16) & 0xFF);
      }
    }
}

TEST(HalfBar, SplitsTheSixteenTickCycleAtEight) {
  for (int32_t t = 0; t < 16; ++t) EXPECT_EQ(HalfBar(t), t < 8 ? 0 : 1) << "BarTick " << t;
}

TEST(Palette, MapsSwatchColoursBackToColourNumbers) {
  EXPECT_EQ(PaletteIndexOf(0x0000FF00), 4);  // lime
  EXPECT_EQ(PaletteIndexOf(0x00FFFFFF), 0);  // white
  EXPECT_EQ(PaletteIndexOf(0x00123456), -1);
  for (int i = 0; i < int(Palette.size()); ++i)
    EXPECT_EQ(PaletteIndexOf(Palette[i]), i) << "entries must stay pairwise distinct";
}

}  // namespace
