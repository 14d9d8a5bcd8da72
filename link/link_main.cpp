// SPDX-License-Identifier: GPL-2.0-or-later
// lumigrid-link: puts the JACK transport, and so LUMIGRID and every other JACK transport program,
// into an Ableton Link session on the local network. Starting it joins the session; SIGINT or
// SIGTERM leaves it. While it runs it is the transport's timebase master.
//
//   lumigrid-link [--quantum N]
//   lumigrid-link --help | --version
//
// Exit status: 0 left the session on SIGINT or SIGTERM, 1 no JACK server or the server went away
// (the session is left and a message says why), 2 bad arguments.

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "link/jack_link.h"
#include "platform/cli/command_line.h"
#include "platform/jack/jack_log.h"

namespace {

// The ending signal that came, 0 while none has. PipeWire's JACK library unblocks the signals in
// the thread that opens its client, so a signal may come to a handler instead of the wait below.
volatile sig_atomic_t EndingSignal = 0;

void OnEndingSignal(int signal) {
  EndingSignal = signal;
}

constexpr int32_t QuantumMin = 1;
constexpr int32_t QuantumMax = 16;

struct TArguments {
  int32_t Quantum = 4;  // beats a bar
};

std::string Usage() {
  return "usage: lumigrid-link [--quantum N]\n"
         "       lumigrid-link --help | --version\n"
         "Joins the Ableton Link session on the local network (Link sends and receives UDP\n"
         "multicast there) and bridges it to the JACK transport: while it runs it is the\n"
         "transport's timebase master, publishing the session's tempo and bar, beat and tick,\n"
         "and the session's start and stop roll and stop the transport, and the other way\n"
         "round. Ctrl-C or SIGTERM leaves the session and gives the timebase back.\n"
         "Options:\n"
         "  --quantum N   beats a bar, 1 to 16; a start waits for the next bar; default 4\n"
         "  --help        show this text and exit\n"
         "  --version     show the version and exit\n";
}

// Reads the command line; nullopt, after a message, when it is not usable.
std::optional<TArguments> ParseArguments(TCommandLine& line) {
  TArguments args;
  bool quantumSeen = false;
  while (line.Next()) {
    if (line.TakeHelpOrVersion()) return args;
    if (line.Arg == "--quantum") {
      if (!line.FirstTime(quantumSeen)) return std::nullopt;
      const auto quantum =
          line.IntegerValue(QuantumMin, QuantumMax, "a number of beats from 1 to 16");
      if (!quantum) return std::nullopt;
      args.Quantum = *quantum;
      quantumSeen = true;
      continue;
    }
    if (line.IsOption())
      line.RefuseOption();
    else
      line.Complain("unexpected argument '" + line.Arg + "' (try --help)");
    return std::nullopt;
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  TCommandLine line("lumigrid-link", argc, argv);
  const std::optional<TArguments> args = ParseArguments(line);
  if (!args) return ExitUsage;
  if (line.Help || line.Version) {
    line.ShowHelpOrVersion(Usage());
    return ExitDone;
  }

  // SIGINT and SIGTERM are taken by this thread alone, below; every thread JACK and Link start
  // inherits the mask.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  struct sigaction handler {};
  handler.sa_handler = &OnEndingSignal;
  sigemptyset(&handler.sa_mask);
  // A SIGINT ignored by whoever started it (a shell's background job) stays ignored.
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction before {};
    sigaction(signal, nullptr, &before);
    if (before.sa_handler != SIG_IGN) sigaction(signal, &handler, nullptr);
  }

  QuietJackLog();
  TJackLink link(args->Quantum);
  std::string error;
  if (!link.Open(error)) {
    line.Complain(error);
    return ExitFailed;
  }
  std::cerr << "lumigrid-link: in the Link session, quantum " << args->Quantum
            << "; Ctrl-C leaves it\n";
  const timespec poll{0, 100'000'000};
  for (;;) {
    const int signal = sigtimedwait(&ending, nullptr, &poll);
    if (signal == SIGINT || signal == SIGTERM || EndingSignal != 0) break;
    if (link.ServerGone()) {
      link.Close();
      line.Complain("the JACK server went away; left the Link session");
      return ExitFailed;
    }
    link.Poll();
  }
  link.Close();
  return ExitDone;
}
