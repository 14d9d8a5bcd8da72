// SPDX-License-Identifier: GPL-2.0-or-later
#include "testsupport/child_process.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

// The environment `added` to this process's: each "NAME=value" in place of a variable NAME.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added) {
  std::vector<std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    const char* equals = std::strchr(*e, '=');
    const size_t name = equals != nullptr ? size_t(equals - *e) + 1 : std::strlen(*e);
    bool replaced = false;
    for (const std::string& a : added) replaced = replaced || a.compare(0, name, *e, name) == 0;
    if (!replaced) all.emplace_back(*e);
  }
  all.insert(all.end(), added.begin(), added.end());
  return all;
}

// As execve wants them, null-terminated; pointing into `strings`.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// How a child ended, as a shell reports it: its exit status, or 128 + the signal's number.
int HowEnded(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

// Everything the child needs is made before the fork: between fork and exec a child of a process
// with other threads (JACK's, Qt's) may only make calls that take no lock.
TPeerProcess::TPeerProcess(std::vector<std::string> argv, std::vector<std::string> env,
                           const std::string& log) {
  std::vector<std::string> environment = EnvironmentWith(env);
  const std::vector<char*> args = Pointers(argv);
  const std::vector<char*> envp = Pointers(environment);
  const char* output = log.empty() ? "/dev/null" : log.c_str();
  // Close-on-exec, so that no later child holds this one's input open past Stop.
  int fds[2] = {-1, -1};
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const pid_t parent = getpid();
  Pid = fork();
  if (Pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    const int out = open(output, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (dup2(fds[0], 0) < 0 || out < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
    execvpe(args[0], args.data(), envp.data());
    _exit(127);
  }
  close(fds[0]);
  if (Pid < 0) {
    close(fds[1]);
    return;
  }
  In = fds[1];
}

TPeerProcess::~TPeerProcess() {
  Stop();
}

void TPeerProcess::Type(const std::string& text) {
  if (In >= 0 && write(In, text.data(), text.size()) != ssize_t(text.size()))
    perror("TPeerProcess");
}

void TPeerProcess::Say(const std::string& line) {
  Type(line + "\n");
}

void TPeerProcess::Signal(int signal) {
  if (Pid > 0) kill(Pid, signal);
}

int TPeerProcess::Wait(double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (Pid > 0) {
    int status = 0;
    if (waitpid(Pid, &status, WNOHANG) == Pid) {
      Status = HowEnded(status);
      Pid = -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return Status;
}

int TPeerProcess::Stop(int signal) {
  if (In >= 0) close(In);
  In = -1;
  if (Pid <= 0) return Status;
  if (signal != 0) kill(Pid, signal);
  if (Wait(10) >= 0) return Status;
  kill(Pid, SIGKILL);
  int status = 0;
  waitpid(Pid, &status, 0);
  Pid = -1;
  Status = HowEnded(status);
  return Status;
}
