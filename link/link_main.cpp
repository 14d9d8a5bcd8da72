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

#include <charconv>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "link/jack_link.h"
#include "platform/jack/jack_log.h"

namespace {

// The ending signal that came, 0 while none has. PipeWire's JACK library unblocks the signals in
// the thread that opens its client, so a signal may come to a handler instead of the wait below.
volatile sig_atomic_t EndingSignal = 0;

void OnEndingSignal(int signal) {
  EndingSignal = signal;
}

constexpr int ExitDone = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;
constexpr int32_t QuantumMin = 1;
constexpr int32_t QuantumMax = 16;

struct TArguments {
  int32_t Quantum = 4;  // beats a bar
  bool Help = false;
  bool Version = false;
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

void Complain(const std::string& message) {
  std::cerr << "lumigrid-link: " << message << "\n";
}

std::optional<TArguments> ParseArguments(int argc, char** argv) {
  TArguments args;
  bool quantumSeen = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      args.Help = true;
      return args;
    }
    if (arg == "--version") {
      args.Version = true;
      return args;
    }
    if (arg == "--quantum") {
      if (quantumSeen) {
        Complain("--quantum given more than once");
        return std::nullopt;
      }
      if (i + 1 >= argc) {
        Complain("--quantum needs a number of beats from 1 to 16");
        return std::nullopt;
      }
      const std::string value = argv[++i];
      int32_t quantum = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), quantum);
      if (error != std::errc() || end != value.data() + value.size() || quantum < QuantumMin ||
          quantum > QuantumMax) {
        Complain("--quantum must be an integer from 1 to 16, not '" + value + "'");
        return std::nullopt;
      }
      args.Quantum = quantum;
      quantumSeen = true;
      continue;
    }
    Complain((arg.size() > 1 && arg[0] == '-' ? "unknown option '" : "unexpected argument '") +
             arg + "' (try --help)");
    return std::nullopt;
  }
  return args;
}

}  // namespace

int main(int argc, char** argv) {
  const std::optional<TArguments> args = ParseArguments(argc, argv);
  if (!args) return ExitUsage;
  if (args->Help) {
    std::cout << Usage();
    return ExitDone;
  }
  if (args->Version) {
    std::cout << "lumigrid-link " LUMIGRID_VERSION "\n";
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
    Complain(error);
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
      Complain("the JACK server went away; left the Link session");
      return ExitFailed;
    }
    link.Poll();
  }
  link.Close();
  return ExitDone;
}
