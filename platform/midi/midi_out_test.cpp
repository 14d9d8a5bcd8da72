// SPDX-License-Identifier: GPL-2.0-or-later
#include <gtest/gtest.h>

#include <vector>

#include "platform/midi/midi_sink.h"
#include "platform/midi/running_status.h"

namespace {

using TBytes = std::vector<uint8_t>;

// Expands a sequence of packed messages on one running status; {} marks a rejected message.
std::vector<TBytes> ExpandAll(const std::vector<uint32_t>& msgs) {
  // Zero stands for no status yet, so each call starts afresh, while the status carries over from
  // one message of `msgs` to the next.
  TRunningByte running = 0;
  std::vector<TBytes> out;
  for (uint32_t m : msgs) {
    uint8_t b[3];
    // A rejected message may already have written part of `b`: 0x00802490 stores 0x90 and 0x24
    // before its last data byte fails. The bytes of `b` count only up to `n`.
    const int n = ExpandShortMsg(m, running, b);
    // When `n` is 0 this adds an empty entry instead of skipping the message, which keeps results
    // and inputs lined up by index.
    out.emplace_back(b, b + n);
  }
  return out;
}

TEST(ExpandShortMsg, ExpandsFullAndRunningStatusMessages) {
  struct TCase {
    const char* Name;
    std::vector<uint32_t> In;
    std::vector<TBytes> Out;
  };
  // In the first case 0x007F2693 has the low byte 0x93, a status, so its data are the next two
  // bytes, 0x26 and 0x7F. 0x00007F24 has the low byte 0x24, below 0x80, so 0x93 is reused and the
  // data start at the lowest byte: 0x24, 0x7F. The running status is stored after the data bytes
  // have passed, so a rejected message leaves it as it was.
  const TCase cases[] = {
      {"note-on then running status",
       {0x007F2693, 0x00007F24},
       {{0x93, 0x26, 0x7F}, {0x93, 0x24, 0x7F}}},
      {"note-offs of a note tick",
       {0x00002683, 0x00000024},
       {{0x83, 0x26, 0x00}, {0x83, 0x24, 0x00}}},
      {"running status follows the last channel status",
       {0x0050249A, 0x007F2490, 0x00007F28},
       {{0x9A, 0x24, 0x50}, {0x90, 0x24, 0x7F}, {0x90, 0x28, 0x7F}}},
      {"program change takes one data byte",
       {0x000023C0, 0x00000068},
       {{0xC0, 0x23}, {0xC0, 0x68}}},
      {"pitch bend takes two", {0x00400EE1}, {{0xE1, 0x0E, 0x40}}},
      {"running status without a status before", {0x00007F24}, {{}}},
      {"real-time keeps running status",
       {0x007F2490, 0x000000F8, 0x00007F26},
       {{0x90, 0x24, 0x7F}, {0xF8}, {0x90, 0x26, 0x7F}}},
      {"system common clears it",
       {0x007F2490, 0x000005F3, 0x00007F26},
       {{0x90, 0x24, 0x7F}, {0xF3, 0x05}, {}}},
      {"system exclusive is no short message", {0x000000F0}, {{}}},
      {"a data byte with the top bit set", {0x00802490, 0x00008024}, {{}, {}}},
      {"upper bytes beyond the message are ignored", {0xFF7F2490}, {{0x90, 0x24, 0x7F}}},
  };
  for (const TCase& c : cases) EXPECT_EQ(ExpandAll(c.In), c.Out) << c.Name;
}

// What a ledger that took `in` (complete messages) would send to end what sounds.
std::vector<TBytes> EndOf(const std::vector<TBytes>& in) {
  TNoteLedger ledger;
  // Take ignores a message whose first byte is below 0x80, so running status has to be expanded
  // before it gets here.
  for (const TBytes& m : in) ledger.Take(m.data(), int(m.size()));
  std::vector<TBytes> out;
  for (const TChannelMessage& m : ledger.EndMessages()) out.emplace_back(m.begin(), m.end());
  return out;
}

TEST(NoteLedger, EndsEveryNoteLeftOnThenTheChannelsUsed) {
  struct TCase {
    const char* Name;
    std::vector<TBytes> In, End;
  };
  // The ledger counts note-ons per note, so a note struck twice is owed two note-offs, and a count
  // of 0 stays 0 on a stray note-off: 0x82 then 0x92 on note 50 leaves 1, not 0. The channels used
  // are kept apart from the counts. A program change marks its channel without touching a note,
  // and CC 123 or CC 120 empties the counts but leaves the channel marked, so it still gets a
  // final CC 123.
  const TCase cases[] = {
      {"nothing sent", {}, {}},
      {"a program change uses its channel", {{0xC3, 5}}, {{0xB3, 123, 0}}},
      {"notes left on, in channel and note order",
       {{0x93, 40, 0x7F}, {0x90, 36, 0x7F}, {0x93, 38, 0x7F}},
       {{0x80, 36, 0}, {0x83, 38, 0}, {0x83, 40, 0}, {0xB0, 123, 0}, {0xB3, 123, 0}}},
      {"a note-off and a note-on at velocity 0 end notes",
       {{0x91, 60, 0x7F}, {0x91, 62, 0x7F}, {0x81, 60, 0x40}, {0x91, 62, 0}},
       {{0xB1, 123, 0}}},
      {"a note struck twice needs two note-offs",
       {{0x9A, 36, 0x50}, {0x9A, 36, 0x50}},
       {{0x8A, 36, 0}, {0x8A, 36, 0}, {0xBA, 123, 0}}},
      {"a note-off without its note-on leaves nothing owed",
       {{0x82, 50, 0}, {0x92, 50, 0x7F}},
       {{0x82, 50, 0}, {0xB2, 123, 0}}},
      {"All Notes Off and All Sound Off end their channel only",
       {{0x90, 36, 0x7F}, {0x91, 36, 0x7F}, {0x92, 36, 0x7F}, {0xB0, 123, 0}, {0xB1, 120, 0}},
       {{0x82, 36, 0}, {0xB0, 123, 0}, {0xB1, 123, 0}, {0xB2, 123, 0}}},
      {"system messages use no channel", {{0xF8}, {0xFA}}, {}},
  };
  for (const TCase& c : cases) EXPECT_EQ(EndOf(c.In), c.End) << c.Name;
}

// A sink that records what reaches it. The log outlives the sink, which the output owns.
struct TSinkLog {
  std::vector<TBytes> Messages;
  std::vector<TBytes> Ended;  // what End was told to end
  // Counted apart from `Ended`, since an End with an empty ledger adds no message there.
  int Ends = 0;
  int Silences = 0;
  int Destroyed = 0;
  std::vector<int64_t> NextTicks;  // the due times NextTickAt told
  std::vector<int64_t> Due;        // the due time each of Messages carried
  std::vector<TTickTime> Clocks;   // the ticks' clocks
};

// StopPlayback is left at its default, which goes through Send, so the messages it sends would
// show up in `Messages` with the due time of DueNow.
class TRecordingSink : public IMidiSink {
 public:
  explicit TRecordingSink(TSinkLog& log, int64_t latencyNs = 0) : Log(log), Latency(latencyNs) {}
  ~TRecordingSink() override { ++Log.Destroyed; }
  void Send(const uint8_t* bytes, int length, const TTickTime& time) override {
    // The bytes are copied out of the caller's buffer. This and the next line add one entry each,
    // so `Messages` and `Due` share their indexes.
    Log.Messages.emplace_back(bytes, bytes + length);
    Log.Due.push_back(time.DueNs);
  }
  void TickClock(const TTickTime& tick) override { Log.Clocks.push_back(tick); }
  void Silence() override { ++Log.Silences; }
  void End(const TNoteLedger& sounding) override {
    ++Log.Ends;
    for (const TChannelMessage& m : sounding.EndMessages())
      Log.Ended.emplace_back(m.begin(), m.end());
  }
  int64_t LatencyNs() const override { return Latency; }
  void NextTickAt(const TTickTime& next) override { Log.NextTicks.push_back(next.DueNs); }

 private:
  // Must outlive the sink, whose destructor still writes to it. The tests declare their logs
  // before the output, so the logs are destroyed after it.
  TSinkLog& Log;
  const int64_t Latency;  // ns
};

// Each call of the opener makes a new sink on the same log, so the counts and messages add up when
// an output is opened again.
TSinkOpener Working(TSinkLog& log) {
  return [&log] { return std::make_unique<TRecordingSink>(log); };
}
// A null sink is how an opener says that its destination cannot work.
TSinkOpener Failing() {
  return [] { return std::unique_ptr<IMidiSink>(); };
}

TEST(MidiOut, FailsToOpenWhenNoOutputWorksAndRefusesEveryCall) {
  auto out = NewMidiOut({Failing(), Failing()});
  THMidiOut h = NoMidiOut;
  EXPECT_EQ(out->Open(&h), MmSysErrNoDriver);
  EXPECT_EQ(h, NoMidiOut);
  // The value that stands for no handle is refused like a stale one, even though no Open has
  // succeeded.
  EXPECT_EQ(out->ShortMsg(h, 0x007F2490, DueNow), MmSysErrInvalHandle);
  EXPECT_EQ(out->Reset(h), MmSysErrInvalHandle);
  EXPECT_EQ(out->Close(h), MmSysErrInvalHandle);
}

TEST(MidiOut, OpensWithEitherOutputAndMirrorsExpandedMessages) {
  // 0 lets both destinations work, 1 only the port, 2 only the synth.
  for (int working = 0; working < 3; ++working) {
    TSinkLog synth, port;
    auto out = NewMidiOut(
        {working == 1 ? Failing() : Working(synth), working == 2 ? Failing() : Working(port)});
    THMidiOut h = NoMidiOut;
    ASSERT_EQ(out->Open(&h), MmSysErrNoError);
    EXPECT_NE(h, NoMidiOut);
    EXPECT_EQ(out->ShortMsg(h, 0x007F2693, DueNow), MmSysErrNoError);
    EXPECT_EQ(out->ShortMsg(h, 0x00007F24, DueNow), MmSysErrNoError);
    EXPECT_EQ(out->Reset(h), MmSysErrNoError);
    EXPECT_EQ(out->Close(h), MmSysErrNoError);

    const std::vector<TBytes> expected = {{0x93, 0x26, 0x7F}, {0x93, 0x24, 0x7F}};
    for (const TSinkLog* log : {&synth, &port}) {
      const bool on = (log == &synth) ? working != 1 : working != 2;
      EXPECT_EQ(log->Messages, on ? expected : std::vector<TBytes>{}) << working;
      // The one Silence comes from Reset; Close adds none.
      EXPECT_EQ(log->Silences, on ? 1 : 0) << working;
      // `out` is still alive here, so the destruction counted was done by Close and not by the
      // output's own end.
      EXPECT_EQ(log->Destroyed, on ? 1 : 0) << "closing frees the outputs";
    }
  }
}

TEST(MidiOut, ClosedAndStaleHandlesHaveNoEffect) {
  TSinkLog log;
  auto out = NewMidiOut({Working(log)});
  THMidiOut first = NoMidiOut, second = NoMidiOut;
  ASSERT_EQ(out->Open(&first), MmSysErrNoError);
  EXPECT_EQ(out->Open(&second), MmSysErrAllocated) << "one open handle at a time";
  EXPECT_EQ(out->ShortMsg(first + 1, 0x007F2490, DueNow), MmSysErrInvalHandle);
  ASSERT_EQ(out->ShortMsg(first, 0x007F2490, DueNow), MmSysErrNoError);
  EXPECT_EQ(out->ShortMsg(first, 0x00007F24, DueNow), MmSysErrNoError);
  // The handle is good but the message is not, hence a different error; nothing reaches the sink,
  // so the count below stays at 2.
  EXPECT_EQ(out->ShortMsg(first, 0x000000F0, DueNow), MmSysErrInvalParam);
  ASSERT_EQ(out->Close(first), MmSysErrNoError);

  EXPECT_EQ(out->ShortMsg(first, 0x007F2490, DueNow), MmSysErrInvalHandle);
  EXPECT_EQ(out->Reset(first), MmSysErrInvalHandle);
  EXPECT_EQ(out->Close(first), MmSysErrInvalHandle);
  EXPECT_EQ(log.Messages.size(), 2u);
  EXPECT_EQ(log.Silences, 0);

  // A new handle starts without running status and never equals the stale one.
  ASSERT_EQ(out->Open(&second), MmSysErrNoError);
  EXPECT_NE(second, first);
  // If 0x90 had survived the reopening, this would expand to 0x90 0x24 0x7F and succeed.
  EXPECT_EQ(out->ShortMsg(second, 0x00007F24, DueNow), MmSysErrInvalParam);
  EXPECT_EQ(out->ShortMsg(first, 0x007F2490, DueNow), MmSysErrInvalHandle);
  EXPECT_EQ(log.Messages.size(), 2u);
}

// At the close every sink is told what the messages since the open left sounding, in full
// (running status expanded), before it goes; a reset in between ended what came before it.
TEST(MidiOut, CloseTellsEverySinkWhatIsStillSounding) {
  TSinkLog a, b;
  auto out = NewMidiOut({Working(a), Working(b)});
  THMidiOut h = NoMidiOut;
  ASSERT_EQ(out->Open(&h), MmSysErrNoError);
  out->ShortMsg(h, 0x007F2490, DueNow);  // note 36 on, channel 0
  out->Reset(h);
  out->ShortMsg(h, 0x007F2693,
                DueNow);  // notes 38 and 36 on, channel 3, the second in running status
  out->ShortMsg(h, 0x00007F24, DueNow);
  out->ShortMsg(h, 0x00002683, DueNow);  // 38 off
  // 0x23 is the single data byte; the message leaves no note on but marks channel 1 as used.
  out->ShortMsg(h, 0x000023C1, DueNow);  // a program change on channel 1
  ASSERT_EQ(out->Close(h), MmSysErrNoError);
  // Note 36 on channel 3 is the one note left. Channel 0 is still listed because Reset ends its
  // note but does not forget that the channel was used.
  const std::vector<TBytes> want = {{0x83, 36, 0}, {0xB0, 123, 0}, {0xB1, 123, 0}, {0xB3, 123, 0}};
  for (const TSinkLog* log : {&a, &b}) {
    EXPECT_EQ(log->Ends, 1);
    EXPECT_EQ(log->Ended, want);
    EXPECT_EQ(log->Destroyed, 1);
  }
  // A new open starts with nothing sounding.
  ASSERT_EQ(out->Open(&h), MmSysErrNoError);
  ASSERT_EQ(out->Close(h), MmSysErrNoError);
  // The size is unchanged, so the second close had nothing to end: the channels used were
  // forgotten as well as the notes, or more CC 123 messages would have been added.
  EXPECT_EQ(a.Ended.size(), want.size());
}

// A tick's clock, the time each message carries and word of the next tick go to every
// destination while open, and nowhere on a stale handle; a message sent due now stays due now.
TEST(MidiOut, EveryDestinationGetsTheTimeOfEachMessageAndTick) {
  TSinkLog a, b;
  auto out = NewMidiOut({Working(a), Working(b)});
  THMidiOut h = NoMidiOut;
  ASSERT_EQ(out->Open(&h), MmSysErrNoError);
  TTickTime tick;
  tick.DueNs = 5000;
  tick.PeriodNs = 80000000;
  tick.Index = 9;
  tick.Cue = TTickCue::Locate;
  out->ShortMsg(h, 0x007F2490, DueNow);
  out->TickClock(h, tick);
  out->ShortMsg(h, 0x007F2693, tick);
  out->ShortMsg(h, 0x00007F24, tick);  // running status keeps the time
  // `h + 1` was never handed out, so this call and the next must leave no trace in the logs.
  out->TickClock(h + 1, tick);
  out->ShortMsg(h + 1, 0x007F2490, tick);
  TTickTime next;
  next.DueNs = 123;
  next.PeriodNs = 80000000;
  out->NextTickAt(h, next);
  out->NextTickAt(h + 1, next);
  ASSERT_EQ(out->Close(h), MmSysErrNoError);
  out->NextTickAt(h, next);
  out->TickClock(h, tick);
  for (const TSinkLog* log : {&a, &b}) {
    // DueNow is recorded as 0. A fourth entry would mean that the message on the wrong handle got
    // through.
    EXPECT_EQ(log->Due, (std::vector<int64_t>{0, 5000, 5000}));
    // An assertion that stops the test, because the lines below index the first clock.
    ASSERT_EQ(log->Clocks.size(), 1u);
    EXPECT_EQ(log->Clocks[0].DueNs, 5000);
    EXPECT_EQ(log->Clocks[0].PeriodNs, 80000000);
    EXPECT_EQ(log->Clocks[0].Index, 9);
    EXPECT_EQ(log->Clocks[0].Cue, TTickCue::Locate);
    // Only the call made on the open handle counts; the one on `h + 1` and the one after Close are
    // dropped.
    EXPECT_EQ(log->NextTicks, std::vector<int64_t>{123});
  }
}

// The output is heard as late as its slowest destination; with none open, at once.
TEST(MidiOut, LatencyIsTheLargestOfTheOpenDestinations) {
  TSinkLog a, b;
  // The slower destination comes first, so an output that kept the last latency would give 5 ms
  // and one that added them 28 ms, instead of 23 ms.
  auto out = NewMidiOut({[&] { return std::make_unique<TRecordingSink>(a, 23000000); },
                         [&] { return std::make_unique<TRecordingSink>(b, 5000000); }});
  EXPECT_EQ(out->OutputLatencyNs(), 0);
  THMidiOut h = NoMidiOut;
  ASSERT_EQ(out->Open(&h), MmSysErrNoError);
  EXPECT_EQ(out->OutputLatencyNs(), 23000000);
  ASSERT_EQ(out->Close(h), MmSysErrNoError);
  EXPECT_EQ(out->OutputLatencyNs(), 0);
}

}  // namespace
