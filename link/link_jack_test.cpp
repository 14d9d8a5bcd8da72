// SPDX-License-Identifier: GPL-2.0-or-later
// lumigrid-link with a Link peer no one here wrote: LinkHut (ableton-link-utils), which plays a
// click on the session's beats into JACK, placed early by its playback latency so that it is
// heard on the beat. Both run on the test's own JACK server, their Link traffic inside the test's
// own network namespace. The transport the bridge publishes must put bar, beat and tempo on
// LinkHut's clicks; a stop from LinkHut stops it; SIGTERM gives the timebase back; without a
// server, or when it goes away, the bridge says so and ends with status 1.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/jack_testing.h"
#include "testsupport/link_peers.h"
#include "testsupport/wait_for.h"

namespace {

const char* const LinkHut = "/usr/bin/LinkHut";

bool Rolling(const TSeenCycle& c) {
  return c.State == JackTransportRolling && (c.Pos.valid & JackPositionBBT);
}

// The transport's beat (from 0 at 1|1|0) at `frame` of rolling cycle `c`.
double BeatAt(const TSeenCycle& c, uint32_t frame, double rate) {
  const double beats = double(c.Pos.bar - 1) * c.Pos.beats_per_bar + (c.Pos.beat - 1) +
                       c.Pos.tick / c.Pos.ticks_per_beat;
  return beats + double(int32_t(frame - c.Frame)) / rate * c.Pos.beats_per_minute / 60;
}

// What a program wrote to its log.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(LinkProgramTest, WithoutAJackServerSaysSoAndExitsOne) {
  if (UseRunningJackServer()) GTEST_SKIP() << "the running server cannot be missed";
  // Should a server answer after all, the session it would join stays in a network of our own.
  (void)EnterPrivateNetwork();
  UseAbsentJackServer();
  const std::string log = testing::TempDir() + "link-no-server.log";
  TPeerProcess bridge({LUMIGRID_LINK_PROGRAM}, {}, log);
  ASSERT_TRUE(bridge.Running());
  EXPECT_EQ(bridge.Wait(60), 1);
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("no JACK server"), std::string::npos) << text;
}

// Bad arguments end the program with status 2 and one line that says what is wrong, before it
// looks for a server; --help and --version answer on stdout, whatever follows them.
TEST(LinkProgramTest, AnswersItsArgumentsBeforeLookingForAServer) {
  // Should an argument be taken for good, the session stays in a network of our own.
  (void)EnterPrivateNetwork();
  UseAbsentJackServer();
  struct TCase {
    std::vector<std::string> Args;
    int Status;
    std::string Shown;  // all it printed, or the beginning of it for the help
  };
  const std::string usage = "usage: lumigrid-link [--quantum N]\n       lumigrid-link --help";
  const std::string bad = "lumigrid-link: ";
  const TCase cases[] = {
      {{"--help"}, 0, usage},
      {{"-h"}, 0, usage},
      {{"--quantum", "3", "--help", "--bogus"}, 0, usage},
      {{"--version"}, 0, "lumigrid-link " LUMIGRID_VERSION "\n"},
      {{"--quantum"}, 2, bad + "--quantum needs a number of beats from 1 to 16\n"},
      {{"--quantum", "0"}, 2, bad + "--quantum must be an integer from 1 to 16, not '0'\n"},
      {{"--quantum", "17"}, 2, bad + "--quantum must be an integer from 1 to 16, not '17'\n"},
      {{"--quantum", "4x"}, 2, bad + "--quantum must be an integer from 1 to 16, not '4x'\n"},
      {{"--quantum", ""}, 2, bad + "--quantum must be an integer from 1 to 16, not ''\n"},
      {{"--quantum", "99999999999"},
       2,
       bad + "--quantum must be an integer from 1 to 16, not '99999999999'\n"},
      {{"--quantum", "3", "--quantum", "3"}, 2, bad + "--quantum given more than once\n"},
      {{"-q", "3"}, 2, bad + "unknown option '-q' (try --help)\n"},
      {{"--quantum", "16", "extra"}, 2, bad + "unexpected argument 'extra' (try --help)\n"},
      {{"-"}, 2, bad + "unexpected argument '-' (try --help)\n"},
  };
  const std::string log = testing::TempDir() + "link-arguments.log";
  for (const TCase& c : cases) {
    std::vector<std::string> argv = {LUMIGRID_LINK_PROGRAM};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    std::string shown;
    for (const std::string& a : c.Args) shown += " '" + a + "'";
    TPeerProcess bridge(argv, {}, log);
    ASSERT_TRUE(bridge.Running());
    EXPECT_EQ(bridge.Wait(60), c.Status) << shown;
    const std::string text = ReadAll(log);
    EXPECT_EQ(text.substr(0, c.Status == 0 ? c.Shown.size() : std::string::npos), c.Shown) << shown;
  }
}

TEST(LinkProgramTest, LeadsTheTransportOnLinkHutsBeat) {
  if (access(LinkHut, X_OK) != 0) GTEST_SKIP() << "no LinkHut (package ableton-link-utils)";
  if (const std::string why = EnterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  TJackServer server;
  if (!server.Running()) GTEST_SKIP() << "no JACK server: " << PrivateJackRegistry();
  TClickListener ear;
  ASSERT_TRUE(ear.Good());
  TPeerProcess hut({LinkHut});
  ASSERT_TRUE(ear.Connect("LinkHut:out_1", "link-listener:click"));
  hut.Type("as");  // Link on, start/stop sync on
  TPeerProcess bridge({LUMIGRID_LINK_PROGRAM});
  // The bridge leads once the transport shows its tempo, LinkHut's 120.
  ASSERT_TRUE(WaitFor([&] {
    const TSeenCycle c = ear.Last();
    return (c.Pos.valid & JackPositionBBT) && c.Pos.beats_per_minute == 120 &&
           c.Pos.ticks_per_beat == 1920;
  }));

  hut.Type(" ");  // play
  ASSERT_TRUE(WaitFor([&] { return Rolling(ear.Last()); }));
  const size_t clicksAtStart = ear.Clicks().size();
  ASSERT_TRUE(WaitFor([&] { return ear.Clicks().size() >= clicksAtStart + 10; }));
  hut.Type(" ");  // stop
  ASSERT_TRUE(WaitFor([&] { return ear.Last().State == JackTransportStopped; }));

  const std::vector<TSeenCycle> cycles = ear.Cycles();
  const std::vector<THeardClick> clicks = ear.Clicks();
  // Where the first rolling cycle falls against the bar depends on when the session's start
  // reaches the bridge over the network, so bench/link_timing measures it; here every click must
  // fall on the transport's beats.
  size_t first = 0;
  while (first < cycles.size() && !Rolling(cycles[first])) ++first;
  ASSERT_LT(first, cycles.size());
  EXPECT_EQ(cycles[first].Pos.beats_per_bar, 4);
  // Every click heard while it rolled lies on a whole beat of the transport, the bar's click on
  // beat 1; the transport's and the click's frames are heard alike, both a playback latency on.
  int checked = 0;
  for (const THeardClick& click : clicks) {
    for (size_t i = first; i < cycles.size(); ++i) {
      const TSeenCycle& c = cycles[i];
      if (!Rolling(c) || int32_t(click.Frame - c.Frame) < 0 || click.Frame - c.Frame >= c.Frames)
        continue;
      const double beat = BeatAt(c, click.Frame, ear.Rate());
      const double whole = std::round(beat);
      EXPECT_NEAR(beat, whole, 0.125) << "click at frame " << click.Frame;
      EXPECT_EQ(std::fmod(whole, 4) == 0, click.Bar) << "click at beat " << beat;
      ++checked;
    }
  }
  EXPECT_GE(checked, 8);

  // SIGTERM: status 0, and the timebase is free again.
  EXPECT_EQ(bridge.Stop(SIGTERM), 0);
  ASSERT_TRUE(WaitFor([&] { return !(ear.Last().Pos.valid & JackPositionBBT); }));
  hut.Type("q");
}

// The server going away: the bridge leaves the session and ends with status 1 and a message.
TEST(LinkProgramTest, LeavesWhenTheServerGoesAway) {
  if (UseRunningJackServer()) GTEST_SKIP() << "the running server is not ours to stop";
  if (const std::string why = EnterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  TJackServer server;
  if (!server.Running()) GTEST_SKIP() << "no JACK server: " << PrivateJackRegistry();
  TClickListener ear;
  ASSERT_TRUE(ear.Good());
  const std::string log = testing::TempDir() + "link-server-gone.log";
  TPeerProcess bridge({LUMIGRID_LINK_PROGRAM}, {}, log);
  ASSERT_TRUE(WaitFor([&] { return (ear.Last().Pos.valid & JackPositionBBT) != 0; }));
  ear.Close();
  server.Stop();
  EXPECT_EQ(bridge.Wait(60), 1);
  const std::string text = ReadAll(log);
  EXPECT_NE(text.find("the JACK server went away"), std::string::npos) << text;
}

// SIGINT (Ctrl-C) and SIGTERM both end the bridge with status 0 and the timebase given back.
TEST(LinkProgramTest, EndsOnSigintAndSigtermGivingTheTimebaseBack) {
  if (const std::string why = EnterPrivateNetwork(); !why.empty()) GTEST_SKIP() << why;
  TJackServer server;
  if (!server.Running()) GTEST_SKIP() << "no JACK server: " << PrivateJackRegistry();
  TClickListener ear;
  ASSERT_TRUE(ear.Good());
  for (const int signal : {SIGINT, SIGTERM}) {
    TPeerProcess bridge({LUMIGRID_LINK_PROGRAM});
    ASSERT_TRUE(WaitFor([&] {
      const TSeenCycle c = ear.Last();
      return (c.Pos.valid & JackPositionBBT) && c.Pos.ticks_per_beat == 1920;
    })) << signal;
    EXPECT_EQ(bridge.Stop(signal), 0) << signal;
    EXPECT_TRUE(WaitFor([&] { return !(ear.Last().Pos.valid & JackPositionBBT); })) << signal;
  }
}
