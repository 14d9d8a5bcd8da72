// SPDX-License-Identifier: GPL-2.0-or-later
#include "platform/cli/command_line.h"

#include <charconv>
#include <iostream>
#include <utility>

// Walks argv one argument at a time: Next moves Index and fills Arg, the tests look at Arg, and
// Value moves Index once more while Arg keeps the option's name for the messages. Nothing here
// ends the program; the caller decides what follows a complaint.
void ComplainAs(std::string_view tool, std::string_view text) {
  std::cerr << tool << ": " << text << "\n";
}

TCommandLine::TCommandLine(std::string tool, int argc, char** argv)
    : Tool(std::move(tool)), Argc(argc), Argv(argv) {}

bool TCommandLine::Next() {
  // Index starts at 0, the program's own name, so the first call takes argv[1].
  if (Index + 1 >= Argc) return false;
  Arg = Argv[++Index];
  return true;
}

bool TCommandLine::TakeHelpOrVersion() {
  if (Arg == "--help" || Arg == "-h")
    Help = true;
  else if (Arg == "--version")
    Version = true;
  else
    return false;
  return true;
}

void TCommandLine::ShowHelpOrVersion(const std::string& usage) const {
  if (Help)
    std::cout << usage;
  else if (Version)
    std::cout << Tool << " " LUMIGRID_VERSION "\n";
}

bool TCommandLine::IsOption() const {
  // A lone "-" has size 1 and so counts as a name.
  return Arg.size() > 1 && Arg[0] == '-';
}

bool TCommandLine::FirstTime(bool seen) const {
  if (seen) Complain(Arg + " given more than once");
  return !seen;
}

std::optional<std::string> TCommandLine::Value(const std::string& wanted) {
  if (Index + 1 >= Argc) {
    Complain(Arg + " needs " + wanted);
    return std::nullopt;
  }
  return std::string(Argv[++Index]);
}

std::optional<int32_t> TCommandLine::IntegerValue(int32_t min, int32_t max,
                                                  const std::string& wanted) {
  const std::optional<std::string> value = Value(wanted);
  if (!value) return std::nullopt;
  int32_t number = 0;
  const char* end = value->data() + value->size();
  const auto [stop, error] = std::from_chars(value->data(), end, number);
  // Reading stops at the first character that is no digit, so "12x" leaves `stop` short of `end`;
  // an empty value or one too big for 32 bits sets `error`.
  if (error != std::errc() || stop != end || number < min || number > max) {
    Complain(Arg + " must be an integer from " + std::to_string(min) + " to " +
             std::to_string(max) + ", not '" + *value + "'");
    return std::nullopt;
  }
  return number;
}

void TCommandLine::RefuseOption() const {
  Complain("unknown option '" + Arg + "' (try --help)");
}

void TCommandLine::Complain(std::string_view text) const {
  ComplainAs(Tool, text);
}
