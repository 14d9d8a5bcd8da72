// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/midi/midi_clock_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using TBytes = std::vector<uint8_t>;

// The messages found in `events` (each a run of bytes as one JACK event), as text: C clock,
// S start, K continue, P stop, Ln song position n.
std::string Parse(const std::vector<TBytes>& events) {
  // One parser reads all the events, so a message begun in one event can be completed by a later
  // one; a fresh one for each call keeps the cases apart.
  TClockParser parser;
  std::string found;
  for (const TBytes& bytes : events)
    parser.Read(bytes.data(), bytes.size(), 0, [&](const TClockMessage& e) {
      switch (e.Kind) {
        case TClockMessage::TKind::Clock:
          found += "C";
          break;
        case TClockMessage::TKind::Start:
          found += "S";
          break;
        case TClockMessage::TKind::Continue:
          found += "K";
          break;
        case TClockMessage::TKind::Stop:
          found += "P";
          break;
        case TClockMessage::TKind::SongPosition:
          found += "L" + std::to_string(e.Value);
          break;
      }
    });
  return found;
}

struct TCase {
  const char* Name;
  // Each inner vector becomes one Read call, and an empty one passes zero bytes.
  std::vector<TBytes> Events;
  const char* Found;
};

TEST(ClockParserTest, FindsTheClockAndPassesEverythingElseOver) {
  // A position's value is its first data byte plus 128 times its second: 0x05, 0x01 give 5 + 128 =
  // 133, and 0x7F, 0x7F give 127 + 16256 = 16383. In the case that yields CL1 the clock comes out
  // first, because the position is complete only at its second data byte.
  const TCase cases[] = {
      {"real-time messages", {{0xFA}, {0xF8}, {0xFC}, {0xFB}}, "SCPK"},
      {"song position, low byte first", {{0xF2, 0x05, 0x01}}, "L133"},
      {"the largest song position", {{0xF2, 0x7F, 0x7F}}, "L16383"},
      {"song position split over events", {{0xF2}, {0x10}, {0x00}}, "L16"},
      {"clock between the data bytes of a position", {{0xF2, 0x01, 0xF8, 0x00}}, "CL1"},
      {"clock inside a system exclusive", {{0xF0, 0x7E, 0xF8, 0x01, 0xF7}, {0xF8}}, "CC"},
      {"a status ends a system exclusive", {{0xF0, 0x01, 0xF2, 0x01, 0x02, 0xF7}}, "L257"},
      {"system exclusive never ended, then a clock", {{0xF0, 0x01, 0x02}, {0xF8}}, "C"},
      {"note on and running-status data", {{0x90, 0x3C, 0x7F, 0x3E, 0x7F}, {0x40, 0x00}}, ""},
      {"a status cuts a position short", {{0xF2, 0x05, 0x90, 0x01}}, ""},
      {"stray data bytes", {{0x00, 0x7F, 0x12}}, ""},
      {"quarter frame and song select take their data", {{0xF1, 0x7F, 0xF3, 0x01, 0xF8}}, "C"},
      {"undefined, active sensing and reset", {{0xF4, 0xF5, 0xF9, 0xFD, 0xFE, 0xFF}}, ""},
      {"tune request then data", {{0xF6, 0x01}}, ""},
      {"an empty event", {{}}, ""},
      {"many clocks in one event", {{0xF8, 0xF8, 0xF8}}, "CCC"},
  };
  for (const TCase& c : cases) EXPECT_EQ(Parse(c.Events), c.Found) << c.Name;
}

// Garbage of every byte value in every order the generator makes never hangs or crashes, and
// a clock after it still counts.
TEST(ClockParserTest, AnyBytesLeaveTheParserReadyForTheNextClock) {
  // Kept across all rounds, so each round starts in whatever state the last garbage left, such as
  // inside a system exclusive or halfway through a position.
  TClockParser parser;
  uint32_t seed = 12345;
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 16 and repeat, so empty reads are covered too.
    TBytes bytes(size_t(round % 17));
    for (uint8_t& b : bytes) {
      // Unsigned arithmetic wraps modulo 2^32, and the fixed starting seed gives the same bytes on
      // every run; the top eight bits become the byte.
      seed = seed * 1664525u + 1013904223u;
      b = uint8_t(seed >> 24);
    }
    // Garbage may well contain valid clock messages, so what it yields is ignored.
    parser.Read(bytes.data(), bytes.size(), 0, [](const TClockMessage&) {});
    int clocks = 0;
    const uint8_t clock[] = {0xF8};
    parser.Read(clock, 1, 0,
                [&](const TClockMessage& e) { clocks += e.Kind == TClockMessage::TKind::Clock; });
    // Exactly one: the parser handles 0xF8 before it looks at its state, so no unfinished message
    // can swallow it.
    ASSERT_EQ(clocks, 1) << round;
  }
}

}  // namespace
