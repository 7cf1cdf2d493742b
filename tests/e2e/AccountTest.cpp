// The account end to end, with the real tvx against the stand-in service: a terminal login with
// the one-time code typed on standard input, a browser login through a stand-in xdg-open, status
// before and after, logout, the stored login read back (and authorised after a server key
// rotation), "another machine" that cannot open it, and a share by a logged-in user that goes
// through the relay the service selects and reports each download once: usage to the service and
// the "P2P download" event to the analytics sink, even while that sink hangs; and Ctrl+C at each
// wait of a login, in a real terminal.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Child.h"
#include "Relay.h"
#include "ServiceLogin.h"
#include "ServiceSupport.h"
#include "Support.h"
#include "addons/api/Device.h"
#include "addons/features/FeatureManager.h"
#include "support/Eventually.h"

namespace tvx::e2e {
namespace {

namespace fs = std::filesystem;

const std::string EMAIL = "account@example.test";
const std::string NAME = "Account Holder";
const std::string SITE = "site-under-test";

class Account : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service().setProfileName(EMAIL, NAME);
  }

  std::map<std::string, std::string> environment(const std::string& connectTo = {}) const {
    auto env = quietEnvironment();
    const auto port = std::to_string(service().port());
    env["FILESHARE_TEST"] = service().baseUrl();
    env["TVX_ENDORSEMENT_KEY"] = service().endorsementPublicKey();
    env["TVX_STORAGE_LOCATION"] = storage_.path().string();
    env["TVX_ANALYTICS_SITE"] = SITE;
    env["TVX_ANALYTICS_HOST"] = "http://analytics.test";
    env["TVX_CONNECT_TO"] = "analytics.test:80:127.0.0.1:" + port + (connectTo.empty() ? "" : "," + connectTo);
    return env;
  }
  // The environment with the stand-in xdg-open first on PATH, put in `bin`: it records what it
  // opens in bin/opened.log and, when `confirming`, plays the user finishing in the browser.
  std::map<std::string, std::string> withBrowser(const TempDir& bin, bool confirming) const {
    fs::copy_file(TVX_FAKE_XDG_OPEN, bin.path() / "xdg-open");
    fs::permissions(bin.path() / "xdg-open", fs::perms::owner_all);
    auto env = environment();
    env["PATH"] = bin.path().string() + ":" + std::string(std::getenv("PATH"));
    env["OPENER_LOG"] = (bin.path() / "opened.log").string();
    env["OPENER_EMAIL"] = EMAIL;
    env["OPENER_SERVICE"] = confirming ? service().baseUrl() : "";
    return env;
  }
  Finished tvx(std::vector<std::string> args, std::vector<std::string> prefix = {}) const {
    std::vector<std::string> argv = std::move(prefix);
    argv.push_back(tvxBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, environment());
  }

  void loginAtTerminal() { ASSERT_TRUE(e2e::loginAtTerminal(service(), environment(), EMAIL)); }

  static void expectStatus(const Finished& status, const std::vector<std::string>& lines) {
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    std::vector<std::string> expected{"Authentication Status:"};
    expected.insert(expected.end(), lines.begin(), lines.end());
    EXPECT_TRUE(containsInOrder(splitLines(status.out), expected)) << status.out;
  }
  static std::vector<std::string> loggedOut() {
    return {"   User: Not logged in", "   Email: Not set", "   Serial: ", "   Registered: No"};
  }
  std::vector<std::string> loggedIn() const {
    return {"   User: " + NAME, "   Email: " + EMAIL, "   Serial: " + serial(), "   Registered: Yes"};
  }
  static std::string serial() {
    // The service numbers accounts by first login; this one is looked up through the profile.
    for (const auto& request : service().requests()) {
      const std::string path = request.value("path", "");
      if (path.starts_with("/api/user/")) return path.substr(std::string("/api/user/").size());
    }
    return "(no profile lookup)";
  }
  fs::path credentialFile() const { return storage_.path() / ".credential"; }

  TempDir storage_{"tvx-account-storage"};
};

TEST_F(Account, ATerminalLoginShowsInStatusUntilLogout) {
  expectStatus(tvx({"status"}), loggedOut());

  loginAtTerminal();
  ASSERT_TRUE(fs::exists(credentialFile()));
  EXPECT_EQ(fs::status(credentialFile()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // A run of its own reads the stored login and the profile.
  expectStatus(tvx({"status"}), loggedIn());

  const auto logout = tvx({"logout"});
  EXPECT_EQ(logout.status, 0) << logout.err;
  EXPECT_TRUE(containsInOrder(splitLines(logout.out), {"Logging out and clearing credentials", "Logout successful."}))
      << logout.out;
  EXPECT_FALSE(fs::exists(credentialFile()));
  expectStatus(tvx({"status"}), loggedOut());
  // Logging out again, with nothing stored, still succeeds.
  EXPECT_EQ(tvx({"logout"}).status, 0);
}

TEST_F(Account, RegisterIsLoginWithItsOwnHelp) {
  const auto help = tvx({"register", "--help"});
  EXPECT_NE(help.out.find("Email address for register (optional - will prompt if not provided)"), std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("Login mode: 'web' for browser-based auth, 'cli' for command-line auth (default: cli)"),
            std::string::npos)
      << help.out;
}

TEST_F(Account, ABrowserLoginIsConfirmedThroughThePageTheProgramOpens) {
  TempDir bin("tvx-opener");
  const auto env = withBrowser(bin, true);

  const auto login = run({tvxBinary(), "login", "--mode", "web"}, env, 60s);
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  EXPECT_NE(login.out.find("Login successful."), std::string::npos) << login.out;
  std::ifstream opened(bin.path() / "opened.log");
  std::string first;
  std::getline(opened, first);
  EXPECT_NE(first.find(service().baseUrl() + "/device/register?deviceId="), std::string::npos) << first;
  expectStatus(tvx({"status"}), loggedIn());
}

// One program in a real terminal: a tmux server of its own (its own socket, no user settings)
// with one window, kept after the program has ended so that what it wrote can be read. The
// program runs under bash, which records its exit status in a file: tmux itself can miss the end
// of a program that exits just as the terminal closes, and then never shows its status. bash
// keeps no job control, so the program is in the terminal's foreground process group and Ctrl+C
// reaches it as a typed one does (bash, waiting for it, carries on when it handles the signal).
class Terminal {
 public:
  Terminal(const std::vector<std::string>& argv, std::map<std::string, std::string> env) {
    test::writeFile(dir_.path() / "tmux.conf", "set-option -g remain-on-exit on\n");
    env["TMUX"] = "";
    std::vector<std::string> start{"tmux",
                                   "-S",
                                   socket(),
                                   "-f",
                                   (dir_.path() / "tmux.conf").string(),
                                   "new-session",
                                   "-d",
                                   "-x",
                                   "120",
                                   "-y",
                                   "40",
                                   "-s",
                                   "login",
                                   "--",
                                   "bash",
                                   "-c",
                                   R"("${@:2}"; echo $? > "$1")",
                                   "bash",
                                   statusFile().string()};
    start.insert(start.end(), argv.begin(), argv.end());
    const auto started = run(start, env);
    if (started.status != 0) throw std::runtime_error("tmux did not start: " + started.err);
    group_ = std::stoi(tmux({"display-message", "-p", "-t", "login", "#{pane_pid}"}));
  }
  ~Terminal() { run({"tmux", "-S", socket(), "kill-server"}); }
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Everything the program wrote, wrapped lines joined.
  std::string screen() const { return tmux({"capture-pane", "-p", "-J", "-S", "-", "-t", "login"}); }
  void pressCtrlC() const { tmux({"send-keys", "-t", "login", "C-c"}); }
  // The exit status once the program has ended; nullopt while it runs.
  std::optional<int> exitStatus() const {
    std::ifstream in(statusFile());
    int status = -1;
    if (!(in >> status)) return std::nullopt;
    return status;
  }
  // Whether a process of the terminal's foreground group (the program, its shell, or anything
  // the program left behind) is still running; ended ones that nobody collected do not count.
  bool groupAlive() const {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::ifstream in(entry.path() / "stat");
      std::string stat;
      if (!std::getline(in, stat)) continue;
      const auto afterName = stat.rfind(')');
      if (afterName == std::string::npos) continue;
      std::istringstream fields(stat.substr(afterName + 1));
      char state = 0;
      pid_t parent = 0;
      pid_t group = 0;
      if ((fields >> state >> parent >> group) && group == group_ && state != 'Z') return true;
    }
    return false;
  }

 private:
  std::string socket() const { return (dir_.path() / "tmux.sock").string(); }
  fs::path statusFile() const { return dir_.path() / "status"; }
  std::string tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"tmux", "-S", socket()});
    return run(args).out;
  }

  TempDir dir_{"tvx-terminal"};
  pid_t group_ = -1;
};

// Where Ctrl+C is pressed in a login, and how the login then ends: at the e-mail prompt and
// during the wait for the session token the login has failed; at the code prompt and while the
// browser page waits for the address, the program ends on the user's request.
struct InterruptedLogin {
  const char* name;
  std::vector<std::string> options;
  const char* shownBeforeCtrlC;  // the screen holds this text ...
  bool polling;                  // ... and (or, with no text) the service has been polled
  int status;
  const char* lastLine;
  friend void PrintTo(const InterruptedLogin& login, std::ostream* os) { *os << login.name; }
};

class LoginInterrupt : public Account, public ::testing::WithParamInterface<InterruptedLogin> {};

TEST_P(LoginInterrupt, EndsAtOnceAndLeavesTheStoredLoginAlone) {
  const auto& wanted = GetParam();
  loginAtTerminal();
  const std::string stored = test::readFile(credentialFile());
  service().clearRequests();

  TempDir bin("tvx-opener");
  const auto env = withBrowser(bin, false);

  std::vector<std::string> argv{tvxBinary(), "login"};
  argv.insert(argv.end(), wanted.options.begin(), wanted.options.end());
  Terminal terminal(argv, env);
  ASSERT_TRUE(test::eventually(
      [&] {
        return terminal.screen().find(wanted.shownBeforeCtrlC) != std::string::npos &&
               (!wanted.polling || !requestsTo("/user/authentication").empty());
      },
      30s, 50ms))
      << terminal.screen();
  terminal.pressCtrlC();

  // Well within the prompts' and the polling's own limits (300 s).
  std::optional<int> status;
  ASSERT_TRUE(test::eventually([&] { return (status = terminal.exitStatus()).has_value(); }, 20s, 50ms))
      << terminal.screen();
  const auto screen = terminal.screen();
  EXPECT_EQ(*status, wanted.status) << screen;
  auto lines = splitLines(screen);
  // The terminal's own note under an ended program, and the empty rows below the text.
  while (!lines.empty() && (lines.back().empty() || lines.back().starts_with("Pane is dead"))) lines.pop_back();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), wanted.lastLine) << screen;
  EXPECT_EQ(screen.find("Login successful."), std::string::npos) << screen;
  EXPECT_TRUE(test::eventually([&] { return !terminal.groupAlive(); }, 10s, 50ms));
  EXPECT_EQ(test::readFile(credentialFile()), stored);
}

INSTANTIATE_TEST_SUITE_P(
    CtrlC, LoginInterrupt,
    ::testing::Values(
        InterruptedLogin{"AtTheEmailPrompt", {"--mode", "cli"}, "Email: ", false, 1, "Login failed!"},
        InterruptedLogin{"AtTheCodePrompt",
                         {"--mode", "cli", "--email", EMAIL},
                         "Enter OTP code: ",
                         false,
                         0,
                         "Exiting on user request (Ctrl+C)..."},
        InterruptedLogin{
            "WhileTheBrowserAsksForTheAddress", {"--mode", "web"}, "", true, 0, "Exiting on user request (Ctrl+C)..."},
        InterruptedLogin{"WhileTheBrowserAsksForTheCode",
                         {"--mode", "web", "--email", EMAIL},
                         "Please input OTP in the web page...",
                         true,
                         1,
                         "Login failed!"}),
    [](const ::testing::TestParamInfo<InterruptedLogin>& param) { return std::string(param.param.name); });

// What a later run does with the file the login wrote: the program's own feature manager, on this
// machine's device identifier, authorises from it, also once the service's key has changed.
TEST_F(Account, TheStoredLoginAuthorisesInALaterRunAfterAKeyRotation) {
  loginAtTerminal();
  const std::string newKey = service().rotateServerKey();
  // Each run of its own: the feature manager as the program makes it, on this machine's device.
  const auto authoriseInANewRun = [this] {
    service().clearRequests();
    FeatureManager::destroyInstanceForTesting();
    AuthenticationManager::destroyInstanceForTesting();
    auto& features = FeatureManager::construct(
        FeatureManagerOptions{.storageDir = storage_.path(),
                              .deviceId = Device::generateId(),
                              .authentication = {.endorsementPublicKey = service().endorsementPublicKey()}});
    EXPECT_EQ(features.account().email(), EMAIL);
    const auto echo = features.getDeviceAPIHandler()->get("echo/check");
    EXPECT_EQ(echo.value("ok", false), true) << echo.dump();
    FeatureManager::destroyInstanceForTesting();
    AuthenticationManager::destroyInstanceForTesting();
    return requestsTo("/user/authentication").size();
  };

  // Refused once for the retired key, then authorised with the new one, which is stored ...
  EXPECT_EQ(authoriseInANewRun(), 2U);
  EXPECT_EQ(nlohmann::json::parse(test::readFile(credentialFile())).value("serverPublicKey", ""), newKey);
  // ... so the next run is authorised at once.
  EXPECT_EQ(authoriseInANewRun(), 1U);
}

TEST_F(Account, AnotherMachineCannotOpenTheStoredLogin) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
  loginAtTerminal();
  TempDir other("tvx-other-machine");
  test::writeFile(other.path() / "machine-id", "0123456789abcdef0123456789abcdef\n");
  const auto status =
      tvx({"status"}, {"unshare", "-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/machine-id && exec \"$@\"",
                       (other.path() / "machine-id").string()});
  expectStatus(status, loggedOut());
  // The file stays for the machine it belongs to.
  EXPECT_TRUE(fs::exists(credentialFile()));
  expectStatus(tvx({"status"}), loggedIn());
}

// A ".credential" in the folder a command runs in is none of the program's: neither read (status
// said "Not logged in" right after a login) nor deleted (logout removed it and said it was done,
// while the login in the storage folder stayed).
TEST_F(Account, ACredentialFileInTheWorkingDirectoryIsNeverTouched) {
  TempDir home("tvx-account-home");
  TempDir work("tvx-account-work");
  auto env = environment();
  env["TVX_STORAGE_LOCATION"] = "";  // unset: the storage folder is the home one
  env["HOME"] = home.path().string();
  ASSERT_TRUE(e2e::loginAtTerminal(service(), env, EMAIL));
  const fs::path stored = home.path() / ".talvero" / ".credential";
  ASSERT_TRUE(fs::exists(stored));
  const std::string planted =
      R"({"nonce": "", "serverPublicKey": "", "email": "x@y.test", "ciphertext": "", "version": 1})";
  writeFile(work.path() / ".credential", planted);

  expectStatus(run({tvxBinary(), "status"}, env, 60s, work.path().string()), loggedIn());
  const auto logout = run({tvxBinary(), "logout"}, env, 60s, work.path().string());
  EXPECT_EQ(logout.status, 0) << logout.out << logout.err;
  EXPECT_EQ(test::readFile(work.path() / ".credential"), planted);
  EXPECT_FALSE(fs::exists(stored));
  expectStatus(run({tvxBinary(), "status"}, env, 60s, work.path().string()), loggedOut());
}

// What the service's profile answer may be, and what status shows for it. Each of these once
// retitled the terminal, ended tvx with SIGSEGV, or grew it by gigabytes.
struct HostileProfile {
  const char* name;
  nlohmann::ordered_json fault;  // path and method added
  std::vector<std::string> lines;
};

void PrintTo(const HostileProfile& profile, std::ostream* os) { *os << profile.name; }

class HostileProfiles : public Account, public ::testing::WithParamInterface<HostileProfile> {};

TEST_P(HostileProfiles, StatusShowsNoEscapeAndEnds) {
  loginAtTerminal();
  auto fault = GetParam().fault;
  fault["path"] = "/api/user/" + serial();
  fault["method"] = "GET";
  service().addFault(fault);
  const auto status = run({tvxBinary(), "status"}, environment(), 30s);
  service().clearFaults();
  EXPECT_EQ(status.status, 0) << status.out << status.err;
  EXPECT_EQ(status.out.find('\x1b'), std::string::npos) << status.out;
  EXPECT_EQ(status.out.find('\x07'), std::string::npos) << status.out;
  EXPECT_TRUE(containsInOrder(splitLines(status.out), GetParam().lines)) << status.out;
}

const std::string FFFD = "\xEF\xBF\xBD";  // U+FFFD, in place of each control character

INSTANTIATE_TEST_SUITE_P(
    Service, HostileProfiles,
    ::testing::Values(
        HostileProfile{
            "EscapesInTheNameAndAddress",
            {{"status", 200},
             {"body", {{"result", true}, {"user", "\x1b]0;PWNED\x07"}, {"email", "\x1b[2Jann@example.test"}}}},
            {"   User: " + FFFD + "]0;PWNED" + FFFD, "   Email: " + FFFD + "[2Jann@example.test"}},
        HostileProfile{"EscapesInARefusal",
                       {{"status", 200}, {"body", {{"result", false}, {"message", "\x1b]0;PWNED\x07"}}}},
                       {"Oops, something went wrong: " + FFFD + "]0;PWNED" + FFFD, "   User: Not logged in"}},
        HostileProfile{"EscapesInAnErrorStatus",
                       {{"status", 401}, {"body", {{"message", "\x1b]0;PWNED\x07"}}}},
                       {"   User: Not logged in"}},
        HostileProfile{"NestedTwoHundredThousandLevels",
                       {{"action", "deep"}, {"status", 200}, {"depth", 200'000}},
                       {"   User: Not logged in"}},
        HostileProfile{"AnEndlessAnswer",
                       {{"action", "endless"}, {"status", 200}, {"prefix", R"({"result": true, "user": ")"}},
                       {"   User: Not logged in"}},
        HostileProfile{"AnEndlessErrorPage", {{"action", "endless"}, {"status", 500}}, {"   User: Not logged in"}}),
    [](const ::testing::TestParamInfo<HostileProfile>& param) { return std::string(param.param.name); });

// Ctrl+C reaches a profile lookup that the service drips a byte a second: the command ends at
// once, as on any wait of the program.
TEST_F(Account, CtrlCEndsAStatusWhoseProfileDrips) {
  loginAtTerminal();
  const std::string path = "/api/user/" + serial();
  service().addFault({{"path", path}, {"method", "GET"}, {"action", "drip"}, {"status", 200}, {"prefix", "{"}});
  service().clearRequests();
  Child status({tvxBinary(), "status"}, environment());
  ASSERT_TRUE(test::eventually([&] { return !requestsTo(path).empty(); }, 30s, 50ms)) << status.out() << status.err();
  // The answer has begun to drip.
  std::this_thread::sleep_for(1500ms);
  status.signal(SIGINT);
  const auto signalled = std::chrono::steady_clock::now();
  const auto code = status.wait(10s);
  service().clearFaults();
  ASSERT_TRUE(code) << status.out() << status.err();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 2s);
  EXPECT_EQ(*code, 0) << status.out() << status.err();
  EXPECT_NE(status.out().find("Exiting on user request (Ctrl+C)..."), std::string::npos) << status.out();
  EXPECT_EQ(status.out().find("Authentication Status:"), std::string::npos) << status.out();
}

// A share by a logged-in user: the service lists a live relay, the built-in one does not exist.
class AccountShare : public Account {
 protected:
  static void SetUpTestSuite() {
    ca = std::make_unique<TempDir>("tvx-account-ca");
    makeTestCa(ca->path(), {"r1.test"});
    relay = std::make_unique<LoopbackRelay>(LoopbackRelayOptions{"r1.test", ca->path(), "secret of r1", {}});
  }
  static void TearDownTestSuite() {
    relay.reset();
    ca.reset();
  }
  void SetUp() override {
    Account::SetUp();
    service().setRelays({{{"url", "r1.test"}, {"secret", "secret of r1"}}});
  }

  // Shares a file for one download, fetches it with curl through the relay; the link's host.
  std::string shareAndFetch(std::uint64_t size) {
    TempDir dir("tvx-account-share");
    const auto file = dir.path() / "sample.bin";
    writeFile(file, patternBytes(size));
    const auto port = std::to_string(relay->port());
    auto env = environment("r1.test:443:127.0.0.1:" + port + ",0.r1.test:443:127.0.0.1:" + port);
    env["SSL_CERT_FILE"] = relay->caFile().string();
    env["TVX_BUILTIN_TUNNEL"] = "builtin.invalid";
    Child share({tvxBinary(), "--cli", "share", file.string(), "--max-downloads", "1", "--force-relay"}, env);
    const auto line = share.waitForLineContaining("https://", 60s);
    EXPECT_TRUE(line) << share.out() << share.err();
    if (!line) return {};
    const auto link = line->substr(line->find("https://"));
    EXPECT_NE(link.find(".r1.test/"), std::string::npos) << link;
    const auto fetched = dir.path() / "fetched.bin";
    const auto curl = run(relay->curl({"-o", fetched.string(), link}));
    EXPECT_EQ(curl.status, 0) << curl.err;
    EXPECT_EQ(sha256File(fetched.string()), sha256File(file.string()));
    EXPECT_EQ(share.wait(30s), 0) << share.out() << share.err();
    return link.substr(8, link.find('/', 8) - 8);
  }

  static std::unique_ptr<TempDir> ca;
  static std::unique_ptr<LoopbackRelay> relay;
};
std::unique_ptr<TempDir> AccountShare::ca;
std::unique_ptr<LoopbackRelay> AccountShare::relay;

TEST_F(AccountShare, EachDownloadIsReportedOnceWithItsSize) {
  loginAtTerminal();
  constexpr std::uint64_t SIZE = 300 * 1024 + 7;
  const auto domain = shareAndFetch(SIZE);

  const auto reports = service().usageReports();
  ASSERT_EQ(reports.size(), 1U) << nlohmann::ordered_json(reports).dump();
  EXPECT_EQ(reports[0].at("domain"), domain);
  EXPECT_EQ(reports[0].at("usage"), SIZE);

  const auto events = service().analyticsEvents();
  ASSERT_EQ(events.size(), 1U) << nlohmann::ordered_json(events).dump();
  EXPECT_EQ(events[0].at("host"), "analytics.test");
  EXPECT_EQ(events[0].at("userAgent"), "Mozilla/5.0 AppleWebKit/537.36");
  const auto payload = events[0].at("body").at("payload");
  EXPECT_EQ(payload.at("name"), "P2P download");
  EXPECT_EQ(payload.at("website"), SITE);
  EXPECT_EQ(payload.at("data").at("bandwidth usage"), domain + ": ≤ 1MB");
  EXPECT_EQ(events[0].at("body").at("type"), "event");
}

TEST_F(AccountShare, AHangingAnalyticsHostHoldsUpNeitherTheDownloadNorTheUsageReport) {
  loginAtTerminal();
  service().addFault({{"path", "/api/send"}, {"action", "hang"}});
  const auto domain = shareAndFetch(64 * 1024);
  const auto reports = service().usageReports();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].at("usage"), 64 * 1024);
  EXPECT_EQ(requestsTo("/api/send").size(), 1U);
  service().clearFaults();
}

}  // namespace
}  // namespace tvx::e2e
