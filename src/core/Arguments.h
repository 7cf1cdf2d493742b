// The parsed command line, as the share flow and the add-ons see it.
#pragma once

#include <any>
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
  std::map<std::string, std::any> extra;    // options and values that add-ons register
};

}  // namespace tvx
