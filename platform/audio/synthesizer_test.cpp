// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/audio/synthesizer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/live_output.h"
#include "platform/timer/periodic_timer.h"
#include "testsupport/tick_send.h"
#include "testsupport/wait_for.h"

namespace {

constexpr double NsPerFrame = 1e9 / SynthSampleRate;

// Plays `callbacks` driver callbacks of `period` frames; `wallOf(k)` is the wall time of callback
// k. Messages stamped between two callbacks are first seen by the later one; for each, records
// the latency it gets (due frame minus stamp, in frames) and whether it comes too late (due
// before the first frame that callback renders). Callbacks before `from` only train the clock.
// The output reports a gap just before callback `gapAt`.
struct TLatencies {
  std::vector<double> Latency;
  int Late = 0;
};
TLatencies Simulate(int64_t latency, int period, int from, int callbacks,
                    const std::function<int64_t(int)>& wallOf, int gapAt = -1) {
  TStampClock clock(latency, SynthSampleRate);
  TLatencies out;
  for (int k = 0; k < callbacks; ++k) {
    const int64_t frame = int64_t(k) * period;
    if (k == gapAt) clock.Resync();
    clock.Observe(wallOf(k), frame + period, period);
    if (k <= from) continue;
    for (int i = 0; i < 5; ++i) {
      const int64_t stamp = wallOf(k - 1) + (wallOf(k) - wallOf(k - 1)) * i / 5;
      const int64_t due = clock.DueFrame(stamp);
      out.Latency.push_back(double(due) - double(stamp) / NsPerFrame);
      if (due < frame) ++out.Late;
    }
  }
  return out;
}

double Spread(const std::vector<double>& v) {
  const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
  return *hi - *lo;
}

TEST(StampClock, GivesEveryMessageTheSameLatencyWhateverTheCallbackTiming) {
  constexpr int Period = 1024;
  constexpr int64_t Base = 1'000'000'000'000;
  auto at = [&](int64_t frame) { return Base + int64_t(double(frame) * NsPerFrame); };
  auto jitter = [](int k) { return int64_t(k * 7 % 11) * 500'000; };  // 0..5 ms late, uneven

  TLatencies steady = Simulate(2 * Period, Period, 12, 400,
                               [&](int k) { return at(int64_t(k) * Period) + jitter(k); });
  EXPECT_LT(Spread(steady.Latency), 8.0) << "frames";
  EXPECT_EQ(steady.Late, 0);

  // A driver that asks for four periods at once, each burst when the previous one has played.
  TLatencies bursty =
      Simulate(4 * Period, Period, 12, 400, [&](int k) { return at(int64_t(k / 4) * 4 * Period); });
  EXPECT_LT(Spread(bursty.Latency), 8.0) << "frames";
  EXPECT_EQ(bursty.Late, 0);

  // A device that stalls for 300 ms at callback 100 and then carries on: the clock starts again
  // from where the device is.
  auto stalled = [&](int k) {
    return at(int64_t(k) * Period) + (k >= 100 ? 300'000'000 : 0) + jitter(k);
  };
  EXPECT_LT(Spread(Simulate(2 * Period, Period, 12, 100, stalled).Latency), 8.0);
  TLatencies after = Simulate(2 * Period, Period, 120, 400, stalled);
  EXPECT_LT(Spread(after.Latency), 8.0) << "settled again after the stall";
  EXPECT_EQ(after.Late, 0);

  // One callback 100 ms late, and the driver catching up at once: the mapping stays put.
  auto late = [&](int k) {
    const int64_t t = at(int64_t(k) * Period) + jitter(k);
    return k >= 100 && k <= 104 ? std::max(t, at(100 * Period) + 100'000'000) : t;
  };
  EXPECT_LT(Spread(Simulate(2 * Period, Period, 12, 400, late).Latency), 8.0);
}

double Mean(const std::vector<double>& v) {
  double sum = 0;
  for (double x : v) sum += x;
  return sum / double(v.size());
}

TEST(StampClock, FollowsTheDeviceAtOnceWhenTheOutputReportsAGap) {
  // The output underruns just before callback 100. Either the server plays on later by the gap
  // (each frame from then on is heard 40 ms later), or it skips what came late and a few
  // callbacks come late at once. With the gap reported, the messages after it keep the latency
  // they had before, counted from when the frames are heard, from the next callback or once the
  // late ones are made up for: no quarter-second wait on the old mapping.
  constexpr int Period = 512;
  constexpr int64_t Base = 1'000'000'000'000;
  auto at = [&](int64_t frame) { return Base + int64_t(double(frame) * NsPerFrame); };
  auto jitter = [](int k) { return int64_t(k % 11 == 0 ? 0 : 300'000); };
  const struct {
    const char* Name;
    std::function<int64_t(int)> WallOf;
    int SettledFrom;     // the first callback whose messages must keep the latency
    double ShiftFrames;  // how much later the frames after the gap are heard
  } cases[] = {
      {"played on later",
       [&](int k) { return at(int64_t(k) * Period) + (k >= 100 ? 40'000'000 : 0) + jitter(k); },
       101, 40e-3 * SynthSampleRate},
      {"late callbacks, made up for",
       [&](int k) {
         const int64_t t = at(int64_t(k) * Period) + jitter(k);
         return k >= 100 && k <= 103 ? at(100 * Period) + 45'000'000 : t;
       },
       104, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TLatencies before = Simulate(3 * Period, Period, 12, 100, c.WallOf, 100);
    const TLatencies after = Simulate(3 * Period, Period, c.SettledFrom, 200, c.WallOf, 100);
    EXPECT_LT(Spread(before.Latency), 30.0) << "frames";
    EXPECT_LT(Spread(after.Latency), 30.0) << "frames";
    EXPECT_NEAR(Mean(after.Latency) + c.ShiftFrames, Mean(before.Latency), 30.0) << "frames";
    EXPECT_EQ(after.Late, 0);
  }
}

// A server that plays frame f at Base + f / rate, asks for audio whenever its buffer has drained
// by `request` frames and then takes what fills it again, after `delayNs(k)` for write k. The
// buffer is `before` frames until write 300 and `after` from then on. Messages are stamped every
// 0.7 ms and reach the synthesizer up to 10 ms after their stamp. Records, for the messages
// stamped once the buffer has settled, how long after its stamp each is heard (frames), and
// whether it came a block or more after the write that held its frame.
TLatencies Serve(int64_t latency, int request, int before, int after,
                 const std::function<int64_t(int)>& delayNs) {
  constexpr int64_t Base = 1'000'000'000'000;
  constexpr int Writes = 600;
  auto heardAt = [](double frame) { return double(Base) + frame * NsPerFrame; };
  TStampClock clock(latency, SynthSampleRate);
  TLatencies out;
  int64_t written = 0;
  int64_t nextStamp = Base;
  int64_t lastArrival = 0;       // messages arrive in the order they were stamped
  std::vector<int64_t> waiting;  // stamps sent and not yet applied
  for (int k = 0; k < Writes; ++k) {
    const int buffer = k < 300 ? before : after;
    const int64_t askedAt =
        int64_t(heardAt(double(std::max<int64_t>(0, written - buffer + request))));
    const int64_t now = askedAt + delayNs(k);
    const int64_t end = int64_t(double(now - Base) / NsPerFrame) + buffer;
    if (end <= written) continue;
    clock.Observe(now, end, int(end - written));
    for (;; nextStamp += 700'000) {
      const int64_t lateBy = (nextStamp / 700'000 % 15) * 700'000;  // 0..9.8 ms
      const int64_t arrival = std::max(lastArrival, nextStamp + lateBy);
      if (arrival > now) break;
      lastArrival = arrival;
      waiting.push_back(nextStamp);
    }
    std::erase_if(waiting, [&](int64_t stamp) {
      const int64_t due = clock.DueFrame(stamp);
      if (due >= end) return false;
      if (k >= 20 && (k < 280 || k >= 340)) {
        out.Latency.push_back((heardAt(double(due)) - double(stamp)) / NsPerFrame);
        if (due + SynthBlock <= written) ++out.Late;  // as the synthesizer counts them
      }
      return true;
    });
    written = end;
  }
  return out;
}

TEST(StampClock, MessagesAreHeardTheLatencyAndTheBufferAfterTheirStampWhateverTheServerAsksFor) {
  // A message must be heard exactly the stamp latency plus the server's buffer after its stamp,
  // which is what the output reports, whether the server asks for a little at a time or for
  // most of its buffer at once, and when an underrun has grown the buffer.
  constexpr int64_t Latency = 882;                                    // 20 ms
  auto jitter = [](int k) { return int64_t(k * 7 % 13) * 400'000; };  // 0..4.8 ms late
  const struct {
    const char* Name;
    int Request, Before, After;
  } cases[] = {
      {"small requests", 512, 2646, 2646},
      {"large requests", 1622, 2646, 2646},
      {"most of the buffer at once", 4935, 5953, 5953},
      {"grown buffer", 1622, 2646, 5953},
      {"grown to half a second", 4935, 5953, 22050},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TLatencies run = Serve(Latency, c.Request, c.Before, c.After, jitter);
    ASSERT_FALSE(run.Latency.empty());
    const auto [lo, hi] = std::minmax_element(run.Latency.begin(), run.Latency.end());
    const double before = double(Latency + c.Before), after = double(Latency + c.After);
    EXPECT_GE(*lo, std::min(before, after) - 2) << "frames";
    EXPECT_LE(*hi, std::max(before, after) + 2) << "frames";
    const TLatencies settled = Serve(Latency, c.Request, c.After, c.After, jitter);
    EXPECT_LT(Spread(settled.Latency), 4.0) << "frames";
    EXPECT_NEAR(Mean(settled.Latency), after, 2.0) << "frames";
    EXPECT_EQ(run.Late, 0);
  }
}

// The synthesizer on the virtual clock, or a skip when the SoundFont is not installed.
std::unique_ptr<TSynth> VirtualSynth() {
  std::string error;
  auto synth = TSynth::New(TSynthClock::Virtual, DefaultSoundFont, 0, &error);
  EXPECT_TRUE(synth != nullptr || access(DefaultSoundFont, F_OK) != 0) << error;
  return synth;
}

double Rms(const std::vector<float>& v, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += double(v[i]) * v[i];
  return std::sqrt(sum / double(to - from));
}

TEST(Synth, MissingSoundFontNamesThePackage) {
  std::string error;
  EXPECT_EQ(TSynth::New(TSynthClock::Virtual, "/nonexistent/x.sf2", 0, &error), nullptr);
  EXPECT_NE(error.find("fluid-soundfont-gm"), std::string::npos) << error;
}

TEST(Synth, VirtualClockPlaysAMessageFromTheNextRenderAndSilenceEndsIt) {
  auto synth = VirtualSynth();
  if (synth == nullptr) GTEST_SKIP() << "no SoundFont";
  constexpr int N = 4096;
  std::vector<float> left(N), right(N);

  synth->Render(left.data(), right.data(), N);
  EXPECT_LT(Rms(left, 0, N), 1e-6) << "nothing sent, nothing heard";

  const uint8_t trumpet[2] = {0xC8, 56};
  const uint8_t on[3] = {0x98, 60, 127};
  synth->Send(trumpet, 2, DueNow);
  synth->Send(on, 3, DueNow);
  EXPECT_EQ(synth->RenderedFrames(), N);
  synth->Render(left.data(), right.data(), N);
  EXPECT_GT(Rms(left, 0, 2 * SynthBlock), 0.0) << "sounds from the first block";
  const double held = Rms(left, N - 512, N);
  EXPECT_GT(held, 1e-2) << "and holds";

  // The silence fades the note out over FadeFrames instead of cutting it.
  synth->Silence();
  synth->Render(left.data(), right.data(), N);
  constexpr int Fade = TSynth::FadeFrames;
  EXPECT_GT(Rms(left, 0, SynthBlock), held / 2) << "no cut at the silence";
  EXPECT_LT(Rms(left, Fade / 2, Fade / 2 + SynthBlock), Rms(left, 0, SynthBlock) / 4);
  EXPECT_LT(Rms(left, Fade - SynthBlock, Fade), held / 300) << "down by 50 dB at the end";
  synth->Render(left.data(), right.data(), N);
  EXPECT_LT(Rms(left, N / 2, N), held / 10) << "silenced: only the reverb's tail is left";
  EXPECT_EQ(synth->LateMessages(), 0);
  EXPECT_EQ(synth->DroppedMessages(), 0);
}

// Magnitudes of the first eight harmonics of middle C in v, scaled to sum 1: the timbre.
std::vector<double> Timbre(const std::vector<float>& v) {
  std::vector<double> h;
  double sum = 0;
  for (int k = 1; k <= 8; ++k) {
    const double w = 2 * std::numbers::pi * 261.63 * k / SynthSampleRate;
    double re = 0, im = 0;
    for (size_t i = 0; i < v.size(); ++i)
      re += v[i] * std::cos(w * i), im += v[i] * std::sin(w * i);
    h.push_back(std::hypot(re, im));
    sum += h.back();
  }
  for (double& x : h) x /= sum;
  return h;
}

double Distance(const std::vector<double>& a, const std::vector<double>& b) {
  double d = 0;
  for (size_t i = 0; i < a.size(); ++i) d += std::fabs(a[i] - b[i]);
  return d;
}

TEST(Synth, SilenceKeepsTheInstruments) {
  // Middle C on colour 8's channel: struck on a fresh synthesizer with the trumpet, struck again
  // after a silence and a second of quiet, and struck with the channel's default piano. The
  // second must have the trumpet's timbre, not the piano's.
  auto fresh = VirtualSynth();
  auto silenced = VirtualSynth();
  auto piano = VirtualSynth();
  if (fresh == nullptr || silenced == nullptr || piano == nullptr) GTEST_SKIP() << "no SoundFont";
  constexpr int N = 8192;
  const uint8_t trumpet[2] = {0xC8, 56}, on[3] = {0x98, 60, 127}, off[3] = {0x88, 60, 0};
  std::vector<float> a(N), b(N), c(N), right(N), quiet(SynthSampleRate);

  fresh->Send(trumpet, 2, DueNow);
  fresh->Send(on, 3, DueNow);
  fresh->Render(a.data(), right.data(), N);

  silenced->Send(trumpet, 2, DueNow);
  silenced->Send(on, 3, DueNow);
  silenced->Render(b.data(), right.data(), N);
  silenced->Send(off, 3, DueNow);
  silenced->Silence();
  silenced->Render(quiet.data(), quiet.data(), int(quiet.size()));
  silenced->Send(on, 3, DueNow);
  silenced->Render(b.data(), right.data(), N);

  piano->Send(on, 3, DueNow);
  piano->Render(c.data(), right.data(), N);

  const double same = Distance(Timbre(a), Timbre(b)), other = Distance(Timbre(a), Timbre(c));
  EXPECT_LT(same, other / 4) << same << " vs " << other;
}

TEST(Synth, WhatIsSentWhileTheOutputIsAwayIsTakenUnheardButItsInstrumentsStay) {
  // A note sounds when the output goes away (its JACK server stopped); meanwhile the program sends
  // an instrument, a note and thousands more notes than the queue holds. When the output comes
  // back the old note has ended, no note sent meanwhile sounds, none was dropped, and the channel
  // plays the instrument sent.
  auto synth = VirtualSynth();
  if (synth == nullptr) GTEST_SKIP() << "no SoundFont";
  constexpr int N = 4096;
  std::vector<float> left(N), right(N);
  const uint8_t on[3] = {0x98, 60, 127}, off[3] = {0x88, 60, 0}, trumpet[2] = {0xC8, 56};
  synth->Send(on, 3, DueNow);
  synth->Render(left.data(), right.data(), N);
  const double held = Rms(left, N - 512, N);
  ASSERT_GT(held, 1e-2);
  const std::string piano = synth->InstrumentName(8);
  synth->Send(trumpet, 2, DueNow);
  for (int i = 0; i < 20000; ++i) {
    synth->Send(i % 2 == 0 ? on : off, 3, DueNow);
    if (i % 1000 == 999) synth->PassUnheard();
  }
  synth->PassUnheard();
  EXPECT_EQ(synth->PendingMessages(), 0);
  synth->Render(left.data(), right.data(), N);
  EXPECT_LT(Rms(left, 0, N), held / 10) << "nothing from before or sent meanwhile, only reverb";
  EXPECT_NE(synth->InstrumentName(8), piano);
  synth->Send(on, 3, DueNow);
  synth->Render(left.data(), right.data(), N);
  EXPECT_GT(Rms(left, N - 512, N), 1e-2) << "a note sent once it is back sounds";
  EXPECT_EQ(synth->DroppedMessages(), 0);
}

TEST(Synth, SendersOnTwoThreadsAndTheRenderThreadShareTheQueueSafely) {
  // The live arrangement: the timer thread sends, the window thread silences, the audio thread
  // renders. On the wall clock with no latency every message is due at once.
  std::string error;
  auto synth = TSynth::New(TSynthClock::Wall, DefaultSoundFont, 0, &error);
  if (synth == nullptr) GTEST_SKIP() << error;
  constexpr int Notes = 400, Silences = 40;
  std::atomic<bool> sending{true};
  std::thread audio([&] {
    std::vector<float> left(256), right(256);
    while (sending.load() || synth->PendingMessages() > 0)
      synth->Render(left.data(), right.data(), 256);
  });
  std::thread window([&] {
    for (int i = 0; i < Silences; ++i) {
      synth->Silence();
      std::this_thread::yield();
    }
  });
  for (int i = 0; i < Notes; ++i) {
    const uint8_t on[3] = {0x96, uint8_t(40 + i % 40), 127}, off[3] = {0x86, on[1], 0};
    synth->Send(on, 3, DueNow);
    synth->Send(off, 3, DueNow);
  }
  window.join();
  sending = false;
  audio.join();
  EXPECT_EQ(synth->PendingMessages(), 0);
  EXPECT_EQ(synth->DroppedMessages(), 0);
}

// Renders `synth` in 512-frame periods until its background load has completed, as an audio
// driver would; false when it has not within a minute. Every period must be silent.
bool RenderUntilLoaded(TSynth& synth) {
  std::vector<float> left(512), right(512);
  for (int i = 0; i < 60000 && !synth.Loaded(); ++i) {
    synth.Render(left.data(), right.data(), 512);
    EXPECT_LT(Rms(left, 0, 512), 1e-9) << "nothing plays before the SoundFont is there";
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return synth.Loaded();
}

TEST(Synth, ChannelMessagesSentBeforeTheSoundFontLoadsTakeEffectOnceItIsThere) {
  // Ten channels are given their instruments and a note is struck while no SoundFont is loaded,
  // as the program does right after opening the output. Once the font is there every channel
  // must play what a synthesizer that had the font from the start plays after the same messages;
  // the early note stays silent, and a note struck after the load sounds.
  std::string error;
  auto early = TSynth::NewWithoutSoundFont(TSynthClock::Virtual, DefaultSoundFont, 0, &error);
  auto reference = VirtualSynth();
  if (early == nullptr || reference == nullptr) GTEST_SKIP() << "no SoundFont: " << error;
  const uint8_t programs[10] = {35, 3, 18, 28, 55, 104, 115, 107, 56, 16};  // channel 9: drums
  const uint8_t bankMsb[3] = {0xB1, 0, 0}, bend[3] = {0xE2, 0, 0x50}, earlyOn[3] = {0x90, 60, 127};
  for (TSynth* s : {early.get(), reference.get()}) {
    s->Send(bankMsb, 3, DueNow);
    for (uint8_t ch = 0; ch < 10; ++ch) {
      const uint8_t change[2] = {uint8_t(0xC0 | ch), programs[ch]};
      s->Send(change, 2, DueNow);
    }
    s->Send(bend, 3, DueNow);
  }
  early->Send(earlyOn, 3, DueNow);
  constexpr int N = 4096;
  std::vector<float> left(N), right(N);
  early->Render(left.data(), right.data(), N);  // before the load has even begun
  EXPECT_LT(Rms(left, 0, N), 1e-9);

  const int64_t loads = SynthSoundFontLoads();
  early->LoadInBackground();
  ASSERT_TRUE(RenderUntilLoaded(*early));
  EXPECT_EQ(SynthSoundFontLoads(), loads + 1);
  early->Render(left.data(), right.data(), N);
  EXPECT_LT(Rms(left, 0, N), 1e-6) << "the note struck before the load does not sound";
  reference->Render(left.data(), right.data(), N);

  for (int ch = 0; ch < 10; ++ch) {
    EXPECT_NE(reference->InstrumentName(ch), "") << ch;
    EXPECT_EQ(early->InstrumentName(ch), reference->InstrumentName(ch)) << "channel " << ch;
  }
  EXPECT_NE(early->InstrumentName(0), early->InstrumentName(15)) << "program 35, not the piano";

  const uint8_t on[3] = {0x90, 60, 127};
  early->Send(on, 3, DueNow);
  early->Render(left.data(), right.data(), N);
  EXPECT_GT(Rms(left, N - 512, N), 1e-2) << "a note after the load sounds";
  EXPECT_EQ(early->LateMessages(), 0);
  EXPECT_EQ(early->DroppedMessages(), 0);
}

// Read calls this thread has made so far (/proc/thread-self/io, syscr); reading it is one more.
int64_t ReadCalls() {
  const int fd = open("/proc/thread-self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char text[512] = {};
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  const char* at = n > 0 ? std::strstr(text, "syscr: ") : nullptr;
  return at != nullptr ? std::atoll(at + 7) : -1;
}

TEST(Synth, ProgramChangesSentBeforeTheLoadReadNoFileWhereTheyAreApplied) {
  // The program's instruments are chosen before the SoundFont is there. With samples loaded as
  // instruments are chosen, the render that applies those changes would read each instrument's
  // samples from the file on the real-time thread; the loader reads them first instead.
  std::string error;
  auto synth = TSynth::NewWithoutSoundFont(TSynthClock::Virtual, DefaultSoundFont, 0, &error);
  if (synth == nullptr) GTEST_SKIP() << "no SoundFont: " << error;
  if (ReadCalls() < 0) GTEST_SKIP() << "no /proc/thread-self/io to count read calls";
  const uint8_t programs[10] = {35, 3, 18, 28, 55, 104, 115, 107, 56, 16};
  for (uint8_t ch = 0; ch < 10; ++ch) {
    const uint8_t change[2] = {uint8_t(0xC0 | ch), programs[ch]};
    synth->Send(change, 2, DueNow);
  }
  synth->LoadInBackground();
  ASSERT_TRUE(WaitFor([&] { return synth->Loaded(); }));
  constexpr int N = 512;
  std::vector<float> left(N), right(N);
  const int64_t before = ReadCalls();
  synth->Render(left.data(), right.data(), N);  // applies the ten changes
  const int64_t reads = ReadCalls() - before - 1;
  EXPECT_EQ(reads, 0) << "read calls while the changes were applied";
  auto reference = VirtualSynth();
  ASSERT_NE(reference, nullptr);
  for (uint8_t ch = 0; ch < 10; ++ch) {
    const uint8_t change[2] = {uint8_t(0xC0 | ch), programs[ch]};
    reference->Send(change, 2, DueNow);
  }
  reference->Render(left.data(), right.data(), N);
  for (int ch = 0; ch < 10; ++ch)
    EXPECT_EQ(synth->InstrumentName(ch), reference->InstrumentName(ch)) << "channel " << ch;
}

TEST(Synth, NotesThatFellDueDuringTheLoadSoundIfTheLoadEndsWithinTheirLatency) {
  // A start where the first tick's notes come before the SoundFont is there: they play once it
  // is, unless their moment passed more than the latency ago or a silence ended them.
  constexpr int64_t Latency = 4096;  // frames
  struct TCase {
    const char* Name;
    int FramesBeforeLoad;  // rendered while loading, past the note's moment
    bool Silenced;         // a silence follows the note during the load
    bool Sounds;
  } cases[] = {
      {"load ends within the latency", 1024, false, true},
      {"load ends after the latency", 8192, false, false},
      {"silenced during the load", 1024, true, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string error;
    auto synth =
        TSynth::NewWithoutSoundFont(TSynthClock::Virtual, DefaultSoundFont, Latency, &error);
    if (synth == nullptr) GTEST_SKIP() << error;
    const uint8_t organ[2] = {0xC0, 19}, on[3] = {0x90, 60, 127};
    synth->Send(organ, 2, DueNow);
    synth->Send(on, 3, DueNow);
    if (c.Silenced) synth->Silence();
    std::vector<float> left(8192), right(8192);
    synth->Render(left.data(), right.data(), c.FramesBeforeLoad);
    synth->LoadInBackground();
    for (int i = 0; i < 60000 && !synth->Loaded(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(synth->Loaded());
    synth->Render(left.data(), right.data(), 4096);
    EXPECT_EQ(Rms(left, 2048, 4096) > 1e-2, c.Sounds);
    EXPECT_EQ(synth->LateMessages(), c.Sounds ? 1 : 0) << "a note played late is counted";
  }
}

TEST(Synth, FadeOutEndsTheSoundSmoothlyAndForGood) {
  auto synth = VirtualSynth();
  if (synth == nullptr) GTEST_SKIP() << "no SoundFont";
  constexpr int N = 4 * TSynth::FadeFrames;
  std::vector<float> left(N), right(N);
  const uint8_t organ[2] = {0xC0, 19}, on[3] = {0x90, 60, 127};
  synth->Send(organ, 2, DueNow);
  synth->Send(on, 3, DueNow);
  synth->Render(left.data(), right.data(), N);
  const double held = Rms(left, N - 512, N);
  ASSERT_GT(held, 1e-2);

  synth->FadeOut();
  EXPECT_FALSE(synth->FadedOut());
  synth->Render(left.data(), right.data(), N);
  EXPECT_TRUE(synth->FadedOut());
  constexpr int Fade = TSynth::FadeFrames;
  EXPECT_GT(Rms(left, 0, SynthBlock), held / 2) << "no cut when the fade begins";
  EXPECT_LT(Rms(left, Fade - SynthBlock, Fade), held / 300) << "down by 50 dB at its end";
  EXPECT_EQ(Rms(left, Fade, N), 0.0) << "then nothing, not even the reverb's tail";

  synth->Send(on, 3, DueNow);
  synth->Render(left.data(), right.data(), N);
  EXPECT_EQ(Rms(left, 0, N), 0.0) << "a note after the end does not sound";
}

// Sends a note from each timer callback to `Synth`. Timer thread.
struct TLateTicks {
  TSynth* Synth;
  std::atomic<int> Sent{0};
  // A tick as the engine runs it: told its due moment first, then its messages.
  static void OnTick(uint32_t, uint32_t, uintptr_t user, int64_t due, int64_t period) {
    auto* t = reinterpret_cast<TLateTicks*>(user);
    const uint8_t on[3] = {0x90, uint8_t(60 + t->Sent % 12), 100};
    SendAsTick(*t->Synth, due, period, t->Sent, on, 3);
    t->Sent.fetch_add(1);
  }
};

TEST(Synth, ATickRunningLateIsStampedWithTheMomentItWasDue) {
  // The synthesizer is rendered up to the present all the time, with no latency, while timer
  // callbacks run up to 40 ms late. Stamped with their due moments, the notes of late callbacks
  // fall due before they arrive and are counted late; stamped when sent, none would be.
  std::string error;
  auto synth = TSynth::New(TSynthClock::Wall, DefaultSoundFont, 0, &error);
  if (synth == nullptr) GTEST_SKIP() << error;
  constexpr int Notes = 20;
  TLateTicks ticks{synth.get()};
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<float> left(SynthBlock), right(SynthBlock);
    const int64_t start = MonotonicNs();
    while (!done.load()) {
      const int64_t now = (MonotonicNs() - start) * SynthSampleRate / 1000000000;
      while (synth->RenderedFrames() + SynthBlock <= now)
        synth->Render(left.data(), right.data(), SynthBlock);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  SetInjectedLateness(40000);
  const uint32_t id = SystemTimer().SetEvent(20, 1, &TLateTicks::OnTick,
                                             reinterpret_cast<uintptr_t>(&ticks), TimePeriodic);
  ASSERT_NE(id, 0u);
  while (ticks.Sent.load() < Notes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  SystemTimer().KillEvent(id);
  SetInjectedLateness(0);
  // A silence from the window, stamped now, and then a tick's note stamped with an earlier due
  // moment: the queue stays in order and both are applied.
  synth->Silence();
  TLateTicks::OnTick(0, 0, reinterpret_cast<uintptr_t>(&ticks), 0, 0);
  while (synth->PendingMessages() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done = true;
  audio.join();
  EXPECT_GE(synth->LateMessages(), Notes / 4);
  EXPECT_EQ(synth->DroppedMessages(), 0);
}

TEST(Synth, EachMessageWaitsForTheMomentItCarries) {
  // Sent together, a message due now plays as soon as it is rendered, one that carries a tick due
  // in 10 s waits for it, however far ahead (here 4 s at most) the renders run.
  std::string error;
  auto synth = TSynth::New(TSynthClock::Wall, DefaultSoundFont, 0, &error);
  if (synth == nullptr) GTEST_SKIP() << error;
  std::vector<float> left(512), right(512);
  synth->Render(left.data(), right.data(), 512);
  const uint8_t now[3] = {0x90, 60, 127}, later[3] = {0x90, 64, 127};
  TTickTime tick;
  tick.DueNs = MonotonicNs() + 10'000'000'000;
  tick.PeriodNs = 180'000'000;
  synth->Send(now, 3, DueNow);
  synth->Send(later, 3, tick);
  for (int i = 0; i < 375 && synth->PendingMessages() > 1; ++i)
    synth->Render(left.data(), right.data(), 512);
  EXPECT_EQ(synth->PendingMessages(), 1);
  constexpr int N = 4096;
  std::vector<float> more(N), moreRight(N);
  synth->Render(more.data(), moreRight.data(), N);
  EXPECT_GT(Rms(more, N - 512, N), 1e-3) << "the message due now sounds";
  EXPECT_EQ(synth->PendingMessages(), 1);
}

TEST(Synth, DestroyedWhileItsSoundFontLoadsOrAfterALoadFails) {
  // The synthesizer goes away in the middle of a load, with and without an audio thread that
  // rendered during it, and after a load that failed on a file that is not a SoundFont. Run under
  // the sanitizers, this shows the loader is waited for and never races the renderer.
  std::string junk = (std::filesystem::temp_directory_path() / "lumigrid-junk-XXXXXX").string();
  const int fd = mkstemp(junk.data());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "RIFF....not a SoundFont", 23), 23);
  close(fd);
  struct TCase {
    const char* Font;
    bool Render;
  } cases[] = {{DefaultSoundFont, false}, {DefaultSoundFont, true}, {junk.c_str(), true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Font);
    std::string error;
    auto synth = TSynth::NewWithoutSoundFont(TSynthClock::Wall, c.Font, 0, &error);
    if (synth == nullptr) GTEST_SKIP() << error;
    synth->LoadInBackground();
    if (c.Render) {
      std::thread audio([&] {
        std::vector<float> left(256), right(256);
        for (int i = 0; i < 200; ++i) {
          const uint8_t change[2] = {0xC3, uint8_t(i % 128)}, on[3] = {0x93, 60, 100};
          synth->Send(change, 2, DueNow);
          synth->Send(on, 3, DueNow);
          synth->Render(left.data(), right.data(), 256);
        }
      });
      audio.join();
    }
    synth.reset();
  }
  unlink(junk.c_str());
}

TEST(LiveSynth, NoAudioOutputMeansTheSoundFontIsNeverLoaded) {
  const int64_t loads = SynthSoundFontLoads();
  const char* none[] = {"no-such-driver"};
  EXPECT_EQ(OpenLiveSynth(none), nullptr);
  EXPECT_EQ(SynthSoundFontLoads(), loads);
}

}  // namespace
