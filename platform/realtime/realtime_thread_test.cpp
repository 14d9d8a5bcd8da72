// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/realtime/realtime_thread.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <semaphore>
#include <thread>

namespace {

// A thread's scheduling policy and its priority in it.
struct TScheduling {
  int Policy = -1;
  int Priority = -1;
  bool operator==(const TScheduling&) const = default;
};

TScheduling SchedulingOf(pthread_t thread) {
  TScheduling scheduling;
  sched_param param{};
  if (pthread_getschedparam(thread, &scheduling.Policy, &param) == 0)
    scheduling.Priority = param.sched_priority;
  return scheduling;
}

// A thread that waits until it is let go, to be looked at meanwhile.
class TIdleThread {
 public:
  TIdleThread() : Thread([this] { Go.acquire(); }) {}
  ~TIdleThread() {
    Go.release();
    Thread.join();
  }
  pthread_t Handle() { return Thread.native_handle(); }

 private:
  std::binary_semaphore Go{0};  // released by the destructor
  std::thread Thread;
};

// The thread named, and only that one, runs under SCHED_FIFO at the priority asked for, whether
// it is another thread or, by default, the calling one; what the call says is what the thread got.
TEST(RealtimeThread, TheThreadNamedRunsFifoAtItsPriority) {
  const TScheduling caller = SchedulingOf(pthread_self());
  TIdleThread other;
  const bool granted = MakeRealtime(10, other.Handle());
  EXPECT_EQ(granted, SchedulingOf(other.Handle()) == (TScheduling{SCHED_FIFO, 10}));
  EXPECT_EQ(SchedulingOf(pthread_self()), caller) << "the caller's scheduling changed";
  if (!granted) {
    rlimit allowed{};
    getrlimit(RLIMIT_RTPRIO, &allowed);
    GTEST_SKIP() << "the system refuses SCHED_FIFO at priority 10 to this process (RLIMIT_RTPRIO "
                 << allowed.rlim_cur
                 << " and no CAP_SYS_NICE, or a control group without real-time runtime)";
  }

  bool selfGranted = false;
  TScheduling self;
  std::thread([&] {
    selfGranted = MakeRealtime(20);
    self = SchedulingOf(pthread_self());
  }).join();
  EXPECT_TRUE(selfGranted);
  EXPECT_EQ(self, (TScheduling{SCHED_FIFO, 20}));
}

// A priority out of SCHED_FIFO's range is refused and the thread runs on as it was.
TEST(RealtimeThread, APriorityOutOfRangeLeavesTheThreadAsItWas) {
  for (const int priority : {0, -1, 100}) {
    TIdleThread thread;
    const TScheduling before = SchedulingOf(thread.Handle());
    EXPECT_FALSE(MakeRealtime(priority, thread.Handle())) << priority;
    EXPECT_EQ(SchedulingOf(thread.Handle()), before) << priority;
  }
}

// Where the system refuses real-time scheduling (a user without CAP_SYS_NICE whose RLIMIT_RTPRIO
// is 0, as a desktop without rtkit's grant), the call says so and the thread runs on at normal
// priority. Shown in a child that gives up both.
TEST(RealtimeThread, ASystemThatRefusesLeavesTheThreadAsItWas) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const sched_param normal{};
    const rlimit none{0, 0};
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3]{};
    if (sched_setscheduler(0, SCHED_OTHER, &normal) != 0 || setrlimit(RLIMIT_RTPRIO, &none) != 0 ||
        syscall(SYS_capget, &header, caps) != 0)
      _exit(3);
    caps[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    if (syscall(SYS_capset, &header, caps) != 0) _exit(3);
    const bool granted = MakeRealtime(10);
    _exit(granted ? 1 : SchedulingOf(pthread_self()) == TScheduling{SCHED_OTHER, 0} ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 1) << "granted without CAP_SYS_NICE or RLIMIT_RTPRIO";
  EXPECT_NE(WEXITSTATUS(status), 2) << "refused, but the thread's scheduling changed";
  EXPECT_NE(WEXITSTATUS(status), 3) << "the child could not give up real-time scheduling";
}

}  // namespace
