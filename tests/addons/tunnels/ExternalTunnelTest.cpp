/*
 * Drives the external tunnel runner end to end against the programs that installPrograms puts in
 * place. Each test writes a tunnels configuration into the home storage folder, builds a runner
 * through runner(), and calls start, stop, cancelStart or setLostHandler on it. The runner comes
 * from externalTunnelRunnerClass, layered over a base factory that makes RelayStandIn. Any
 * fall-back to the relays therefore shows up as a ConnectionError and as a rise in
 * RelayStandIn::made. Variables set with setEnv shape what the programs print and how they end.
 * The programs' start records give the pid, process group and child that the tests use to prove
 * nothing is left running.
 */
#include <signal.h>

#include <chrono>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "addons/tunnels/ExternalTunnel.h"
#include "addons/tunnels/TunnelRunnerProvider.h"
#include "addons/tunnels/TunnelsFixture.h"
#include "core/KernelTestSupport.h"
#include "support/Capture.h"
#include "support/Eventually.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using ::testing::HasSubstr;

// Passed to every start. Every expected command line, link and domain below is built from it, so
// changing it changes them all.
constexpr int LOCAL_PORT = 45678;

// Stands for the relays under the external runner: its client is never made.
class RelayStandIn : public TunnelRunner {
 public:
  // Forwards size and timeouts to TunnelRunner unchanged.
  RelayStandIn(std::uint64_t size, TunnelTimeouts timeouts) : TunnelRunner(size, timeouts) {}
  // Reports "default", the type the tests expect from getTunnelType whenever no external entry is
  // chosen.
  std::string getTunnelType() const override { return "default"; }
  // Counts the attempt before throwing, so a test can tell from made whether the runner fell back
  // to the relays. The ConnectionError is then what that start throws.
  std::shared_ptr<TunnelClient> createClient(int, const ClientOptions&) override {
    ++made;
    throw ConnectionError("relay stand-in");
  }
  // Static, so it is shared by every instance and survives from one runner to the next. That is
  // why SetUp and the preference test reset it by hand.
  inline static int made = 0;
};

// Adds the configuration writers and the runner factory that every test in this file uses.
class ExternalTunnels : public test::TunnelsFixture {
 protected:
  // Clears the static relay counter, which would otherwise carry the previous test's count.
  void SetUp() override { RelayStandIn::made = 0; }

  // The default file with this preference (and fallback order, when given).
  void configure(const std::string& preferred, std::optional<std::vector<std::string>> fallback = std::nullopt) {
    // Starts from the default file, so every default entry stays present and only the settings
    // change.
    TunnelsJson config = defaultTunnelsConfig();
    config["settings"]["preferred_tunnel"] = preferred;
    // fallback_order is written only when the caller gives one; otherwise the default file's order
    // stands.
    if (fallback) config["settings"]["fallback_order"] = *fallback;
    writeConfig(config, homeConfig());
  }
  // One extra entry, preferred.
  void configureEntry(const std::string& key, const TunnelsJson& entry) {
    TunnelsJson config = defaultTunnelsConfig();
    // The extra entry sits beside the default ones, which remain available to any fall-back.
    config["tunnels"][key] = entry;
    config["settings"]["preferred_tunnel"] = key;
    writeConfig(config, homeConfig());
  }

  // Builds a fresh provider on each call, which reads the configuration file as it is at that
  // moment. configure or configureEntry must therefore come first.
  std::unique_ptr<TunnelRunner> runner(TunnelTimeouts timeouts = {}) {
    const auto provider = std::make_shared<const TunnelRunnerProvider>();
    // Captures timeouts by value, so the factory can still run after runner() has returned.
    TunnelRunnerFactory base = [timeouts](std::uint64_t size) -> std::unique_ptr<TunnelRunner> {
      return std::make_unique<RelayStandIn>(size, timeouts);
    };
    // externalTunnelRunnerClass returns a factory. Calling it with a size of 1000 makes the runner
    // under test.
    return externalTunnelRunnerClass(base, provider)(1000);
  }

  // The stand-in's process group has gone, every process of it.
  bool programGone() const {
    // With no start record within a second, the program never ran, and that counts as gone.
    const auto start = programs_->started(1s);
    if (!start) return true;
    // The group id is the one the program recorded when it started. The 10 s wait gives stop's
    // signals time to take effect.
    return test::eventually([&] { return test::processGroupGone(start->at("pgid").get<pid_t>()); }, 10s);
  }
};

// For each entry key, checks the exact command line and the link built from the printed host
// "abc". Then checks that stop sends SIGTERM and leaves neither the program's group nor its child
// running.
TEST_F(ExternalTunnels, EachProgramIsRunWithItsArgumentsAndItsAddressBecomesTheLink) {
  struct Case {
    const char* key;
    const char* type;
    std::vector<std::string> argv;
    std::string link;
  };
  const std::string port = std::to_string(LOCAL_PORT);
  const Case cases[] = {
      {"cloudflare",
       "Cloudflare Tunnel",
       {"cloudflared", "tunnel", "--url", "http://127.0.0.1:" + port},
       "https://abc.trycloudflare.com/"},
      {"ngrok", "ngrok", {"ngrok", "http", port, "--log", "stdout"}, "https://abc.ngrok-free.app/"},
      {"localtunnel", "LocalTunnel", {"lt", "--port", port}, "https://abc.loca.lt/"},
      {"loophole", "loophole", {"loophole", "http", port}, "https://abc.loophole.site/"},
      {"devtunnel", "Dev Tunnel", {"devtunnel", "host", "-p", port}, "https://abc-" + port + ".asse.devtunnels.ms/"},
      {"bore", "bore", {"bore", "local", port, "--to", "bore.pub"}, "http://bore.pub:" + port + "/"},
  };
  setEnv("FAKE_TUNNEL_HOST", "abc");
  // Makes the program start a child, recorded under "child", so the test can check that stop ends
  // it too.
  setEnv("FAKE_TUNNEL_CHILD", "1");
  for (const auto& c : cases) {
    auto& programs = installPrograms();
    configure(c.key);
    auto tunnel = runner();
    EXPECT_EQ(tunnel->getTunnelType(), c.type);
    const auto [domain, link] = tunnel->start(LOCAL_PORT);
    EXPECT_EQ(link, c.link) << c.key;
    const auto start = programs.started();
    ASSERT_TRUE(start) << c.key;
    EXPECT_EQ(start->at("argv").get<std::vector<std::string>>(), c.argv);
    // Its own group, which the program's child shares.
    EXPECT_EQ(start->at("pgid"), start->at("pid"));
    tunnel->stop();
    EXPECT_TRUE(programs.recorded("signal", "SIGTERM")) << c.key;
    EXPECT_TRUE(programGone()) << c.key;
    EXPECT_TRUE(test::processGone(start->at("child").get<pid_t>())) << c.key;
    // A chosen external entry never touches the relays, so made stays 0 through all six cases.
    EXPECT_EQ(RelayStandIn::made, 0);
  }
}

TEST_F(ExternalTunnels, ATrailingSlashIsDroppedSoTheLinkHasOne) {
  installPrograms();
  setEnv("FAKE_TUNNEL_HOST", "abc");
  setEnv("FAKE_TUNNEL_SLASH", "1");
  configure("localtunnel");
  auto tunnel = runner();
  EXPECT_EQ(tunnel->start(LOCAL_PORT).second, "https://abc.loca.lt/");
}

TEST_F(ExternalTunnels, OutputThatIsNotUtf8StillGivesTheAddress) {
  installPrograms();
  setEnv("FAKE_TUNNEL_HOST", "abc");
  // In binary mode the output is not valid UTF-8; the address must still be found in it.
  setEnv("FAKE_TUNNEL_MODE", "binary");
  configure("localtunnel");
  EXPECT_EQ(runner()->start(LOCAL_PORT).second, "https://abc.loca.lt/");
}

// An exit with code 3 before any address makes start throw TunnelFailure. Its message and reason
// both carry the code, and the program's group is gone afterwards.
TEST_F(ExternalTunnels, AProgramThatEndsBeforeItsAddressFailsTheStartAtOnce) {
  auto& programs = installPrograms();
  setEnv("FAKE_TUNNEL_MODE", "exit");
  setEnv("FAKE_TUNNEL_EXIT_CODE", "3");
  configure("cloudflare");
  auto tunnel = runner();
  try {
    tunnel->start(LOCAL_PORT);
    FAIL() << "started";
  } catch (const TunnelFailure& e) {
    EXPECT_STREQ(e.what(), "Failed to start external tunnel: Tunnel process exited with code: 3");
    EXPECT_THAT(e.reason(), HasSubstr("exit code 3"));
  }
  EXPECT_TRUE(programs.started());
  EXPECT_TRUE(programGone());
  EXPECT_EQ(RelayStandIn::made, 0);  // no fall-back to the relays then
}

// The entry's timeout is 8 s against a line every 7 s, and 1 s against silence lasting 5 s. Each
// start must fail no earlier than the timeout less 100 ms, and before atMost.
TEST_F(ExternalTunnels, TheEntrysTimeOutHoldsWhetherTheProgramPrintsOrNot) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> knobs;
    double timeout;
    std::chrono::milliseconds atMost;  // a correctness bound, with room for a loaded machine
  };
  const Case cases[] = {
      // A line every 7 s: looking at the time only between lines gave up at 14 s.
      {"lines but never an address", {{"FAKE_TUNNEL_MODE", "nourl"}, {"FAKE_TUNNEL_INTERVAL", "7"}}, 8, 12s},
      {"silent until after the time-out", {{"FAKE_TUNNEL_MODE", "late"}, {"FAKE_TUNNEL_DELAY", "5"}}, 1, 4s},
  };
  for (const auto& c : cases) {
    installPrograms();
    for (const auto& [name, value] : c.knobs) setEnv(name, value);
    // Copies the cloudflare entry, so the "slow" entry differs from it only in its timeout.
    auto entry = defaultTunnelsConfig()["tunnels"]["cloudflare"];
    entry["timeout"] = c.timeout;
    configureEntry("slow", entry);
    auto tunnel = runner();
    const auto began = std::chrono::steady_clock::now();
    try {
      tunnel->start(LOCAL_PORT);
      ADD_FAILURE() << c.name << ": started";
    } catch (const TunnelFailure& e) {
      EXPECT_STREQ(e.what(), "Timeout waiting for tunnel URL") << c.name;
      EXPECT_THAT(e.reason(), HasSubstr("did not show its public address within")) << c.name;
    }
    const auto took = std::chrono::steady_clock::now() - began;
    // The lower bound shows the start did not give up early. The upper bound shows it did not wait
    // past the timeout for the next line or the first line.
    EXPECT_GE(took, std::chrono::duration<double>(c.timeout) - 100ms) << c.name;
    EXPECT_LT(took, c.atMost) << c.name;
    EXPECT_TRUE(programGone()) << c.name;
  }
}

TEST_F(ExternalTunnels, AProgramThatExitsAfterItsAddressLeavesNothingRunningOnceTheShareEnds) {
  // Like a program that hands its tunnel to a helper and returns: the helper stays in the
  // program's group, or leaves it as a daemon does.
  for (const char* child : {"1", "session"}) {
    auto& programs = installPrograms();
    setEnv("FAKE_TUNNEL_MODE", "handoff");
    setEnv("FAKE_TUNNEL_CHILD", child);
    configure("cloudflare");
    auto tunnel = runner();
    tunnel->start(LOCAL_PORT);
    const auto start = programs.started();
    ASSERT_TRUE(start) << child;
    // The helper's pid comes from the start record, because in the "session" case it may have left
    // the program's group and so escapes programGone.
    const auto helper = start->at("child").get<pid_t>();
    tunnel->stop();
    EXPECT_TRUE(test::eventually([&] { return test::processGone(helper); }, 10s)) << child;
    EXPECT_TRUE(programGone()) << child;
  }
}

TEST_F(ExternalTunnels, AnAddressThatIsNoPlainWebAddressIsRefused) {
  struct Case {
    const char* name;
    const char* pattern;  // nullptr: the default one
    const char* line;     // \xNN as the stand-in reads it
    std::string shown;    // the address in the message
  };
  const Case cases[] = {
      {"an escape sequence", nullptr, R"(url: https://abc.example.net\x1b]0;owned\x07)",
       R"(https://abc.example.net\x1b]0;owned\x07)"},
      {"a C1 control", nullptr, R"(https://abc.example.net/x\xc2\x9b2J)", R"(https://abc.example.net/x\xc2\x9b2J)"},
      {"a space", "https://[^|]+", "| https://abc.example.net/a b |", "https://abc.example.net/a b "},
      {"another scheme", R"([a-z]+://\S+)", "open javascript://alert(1)", "javascript://alert(1)"},
      {"a user name", nullptr, "https://bank.example@abc.example.net", "https://bank.example@abc.example.net"},
  };
  for (const auto& c : cases) {
    installPrograms();
    setEnv("FAKE_TUNNEL_LINE", c.line);
    // The entry has only binary and enabled, plus url_pattern when the case gives one; without it
    // the entry's default pattern applies.
    TunnelsJson entry = {{"binary", "cloudflared"}, {"enabled", true}};
    if (c.pattern) entry["url_pattern"] = c.pattern;
    configureEntry("odd", entry);
    try {
      runner()->start(LOCAL_PORT);
      ADD_FAILURE() << c.name << ": started";
    } catch (const TunnelFailure& e) {
      // The refused address is quoted exactly as it was matched, in the message and in the reason
      // alike, trailing space included in the "a space" case.
      EXPECT_EQ(std::string(e.what()), "Failed to start external tunnel: Refused tunnel URL: \"" + c.shown + "\"")
          << c.name;
      EXPECT_THAT(e.reason(), HasSubstr("not a plain http:// or https:// URL (\"" + c.shown + "\")")) << c.name;
    }
    EXPECT_TRUE(programGone()) << c.name;
    // A refused address fails the chosen entry; it is not a reason to try the relays.
    EXPECT_EQ(RelayStandIn::made, 0) << c.name;
  }
}

TEST_F(ExternalTunnels, NoAddressWithinTheTimeOutFailsTheStartAndEndsTheProgram) {
  installPrograms();
  // Lines keep coming: the time is looked at between them.
  setEnv("FAKE_TUNNEL_MODE", "chatty");
  // 1 << 30 bytes of lines means the program is still writing when the 0.5 s timeout passes. The
  // pattern matches nothing it prints, so the timeout must be checked between lines.
  setEnv("FAKE_TUNNEL_LOG_BYTES", std::to_string(1 << 30));
  auto entry = defaultTunnelsConfig()["tunnels"]["cloudflare"];
  entry["timeout"] = 0.5;
  entry["url_pattern"] = "https://never\\.example";
  configureEntry("wrong-pattern", entry);
  LogCapture logs;
  try {
    runner()->start(LOCAL_PORT);
    FAIL() << "started";
  } catch (const TunnelFailure& e) {
    EXPECT_STREQ(e.what(), "Timeout waiting for tunnel URL");
  }
  // The timeout log line carries the output read so far, starting with the program's first line.
  EXPECT_TRUE(logs.logged("Timeout waiting for tunnel URL. Output: ['INF request served"));
  EXPECT_TRUE(logs.logged("Failed to connect to the server. Exiting."));
  EXPECT_TRUE(programGone());
}

// The program never prints. The runner's own start limit of 1500 ms ends the wait, with
// ConnectionError "Tunnel server timeout." rather than a TunnelFailure.
TEST_F(ExternalTunnels, ASilentProgramIsCutOffByTheRunnersLimit) {
  installPrograms();
  setEnv("FAKE_TUNNEL_MODE", "silent");
  configure("bore");
  TunnelTimeouts timeouts;
  timeouts.start = 1500ms;
  try {
    runner(timeouts)->start(LOCAL_PORT);
    FAIL() << "started";
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "Tunnel server timeout.");
  }
  EXPECT_TRUE(programGone());
}

TEST_F(ExternalTunnels, GivingUpTheWaitEndsTheProgram) {
  installPrograms();
  setEnv("FAKE_TUNNEL_MODE", "silent");
  configure("ngrok");
  auto tunnel = runner();
  // start blocks while it waits for the address, so it runs on another thread while this one
  // cancels it.
  auto started = std::async(std::launch::async, [&] { return tunnel->start(LOCAL_PORT); });
  // Waiting until the program has started makes cancelStart interrupt a wait that is in progress
  // rather than come before it.
  ASSERT_TRUE(programs_->started());
  tunnel->cancelStart();
  // The cancelled start must end within 10 s, with ConnectionError, and take the program with it.
  ASSERT_EQ(started.wait_for(10s), std::future_status::ready);
  EXPECT_THROW(started.get(), ConnectionError);
  EXPECT_TRUE(programGone());
}

// The program ignores SIGTERM. stop still sends it, and the group is already gone when stop
// returns, with no waiting, so stop finishes the program off itself.
TEST_F(ExternalTunnels, AProgramThatIgnoresTerminateIsKilled) {
  auto& programs = installPrograms();
  setEnv("FAKE_TUNNEL_IGNORE_TERM", "1");
  configure("cloudflare");
  auto tunnel = runner();
  tunnel->start(LOCAL_PORT);
  const auto start = programs.started();
  ASSERT_TRUE(start);
  tunnel->stop();
  EXPECT_TRUE(programs.recorded("signal", "SIGTERM"));
  EXPECT_TRUE(test::processGroupGone(start->at("pgid").get<pid_t>()));
}

TEST_F(ExternalTunnels, OutputAfterTheAddressKeepsBeingRead) {
  auto& programs = installPrograms();
  setEnv("FAKE_TUNNEL_MODE", "chatty");
  // 8 << 20 bytes, that is 8 MiB, follow the address. The "chatted" event is recorded only once
  // all of it is written, which needs the runner to keep reading after start returns.
  setEnv("FAKE_TUNNEL_LOG_BYTES", std::to_string(8 << 20));
  configure("cloudflare");
  auto tunnel = runner();
  tunnel->start(LOCAL_PORT);
  // Megabytes more than a pipe holds: written only when someone reads them.
  EXPECT_TRUE(test::eventually([&] { return programs.recorded("event", "chatted"); }, 60s));
  tunnel->stop();
  EXPECT_TRUE(programGone());
}

// The program is killed mid-share, and the lost handler must run within 10 s. The promise lets
// this thread wait on that call.
TEST_F(ExternalTunnels, AProgramEndingDuringTheShareIsReportedAsLost) {
  auto& programs = installPrograms();
  configure("bore");
  auto tunnel = runner();
  std::promise<void> lost;
  tunnel->setLostHandler([&lost] { lost.set_value(); });
  tunnel->start(LOCAL_PORT);
  const auto start = programs.started();
  ASSERT_TRUE(start);
  ::kill(start->at("pid").get<pid_t>(), SIGKILL);
  EXPECT_EQ(lost.get_future().wait_for(10s), std::future_status::ready);
  tunnel->stop();
  EXPECT_TRUE(programGone());
}

TEST_F(ExternalTunnels, AFixedUrlIsTheLinkAndStartsNothing) {
  configureEntry("mine", {{"name", "My Domain"}, {"url", "http://127.0.0.1:{port}"}, {"enabled", true}});
  auto tunnel = runner();
  EXPECT_EQ(tunnel->getTunnelType(), "My Domain");
  const auto [domain, link] = tunnel->start(LOCAL_PORT);
  EXPECT_EQ(link, "http://127.0.0.1:" + std::to_string(LOCAL_PORT) + "/");
  EXPECT_EQ(domain, "127.0.0.1:" + std::to_string(LOCAL_PORT));
  tunnel->stop();
}

// Without a scheme, the URL is refused at start. The message already shows the port filled in, and
// the same text is logged.
TEST_F(ExternalTunnels, AFixedUrlThatIsNoAddressFailsTheStartAtOnce) {
  configureEntry("mine", {{"url", "127.0.0.1:{port}"}, {"enabled", true}});
  LogCapture logs;
  auto tunnel = runner();
  try {
    tunnel->start(LOCAL_PORT);
    FAIL() << "started";
  } catch (const TunnelFailure& e) {
    EXPECT_EQ(std::string(e.what()), "Invalid fixed URL: 127.0.0.1:" + std::to_string(LOCAL_PORT));
  }
  EXPECT_TRUE(logs.logged("Invalid fixed URL: 127.0.0.1:"));
}

// An unclosed group in url_pattern fails start before any program runs, so the programs' records
// stay empty.
TEST_F(ExternalTunnels, AnInvalidPatternFailsTheStartBeforeAnythingRuns) {
  auto& programs = installPrograms();
  auto entry = defaultTunnelsConfig()["tunnels"]["bore"];
  entry["url_pattern"] = "(unclosed";
  configureEntry("broken", entry);
  try {
    runner()->start(LOCAL_PORT);
    FAIL() << "started";
  } catch (const TunnelFailure& e) {
    EXPECT_THAT(e.what(), HasSubstr("Failed to start external tunnel: Invalid url_pattern '(unclosed'"));
  }
  EXPECT_TRUE(programs.records().empty());
}

// Covers the choice order: the preferred entry if usable, then fallback_order, then the first
// usable entry in the file. "default" anywhere it is reached means the relays, with no external
// entry chosen.
TEST_F(ExternalTunnels, TheTunnelIsChosenByPreferenceThenFallBackOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> installed;
    std::string preferred;
    std::optional<std::vector<std::string>> fallback;
    std::optional<std::string> chosen;
    std::string line;  // the debug line, empty for none
  };
  const Case cases[] = {
      {"preferred usable", {"cloudflared", "ngrok"}, "ngrok", {}, "ngrok", "Using preferred tunnel: ngrok"},
      {"fall-back order",
       {"cloudflared", "bore"},
       "ngrok",
       {},
       "cloudflare",
       "Using fallback tunnel: cloudflare (preferred 'ngrok' not available)"},
      {"fall-back order skips the unusable",
       {"bore"},
       "ngrok",
       std::vector<std::string>{"loophole", "bore", "default"},
       "bore",
       "Using fallback tunnel: bore (preferred 'ngrok' not available)"},
      {"default first in the order",
       {"cloudflared"},
       "ngrok",
       std::vector<std::string>{"default", "cloudflare"},
       {},
       ""},
      {"first usable after the order",
       {"lt", "bore"},
       "ngrok",
       std::vector<std::string>{"cloudflare"},
       "localtunnel",
       "Using first available tunnel: localtunnel (preferred 'ngrok' not available)"},
      {"nothing usable",
       {},
       "ngrok",
       std::vector<std::string>{},
       {},
       "No external tunnels available, falling back to builtin (preferred 'ngrok' not available)"},
      {"preferred default", {"cloudflared"}, "default", {}, {}, ""},
  };
  for (const auto& c : cases) {
    installPrograms(c.installed);
    configure(c.preferred, c.fallback);
    LogCapture logs(LogLevel::DEBUG);
    auto tunnel = runner();
    // dynamic_cast on a reference throws std::bad_cast if the factory made any other runner type,
    // which fails the test.
    const auto& external = dynamic_cast<const ExternalTunnelRunner&>(*tunnel);
    EXPECT_EQ(external.preferredTunnel(), c.chosen) << c.name;
    if (!c.line.empty()) {
      EXPECT_TRUE(logs.logged(c.line)) << c.name;
    }
    // With no entry chosen, the type is "default" and start reaches RelayStandIn, whose
    // ConnectionError is the start's.
    if (!c.chosen) {
      EXPECT_EQ(tunnel->getTunnelType(), "default") << c.name;
      // The relays then: the stand-in's failure is the start's.
      EXPECT_THROW(tunnel->start(LOCAL_PORT), ConnectionError) << c.name;
      EXPECT_EQ(RelayStandIn::made, 1) << c.name;
      // Reset by hand because SetUp runs only once for all the cases.
      RelayStandIn::made = 0;
    }
  }
}

}  // namespace
}  // namespace tvx
