// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/qt/termination.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>

namespace {

// Runs the event loop until `closes` passes `before`, for at most `ms`; whether it did.
bool ClosesWithin(const int& closes, int before, int ms) {
  QElapsedTimer waited;
  waited.start();
  while (closes == before && waited.elapsed() < ms) QCoreApplication::processEvents();
  return closes > before;
}

// Each test runs in a process of its own (ctest), so each installs the handlers once.
class Termination : public ::testing::Test {
 protected:
  int Argc = 1;
  char Name[17] = "termination_test";
  char* Argv[2] = {Name, nullptr};
  QCoreApplication App{Argc, Argv};
  int Closes = 0;
};

TEST_F(Termination, EachSignalClosesThroughTheEventLoop) {
  CloseOnTerminationSignals([this] { ++Closes; });
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const int before = Closes;
    ASSERT_EQ(raise(signal), 0) << "the process survives the signal";
    EXPECT_EQ(Closes, before) << "nothing is done inside the handler";
    EXPECT_TRUE(ClosesWithin(Closes, before, 10000));
    EXPECT_EQ(Closes, before + 1);
  }
}

TEST_F(Termination, ASignalIgnoredAtStartStaysIgnored) {
  // Started under nohup: a hang-up must not end the program.
  signal(SIGHUP, SIG_IGN);
  CloseOnTerminationSignals([this] { ++Closes; });
  ASSERT_EQ(raise(SIGHUP), 0);
  EXPECT_FALSE(ClosesWithin(Closes, 0, 200));
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(ClosesWithin(Closes, 0, 10000)) << "the others still close";
}

}  // namespace
