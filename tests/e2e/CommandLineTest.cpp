// The command lines of tvx run as a user runs them: the real binary, its output and status.
#include <gtest/gtest.h>

#include "Child.h"
#include "Relay.h"
#include "Support.h"

namespace tvx::e2e {
namespace {

// One row of the parameterised table: arguments after the binary, the expected exit status, and
// text required or forbidden on each stream.
struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  std::vector<std::string> outLines;        // must appear on standard output in this order
  std::vector<std::string> errParts;        // must appear on the error stream
  // Defaults to empty so most rows can leave it out in their brace initialisers.
  std::vector<std::string> outAbsent = {};  // must not appear on standard output
};

class CommandLineTable : public ::testing::TestWithParam<CommandCase> {
 protected:
  // Runs once for all rows: each run's working directory is this folder, so "report.pdf" (1000
  // bytes) and "folder" resolve here, while "missing.bin" is never created.
  static void SetUpTestSuite() {
    scratch = std::make_unique<TempDir>();
    scratch->file("report.pdf", patternBytes(1000));
    std::filesystem::create_directory(scratch->path() / "folder");
  }
  static void TearDownTestSuite() { scratch.reset(); }
  static std::unique_ptr<TempDir> scratch;
};
// Out-of-class definition the static member needs; TearDownTestSuite removes the folder after the
// last row.
std::unique_ptr<TempDir> CommandLineTable::scratch;

const std::string HELP_LINE = "A software that make you share file easier";
#if TVX_ADDON_API
const std::string API_LINE = "  API: [OK] Loaded";
#else
const std::string API_LINE = "  API: [FAIL] Failed to load";
#endif
#if TVX_ADDON_FEATURES
const std::string FEATURES_LINE = "  Features: [OK] Loaded";
#else
const std::string FEATURES_LINE = "  Features: [FAIL] Failed to load";
#endif
#if TVX_ADDON_UPLOAD
const std::string UPLOAD_LINE = "  Upload: [OK] Loaded";
#else
const std::string UPLOAD_LINE = "  Upload: [FAIL] Failed to load";
#endif
#if TVX_ADDON_TUNNELS
const std::string TUNNELS_LINE = "  Tunnels: [OK] Loaded";
#else
const std::string TUNNELS_LINE = "  Tunnels: [FAIL] Failed to load";
#endif

#if TVX_ADDON_UPLOAD && TVX_ADDON_FEATURES
// Only the upload rows below use it, and they exist only when both add-ons are built.
const std::string LOGIN_NEEDED = "You need to use this feature after login. (Please run tvx login)";
#endif

// Each name becomes the test's suffix through caseName, so names must be unique and only letters,
// digits or underscores; a status of 2 also makes the test demand "Usage:" on standard error.
const CommandCase COMMAND_CASES[] = {
    {"NoArguments", {}, 0, {HELP_LINE}, {}},
    {"OnlyCli", {"--cli"}, 0, {HELP_LINE}, {}},
    {"Version",
     {"--cli", "--version"},
     0,
     // The runs here have no display, on which the form refuses to load (the form's own tests
     // see it loaded).
     {"Talvero v3.6", "", "Enabled addons:", API_LINE, FEATURES_LINE, UPLOAD_LINE, TUNNELS_LINE,
      "  GUI: [FAIL] Failed to load", ""},
     {}},
    // --version wins over an explicit share: nothing is shared.
    {"VersionBeforeShare",
     {"--version", "share", "missing.bin"},
     0,
     {"Talvero v3.6"},
     {},
     {"\"missing.bin\" does not exist!"}},
    {"RetryAsShare", {"--cli", "missing.bin"}, 1, {"\"missing.bin\" does not exist!"}, {}},
    {"RetryCarriesOptions", {"--max-downloads", "1", "missing.bin"}, 1, {"\"missing.bin\" does not exist!"}, {}},
#if TVX_ADDON_FEATURES
    {"StatusWithoutALogin",
     {"--cli", "status"},
     0,
     {"Authentication Status:", "   User: Not logged in", "   Email: Not set", "   Serial: ", "   Registered: No"},
     {}},
#else
    {"LoginWithoutFeaturesIsAShare", {"--cli", "login"}, 1, {"\"login\" does not exist!"}, {}},
#endif
    {"UploadTakesTheFileAsItsValue", {"--cli", "--upload", "report.pdf"}, 2, {}, {"report.pdf"}},
    {"CliAfterTheFile", {"report.pdf", "--cli"}, 2, {}, {"error"}},
    {"UnknownTopLevelOption", {"--cli", "--force-relay"}, 2, {}, {"--force-relay"}},
    {"PortBelowRange",
     {"--cli", "report.pdf", "--port", "1023"},
     2,
     {},
     {"Port 1023 is out of valid range (1024-65535)"}},
    {"PortAboveRange",
     {"--cli", "share", "report.pdf", "--port", "65536"},
     2,
     {},
     {"Port 65536 is out of valid range (1024-65535)"}},
    {"PortNotANumber", {"--cli", "share", "report.pdf", "--port", "abc"}, 2, {}, {"Invalid port number: abc"}},
    {"PortLowestAccepted", {"--cli", "missing.bin", "--port", "1024"}, 1, {"\"missing.bin\" does not exist!"}, {}},
    {"PortHighestAccepted", {"--cli", "missing.bin", "--port", "65535"}, 1, {"\"missing.bin\" does not exist!"}, {}},
    {"NegativeTimeout",
     {"--cli", "report.pdf", "--timeout", "-5"},
     2,
     {},
     {"Value -5 is negative (0 means no timeout)"},
     {"Please share the link"}},
    {"NegativeMaxDownloads",
     {"--cli", "share", "report.pdf", "--max-downloads=-1"},
     2,
     {},
     {"Value -1 is negative (0 means unlimited)"},
     {"Please share the link"}},
    {"AuthUserWithoutPassword",
     {"--cli", "--auth-user", "alice", "report.pdf"},
     1,
     {"Error: --auth-user requires --auth-password",
      "Use --auth-password to enable authentication (username defaults to 'tvx' if not specified)"},
     {}},
    {"DefaultAuthUserWithoutPasswordPasses",
     {"--cli", "missing.bin", "--auth-user", "tvx"},
     1,
     {"\"missing.bin\" does not exist!"},
     {}},
    // A file that is not there is the user's slip, not the program's fault: no error report.
    {"MissingPath",
     {"--cli", "share", "missing.bin"},
     1,
     {"\"missing.bin\" does not exist!"},
     {},
     {"Please try again or try later.", "contact us"}},
    {"Folder",
     {"--cli", "share", "folder"},
     1,
     {"\"folder\" is a folder, please choose a file."},
     {},
     {"Please try again or try later.", "contact us"}},
    // A bad number names the option and what it takes.
    {"TimeoutNotANumber",
     {"--cli", "report.pdf", "--timeout", "x"},
     2,
     {},
     {"--timeout: expected a whole number of seconds, got 'x'"}},
    {"MaxDownloadsNotANumber",
     {"--cli", "share", "report.pdf", "--max-downloads", "1.5"},
     2,
     {},
     {"--max-downloads: expected a whole number of downloads, got '1.5'"}},
    {"ShareWithoutFile",
     {"--cli", "share"},
     1,
     {"Please try again or try later.", "", "We will fix the problem as soon as possible."},
     {}},
#if TVX_ADDON_UPLOAD && TVX_ADDON_FEATURES
    // Without a stored login the upload stops before anything reaches the service. (Without the
    // Upload add-on, the in-process tests of the command line see its refusal.)
    {"UploadWithoutALogin",
     {"--cli", "report.pdf", "--upload"},
     1,
     {"Oops, something went wrong: " + LOGIN_NEEDED, "Please try again or try later."},
     {}},
    {"UploadLabelWithABlank",
     {"--cli", "report.pdf", "--upload", "2 weeks"},
     1,
     {"Oops, something went wrong: " + LOGIN_NEEDED},
     {}},
    {"UploadUnknownLabel", {"--cli", "report.pdf", "--upload", "5 days"}, 2, {}, {"5 days"}},
#endif
};

// The binary comes first, followed by the row's arguments exactly as given.
TEST_P(CommandLineTable, StatusAndOutput) {
  const auto& c = GetParam();
  std::vector<std::string> argv{tvxBinary()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  // No display (else a bare tvx opens the form) and a storage folder without a login.
  const auto result = run(argv, quietEnvironment(), 30s, scratch->path().string());
  // On a failed status both streams are printed to show why.
  EXPECT_EQ(result.status, c.status) << result.out << result.err;
  const auto lines = splitLines(result.out);
  EXPECT_TRUE(containsInOrder(lines, c.outLines)) << result.out;
  for (const auto& part : c.errParts) {
    EXPECT_NE(result.err.find(part), std::string::npos) << part << " in: " << result.err;
  }
  for (const auto& absent : c.outAbsent) {
    EXPECT_EQ(result.out.find(absent), std::string::npos) << absent;
  }
  // Status 2 is the usage-error exit, which is expected to come with the usage text.
  if (c.status == 2) {
    EXPECT_NE(result.err.find("Usage:"), std::string::npos) << result.err;
  }
}

// Test names read like Tvx/CommandLineTable.StatusAndOutput/PortBelowRange.
std::string caseName(const ::testing::TestParamInfo<CommandCase>& tested) { return tested.param.name; }
INSTANTIATE_TEST_SUITE_P(Tvx, CommandLineTable, ::testing::ValuesIn(COMMAND_CASES), caseName);

// tvx-relay's command line: help and version end with 0, usage errors with 2 (as tvx's do).
TEST(RelayCommandLine, StatusAndOutput) {
  // A file with that content serves as both certificate and key, so parsing cases get past the
  // file-exists check and the last case reaches run time.
  TempDir scratch;
  const std::string pem = scratch.file("some.pem", "not a certificate").string();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string outPart;
    std::string errPart;
  };
  const Case cases[] = {
      {"version", {"--version"}, 0, "tvx-relay 3.6", ""},
      {"help", {"--help"}, 0, "--max-tunnels-per-address", ""},
      {"nothing given", {}, 2, "", "--host is required"},
      {"unknown option", {"--host", "relay.test", "--cert", pem, "--key", pem, "--bogus"}, 2, "", "--bogus"},
      {"missing certificate", {"--host", "relay.test", "--cert", "/nonexistent.pem", "--key", pem}, 2, "", "--cert"},
      {"bad heartbeat",
       {"--host", "relay.test", "--cert", pem, "--key", pem, "--heartbeat", "-1"},
       2,
       "",
       "--heartbeat"},
      {"bad listen address",
       {"--host", "relay.test", "--cert", pem, "--key", pem, "--listen", "nowhere"},
       2,
       "",
       "--listen must be ADDRESS:PORT, got nowhere"},
      // A well-formed command line that fails at run time is no usage error.
      {"unusable certificate",
       {"--host", "relay.test", "--cert", pem, "--key", pem, "--listen", "127.0.0.1:0"},
       1,
       "",
       "tvx-relay: "},
  };
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the case name, since all cases share one test.
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv{TVX_RELAY_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // No environment changes and no working directory: the relay inherits the test's own.
    const auto result = run(argv, {}, 30s);
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    EXPECT_NE(result.out.find(c.outPart), std::string::npos) << result.out;
    EXPECT_NE(result.err.find(c.errPart), std::string::npos) << result.err;
  }
}

TEST(CommandLine, VersionReportNamesTheSystemAndTheSupportPage) {
  // The support address is supplied through the environment so the last line can be compared
  // exactly.
  const auto result = run({tvxBinary(), "--version"}, {{"TVX_SUPPORT_URL", "https://support.example.test/help"}});
  EXPECT_EQ(result.status, 0);
  const auto lines = splitLines(result.out);
  // Stops the test before lines.size() - 2 could index out of range.
  ASSERT_GE(lines.size(), 3u);
  // rfind(prefix, 0) == 0 is a starts-with test, so any kernel version may follow.
  EXPECT_EQ(lines[lines.size() - 2].rfind("Architecture: Linux ", 0), 0u) << result.out;
  EXPECT_EQ(lines.back(), "Support: https://support.example.test/help");
}

TEST(CommandLine, ShareWithoutFileGivesTheErrorBlock) {
  const auto result = run({tvxBinary(), "--cli", "share"}, {{"TVX_SUPPORT_URL", "https://support.example.test/help"}});
  EXPECT_EQ(result.status, 1);
  const auto lines = splitLines(result.out);
  ASSERT_FALSE(lines.empty());
  // The first line only has to start with the error prefix; the message after it is not checked.
  EXPECT_EQ(lines.front().rfind("Oops, something went wrong: ", 0), 0u) << result.out;
  EXPECT_TRUE(containsInOrder(lines, {"Please try again or try later.", "",
                                      std::string("If you still get the same problem, please contact us at ") +
                                          "https://support.example.test/help.",
                                      "We will fix the problem as soon as possible.", ""}))
      << result.out;
}

}  // namespace
}  // namespace tvx::e2e
