// SPDX-License-Identifier: GPL-2.0-or-later
// A preload library that holds a program at one chosen call until a signal comes, so that a test
// can put the signal at exactly that moment, on any machine at any speed. Loaded with LD_PRELOAD
// and set up through the environment:
//   LUMIGRID_HOLD_CALL   the call to hold at, before it is made:
//                          sigaction            any call (the first ones install the handlers)
//                          create               an open that creates or writes a file under
//                                               LUMIGRID_HOLD_UNDER (O_TMPFILE included)
//                          write                a write to a file opened that way
//                          rename               a rename onto a name under LUMIGRID_HOLD_UNDER
//                          fluid_synth_process  a block of the synthesizer's render
//   LUMIGRID_HOLD_NTH    which of those calls, counted from 1 (1 when unset)
//   LUMIGRID_HOLD_UNDER  the path prefix the file calls are matched against
//   LUMIGRID_HOLD_FD     a descriptor that gets one byte when the hold begins
// At the hold the three ending signals (SIGINT, SIGTERM, SIGHUP) are awaited; the one that comes
// is then made pending again and the program's own signal mask restored, so the program sees it
// as if it had come at that moment: at once when it lets the signal in, or when it lets it in
// later (a save that holds the signals while it makes its result visible). Every other call goes
// straight through. For tests only; never linked into a program.

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

enum class THoldAt { Nothing, Sigaction, Create, Write, Rename, Render };

struct TSetup {
  THoldAt At = THoldAt::Nothing;
  long Nth = 1;
  const char* Under = nullptr;
  int Fd = -1;
};

const TSetup& Setup() {
  static const TSetup setup = [] {
    TSetup s;
    const char* call = std::getenv("LUMIGRID_HOLD_CALL");
    const char* nth = std::getenv("LUMIGRID_HOLD_NTH");
    const char* fd = std::getenv("LUMIGRID_HOLD_FD");
    s.Under = std::getenv("LUMIGRID_HOLD_UNDER");
    if (nth != nullptr) s.Nth = std::atol(nth);
    if (fd != nullptr) s.Fd = std::atoi(fd);
    if (call == nullptr) return s;
    const struct {
      const char* Name;
      THoldAt At;
    } names[] = {{"sigaction", THoldAt::Sigaction},
                 {"create", THoldAt::Create},
                 {"write", THoldAt::Write},
                 {"rename", THoldAt::Rename},
                 {"fluid_synth_process", THoldAt::Render}};
    for (const auto& n : names)
      if (std::strcmp(call, n.Name) == 0) s.At = n.At;
    return s;
  }();
  return setup;
}

long Seen = 0;  // calls of the chosen kind so far

// The descriptors opened for writing under the prefix (those below 1024).
bool Watched[1024];

bool Under(const char* path) {
  const char* prefix = Setup().Under;
  return path != nullptr && prefix != nullptr &&
         std::strncmp(path, prefix, std::strlen(prefix)) == 0;
}

// Counts a call of the chosen kind `at`, and holds there when it is the chosen one.
void Reached(THoldAt at) {
  if (Setup().At != at || ++Seen != Setup().Nth) return;
  sigset_t ending, before;
  sigemptyset(&ending);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&ending, s);
  pthread_sigmask(SIG_BLOCK, &ending, &before);
  if (Setup().Fd >= 0) {
    const char byte = 'h';
    syscall(SYS_write, Setup().Fd, &byte, 1);
  }
  int signal = 0;
  while (sigwait(&ending, &signal) != 0) {
  }
  // Pending again, for the program's own mask to decide when it is seen.
  raise(signal);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

template <typename F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool Creates(int flags) {
  return (flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

bool TakesMode(int flags) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
}

int Opened(const char* path, int flags, int fd) {
  if (fd >= 0 && fd < 1024) Watched[fd] = Creates(flags) && Under(path);
  return fd;
}

}  // namespace

extern "C" {

// The programs held are built without large-file names: open is the one they call.
int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (TakesMode(flags)) {
    va_list args;
    va_start(args, flags);
    mode = va_arg(args, mode_t);
    va_end(args);
  }
  if (Creates(flags) && Under(path)) Reached(THoldAt::Create);
  static const auto next = Next<int (*)(const char*, int, ...)>("open");
  return Opened(path, flags, next(path, flags, mode));
}

ssize_t write(int fd, const void* bytes, size_t count) {
  if (fd >= 0 && fd < 1024 && Watched[fd]) Reached(THoldAt::Write);
  static const auto next = Next<ssize_t (*)(int, const void*, size_t)>("write");
  return next(fd, bytes, count);
}

int close(int fd) {
  if (fd >= 0 && fd < 1024) Watched[fd] = false;
  static const auto next = Next<int (*)(int)>("close");
  return next(fd);
}

int rename(const char* from, const char* to) {
  if (Under(to)) Reached(THoldAt::Rename);
  static const auto next = Next<int (*)(const char*, const char*)>("rename");
  return next(from, to);
}

int sigaction(int signal, const struct sigaction* action, struct sigaction* old) {
  Reached(THoldAt::Sigaction);
  static const auto next =
      Next<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
  return next(signal, action, old);
}

// FluidSynth's render of one block; declared here as FluidSynth declares it.
int fluid_synth_process(void* synth, int frames, int fxCount, float** fx, int outCount,
                        float** out) {
  Reached(THoldAt::Render);
  static const auto next =
      Next<int (*)(void*, int, int, float**, int, float**)>("fluid_synth_process");
  return next(synth, frames, fxCount, fx, outCount, out);
}

}  // extern "C"
