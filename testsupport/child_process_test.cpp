// SPDX-License-Identifier: GPL-2.0-or-later
#include "testsupport/child_process.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <string>

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// A variable given replaces the one of that name in the parent's environment; the others stay.
TEST(PeerProcess, GetsTheParentsEnvironmentWithTheGivenVariables) {
  setenv("LUMIGRID_CHILD_GIVEN", "parent", 1);
  setenv("LUMIGRID_CHILD_KEPT", "kept", 1);
  const std::string log = testing::TempDir() + "child-environment.log";
  TPeerProcess child({"sh", "-c", "echo \"$LUMIGRID_CHILD_GIVEN $LUMIGRID_CHILD_KEPT\""},
                     {"LUMIGRID_CHILD_GIVEN=child"}, log);
  ASSERT_TRUE(child.Running());
  EXPECT_EQ(child.Wait(60), 0);
  EXPECT_EQ(ReadAll(log), "child kept\n");
}

// What is said reaches the child's input, and Stop without a signal ends the input so that the
// child ends by itself, even while another child runs that could have inherited the pipe.
TEST(PeerProcess, StopEndsTheInputWhileAnotherChildRuns) {
  const std::string log = testing::TempDir() + "child-input.log";
  TPeerProcess first({"cat"}, {}, log);
  TPeerProcess second({"cat"});
  ASSERT_TRUE(first.Running());
  ASSERT_TRUE(second.Running());
  first.Say("tempo 133");
  first.Type("play");
  EXPECT_EQ(first.Stop(0), 0);
  EXPECT_EQ(ReadAll(log), "tempo 133\nplay");
  EXPECT_EQ(second.Stop(0), 0);
}

// How a child ended, as a shell reports it.
TEST(PeerProcess, TellsHowItEnded) {
  TPeerProcess sleeper({"sleep", "600"});
  EXPECT_EQ(sleeper.Wait(0), -1) << "still running";
  EXPECT_EQ(sleeper.Stop(SIGTERM), 128 + SIGTERM);
  EXPECT_FALSE(sleeper.Running());
  EXPECT_EQ(sleeper.Stop(), 128 + SIGTERM) << "asked again";

  TPeerProcess missing({"lumigrid-no-such-program"});
  EXPECT_EQ(missing.Wait(60), 127);
  TPeerProcess failing({"sh", "-c", "exit 3"});
  EXPECT_EQ(failing.Wait(60), 3);
}

}  // namespace
