// SPDX-License-Identifier: GPL-2.0-or-later
#include "model/grid_item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// A pattern file in memory: reads hand out its bytes from the start, writes append to it, and a
// failing one refuses every read, as a file the system cannot read does.
struct TMemFile {
  std::vector<uint8_t> Bytes;
  bool Fails = false;
  size_t Pos = 0;
  int Reads = 0;   // calls of Read
  int Writes = 0;  // calls of Write

  bool Read(void* buffer, size_t count, size_t* got) {
    ++Reads;
    *got = 0;
    if (Fails) return false;
    *got = std::min(count, Bytes.size() - Pos);
    std::copy_n(Bytes.begin() + std::ptrdiff_t(Pos), *got, static_cast<uint8_t*>(buffer));
    Pos += *got;
    return true;
  }
  void Write(const void* buffer, size_t count) {
    ++Writes;
    const auto* b = static_cast<const uint8_t*>(buffer);
    Bytes.insert(Bytes.end(), b, b + count);
  }
};

// Pattern files by name, kept in memory.
class GridFile : public ::testing::Test {
 protected:
  void Save(const TGridItem& grid, const std::string& name) {
    Files[name] = TMemFile();
    grid.WriteTo(Files[name]);
    ASSERT_EQ(Files[name].Writes, 1);
  }

  void Load(TGridItem& grid, const std::string& name) {
    TMemFile& file = Files[name];
    file.Pos = 0;
    ASSERT_TRUE(grid.ReadFrom(file));
    ASSERT_EQ(file.Reads, 1);
    file.Reads = 0;
  }

  void WriteWholeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    Files[name] = TMemFile{bytes};
  }

  std::map<std::string, TMemFile> Files;
};

// Fills every cell with a value 1..8 that differs from its neighbours', so a cell read or written
// at the wrong index shows.
void FillPattern(TGridItem& grid) {
  for (int32_t i = 0; i < grid.Size(); ++i) grid.Set(i, 1 + (i * 5 + i / 32) % 8);
}

TEST(GridItem, NewGridIsEmpty) {
  TGridItem grid(GridColumns, GridRows);
  EXPECT_EQ(grid.Width, 32);
  EXPECT_EQ(grid.Height, 32);
  ASSERT_EQ(grid.Size(), 1024);
  for (int32_t i = 0; i < grid.Size(); ++i) ASSERT_EQ(grid.Get(i), 0) << "cell " << i;
}

TEST(GridItem, CellsAreRowMajor) {
  TGridItem grid(GridColumns, GridRows);
  grid.Set(0, 31, 1);
  grid.Set(31, 0, 2);
  grid.Set(31, 31, 3);
  EXPECT_EQ(grid.Cells[31].load(), 1);
  EXPECT_EQ(grid.Cells[992].load(), 2);
  EXPECT_EQ(grid.Cells[1023].load(), 3);
}

TEST(GridItem, ClearEmptiesEveryCell) {
  TGridItem grid(GridColumns, GridRows);
  FillPattern(grid);
  grid.Clear();
  for (int32_t i = 0; i < grid.Size(); ++i) ASSERT_EQ(grid.Get(i), 0) << "cell " << i;
}

TEST_F(GridFile, WriteToGivesTheCellsAsLittleEndianValues) {
  TGridItem grid(GridColumns, GridRows);
  grid.Set(0, 31, 3);
  grid.Set(31, 0, 8);
  Save(grid, "a.lgr");
  const std::vector<uint8_t> bytes = Files["a.lgr"].Bytes;
  ASSERT_EQ(bytes.size(), 4096u);
  std::vector<uint8_t> expected(4096, 0);
  expected[124] = 0x03;
  expected[3968] = 0x08;
  EXPECT_EQ(bytes, expected);
}

TEST_F(GridFile, RoundTripReproducesEveryCell) {
  TGridItem source(GridColumns, GridRows);
  FillPattern(source);
  Save(source, "a.lgr");
  TGridItem target(GridColumns, GridRows);
  Load(target, "a.lgr");
  for (int32_t i = 0; i < source.Size(); ++i) ASSERT_EQ(target.Get(i), source.Get(i)) << i;
}

TEST_F(GridFile, ReadReducesEveryValueUnsignedModNine) {
  struct TCase {
    uint8_t Bytes[4];
    int32_t Cell;
  };
  const TCase cases[] = {
      {{0x09, 0x00, 0x00, 0x00}, 0},  // 9
      {{0x0A, 0x00, 0x00, 0x00}, 1},  // 10
      {{0x00, 0x01, 0x00, 0x00}, 4},  // 256
      {{0x00, 0x00, 0x00, 0x80}, 2},  // 2147483648, negative if taken signed
      {{0xFF, 0xFF, 0xFF, 0xFF}, 3},  // 4294967295, not -1
      {{0x08, 0x00, 0x00, 0x00}, 8},
  };
  std::vector<uint8_t> file;
  for (const TCase& c : cases) file.insert(file.end(), c.Bytes, c.Bytes + 4);
  WriteWholeFile("odd.lgr", file);
  TGridItem grid(GridColumns, GridRows);
  Load(grid, "odd.lgr");
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(grid.Get(int32_t(i)), cases[i].Cell) << i;
}

TEST_F(GridFile, ShortFileReplacesOnlyTheLeadingWholeValues) {
  TGridItem grid(GridColumns, GridRows);
  FillPattern(grid);
  TGridItem before(GridColumns, GridRows);
  FillPattern(before);
  // Ten bytes: two whole values, then two bytes that would make a third if they counted.
  WriteWholeFile("short.lgr", {0x00, 0, 0, 0, 0x05, 0, 0, 0, 0x07, 0});
  Load(grid, "short.lgr");
  EXPECT_EQ(grid.Get(0), 0);
  EXPECT_EQ(grid.Get(1), 5);
  for (int32_t i = 2; i < grid.Size(); ++i) ASSERT_EQ(grid.Get(i), before.Get(i)) << "cell " << i;
}

TEST_F(GridFile, LongFileIsReadAsItsFirst4096Bytes) {
  std::vector<uint8_t> bytes(5000, 0);
  for (size_t i = 0; i < 4096; i += 4) bytes[i] = uint8_t(1 + (i / 4) % 8);
  for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = 0x05;
  WriteWholeFile("long.lgr", bytes);
  TGridItem grid(GridColumns, GridRows);
  Load(grid, "long.lgr");
  for (int32_t i = 0; i < grid.Size(); ++i) ASSERT_EQ(grid.Get(i), 1 + i % 8) << "cell " << i;
}

TEST_F(GridFile, EmptyFileChangesNothingAndIsNoError) {
  TGridItem grid(GridColumns, GridRows);
  FillPattern(grid);
  TMemFile file;
  EXPECT_TRUE(grid.ReadFrom(file));
  TGridItem before(GridColumns, GridRows);
  FillPattern(before);
  for (int32_t i = 0; i < grid.Size(); ++i) ASSERT_EQ(grid.Get(i), before.Get(i)) << "cell " << i;
}

TEST_F(GridFile, ReadErrorChangesNothing) {
  // An empty source and one with a whole pattern: neither may reach the cells when the read
  // fails.
  for (const size_t size : {size_t(0), size_t(4096)}) {
    TMemFile file{std::vector<uint8_t>(size, 0x01), true};
    TGridItem grid(GridColumns, GridRows);
    FillPattern(grid);
    EXPECT_FALSE(grid.ReadFrom(file)) << size;
    TGridItem before(GridColumns, GridRows);
    FillPattern(before);
    for (int32_t i = 0; i < grid.Size(); ++i)
      ASSERT_EQ(grid.Get(i), before.Get(i)) << size << " cell " << i;
  }
}

}  // namespace
