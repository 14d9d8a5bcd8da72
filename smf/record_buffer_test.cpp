// SPDX-License-Identifier: GPL-2.0-or-later
#include "smf/record_buffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/tables.h"
#include "platform/file/posix_file.h"
#include "smf/framing.h"
#include "testsupport/temp_dir.h"

namespace {

using TBytes = std::vector<uint8_t>;

TEST(RecordBuffer, NewBodyHoldsProgramSetupAndTempo) {
  const auto body = NewRecordBuffer(180);
  // 30 bytes of program setup plus the 7-byte tempo event.
  ASSERT_EQ(body->Size(), 37u);
  TBytes expected(ProgramSetupBytes.begin(), ProgramSetupBytes.end());
  expected.insert(expected.end(), {0x00, 0xFF, 0x51, 0x03, 0x0A, 0xFC, 0x80});
  EXPECT_EQ(TBytes(body->Data(), body->Data() + body->Size()), expected);
  // Byte 34 is the first tempo data byte, after 30 bytes of setup and the prefix 00 FF 51 03. 80
  // ms gives 320000 µs, 0x04E200, so it reads 04 where 180 ms gives 0A.
  EXPECT_EQ(NewRecordBuffer(80)->Data()[34], 0x04) << "tempo follows the period given";
}

// A tempo a leader set: its microseconds exactly, not rounded to a whole-millisecond tick.
TEST(RecordBuffer, TempoInMicrosecondsIsKeptExactly) {
  // 451128 µs is no multiple of 4000: a tick of 113 ms would give 452000 instead. 0xFFFFFF is the
  // largest value the three data bytes can hold.
  const struct {
    uint32_t Us;
    TBytes Bytes;
  } cases[] = {{451128, {0x06, 0xE2, 0x38}},  // 133 BPM
               {720000, {0x0A, 0xFC, 0x80}},  // the slider's 180 ms
               {0xFFFFFF, {0xFF, 0xFF, 0xFF}}};
  for (const auto& c : cases) {
    const auto body = NewRecordBufferOfUs(c.Us);
    ASSERT_EQ(body->Size(), 37u);
    EXPECT_EQ(TBytes(body->Data() + 30, body->Data() + 34), (TBytes{0x00, 0xFF, 0x51, 0x03}));
    EXPECT_EQ(TBytes(body->Data() + 34, body->Data() + 37), c.Bytes) << c.Us;
  }
}

// Sends a body through the real file layer, so the tests compare the bytes that a reader of the
// saved file gets.
class RecordingFile : public TTempDirTest {
 protected:
  RecordingFile() : TTempDirTest("lumigrid-rec") {}

  // Writes `body` as a recording file and reads the file back.
  TBytes Written(const TRecordBuffer& body) {
    const std::string path = PathOf("rec.mid");
    TSafeSave file(path);
    EXPECT_TRUE(WriteRecordingFile(file, body));
    EXPECT_TRUE(file.Commit());
    return ReadWholeFile(path);
  }
};

TEST_F(RecordingFile, EmptyRecordingIsTheBareFrame) {
  auto body = NewRecordBuffer(180);
  // NewRecordBuffer leaves the track open, so the caller has to end it before writing.
  body->Append(EndOfTrack.data(), EndOfTrack.size());
  const TBytes file = Written(*body);
  ASSERT_EQ(file.size(), 63u);
  TBytes expected(SmfHeader.begin(), SmfHeader.end());
  // 0x29 is 41: 30 of program setup, 7 of tempo and 4 of end of track. With the 22 bytes in front
  // that makes the 63 checked above.
  expected.insert(expected.end(), {0x4D, 0x54, 0x72, 0x6B, 0x00, 0x00, 0x00, 0x29});
  expected.insert(expected.end(), ProgramSetupBytes.begin(), ProgramSetupBytes.end());
  expected.insert(expected.end(), {0x00, 0xFF, 0x51, 0x03, 0x0A, 0xFC, 0x80});
  expected.insert(expected.end(), {0x00, 0xFF, 0x2F, 0x00});
  EXPECT_EQ(file, expected);
}

TEST_F(RecordingFile, LengthFieldCountsTheWholeBody) {
  auto body = NewRecordBuffer(280);
  // 300 ticks: 37 + 300 × 12 + 4 = 3641 (0x0E39) bytes of body.
  for (int i = 0; i < 300; ++i) body->Append(TickChunks[HalfBar(i % 16)][i % 2]);
  body->Append(EndOfTrack.data(), EndOfTrack.size());
  const TBytes file = Written(*body);
  ASSERT_EQ(file.size(), 22u + body->Size());
  // The length needs two bytes here, so a wrong byte order would show. It leaves out the 22 bytes
  // of header, chunk type and length field: the file has 3663 bytes, the field says 3641.
  EXPECT_EQ(TBytes(file.begin() + 18, file.begin() + 22), (TBytes{0x00, 0x00, 0x0E, 0x39}));
  EXPECT_EQ(TBytes(file.begin() + 22, file.end()),
            TBytes(body->Data(), body->Data() + body->Size()));
}

TEST(RecordBufferWrite, FailedWriteIsReported) {
  TFile closed;  // never opened: every write fails
  auto body = NewRecordBuffer(180);
  // The body has no end of track, which doesn't matter here: the first write fails and the later
  // ones are skipped.
  EXPECT_FALSE(WriteRecordingFile(closed, *body));
}

}  // namespace
