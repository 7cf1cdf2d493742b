/*
 * Connects the four account commands to the command line and passes a parsed run to the process's
 * FeatureManager. login and register are built by the same option builder, so they differ only in
 * help text. handleAuthCommands runs after parsing, ignores every other command, and turns the
 * manager's boolean result into argPolicy.exitCode.
 */
#include "addons/features/AccountCommands.h"

#include <exception>
#include <optional>

#include <CLI/CLI.hpp>

#include "addons/features/FeatureManager.h"
#include "core/Utils.h"

namespace tvx {

namespace {

// Returns a deferred option setup: the lambda captures both strings by value, so it stays valid
// after the caller's arguments are gone and can run whenever the registry builds the parser.
std::function<void(CLI::App&)> loginOptions(const std::string& emailHelp, const std::string& defaultMode) {
  return [emailHelp, defaultMode](CLI::App& parser) {
    parser.add_option("--email")->description(emailHelp)->type_name("EMAIL");
    parser.add_option("--mode")
        ->description("Login mode: 'web' for browser-based auth, 'cli' for command-line auth (default: " + defaultMode +
                      ")")
        ->type_name("{web,cli}")
        ->default_str(defaultMode)
        ->check(CLI::IsMember({"web", "cli"}).description(""));
  };
}

// Gives nullopt only when the option is missing from the parsed extras, so callers can tell a
// missing option from one given an empty value.
std::optional<std::string> extra(const ParsedArguments& args, const char* name) {
  const auto it = args.extra.find(name);
  if (it == args.extra.end()) return std::nullopt;
  return it->second;
}

}  // namespace

void registerAuthCommands(CommandRegistry* commandRegistry, bool guiLoaded) {
  if (commandRegistry == nullptr) return;
  const std::string defaultMode = guiLoaded ? "web" : "cli";
  commandRegistry->add("login",
                       {"Login to Talvero account",
                        loginOptions("Email address for login (optional - will prompt if not provided)", defaultMode)});
  commandRegistry->add(
      "register", {"Register/Login to Talvero account (alias for login)",
                   loginOptions("Email address for register (optional - will prompt if not provided)", defaultMode)});
  commandRegistry->add("logout", {"Logout and clear credentials", {}});
  commandRegistry->add("status", {"Show authentication status", {}});
}

void handleAuthCommands(const ParsedArguments& args, ArgPolicy& argPolicy) {
  const std::string& command = args.command;
  if (command != "login" && command != "register" && command != "logout" && command != "status") return;
  auto logger = getLogger("tvx.features");
  try {
    auto& features = SettingsGetter::getInstance().getFeatureManager();
    auto* manager = dynamic_cast<FeatureManager*>(&features);
    if (manager == nullptr) throw std::runtime_error("The account commands need the Features add-on");
    bool success = true;
    // register goes through the login path; when the parsed extras hold no mode, web is used,
    // whatever default was shown at registration.
    if (command == "login" || command == "register") {
      success = manager->login(extra(args, "email"), extra(args, "mode").value_or("web"), argPolicy.interrupt);
    } else if (command == "logout") {
      success = manager->logout();
    } else {
      // The status result is printed, not checked, so success stays true and the exit code is 0.
      manager->getStatus(argPolicy.interrupt);
    }
    argPolicy.exitCode = success ? 0 : 1;
  } catch (const std::exception& e) {
    // Ctrl+C is no failure of the command: the program ends on it (status 0).
    if (argPolicy.interrupt.cancelled()) throw;
    sendException(logger, e);
    argPolicy.exitCode = 1;
  }
}

}  // namespace tvx
