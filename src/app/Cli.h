// The command line of tvx: the parser with the `share` sub-command, the add-on hooks into it,
// the version report and the command-line run.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/Arguments.h"

namespace CLI {
class App;
}

namespace tvx {

// What the three command-line events hand to their subscribers (as pointers in the Kwargs):
//   cliArgumentsCommandsRegister: "parser" CLI::App*, "commandRegistry" CommandRegistry*
//   cliArgumentsShareOptionsRegister: "parser" CLI::App* (the `share` sub-command)
//   cliArgumentsStore: "args" ParsedArguments*, "argPolicy" ArgPolicy*
struct CommandRecord {
  std::string help;
  std::function<void(CLI::App& parser)> setupFunction;
};

// Sub-commands that add-ons contribute, kept in the order they were added.
class CommandRegistry {
 public:
  // A second registration of the same name replaces the record and keeps its place.
  void add(const std::string& name, CommandRecord record);
  const std::vector<std::pair<std::string, CommandRecord>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, CommandRecord>> entries_;
};

struct ArgPolicy {
  std::optional<int> exitCode;  // set by a subscriber that handled the run itself
};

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
