// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// A program the tests and benchmarks run beside LUMIGRID as a child process: a peer such as
// jack_transport, jack_midi_clock or LinkHut, or one of LUMIGRID's own programs.

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

// A child process with a pipe to its standard input, its output written to a log or discarded.
// It ends with its parent, however the parent ends, and is stopped by its process id when
// destroyed. Main thread.
class TPeerProcess {
 public:
  // Runs `argv` (found on PATH) with `env` ("NAME=value", each replacing a variable of that name)
  // added to the environment; its standard output and error go to the file `log` ("" discards
  // them).
  explicit TPeerProcess(std::vector<std::string> argv, std::vector<std::string> env = {},
                        const std::string& log = "");
  ~TPeerProcess();
  TPeerProcess(const TPeerProcess&) = delete;
  TPeerProcess& operator=(const TPeerProcess&) = delete;

  // Whether it was started and has not been seen to end.
  bool Running() const { return Pid > 0; }
  // Writes `text` to its standard input as typed: LinkHut takes one key a character.
  void Type(const std::string& text);
  // Writes one line to its standard input: jack_transport takes one command a line.
  void Say(const std::string& line);
  // Waits up to `seconds` for it to end by itself: how it ended, or -1 while it still runs.
  // How it ended is its exit status, or 128 + the number of the signal that ended it, as a
  // shell reports it.
  int Wait(double seconds);
  // Closes its input, sends `signal` (0: none, after Signal), and SIGKILL when it has not ended
  // 10 s later; waits for it. How it ended; -1 when it never ran.
  int Stop(int signal = SIGTERM);
  // Sends `signal` and returns at once; Stop then waits. For a signal at a chosen moment.
  void Signal(int signal);

 private:
  pid_t Pid = -1;   // while it runs
  int In = -1;      // its standard input, while open
  int Status = -1;  // how it ended, once it has
};
