// SPDX-License-Identifier: GPL-2.0-or-later
#pragma once
// What LUMIGRID's command-line tools (lumigrid-export, lumigrid-link) share in reading their
// arguments: the exit statuses, --help and --version, an option's value and the check of a whole
// number, and the one line on stderr, "TOOL: what is wrong", that comes before every refusal.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr int ExitDone = 0;    // the work done, or the help or the version shown
inline constexpr int ExitFailed = 1;  // the work failed, after a message that says why
inline constexpr int ExitUsage = 2;   // bad arguments, after a message that says which

// Writes "TOOL: text" as one line on stderr.
void ComplainAs(std::string_view tool, std::string_view text);

// One tool's command line, read an argument at a time. One thread.
class TCommandLine {
 public:
  // `tool` names the tool in its messages and its version; argv[0] is not read.
  TCommandLine(std::string tool, int argc, char** argv);

  // Takes the next argument into Arg; false when none is left.
  bool Next();
  // Whether Arg asks for the help text (--help, -h) or the version (--version), either of which
  // ends the reading whatever comes after it; notes which in Help or Version.
  bool TakeHelpOrVersion();
  // Shows on stdout what was asked for: `usage` for the help, "TOOL VERSION" for the version.
  void ShowHelpOrVersion(const std::string& usage) const;
  // Whether Arg is an option (a dash and more), not a name.
  bool IsOption() const;

  // Refuses the option in Arg when it was `seen` before: false after "ARG given more than once".
  bool FirstTime(bool seen) const;
  // Takes the value after the option in Arg; nullopt after "ARG needs WANTED" when none is left.
  std::optional<std::string> Value(const std::string& wanted);
  // Takes the value after the option in Arg as a whole decimal number from `min` to `max`;
  // nullopt after "ARG needs WANTED", or "ARG must be an integer from MIN to MAX, not 'VALUE'".
  std::optional<int32_t> IntegerValue(int32_t min, int32_t max, const std::string& wanted);
  // Refuses Arg as an option the tool does not know: "unknown option 'ARG' (try --help)".
  void RefuseOption() const;
  // Writes "TOOL: text" as one line on stderr.
  void Complain(std::string_view text) const;

  std::string Arg;       // the argument taken last
  bool Help = false;     // --help or -h was taken
  bool Version = false;  // --version was taken

 private:
  std::string Tool;  // the tool's name, as its messages begin
  int Argc;          // as main has them
  char** Argv;
  int Index = 0;  // Arg's place in Argv
};
