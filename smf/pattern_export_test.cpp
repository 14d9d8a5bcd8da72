// SPDX-License-Identifier: GPL-2.0-or-later
#include "smf/pattern_export.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/grid_item.h"
#include "model/tables.h"
#include "platform/file/posix_file.h"
#include "smf/framing.h"
#include "testsupport/temp_dir.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Offset of the first tick's chunk: header, track header, program setup, tempo.
constexpr size_t FirstChunk = 59;

TBytes Slice(const TBytes& bytes, size_t offset, size_t count) {
  EXPECT_LE(offset + count, bytes.size());
  if (offset + count > bytes.size()) return {};
  return TBytes(bytes.begin() + offset, bytes.begin() + offset + count);
}

TBytes ChunkOf(int half, int phase) {
  return TBytes(TickChunks[half][phase], TickChunks[half][phase] + 12);
}

class Export : public TTempDirTest {
 protected:
  Export() : TTempDirTest("lumigrid-export") {}

  // Exports `grid` into a real file through the file layer and returns the file's bytes.
  TBytes Exported(const TGridItem& grid, int32_t tickPeriod = 180) {
    const std::string path = PathOf("out.mid");
    TSafeSave file(path);
    EXPECT_TRUE(file.IsOpen());
    WriteGridAsMidi(file, grid, tickPeriod);
    EXPECT_FALSE(file.Failed());
    EXPECT_TRUE(file.Commit());
    return ReadWholeFile(path);
  }

  TGridItem Grid{GridColumns, GridRows};
};

// Checks the frame every export shares: header, length field, and the end of track last.
void ExpectFrame(const TBytes& file) {
  ASSERT_GE(file.size(), 63u);
  EXPECT_EQ(Slice(file, 0, 18), (TBytes{0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00,
                                        0x00, 0x01, 0x00, 0x04, 0x4D, 0x54, 0x72, 0x6B}));
  const auto length = BigEndian32(uint32_t(file.size() - 22));
  EXPECT_EQ(Slice(file, 18, 4), TBytes(length.begin(), length.end()));
  EXPECT_EQ(Slice(file, 22, 30), TBytes(ProgramSetupBytes.begin(), ProgramSetupBytes.end()));
  EXPECT_EQ(Slice(file, file.size() - 4, 4), (TBytes{0x00, 0xFF, 0x2F, 0x00}));
}

TEST_F(Export, EmptySessionIsTheFrameAndOneChunkPerTick) {
  const TBytes file = Exported(Grid);
  ASSERT_EQ(file.size(), 63u + 12u * ExportTicks);
  ASSERT_EQ(file.size(), 831u);
  ExpectFrame(file);
  EXPECT_EQ(Slice(file, 18, 4), (TBytes{0x00, 0x00, 0x03, 0x29}));
  for (int t = 0; t < ExportTicks; ++t)
    EXPECT_EQ(Slice(file, FirstChunk + 12 * t, 12), ChunkOf(HalfBar(t % 16), t % 2))
        << "tick " << t;
}

TEST_F(Export, ChunksFollowTheEnginesCycleFromTheStart) {
  const TBytes file = Exported(Grid);
  EXPECT_EQ(Slice(file, FirstChunk, 12),
            (TBytes{0x01, 0x9A, 0x24, 0x50, 0x00, 0x90, 0x24, 0x7F, 0x00, 0x80, 0x1F, 0x7F}));
  EXPECT_EQ(Slice(file, FirstChunk + 12, 12),
            (TBytes{0x01, 0x8A, 0x24, 0x7F, 0x00, 0x90, 0x1F, 0x7F, 0x00, 0x80, 0x24, 0x7F}));
  EXPECT_EQ(Slice(file, FirstChunk + 12 * 8, 4), (TBytes{0x01, 0x9A, 0x28, 0x50}));
  EXPECT_EQ(Slice(file, FirstChunk + 12 * 16, 12), Slice(file, FirstChunk, 12));
}

TEST_F(Export, TempoFollowsTheTickPeriod) {
  struct TCase {
    int32_t TickPeriod;
    TBytes Tempo;
  };
  const TCase cases[] = {{80, {0x00, 0xFF, 0x51, 0x03, 0x04, 0xE2, 0x00}},
                         {180, {0x00, 0xFF, 0x51, 0x03, 0x0A, 0xFC, 0x80}},
                         {280, {0x00, 0xFF, 0x51, 0x03, 0x11, 0x17, 0x00}}};
  for (const TCase& c : cases)
    EXPECT_EQ(Slice(Exported(Grid, c.TickPeriod), 52, 7), c.Tempo) << c.TickPeriod;
}

TEST_F(Export, FirstNoteTickWritesNoteOnsOnly) {
  // Column 31 lit as well: the first note tick has no previous column, so nothing is ended.
  for (int32_t r = 0; r < 32; ++r) Grid.Set(r, 31, 1 + r % 8);
  Grid.Set(31, 0, 5);
  const TBytes file = Exported(Grid);
  ExpectFrame(file);
  EXPECT_EQ(Slice(file, FirstChunk + 12, 4), (TBytes{0x00, 0x95, 0x24, 0x7F}));
  EXPECT_EQ(Slice(file, FirstChunk + 16, 12), ChunkOf(0, 1));
}

TEST_F(Export, NoteOffAndNoteOnOfOneRowBothCarryTheirStatus) {
  Grid.Set(0, 0, 2);
  Grid.Set(0, 1, 2);
  const TBytes file = Exported(Grid);
  // Tick 0: chunk + 00 92 59 7F; tick 1: chunk; tick 2: chunk, then this note tick's events.
  EXPECT_EQ(Slice(file, FirstChunk + 12 + 4 + 12 + 12, 8),
            (TBytes{0x00, 0x82, 0x59, 0x00, 0x00, 0x92, 0x59, 0x7F}));
}

TEST_F(Export, EveryNoteTickStartsWithAFullStatus) {
  Grid.Set(10, 0, 1);  // note 72: the last event of the first note tick is 91 48 7F
  Grid.Set(0, 1, 1);   // note 89: the next note tick starts with the same status
  const TBytes file = Exported(Grid);
  EXPECT_EQ(Slice(file, FirstChunk + 12 + 4 + 12 + 12, 8),
            (TBytes{0x00, 0x91, 0x59, 0x7F, 0x00, 0x81, 0x48, 0x00}));
}

TEST_F(Export, SameStatusRowsUseRunningStatusUpperRowFirst) {
  Grid.Set(5, 0, 1);   // note 81
  Grid.Set(24, 0, 1);  // note 48
  const TBytes file = Exported(Grid);
  EXPECT_EQ(Slice(file, FirstChunk + 12, 7), (TBytes{0x00, 0x91, 0x51, 0x7F, 0x00, 0x30, 0x7F}));
  EXPECT_EQ(Slice(file, FirstChunk + 19, 12), ChunkOf(0, 1));
}

TEST_F(Export, NoteTickInterleavesEachRowsNoteOffAndNoteOn) {
  Grid.Set(3, 0, 1);  // note 84
  Grid.Set(4, 0, 1);  // note 83
  Grid.Set(3, 1, 1);
  const TBytes file = Exported(Grid);
  const size_t tick2 = FirstChunk + 12 + 7 + 12 + 12;
  EXPECT_EQ(Slice(file, tick2, 15), (TBytes{0x00, 0x81, 0x54, 0x00, 0x00, 0x91, 0x54, 0x7F, 0x00,
                                            0x81, 0x53, 0x00, 0x01, 0x8A, 0x24}));
}

TEST_F(Export, LastColumnsNotesAreNotEnded) {
  Grid.Set(0, 31, 8);
  const TBytes file = Exported(Grid);
  ExpectFrame(file);
  // Note tick 62 switches note 89 on; tick 63 writes its chunk; the end of track follows.
  TBytes tail = {0x00, 0x98, 0x59, 0x7F};
  const TBytes chunk = ChunkOf(1, 1);
  tail.insert(tail.end(), chunk.begin(), chunk.end());
  tail.insert(tail.end(), EndOfTrack.begin(), EndOfTrack.end());
  EXPECT_EQ(Slice(file, file.size() - tail.size(), tail.size()), tail);
}

TEST_F(Export, FullyLitBoardStaysWithinTheEventBuffer) {
  // Every event in full, the largest file there is: neighbouring rows differ in colour, and a
  // row's note-off (8k) and note-on (9k) never share a status. Under AddressSanitizer an overrun
  // of the event buffer would stop the test.
  for (int32_t r = 0; r < Grid.Height; ++r)
    for (int32_t c = 0; c < Grid.Width; ++c) Grid.Set(r, c, 1 + (r + c) % 8);
  const TBytes file = Exported(Grid);
  ExpectFrame(file);
  // Frame, 64 chunks, 32 note-ons at the first note tick, 64 events at each of the other 31.
  EXPECT_EQ(file.size(), 63u + 12u * 64 + 4u * 32 + 31u * 64 * 4);
}

TEST_F(Export, FailedWritesStickInTheFile) {
  TFile closed;  // never opened: every write and seek fails, and nothing crashes
  WriteGridAsMidi(closed, Grid, 180);
  EXPECT_TRUE(closed.Failed());
}

// testdata/empty.mid and testdata/small.mid were checked by hand: the frame, program setup and
// tempo against the byte tables; every chunk by half-bar and phase; in small.mid (exported from
// small.lgr: colour 2 in row 0 of columns 0 and 1, colour 1 in rows 5 and 9 of column 2,
// colour 3 in rows 30 and 31 of column 3, colour 4 in row 17 of columns 8 and 31, colour 8 in
// row 0 of columns 30 and 31) each grid note event's note (row 0 → 59, 5 → 51, 9 → 4A,
// 17 → 3C, 30 → 26, 31 → 24), status and running status; and the length field. The bytes
// were also reproduced by a separate script written from the same tables.
TEST_F(Export, MatchesTheGoldenFiles) {
  EXPECT_EQ(Exported(Grid), ReadWholeFile(LUMIGRID_TESTDATA "/empty.mid"));

  TFile pattern = TFile::OpenForRead(LUMIGRID_TESTDATA "/small.lgr");
  ASSERT_TRUE(pattern.IsOpen());
  Grid.ReadFrom(pattern);
  const TBytes golden = ReadWholeFile(LUMIGRID_TESTDATA "/small.mid");
  ASSERT_EQ(golden.size(), 899u);
  EXPECT_EQ(Exported(Grid), golden);
}

}  // namespace
