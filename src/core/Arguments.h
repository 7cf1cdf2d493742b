// The parsed command line, as the share flow and the add-ons see it, and what the command-line
// events hand to add-ons (sub-commands they contribute, the exit status of a run they handle).
// Main thread: the command line is built, parsed and handled there.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CancelToken.h"

namespace CLI {
class App;
}

namespace tvx {

struct ParsedArguments {
  std::string command;                      // "share", or an add-on's sub-command ("login", ...)
  bool version = false;                     // --version
  bool cli = false;                         // --cli
  std::optional<std::string> file;          // the file argument exactly as typed
  std::optional<std::string> json;          // --json PATH
  std::optional<std::string> upload;        // --upload [LABEL]; "6 hours" when given without a value
  std::optional<long long> maxDownloads;    // --max-downloads
  std::optional<long long> timeout;         // --timeout (seconds)
  std::optional<int> port;                  // --port
  std::optional<std::string> authUser;      // --auth-user
  std::optional<std::string> authPassword;  // --auth-password
  bool forceRelay = false;                  // --force-relay
  bool qr = false;                          // --qr
  // The options that add-ons add to `share` (cliArgumentsShareOptionsRegister), or the options
  // of an add-on's own sub-command, that were given (an option with a default counts as given), under the
  // lower-camel-case name of their long form ("--preferred-tunnel" is "preferredTunnel"), each with its value as typed
  // (the last one when given again; empty for an optional value left out; "true" for a flag).
  std::map<std::string, std::string> extra;
};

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
  void add(const std::string& name, CommandRecord record) {
    for (auto& entry : entries_) {
      if (entry.first == name) {
        entry.second = std::move(record);
        return;
      }
    }
    entries_.emplace_back(name, std::move(record));
  }
  const std::vector<std::pair<std::string, CommandRecord>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, CommandRecord>> entries_;
};

struct ArgPolicy {
  std::optional<int> exitCode;  // set by a subscriber that handled the run itself
  // Cancelled when the user presses Ctrl+C while the subscribers run. A subscriber that handles
  // the run decides what that means: it ends the run with its own exitCode, or lets an error
  // escape, which the program then treats as the user's interrupt (status 0).
  CancelToken interrupt;
};

}  // namespace tvx
