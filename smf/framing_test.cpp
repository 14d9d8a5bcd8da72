// SPDX-License-Identifier: GPL-2.0-or-later
#include "smf/framing.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using TBytes = std::vector<uint8_t>;

template <size_t N>
TBytes BytesOf(const std::array<uint8_t, N>& a) {
  return TBytes(a.begin(), a.end());
}

TEST(Framing, FileBeginsWithHeaderAndTrackType) {
  TBytes lead = BytesOf(SmfHeader);
  lead.insert(lead.end(), TrackHeader.begin(), TrackHeader.begin() + 4);
  EXPECT_EQ(lead, (TBytes{0x4D, 0x54, 0x68, 0x64, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x01,
                          0x00, 0x04, 0x4D, 0x54, 0x72, 0x6B}));
  EXPECT_EQ(BytesOf(TrackHeader), (TBytes{0x4D, 0x54, 0x72, 0x6B, 0, 0, 0, 0}));
  EXPECT_EQ(TrackLengthOffset, 18);
  EXPECT_EQ(TrackBodyOffset, 22);
  EXPECT_EQ(BytesOf(EndOfTrack), (TBytes{0x00, 0xFF, 0x2F, 0x00}));
}

TEST(Framing, LengthIsBigEndian) {
  EXPECT_EQ(BytesOf(BigEndian32(0x29)), (TBytes{0x00, 0x00, 0x00, 0x29}));
  EXPECT_EQ(BytesOf(BigEndian32(0x01020304)), (TBytes{0x01, 0x02, 0x03, 0x04}));
}

TEST(Framing, TempoIsFourTickPeriodsPerQuarterNote) {
  struct TCase {
    int32_t TickPeriod;
    TBytes Bytes;
  };
  const TCase cases[] = {
      {80, {0x00, 0xFF, 0x51, 0x03, 0x04, 0xE2, 0x00}},   // 320000 µs
      {180, {0x00, 0xFF, 0x51, 0x03, 0x0A, 0xFC, 0x80}},  // 720000 µs
      {280, {0x00, 0xFF, 0x51, 0x03, 0x11, 0x17, 0x00}},  // 1120000 µs
  };
  for (const TCase& c : cases)
    EXPECT_EQ(BytesOf(TempoEvent(c.TickPeriod)), c.Bytes) << c.TickPeriod;
}

// One grid note event to encode: status, note, velocity.
struct TEvent {
  uint8_t Status;
  uint8_t Note;
  uint8_t Velocity;
};

// Encodes `events` as the grid note events of one note tick.
TBytes EncodeNoteTick(std::initializer_list<TEvent> events) {
  TBytes out;
  TRunningStatus running = NoRunningStatus;
  for (const TEvent& e : events) {
    uint8_t b[4];
    const int n = EncodeGridNoteEvent(b, running, e.Status, e.Note, e.Velocity);
    out.insert(out.end(), b, b + n);
  }
  return out;
}

TEST(Framing, GridNoteEventsUseRunningStatusWithinANoteTick) {
  EXPECT_EQ(EncodeNoteTick({{0x93, 60, 0x7F}, {0x91, 48, 0x7F}, {0x91, 36, 0x7F}}),
            (TBytes{0x00, 0x93, 0x3C, 0x7F, 0x00, 0x91, 0x30, 0x7F, 0x00, 0x24, 0x7F}));
  EXPECT_EQ(EncodeNoteTick({{0x81, 36, 0}, {0x81, 48, 0}}),
            (TBytes{0x00, 0x81, 0x24, 0x00, 0x00, 0x30, 0x00}));
  EXPECT_EQ(EncodeNoteTick({{0x88, 89, 0}}), (TBytes{0x00, 0x88, 0x59, 0x00}));
  // A note-off right after a note-on of the same colour changes status, so both carry it.
  EXPECT_EQ(EncodeNoteTick({{0x91, 40, 0x7F}, {0x81, 40, 0}}),
            (TBytes{0x00, 0x91, 0x28, 0x7F, 0x00, 0x81, 0x28, 0x00}));
}

TEST(Framing, EveryNoteTickStartsWithAFullStatus) {
  // The previous note tick ended on the same status; carried on, it would run.
  TRunningStatus running = NoRunningStatus;
  uint8_t b[4];
  EncodeGridNoteEvent(b, running, 0x92, 89, 0x7F);
  TRunningStatus carried = running;
  EXPECT_EQ(EncodeGridNoteEvent(b, carried, 0x92, 89, 0x7F), 3);
  // Cleared at the start of the next note tick, it brings the status back.
  running = NoRunningStatus;
  const int n = EncodeGridNoteEvent(b, running, 0x92, 89, 0x7F);
  EXPECT_EQ(TBytes(b, b + n), (TBytes{0x00, 0x92, 0x59, 0x7F}));
  EXPECT_EQ(running, 0x92);
}

}  // namespace
