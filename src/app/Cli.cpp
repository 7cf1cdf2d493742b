/*
 * Builds the tvx command-line parser, reads the process arguments with it and starts the run.
 * configureCLIParser adds the top-level flags, fires the events through which add-ons register
 * sub-commands and extra `share` options, and builds `share` itself. parseCommandLine must come
 * after it: a parse that fails is retried once with "share" inserted, or reported as a usage
 * error. collectArguments then turns the parser's counts and results into ParsedArguments.
 * runCLIMain hands these to the add-ons through storeArguments, checks option combinations and
 * calls processFileSharing, and runGUIMain falls back to it when the window cannot open.
 */
#include "app/Cli.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <iostream>
#include <stdexcept>

#include <sys/utsname.h>

#include <CLI/CLI.hpp>

#include "addons/Contracts.h"
#include "app/Interrupt.h"
#include "app/Share.h"
#include "core/Addons.h"
#include "core/Kernel.h"
#include "core/Settings.h"
#include "core/Utils.h"

namespace tvx {
namespace {

constexpr const char* PROGRAM_NAME = "tvx";
constexpr const char* DEFAULT_UPLOAD_LABEL = "6 hours";
constexpr const char* COMMANDS_GROUP = "Available commands";
constexpr const char* GUI_NOT_AVAILABLE = "GUI support not available. Install required dependencies or use CLI mode.";

// Only '\n' at the very end is removed: "usage\n\n" gives "usage", and inner newlines stay.
std::string withoutTrailingNewlines(std::string text) {
  while (!text.empty() && text.back() == '\n') {
    text.pop_back();
  }
  return text;
}

// Yields nullopt both when the option was not given and when it was counted without a value, which
// is why collectArguments checks --upload by its count before reading its text.
std::optional<std::string> optionText(CLI::App& app, const std::string& name) {
  auto* option = app.get_option(name);
  if (option->count() == 0 || option->results().empty()) {
    return std::nullopt;
  }
  return option->results().front();
}

// The `share` sub-command. It remembers how many options are its own, so that those that add-ons
// add after them can be told apart once the command line is parsed.
class ShareCommand : public CLI::App {
 public:
  ShareCommand() : CLI::App("Share a file (default command)", "share") {}
  // Set at the end of `share`'s own options in configureCLIParser, before the add-on hook runs, so
  // it is the index at which the add-on options begin in get_options().
  std::size_t ownOptions = 0;
};

// "--preferred-tunnel" gives "preferredTunnel".
std::string storedName(const CLI::Option& option) {
  // The first long name is used when there is one, without its dashes, so "--max-downloads" is
  // read as "max-downloads" and becomes "maxDownloads".
  std::string name = option.get_lnames().empty() ? option.get_name() : option.get_lnames().front();
  std::string stored;
  bool upper = false;
  for (char c : name) {
    if (c == '-' || c == '_') {
      // A separator capitalises the next letter only once something is stored, so "_x" gives "x";
      // runs of separators act as one, so "a--b" gives "aB".
      upper = !stored.empty();
    } else {
      stored += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    }
  }
  return stored;
}

// The options of `command` from the `first` on; one left out counts with its default, if any.
void collectAddonOptions(const CLI::App& command, std::size_t first, ParsedArguments& args) {
  const auto options = command.get_options();
  for (std::size_t i = first; i < options.size(); ++i) {
    const CLI::Option& option = *options[i];
    // An option that was not given appears in args.extra only when it has a default string;
    // otherwise its key is absent altogether.
    if (option.count() == 0) {
      if (!option.get_default_str().empty()) args.extra[storedName(option)] = option.get_default_str();
      continue;
    }
    const auto& results = option.results();
    // A flag, which takes no value, is stored as "true"; a repeated option keeps its last value,
    // so "--x a --x b" stores "b".
    if (option.get_expected_max() == 0) {
      args.extra[storedName(option)] = "true";
    } else {
      args.extra[storedName(option)] = results.empty() ? std::string() : results.back();
    }
  }
}

ParsedArguments collectArguments(CLI::App& parser) {
  ParsedArguments args;
  args.version = parser.get_option("--version")->count() > 0;
  args.cli = parser.get_option("--cli")->count() > 0;
  const auto chosen = parser.get_subcommands();
  // Reached for "tvx --version" alone, for example: only `version` and `cli` are filled in.
  if (chosen.empty()) {
    return args;
  }
  args.command = chosen.front()->get_name();
  if (args.command != "share") {
    // An add-on's sub-command: its options go to the add-on that handles it.
    collectAddonOptions(*chosen.front(), 0, args);
    return args;
  }
  CLI::App& share = *chosen.front();
  args.file = optionText(share, "File");
  args.json = optionText(share, "--json");
  // Given with no value, --upload takes DEFAULT_UPLOAD_LABEL; not given at all, args.upload stays
  // unset, which runCLIMain reads as no upload.
  if (share.get_option("--upload")->count() > 0) {
    const auto value = optionText(share, "--upload");
    args.upload = value && !value->empty() ? *value : DEFAULT_UPLOAD_LABEL;
  }
  // The wholeNumberOf check has already refused text and negative numbers, so as<long long> reads
  // a valid count here; left out, the value is 0, meaning no limit.
  args.maxDownloads =
      share.get_option("--max-downloads")->count() ? share.get_option("--max-downloads")->as<long long>() : 0;
  args.timeout = share.get_option("--timeout")->count() ? share.get_option("--timeout")->as<long long>() : 0;
  // The option's validator has already passed this text, so validatePort here only converts it to
  // a number.
  if (const auto port = optionText(share, "--port")) {
    args.port = validatePort(*port);
  }
  // runCLIMain compares against this default to tell whether --auth-user was given.
  args.authUser = optionText(share, "--auth-user").value_or(DEFAULT_AUTH_USER_NAME);
  args.authPassword = optionText(share, "--auth-password");
  args.forceRelay = share.get_option("--force-relay")->count() > 0;
  args.qr = share.get_option("--qr")->count() > 0;
  // `share` is the ShareCommand built in configureCLIParser, so the cast succeeds and add-on
  // options are read from ownOptions on.
  if (const auto* command = dynamic_cast<const ShareCommand*>(&share))
    collectAddonOptions(*command, command->ownOptions, args);
  return args;
}

// The parser's usual report of a usage error: the usage line of the (sub-)command that failed
// and the error, on the error stream. Status 2.
int reportUsageError(CLI::App& parser, const CLI::ParseError& error) {
  // For "tvx share --port x", `share` is the chosen sub-command: the usage shown is that of
  // `share`, with prog "tvx share".
  const CLI::App* failed = &parser;
  std::string prog = PROGRAM_NAME;
  const auto chosen = parser.get_subcommands();
  if (!chosen.empty()) {
    failed = chosen.front();
    prog += " " + failed->get_name();
  }
  std::cerr << CLI::Formatter().make_usage(failed, prog) << prog << ": error: " << error.what() << std::endl;
  return 2;
}

int showHelp(CLI::App& parser) {
  flushPrint(withoutTrailingNewlines(parser.help()));
  return 0;
}

void parseWords(CLI::App& parser, const std::vector<std::string>& words) {
  // clear() drops the counts and results of an earlier parse, so the retry in parseCommandLine
  // starts from an empty parser.
  parser.clear();
  std::vector<std::string> reversed(words.rbegin(), words.rend());  // CLI11 consumes from the back
  parser.parse(reversed);
}

// A failed parse is retried as a share only when its first non-option word names no
// sub-command: "tvx --cli report.pdf" and "tvx --json out.json report.pdf" are shares, while a
// sub-command's own bad options and unknown top-level options on their own are usage errors.
bool takesShareRetry(CLI::App& parser, const std::vector<std::string>& words) {
  // A "share" anywhere among the words means the user named the command already, so its error
  // stands.
  if (std::find(words.begin(), words.end(), "share") != words.end()) {
    return false;
  }
  // The first word that is empty, is "-", or does not start with '-'. In "--json out.json
  // report.pdf" this is "out.json", which names no sub-command, so a retry follows.
  const auto firstWord = std::find_if(words.begin(), words.end(),
                                      [](const std::string& w) { return w.empty() || w.front() != '-' || w == "-"; });
  if (firstWord == words.end()) {
    return false;
  }
  // The filter that accepts every sub-command lists all registered ones, not only those chosen in
  // the failed parse.
  for (const auto* sub : parser.get_subcommands([](CLI::App*) { return true; })) {
    if (sub->check_name(*firstWord)) {
      return false;
    }
  }
  return true;
}

// A count of `unit`: the parser's own type message would read "Failed parsing x as a INT". A
// limit below 0 would otherwise pass for "no limit" without a word.
CLI::Validator wholeNumberOf(const std::string& unit, const std::string& zeroMeans) {
  // For "--timeout -5" the error reads "Value -5 is negative (0 means no timeout)"; for "abc" it
  // reads "expected a whole number of seconds, got 'abc'". An empty string means the value passes.
  return CLI::Validator(
      [unit, zeroMeans](const std::string& value) -> std::string {
        long long number = 0;
        if (!CLI::detail::lexical_cast(value, number)) {
          return "expected a whole number of " + unit + ", got '" + value + "'";
        }
        if (number < 0) {
          return "Value " + value + " is negative (" + zeroMeans + ")";
        }
        return {};
      },
      "");
}

// Labels appear in the order of `times`: {"1 hour", "6 hours"} gives "{1 hour,6 hours}".
std::string uploadHelpChoices(const RetentionTimes& times) {
  std::string text;
  for (const auto& [label, seconds] : times) {
    text += (text.empty() ? "" : ",") + label;
  }
  return "{" + text + "}";
}

}  // namespace

// Trims surrounding whitespace, takes one sign, demands only digits, then checks the range. "
// 08080 " gives 8080; "+443" throws out_of_range "Port 443 ..."; "8o80" throws invalid_argument.
int validatePort(const std::string& value) {
  std::string_view text(value);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw std::invalid_argument("Invalid port number: " + value);
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // Leading zeros are gone from the message, and zero shows no sign: "-0" reads "Port 0 is out of
  // valid range".
  const std::string shown = (negative && text != "0" ? "-" : "") + std::string(text);
  long long port = 0;
  // At most nine digits always fit a long long; a longer number, say "99999999999", is out of
  // range anyway and is reported with all its digits.
  const bool fits = text.size() <= 9 && std::from_chars(text.data(), text.data() + text.size(), port).ec == std::errc();
  if (negative || !fits || port < 1024 || port > 65535) {
    throw std::out_of_range("Port " + shown + " is out of valid range (1024-65535)");
  }
  return static_cast<int>(port);
}

void configureCLIParser(CLI::App& parser) {
  parser.description("A software that make you share file easier");
  parser.add_flag("--version")->description("Show version information and enabled addons");
  parser.add_flag("--cli")->description("Run in CLI mode without GUI (optional)");
  // At most one sub-command per command line; none is allowed as well, for "--version" alone.
  parser.require_subcommand(0, 1);

  CommandRegistry commandRegistry;
  // Add-ons fill commandRegistry here, before `share` exists; their sub-commands are added only
  // after `share` and its options, in the loop at the end.
  TVXEvent::cliArgumentsCommandsRegister().trigger({{"parser", &parser}, {"commandRegistry", &commandRegistry}});

  auto shareCommand = std::make_shared<ShareCommand>();
  // Passing the shared ShareCommand, rather than a name, keeps its type, which the dynamic_cast in
  // collectArguments depends on.
  auto* share = parser.add_subcommand(shareCommand)->group(COMMANDS_GROUP);
  share->add_option("File", "Choose a file you want to share")->type_name("");
  share->add_option("--json", "Output link and settings to a JSON file")->type_name("JSON_FILE");

  const auto retention = SettingsGetter::getInstance().getFeatureManager().getUploadRetentionTimes();
  std::vector<std::string> labels;
  for (const auto& entry : retention) {
    labels.push_back(entry.first);
  }
  share
      ->add_option("--upload",
                   "Upload file to Talvero server to share it (Share duration after upload). Default: 6 hours")
      ->expected(0, 1)
      ->type_name("[" + uploadHelpChoices(retention) + "]")
      ->check(CLI::Validator(
          [labels](const std::string& value) -> std::string {
            // "tvx share --upload report.pdf" makes "report.pdf" the value of --upload, so the
            // message lists the known labels and shows the option placed after the file.
            if (std::find(labels.begin(), labels.end(), value) != labels.end()) return {};
            // The likely slip is a file named right after --upload, which then takes it as its value.
            std::string known;
            for (const auto& label : labels) known += (known.empty() ? "\"" : ", \"") + label + "\"";
            return "\"" + value + "\" is no retention time; --upload takes one of " + known +
                   " or none, after the file: tvx share FILE --upload \"" + labels.back() + "\"";
          },
          ""));
  share
      ->add_option("--max-downloads",
                   "Maximum number of downloads before the server automatically shuts down (P2P mode only). 0 "
                   "means unlimited.")
      ->type_name("INT")
      ->check(wholeNumberOf("downloads", "0 means unlimited"));
  share
      ->add_option("--timeout",
                   "Timeout in seconds before the server automatically shuts down (P2P mode only). 0 means no "
                   "timeout.")
      ->type_name("INT")
      ->check(wholeNumberOf("seconds", "0 means no timeout"));
  share->add_option("--port", "Port number for local server (1024-65535, default: auto-detect available port)")
      ->type_name("PORT")
      ->check(CLI::Validator(
          [](const std::string& value) -> std::string {
            try {
              validatePort(value);
              return {};
            } catch (const std::exception& e) {
              return e.what();
            }
          },
          ""));
  share->add_option("--auth-user")
      ->description(std::string("Username for HTTP Basic Authentication (default: '") + DEFAULT_AUTH_USER_NAME + "')")
      ->type_name("USERNAME");
  share->add_option("--auth-password", "Password for HTTP Basic Authentication (enables auth protection)")
      ->type_name("PASSWORD");
  share->add_flag("--force-relay")
      ->description(
          "Force relayed P2P mode, disable direct WebRTC connections (can be overridden by ?webrtc=on URL "
          "parameter)");
  share->add_flag("--qr")->description(
      "Show the link as a QR code, with download commands and the file's SHA-256 (shown on a terminal "
      "anyway)");
  // Counted before the add-on options are added, so everything from this index on belongs to an
  // add-on.
  shareCommand->ownOptions = share->get_options().size();
  TVXEvent::cliArgumentsShareOptionsRegister().trigger({{"parser", share}});

  for (const auto& [name, record] : commandRegistry.entries()) {
    auto* sub = parser.add_subcommand(name, record.help)->group(COMMANDS_GROUP);
    if (record.setupFunction) {
      record.setupFunction(*sub);
    }
  }
}

// The first argument, the program's own name, is skipped before parsing.
CommandLine parseCommandLine(CLI::App& parser) {
  auto argv = processArguments();
  const std::vector<std::string> words(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  // No words, or only "--cli", shows the help and ends with status 0.
  if (words.empty() || (words.size() == 1 && words.front() == "--cli")) {
    return {std::nullopt, showHelp(parser)};
  }
  // The outer handlers catch errors from the retried parse; those from the first parse are handled
  // by the inner ones.
  try {
    try {
      parseWords(parser, words);
    } catch (const CLI::CallForHelp&) {
      return {std::nullopt, showHelp(parser)};
    } catch (const CLI::ParseError& error) {
      if (!takesShareRetry(parser, words)) {
        return {std::nullopt, reportUsageError(parser, error)};
      }
      const auto cli = std::find(argv.begin(), argv.end(), "--cli");
      // "share" goes right after "--cli" when it is there, otherwise after the program name: "tvx
      // --cli report.pdf" becomes "tvx --cli share report.pdf".
      argv.insert(cli == argv.end() ? argv.begin() + (argv.empty() ? 0 : 1) : cli + 1, "share");
      // The amended list is stored back, so whatever reads processArguments() afterwards sees the
      // command with "share".
      setProcessArguments(argv);
      parseWords(parser, std::vector<std::string>(argv.begin() + 1, argv.end()));
    }
  } catch (const CLI::CallForHelp&) {
    return {std::nullopt, showHelp(parser)};
  } catch (const CLI::ParseError& error) {
    return {std::nullopt, reportUsageError(parser, error)};
  }
  return {collectArguments(parser), 0};
}

void showVersion() {
  flushPrint(std::string("Talvero v") + PUBLIC_VERSION);
  flushPrint("");
  const auto addons = AddonsManager::getInstance().getEnabledAddons();
  if (addons.empty()) {
    flushPrint("No addons enabled");
  } else {
    flushPrint("Enabled addons:");
    for (const auto& addon : addons) {
      const bool loaded = AddonsManager::getInstance().isAddonLoaded(addon);
      flushPrint("  " + addon + ": " + (loaded ? "[OK] Loaded" : "[FAIL] Failed to load"));
    }
  }
  flushPrint("");
  // When uname fails, every field is left empty rather than holding unset memory.
  utsname system{};
  if (::uname(&system) != 0) {
    system = utsname{};
  }
  // uname has no processor name of its own; the machine type is what it reports for it.
  flushPrint(std::string("Architecture: ") + system.sysname + " " + system.release + " " + system.machine + " - " +
             system.version + " (" + system.machine + ")");
  flushPrint(std::string("Support: ") + supportUrl());
}

namespace {

// Lets the add-ons see the parsed command line and handle the run. Ctrl+C meanwhile is theirs:
// it cancels argPolicy.interrupt, and a command that ends because of it keeps the status it
// chose (a login interrupted at its e-mail prompt has failed); an error it lets escape is the
// user's interrupt.
void storeArguments(ParsedArguments& args, ArgPolicy& argPolicy) {
  // While the add-ons run, Ctrl+C only cancels their token; being handedOver, it does not set
  // interruptRequested().
  InterruptAction handOver([interrupt = argPolicy.interrupt] { interrupt.cancel(); },
                           InterruptAction::Request::handedOver);
  try {
    TVXEvent::cliArgumentsStore().trigger({{"args", &args}, {"argPolicy", &argPolicy}});
  } catch (const std::exception&) {
    // An error that escapes after a cancel counts as the user's interrupt, not as a failure of the
    // add-on.
    if (argPolicy.interrupt.cancelled()) throw UserInterrupt();
    throw;
  }
  // A cancelled command that chose no exit code of its own ends as an interrupt as well.
  if (argPolicy.interrupt.cancelled() && !argPolicy.exitCode) throw UserInterrupt();
}

}  // namespace

bool isCLIMode() { return SettingsGetter::getInstance().isCLIMode(); }

// The order counts: --version is answered before any add-on sees the arguments, and the option
// checks come after the add-ons, which may already have handled the command.
int runCLIMain() {
  CLI::App parser("", PROGRAM_NAME);
  configureCLIParser(parser);
  auto line = parseCommandLine(parser);
  if (!line.args) {
    return line.exitStatus;
  }
  ParsedArguments& args = *line.args;
  if (args.version) {
    showVersion();
    return 0;
  }

  ArgPolicy argPolicy;
  storeArguments(args, argPolicy);
  // An add-on that handled the command sets exitCode, and its status ends the run here.
  if (argPolicy.exitCode) {
    return *argPolicy.exitCode;
  }

  auto& settings = SettingsGetter::getInstance();
  if (args.upload && !settings.hasUploadSupport()) {
    flushPrint("Error: --upload option requires Upload addon (addons/Upload)");
    return 1;
  }
  // Checked only for `share`: a username that differs from the default needs a password.
  if (args.command == "share" && args.authUser != DEFAULT_AUTH_USER_NAME && !args.authPassword) {
    flushPrint("Error: --auth-user requires --auth-password");
    flushPrint(std::string("Use --auth-password to enable authentication (username defaults to '") +
               DEFAULT_AUTH_USER_NAME + "' if not specified)");
    return 1;
  }
  return processFileSharing(args);
}

int runGUIMain() {
  auto& settings = SettingsGetter::getInstance();
  if (settings.hasGUISupport()) {
    if (auto run = AddonsManager::getInstance().getAddonObject(GUI_RUN)) {
      try {
        return (*run)(processFileSharing);
      } catch (const AddonUnavailable&) {
        // The window's module or display failed only now that the form was to open (it is opened
        // on use): loaded again, the add-on fails as it would have at start-up, and the command
        // line takes the run.
        flushPrint(GUI_NOT_AVAILABLE);
        AddonsManager::getInstance().reloadAddon(ADDON_GUI);
        // Only when the settings report CLI mode after the reload does the command line take the
        // run; otherwise the status is 1.
        return isCLIMode() ? runCLIMain() : 1;
      }
    }
  }
  flushPrint(GUI_NOT_AVAILABLE);
  return 1;
}

}  // namespace tvx
