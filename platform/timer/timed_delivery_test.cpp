// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/timer/timed_delivery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/timer/periodic_timer.h"
#include "testsupport/fake_delivery_clock.h"

namespace {

using namespace std::chrono_literals;

// What the actions did: the tag of each, in the order they ran, and on which thread.
class TRuns {
 public:
  // An action that notes `tag`.
  std::function<void()> Action(int tag) {
    return [this, tag] {
      std::lock_guard lock(M);
      Tags.push_back(tag);
      Threads.push_back(std::this_thread::get_id());
      Changed.notify_all();
    };
  }
  std::vector<int> Ran() {
    std::lock_guard lock(M);
    return Tags;
  }
  // The tags once `count` actions have run (or the patience ran out).
  std::vector<int> AwaitRan(size_t count) {
    std::unique_lock lock(M);
    Changed.wait_for(lock, ClockPatience, [&] { return Tags.size() >= count; });
    return Tags;
  }
  std::thread::id ThreadOf(size_t i) {
    std::lock_guard lock(M);
    return Threads.at(i);
  }

 private:
  std::mutex M;
  std::condition_variable Changed;
  std::vector<int> Tags;
  std::vector<std::thread::id> Threads;
};

class TimedDelivery : public ::testing::Test {
 protected:
  TFakeDeliveryClock Clock;
  TRuns Runs;
  TTimedDelivery Carrier{Clock};
};

TEST_F(TimedDelivery, RunsEachActionAtItsMomentAndNotBefore) {
  Carrier.Post(100, Runs.Action(1));
  Carrier.Post(200, Runs.Action(2));
  ASSERT_TRUE(Clock.AwaitSleepUntil(100));
  EXPECT_TRUE(Runs.Ran().empty());
  Clock.Advance(99);
  ASSERT_TRUE(Clock.AwaitSleepUntil(100));
  EXPECT_TRUE(Runs.Ran().empty());
  Clock.Advance(150);
  EXPECT_EQ(Runs.AwaitRan(1), std::vector<int>{1});
  ASSERT_TRUE(Clock.AwaitSleepUntil(200));
  EXPECT_EQ(Runs.Ran(), std::vector<int>{1});
  Clock.Advance(200);
  EXPECT_EQ(Runs.AwaitRan(2), (std::vector<int>{1, 2}));
}

// Actions that fell due while the thread slept (a late wake, a busy machine) all run, in order,
// each once.
TEST_F(TimedDelivery, RunsEveryActionDueTogetherInOrderOnce) {
  for (int k = 1; k <= 5; ++k) Carrier.Post(10 * k, Runs.Action(k));
  ASSERT_TRUE(Clock.AwaitSleepUntil(10));
  Clock.Advance(1000);
  EXPECT_EQ(Runs.AwaitRan(5), (std::vector<int>{1, 2, 3, 4, 5}));
  Carrier.Post(2000, Runs.Action(6));
  ASSERT_TRUE(Clock.AwaitSleepUntil(2000));
  EXPECT_EQ(Runs.Ran(), (std::vector<int>{1, 2, 3, 4, 5})) << "none ran twice";
}

// A later action set for an earlier moment (the delay shrank) waits for the one before it; one
// set further out (the delay grew) waits for its own moment.
TEST_F(TimedDelivery, MomentsNeverGoBackwards) {
  Carrier.Post(100, Runs.Action(1));
  Carrier.Post(50, Runs.Action(2));
  Carrier.Post(300, Runs.Action(3));
  ASSERT_TRUE(Clock.AwaitSleepUntil(100));
  Clock.Advance(60);
  ASSERT_TRUE(Clock.AwaitSleepUntil(100));
  EXPECT_TRUE(Runs.Ran().empty()) << "the second action overtook the first";
  Clock.Advance(100);
  EXPECT_EQ(Runs.AwaitRan(2), (std::vector<int>{1, 2}));
  ASSERT_TRUE(Clock.AwaitSleepUntil(300));
  EXPECT_EQ(Runs.Ran(), (std::vector<int>{1, 2}));
  Clock.Advance(300);
  EXPECT_EQ(Runs.AwaitRan(3), (std::vector<int>{1, 2, 3}));
}

// With no delay the action runs before Post returns, on the sender's thread, as a direct call
// would; behind a waiting action it waits its turn instead.
TEST_F(TimedDelivery, ActionDueAtOnceRunsInPlaceOnlyWhenNothingWaits) {
  Clock.Advance(500);
  Carrier.Post(500, Runs.Action(1));
  ASSERT_EQ(Runs.Ran(), std::vector<int>{1});
  EXPECT_EQ(Runs.ThreadOf(0), std::this_thread::get_id());

  Carrier.Post(700, Runs.Action(2));
  Carrier.Post(400, Runs.Action(3));
  ASSERT_TRUE(Clock.AwaitSleepUntil(700));
  EXPECT_EQ(Runs.Ran(), std::vector<int>{1});
  Clock.Advance(700);
  EXPECT_EQ(Runs.AwaitRan(3), (std::vector<int>{1, 2, 3}));
  EXPECT_NE(Runs.ThreadOf(2), std::this_thread::get_id());
}

TEST_F(TimedDelivery, StopDropsWhatWaitsAndLaterPosts) {
  Carrier.Post(100, Runs.Action(1));
  Carrier.Post(200, Runs.Action(2));
  ASSERT_TRUE(Clock.AwaitSleepUntil(100));
  Carrier.Stop();
  Clock.Advance(1000);
  Carrier.Post(0, Runs.Action(3));
  Carrier.Stop();
  EXPECT_TRUE(Runs.Ran().empty());
}

// Stop called while an action runs returns only after it, so nothing the action uses may go
// away under it.
TEST_F(TimedDelivery, StopWaitsForTheActionThatRuns) {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  std::atomic<bool> finished = false;
  Carrier.Post(100, [&] {
    {
      std::lock_guard lock(m);
      started = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  Carrier.Post(100, Runs.Action(2));
  ASSERT_TRUE(Clock.AwaitSleepUntil(100));
  Clock.Advance(100);
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, ClockPatience, [&] { return started; }));
  }
  Carrier.Stop();
  EXPECT_TRUE(finished);
  EXPECT_TRUE(Runs.Ran().empty()) << "the action queued behind it ran after Stop";
}

// On the real clock: every action runs once, in order, never before its moment.
TEST(TimedDeliveryMonotonic, RunsInOrderNoEarlierThanEachMoment) {
  TTimedDelivery carrier;
  TRuns runs;
  std::vector<int64_t> at(20), ranAt(20);
  const int64_t start = MonotonicNs();
  for (int k = 0; k < 20; ++k) {
    // Delays that rise and fall, as an output's latency may.
    at[k] = start + (k % 3 == 0 ? 8 : 2) * 1000000 + k * 500000;
    carrier.Post(at[k], [&, k, action = runs.Action(k)] {
      ranAt[k] = MonotonicNs();
      action();
    });
  }
  const std::vector<int> ran = runs.AwaitRan(20);
  ASSERT_EQ(ran.size(), 20u);
  int64_t moment = INT64_MIN;
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(ran[k], k);
    moment = std::max(moment, at[k]);
    EXPECT_GE(ranAt[k], moment) << "action " << k;
  }
}

}  // namespace
