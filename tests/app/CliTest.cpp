/*
 * Checks the command line: CommandLineTest writes the words, with "tvx" in front, into the process
 * arguments, builds a fresh CLI11 parser with configureCLIParser and reads parseCommandLine's
 * result together with the process list afterwards, which the share retry may rewrite.
 * validatePort is checked on its own. Add-on sub-commands and share options come in through event
 * subscriptions, and a build without upload support refuses --upload through runCLIMain. Kernel
 * and settings are set up once per suite.
 */
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>

#include "app/Cli.h"
#include "core/Kernel.h"
#include "core/Settings.h"
#include "core/Utils.h"
#include "support/Capture.h"

namespace tvx {
namespace {

class CommandLineTest : public ::testing::Test {
 protected:
  // Settings are constructed only when missing, so the suite runs whether or not another suite in
  // the program made them first.
  static void SetUpTestSuite() {
    setupKernel();
    if (!SettingsGetter::hasInstance()) {
      SettingsGetter::construct();
    }
  }

  // parseCommandLine takes only the parser, so it reads the process arguments; they are set here,
  // and a new parser per call keeps options bound in one parse out of the next.
  CommandLine parse(std::vector<std::string> words) {
    words.insert(words.begin(), "tvx");
    setProcessArguments(words);
    CLI::App parser("", "tvx");
    configureCLIParser(parser);
    return parseCommandLine(parser);
  }

  // Collects what the program prints (help text, errors) so tests can search it; cleared between
  // checks.
  test::PrintCapture printed;
};

// validatePort accepts 1024 to 65535 inclusive after trimming surrounding spaces; numbers outside
// it, including negative and overflowing ones, get the range message with the text as given, while
// empty text, decimals and trailing characters get "Invalid port number".
TEST(ValidatePort, AcceptsTheRangeAndNamesWhatIsWrong) {
  struct Case {
    std::string value;
    std::optional<int> port;
    std::string message;
  };
  const Case cases[] = {
      {"1024", 1024, ""},
      {"65535", 65535, ""},
      {"8080", 8080, ""},
      {" 8080 ", 8080, ""},
      {"1023", std::nullopt, "Port 1023 is out of valid range (1024-65535)"},
      {"65536", std::nullopt, "Port 65536 is out of valid range (1024-65535)"},
      {"0", std::nullopt, "Port 0 is out of valid range (1024-65535)"},
      {"-1", std::nullopt, "Port -1 is out of valid range (1024-65535)"},
      {"99999999999999999999", std::nullopt, "Port 99999999999999999999 is out of valid range (1024-65535)"},
      {"abc", std::nullopt, "Invalid port number: abc"},
      {"", std::nullopt, "Invalid port number: "},
      {"80.5", std::nullopt, "Invalid port number: 80.5"},
      {"8080x", std::nullopt, "Invalid port number: 8080x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (c.port) {
      EXPECT_EQ(validatePort(c.value), *c.port);
    } else {
      // A rejected value must throw; reaching ADD_FAILURE means it was accepted.
      try {
        validatePort(c.value);
        ADD_FAILURE() << "accepted";
      } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
      }
    }
  }
}

// Without a sub-command first, "share" is inserted after a leading --cli, or at the front, and
// parsing is retried; the inserted word stays in the process list even when the retry fails.
// Status 2 is a usage error, and status 0 without arguments means help was printed. "login" parses
// as a file here because no add-on registers it.
TEST_F(CommandLineTest, ReadsTheShareArgumentsAndRetriesWithShare) {
  struct Case {
    std::vector<std::string> words;
    int status;                          // 0 with arguments, else the usage or help status
    bool parsed;                         // arguments came back
    std::vector<std::string> argvAfter;  // the process's list afterwards, without "tvx"
    std::optional<std::string> file = std::nullopt;
    std::optional<std::string> upload = std::nullopt;
  };
  const Case cases[] = {
      {{"--cli", "report.pdf"}, 0, true, {"--cli", "share", "report.pdf"}, "report.pdf"},
      {{"report.pdf"}, 0, true, {"share", "report.pdf"}, "report.pdf"},
      {{"--json", "out.json", "report.pdf"}, 0, true, {"share", "--json", "out.json", "report.pdf"}, "report.pdf"},
      {{"--cli", "share", "report.pdf", "--upload"},
       0,
       true,
       {"--cli", "share", "report.pdf", "--upload"},
       "report.pdf",
       "6 hours"},
      {{"--cli", "report.pdf", "--upload", "1 week"},
       0,
       true,
       {"--cli", "share", "report.pdf", "--upload", "1 week"},
       "report.pdf",
       "1 week"},
      {{"--cli", "login"}, 0, true, {"--cli", "share", "login"}, "login"},
      {{"--cli", "share"}, 0, true, {"--cli", "share"}},
      // After the retry report.pdf is the value of --upload, which is no retention label.
      {{"--cli", "--upload", "report.pdf"}, 2, false, {"--cli", "share", "--upload", "report.pdf"}},
      // "share" goes in after --cli, behind the file: still no sub-command first. The insertion stays.
      {{"report.pdf", "--cli"}, 2, false, {"report.pdf", "--cli", "share"}},
      // Unknown top-level options without any word after them: no retry.
      {{"--cli", "--force-relay"}, 2, false, {"--cli", "--force-relay"}},
      {{"--cli", "share", "report.pdf", "--port", "80"}, 2, false, {"--cli", "share", "report.pdf", "--port", "80"}},
      {{"--cli", "share", "report.pdf", "--bogus"}, 2, false, {"--cli", "share", "report.pdf", "--bogus"}},
      {{"--cli", "report.pdf", "--max-downloads", "many"},
       2,
       false,
       {"--cli", "share", "report.pdf", "--max-downloads", "many"}},
      // Below 0 is no "no limit" in disguise.
      {{"--cli", "report.pdf", "--timeout", "-1"}, 2, false, {"--cli", "share", "report.pdf", "--timeout", "-1"}},
      {{"--cli", "share", "report.pdf", "--max-downloads=-3"},
       2,
       false,
       {"--cli", "share", "report.pdf", "--max-downloads=-3"}},
      {{}, 0, false, {}},
      {{"--cli"}, 0, false, {"--cli"}},
      {{"--cli", "--help"}, 0, false, {"--cli", "--help"}},
      {{"--cli", "share", "--help"}, 0, false, {"--cli", "share", "--help"}},
  };
  // Each case checks either the status or the share fields, then the process list with "tvx" put
  // back in front.
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words));
    const auto line = parse(c.words);
    EXPECT_EQ(line.args.has_value(), c.parsed);
    if (!c.parsed) {
      EXPECT_EQ(line.exitStatus, c.status);
    } else {
      EXPECT_EQ(line.args->command, "share");
      EXPECT_EQ(line.args->file, c.file);
      EXPECT_EQ(line.args->upload, c.upload);
    }
    auto expected = c.argvAfter;
    expected.insert(expected.begin(), "tvx");
    EXPECT_EQ(processArguments(), expected);
  }
}

// A file named right after --upload becomes its value: the error names the labels and the order.
TEST_F(CommandLineTest, UploadValueErrorNamesTheRetentionTimes) {
  // The usage error goes to standard error, captured around this one parse.
  testing::internal::CaptureStderr();
  const auto line = parse({"--cli", "share", "--upload", "report.pdf"});
  const std::string error = testing::internal::GetCapturedStderr();
  EXPECT_EQ(line.exitStatus, 2);
  EXPECT_NE(error.find("\"report.pdf\" is no retention time; --upload takes one of \"3 hours\", \"6 hours\""),
            std::string::npos)
      << error;
  EXPECT_NE(error.find("\"2 weeks\" or none, after the file: tvx share FILE --upload \"2 weeks\""), std::string::npos)
      << error;
}

// With no words the top-level help lists the commands; share --help lists the share options with
// their value names and the retention labels.
TEST_F(CommandLineTest, HelpIsPrintedOnStandardOutput) {
  parse({});
  EXPECT_NE(printed.text().find("A software that make you share file easier"), std::string::npos);
  EXPECT_NE(printed.text().find("Available commands"), std::string::npos);
  EXPECT_NE(printed.text().find("Share a file (default command)"), std::string::npos);
  printed.clear();
  parse({"--cli", "share", "--help"});
  for (const char* text : {"Choose a file you want to share", "JSON_FILE", "PORT", "USERNAME", "PASSWORD",
                           "Username for HTTP Basic Authentication (default: 'tvx')", "{3 hours,6 hours,12 hours,"}) {
    EXPECT_NE(printed.text().find(text), std::string::npos) << text;
  }
}

// --max-downloads and --timeout default to 0, the user to the default name, and the other options
// to unset.
TEST_F(CommandLineTest, ShareOptionsAndDefaults) {
  auto line = parse({"--cli", "report.pdf"});
  ASSERT_TRUE(line.args);
  EXPECT_TRUE(line.args->cli);
  EXPECT_EQ(line.args->maxDownloads, 0);
  EXPECT_EQ(line.args->timeout, 0);
  EXPECT_EQ(line.args->authUser, DEFAULT_AUTH_USER_NAME);
  EXPECT_FALSE(line.args->authPassword);
  EXPECT_FALSE(line.args->port);
  EXPECT_FALSE(line.args->forceRelay);
  EXPECT_FALSE(line.args->qr);
  EXPECT_FALSE(line.args->json);

  // An empty --auth-password comes back as set but empty, not as absent.
  line = parse({"share", "--max-downloads", "3", "--timeout=20", "--port", "65535", "--auth-user", "alice",
                "--auth-password", "", "--force-relay", "--qr", "--json", "o.json", "r.bin"});
  ASSERT_TRUE(line.args);
  EXPECT_EQ(line.args->maxDownloads, 3);
  EXPECT_EQ(line.args->timeout, 20);
  EXPECT_EQ(line.args->port, 65535);
  EXPECT_EQ(line.args->authUser, "alice");
  EXPECT_EQ(line.args->authPassword, "");
  EXPECT_TRUE(line.args->forceRelay);
  EXPECT_TRUE(line.args->qr);
  EXPECT_EQ(line.args->json, "o.json");
  EXPECT_EQ(line.args->file, "r.bin");

  // --version before the sub-command still parses with share.
  line = parse({"--cli", "--version", "share", "r.bin"});
  ASSERT_TRUE(line.args);
  EXPECT_TRUE(line.args->version);
}

// This test program registers no add-ons: a program built without the Upload add-on refuses
// --upload, with or without a label, before it looks at the file.
TEST_F(CommandLineTest, UploadWithoutTheUploadAddOnIsRefused) {
  // Precondition: the settings here have no upload support; runCLIMain then returns 1 with a
  // single error line, before looking at missing.bin.
  ASSERT_FALSE(SettingsGetter::getInstance().hasUploadSupport());
  for (const std::vector<std::string>& words :
       {std::vector<std::string>{"--cli", "missing.bin", "--upload"},
        std::vector<std::string>{"--cli", "missing.bin", "--upload", "2 weeks"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    printed.clear();
    auto argv = words;
    argv.insert(argv.begin(), "tvx");
    setProcessArguments(argv);
    EXPECT_EQ(runCLIMain(), 1);
    EXPECT_EQ(printed.lines(),
              std::vector<std::string>{"Error: --upload option requires Upload addon (addons/Upload)"});
  }
}

// Add-ons extend the command line through the events: their sub-commands parse without the
// share retry, and their own usage errors end the run.
TEST_F(CommandLineTest, AddOnSubCommandsAndShareOptionsArriveThroughEvents) {
  // Bound to the add-ons' options so the test can read the parsed values.
  std::string email;
  std::string preferred;
  // Receives the top-level parser and the command registry; login gets an --email option, status
  // no setup.
  auto commands = makeObserver([&](Kwargs& kwargs) {
    ASSERT_TRUE(std::any_cast<CLI::App*>(kwargs.at("parser")));
    auto* registry = std::any_cast<CommandRegistry*>(kwargs.at("commandRegistry"));
    registry->add("login", {"Log in", [&](CLI::App& sub) { sub.add_option("--email", email); }});
    registry->add("status", {"Show the account", {}});
  });
  // Adds --preferred-tunnel and the --keep-awake flag to the share sub-command's parser.
  auto shareOptions = makeObserver([&](Kwargs& kwargs) {
    auto* share = std::any_cast<CLI::App*>(kwargs.at("parser"));
    share->add_option("--preferred-tunnel", preferred);
    share->add_flag("--keep-awake");
  });
  // Subscribed for this test only and unsubscribed at its end, so other tests see no extra
  // commands.
  TVXEvent::cliArgumentsCommandsRegister().subscribe(commands);
  TVXEvent::cliArgumentsShareOptionsRegister().subscribe(shareOptions);

  // login is now a registered command and parses directly, filling email.
  auto line = parse({"--cli", "login", "--email", "a@example.org"});
  ASSERT_TRUE(line.args);
  EXPECT_EQ(line.args->command, "login");
  EXPECT_EQ(email, "a@example.org");

  // A usage error in an add-on command gives status 2 and leaves the process list untouched, with
  // no "share" inserted.
  line = parse({"--cli", "login", "--bogus"});
  EXPECT_FALSE(line.args);
  EXPECT_EQ(line.exitStatus, 2);
  EXPECT_EQ(processArguments(), (std::vector<std::string>{"tvx", "--cli", "login", "--bogus"}));

  // extra is keyed by the option's name in camelCase; a flag is stored as "true", while share's
  // own options such as --max-downloads and --force-relay stay out of it.
  line = parse({"--cli", "report.pdf", "--preferred-tunnel", "ngrok"});
  ASSERT_TRUE(line.args);
  EXPECT_EQ(preferred, "ngrok");
  // The add-ons' options travel with the arguments; the share's own never do.
  EXPECT_EQ(line.args->extra, (std::map<std::string, std::string>{{"preferredTunnel", "ngrok"}}));
  line = parse({"--cli", "share", "report.pdf", "--keep-awake", "--max-downloads", "2", "--force-relay"});
  ASSERT_TRUE(line.args);
  EXPECT_EQ(line.args->extra, (std::map<std::string, std::string>{{"keepAwake", "true"}}));

  // The help lists commands in registration order: share, then login, then status.
  printed.clear();
  parse({});
  EXPECT_LT(printed.text().find("share"), printed.text().find("login"));
  EXPECT_LT(printed.text().find("login"), printed.text().find("status"));

  TVXEvent::cliArgumentsCommandsRegister().unsubscribe(commands);
  TVXEvent::cliArgumentsShareOptionsRegister().unsubscribe(shareOptions);
}

}  // namespace
}  // namespace tvx
