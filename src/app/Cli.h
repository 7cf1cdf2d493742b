// The command line of tvx: the parser with the `share` sub-command, the add-on hooks into it,
// the version report and the command-line run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Arguments.h"

namespace tvx {

// Adds the top-level options, lets add-ons register sub-commands, creates `share` and its options.
void configureCLIParser(CLI::App& parser);

// The --port value as a number. Throws std::invalid_argument "Invalid port number: {value}" or
// std::out_of_range "Port {port} is out of valid range (1024-65535)".
int validatePort(const std::string& value);

void showVersion();

bool isCLIMode();
int runCLIMain();
int runGUIMain();

// The outcome of reading the command line: either arguments to act on, or an exit status
// (help shown, usage error reported).
struct CommandLine {
  std::optional<ParsedArguments> args;
  int exitStatus = 0;
};
// Parses the process's argument list (processArguments()), retrying with "share" inserted
// when the first word is no sub-command; the insertion is written back to the list.
CommandLine parseCommandLine(CLI::App& parser);

}  // namespace tvx
