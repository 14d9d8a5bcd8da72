// SPDX-License-Identifier: GPL-2.0-or-later
// The program itself, offscreen, on a machine whose only audio output is a JACK server of the
// test's own (no PulseAudio server to find, no ALSA device): the built-in synthesizer plays
// through its JACK client "fluidsynth". The server stops and starts again under its name: the
// synthesizer's outputs come back on the new server with the connections they had, and play; the
// MIDI port comes back beside them. At every moment of a restart, and with the server gone for
// good, a signal to end ends the program with exit status 0.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "platform/timer/periodic_timer.h"
#include "testsupport/jack_testing.h"
#include "testsupport/sync_peers.h"
#include "testsupport/wait_for.h"

namespace {

// When the signal to end comes.
enum class TMoment {
  Playing,         // on the first server, before any restart
  ServerStopping,  // as the server is being stopped
  ServerGone,      // once the server has stopped
  ServerKilled,    // once the server was killed
  ServerStarting,  // as soon as the new server answers, while the program looks for it
  Restarted,       // once the sound is back on the new server
  GoneForGood,     // after the restart, once the new server has stopped too
};

struct TCase {
  const char* Name;
  TMoment Moment;
};

constexpr TCase Cases[] = {
    {"playing", TMoment::Playing},
    {"server stopping", TMoment::ServerStopping},
    {"server gone", TMoment::ServerGone},
    {"server killed", TMoment::ServerKilled},
    {"new server starting", TMoment::ServerStarting},
    {"restarted", TMoment::Restarted},
    {"gone for good after a restart", TMoment::GoneForGood},
};

// Names the case in the test's name and its messages.
void PrintTo(const TCase& c, std::ostream* out) {
  *out << c.Name;
}

constexpr const char* Listener = "lumigrid-listener";
constexpr const char* ListenerInput = "lumigrid-listener:in";
constexpr const char* Left = "fluidsynth:left";
constexpr const char* Right = "fluidsynth:right";

// The program with no PulseAudio server (the address leads nowhere, and naming one keeps the
// client library from starting a server) and no ALSA configuration, so that JACK is its output.
std::unique_ptr<TPeerProcess> StartProgram() {
  return std::make_unique<TPeerProcess>(
      std::vector<std::string>{LUMIGRID_WINDOW_PROGRAM},
      std::vector<std::string>{"QT_QPA_PLATFORM=offscreen", "PULSE_SERVER=unix:/proc/none/pulse",
                               "ALSA_CONFIG_PATH=/dev/null"});
}

// Waits until `listener` has heard `frames` more frames of sound than now.
bool HearsMore(const TJackListener& listener, int64_t frames) {
  const int64_t want = listener.SoundFrames() + frames;
  return WaitFor([&] { return listener.SoundFrames() >= want; });
}

double MsSince(int64_t ns) {
  return double(MonotonicNs() - ns) / 1e6;
}

class JackRestartTest : public testing::TestWithParam<TCase> {};

TEST_P(JackRestartTest, SoundComesBackAndASignalEndsTheProgramWithStatusZero) {
  if (!PrivateJackRegistry().empty()) GTEST_SKIP() << PrivateJackRegistry();
  const TCase& c = GetParam();
  if (UseRunningJackServer() && c.Moment != TMoment::Playing)
    GTEST_SKIP() << "the server is the run's, not the test's to stop or restart";
  // A fifth of a second of sound at the server's rate.
  const int64_t heard = TJackServer::Rate / 5;
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    auto server = std::make_unique<TJackServer>();
    ASSERT_TRUE(server->Running());
    const std::string name = server->Name();
    auto listener = std::make_unique<TJackListener>(Listener);
    ASSERT_TRUE(listener->Running());
    auto program = StartProgram();
    ASSERT_TRUE(program->Running());
    ASSERT_TRUE(WaitFor([&] { return listener->PortExists(Right); })) << "no sound on JACK";
    // (The ports are there a moment before their client is active.)
    ASSERT_TRUE(WaitFor([&] { return listener->Hear(Left); }));
    // The right output goes where a user would put it: the server's playback ports.
    const bool playback = listener->PortExists("system:playback_2");
    if (playback) {
      ASSERT_TRUE(WaitFor([&] { return listener->Connect(Right, "system:playback_2"); }));
    }
    ASSERT_TRUE(HearsMore(*listener, heard));
    ASSERT_TRUE(listener->PortExists("LUMIGRID:out"));
    int status = -1;
    switch (c.Moment) {
      case TMoment::Playing:
        status = program->Stop(signal);
        break;
      case TMoment::ServerStopping:
        program->Signal(signal);
        server->Stop();
        status = program->Stop(0);
        break;
      case TMoment::ServerGone:
      case TMoment::ServerKilled:
        listener.reset();
        server->Stop(c.Moment == TMoment::ServerKilled);
        status = program->Stop(signal);
        break;
      case TMoment::ServerStarting:
      case TMoment::Restarted:
      case TMoment::GoneForGood: {
        listener.reset();
        server->Stop();
        server.reset();
        server = std::make_unique<TJackServer>(1024, name);
        ASSERT_TRUE(server->Running());
        const int64_t answered = MonotonicNs();
        if (c.Moment == TMoment::ServerStarting) {
          status = program->Stop(signal);
          break;
        }
        // A listener of the same name as before: the program connects to it again by itself.
        listener = std::make_unique<TJackListener>(Listener);
        ASSERT_TRUE(listener->Running());
        ASSERT_TRUE(WaitFor([&] { return listener->PortExists(Left); })) << "no sound back";
        const double back = MsSince(answered);
        ASSERT_TRUE(WaitFor([&] { return listener->Connected(Left, ListenerInput); }));
        ASSERT_TRUE(HearsMore(*listener, heard));
        const double sound = MsSince(answered);
        if (playback) {
          EXPECT_TRUE(WaitFor([&] { return listener->Connected(Right, "system:playback_2"); }));
        }
        EXPECT_TRUE(WaitFor([&] { return listener->PortExists("LUMIGRID:out"); }));
        std::printf("after the new server answered: outputs back in %.0f ms, sound in %.0f ms\n",
                    back, sound);
        if (c.Moment == TMoment::GoneForGood) {
          listener.reset();
          server->Stop();
        }
        status = program->Stop(signal);
        break;
      }
    }
    EXPECT_EQ(status, 0) << "the program's exit status (128 + a signal's number)";
  }
}

INSTANTIATE_TEST_SUITE_P(Moments, JackRestartTest, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<TCase>& info) {
                           std::string name;
                           for (const char* p = info.param.Name; *p != 0; ++p)
                             if (*p != ' ') name += *p;
                           return name;
                         });

}  // namespace
