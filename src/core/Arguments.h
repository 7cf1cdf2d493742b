// The parsed command line, as the share flow and the add-ons see it.
#pragma once

#include <map>
#include <optional>
#include <string>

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
  // The options that add-ons add to `share` (cliArgumentsShareOptionsRegister) and that were
  // given, under the lower-camel-case name of their long form ("--preferred-tunnel" is
  // "preferredTunnel"), each with its value as typed (the last one when given again; empty for an
  // optional value left out; "true" for a flag).
  std::map<std::string, std::string> extra;
};

}  // namespace tvx
