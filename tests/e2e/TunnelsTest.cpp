// Shares through external tunnels with the real tvx: the stand-in tunnel program on PATH, a
// download through the loopback port it forwards, a fixed URL, the --preferred-tunnel option,
// LocalTunnel's real client against a stand-in of its server, and nothing of the program left
// running afterwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "Child.h"
#include "Relay.h"
#include "Support.h"
#include "core/Utils.h"
#include "fakes/tunnel/FakeTunnel.h"
#include "support/Eventually.h"

namespace tvx::e2e {
namespace {

using Json = nlohmann::ordered_json;

class ExternalTunnelShare : public ::testing::Test {
 protected:
  // std::getenv returns null when PATH is unset, and building a std::string from null is
  // undefined, so an unset PATH is passed as an empty string.
  ExternalTunnelShare() : programs(test::tunnelProgramNames(), std::getenv("PATH") ? std::getenv("PATH") : "") {}

  // The default configuration with these changes, in the test's storage folder.
  void configure(const std::string& preferred, const Json& extraTunnels = Json::object()) {
    // bore and cloudflare carry url_pattern entries, and ngrok has only a binary. Because
    // fallback_order names only "default", a test picks its tunnel solely through `preferred`.
    Json config = {{"tunnels",
                    {{"bore",
                      {{"name", "bore"},
                       {"binary", "bore"},
                       {"args", {"local", "{port}", "--to", "bore.pub"}},
                       {"url_pattern", R"(bore\.pub:\d+)"},
                       {"timeout", 30},
                       {"enabled", true}}},
                     {"cloudflare",
                      {{"name", "Cloudflare Tunnel"},
                       {"binary", "cloudflared"},
                       {"args", {"tunnel", "--url", "http://127.0.0.1:{port}"}},
                       {"url_pattern", R"(https://\S+\.trycloudflare\.com)"},
                       {"enabled", true}}},
                     {"ngrok", {{"binary", "ngrok"}, {"enabled", true}}}}},
                   {"settings", {{"preferred_tunnel", preferred}, {"fallback_order", {"default"}}}}};
    // Extra entries are added by key and replace an entry of the same name. AFixedUrlIsTheLink
    // uses this to add "mine", which has a fixed url and no binary.
    for (const auto& [key, value] : extraTunnels.items()) config["tunnels"][key] = value;
    writeFile(storage / "tunnels.json", config.dump(2));
  }

  std::map<std::string, std::string> environment(std::map<std::string, std::string> knobs = {}) const {
    auto env = quietEnvironment();
    env["TVX_STORAGE_LOCATION"] = storage.path().string();
    for (const auto& [name, value] : programs.environment()) env[name] = value;
    for (const auto& [name, value] : knobs) env[name] = value;
    return env;
  }

  // The Child is returned behind a unique_ptr so the test can hold it, signal it and wait on it.
  // It runs in the scratch folder.
  std::unique_ptr<Child> share(const std::filesystem::path& file, std::vector<std::string> args,
                               std::map<std::string, std::string> knobs = {}) {
    std::vector<std::string> argv{tvxBinary(), "--cli", "share", file.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(argv, environment(std::move(knobs)), scratch.path().string());
  }

  static std::optional<std::string> waitForLink(Child& tvx, const std::string& prefix) {
    // `rfind(prefix, 0) == 0` is a starts-with test, so only a line that begins with the prefix
    // counts as the link. The wait gives up after 60 s.
    return tvx.waitForLine([&](const std::string& line) { return line.rfind(prefix, 0) == 0; }, 60s);
  }

  // No process of the stand-in's group is left.
  bool programGone() const {
    // If no start was recorded within a second, no program ran, so nothing can be left. Otherwise
    // the group is polled for up to 15 s, because it may end a moment after tvx.
    const auto start = programs.started(1s);
    if (!start) return true;
    return test::eventually([&] { return test::processGroupGone(start->at("pgid").get<pid_t>()); }, 15s);
  }

  static Finished curl(std::vector<std::string> args) {
    // -sS hides progress but keeps errors, and --noproxy "*" sends loopback requests past any
    // proxy in the environment. --max-time 60 stays under run's 90 s limit, so curl fails first
    // with its own message.
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "60"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, quietEnvironment(), 90s);
  }

  TempDir scratch;
  TempDir storage{"tvx-e2e-tunnels"};
  test::FakeTunnelPrograms programs;
};

TEST_F(ExternalTunnelShare, ADownloadThroughTheProgramsForwardedPortIsByteIdentical) {
  configure("bore");
  // The odd size (2 MiB + 5 bytes) makes a byte lost or added at the end show up in the hash.
  const auto file = scratch.file("sample.bin", patternBytes(2 * 1024 * 1024 + 5));
  auto tvx = share(file, {"--max-downloads", "1"}, {{"FAKE_TUNNEL_MODE", "forward"}});
  const auto link = waitForLink(*tvx, "http://bore.pub:");
  ASSERT_TRUE(link) << tvx->out() << tvx->err();
  std::smatch match;
  ASSERT_TRUE(std::regex_match(*link, match, std::regex(R"(http://bore\.pub:(\d+)/[A-Za-z0-9]{8})"))) << *link;
  const std::string port = match[1];

  const auto got = scratch.path() / "got.bin";
  const auto fetched = curl({"--connect-to", "bore.pub:" + port + ":127.0.0.1:" + port, "-o", got.string(), *link});
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(sha256File(got.string()), sha256File(file.string()));

  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out() << tvx->err();
  EXPECT_TRUE(containsInOrder(tvx->outLines(), {"Using tunnel: bore", "Establishing tunnel connection..."}))
      << tvx->out();
  const auto start = programs.started();
  ASSERT_TRUE(start);
  // The local port is chosen by tvx, so it is read back from the recorded argv. The check then
  // confirms that "{port}" was substituted into the configured args.
  const std::string localPort = start->at("argv")[2];
  EXPECT_EQ(start->at("argv"), nlohmann::json({"bore", "local", localPort, "--to", "bore.pub"}));
  EXPECT_TRUE(programs.recorded("signal", "SIGTERM"));
  EXPECT_TRUE(programGone());
}

TEST_F(ExternalTunnelShare, AFixedUrlIsTheLink) {
  // The port is chosen before configuring so that the url's {port} and --port name the same port,
  // and the printed link then points at tvx's own server.
  const int port = getAvailablePort();
  configure("mine", {{"mine", {{"name", "My Route"}, {"url", "http://127.0.0.1:{port}"}, {"enabled", true}}}});
  const auto file = scratch.file("fixed.bin", patternBytes(300 * 1024));
  auto tvx = share(file, {"--max-downloads", "1", "--port", std::to_string(port)});
  const auto link = waitForLink(*tvx, "http://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(link) << tvx->out() << tvx->err();
  ASSERT_TRUE(tvx->waitForLineContaining("Press Ctrl+C to terminate the program when done.", 10s));
  const auto got = scratch.path() / "got.bin";
  ASSERT_EQ(curl({"-o", got.string(), *link}).status, 0);
  EXPECT_EQ(sha256File(got.string()), sha256File(file.string()));
  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out() << tvx->err();
  EXPECT_TRUE(containsInOrder(tvx->outLines(), {"Using tunnel: My Route"})) << tvx->out();
  EXPECT_TRUE(programs.records().empty());
}

TEST_F(ExternalTunnelShare, AProgramThatEndsBeforeItsAddressFailsTheShareWithItsReason) {
  configure("cloudflare");
  const auto file = scratch.file("a.bin", "abc");
  auto tvx = share(file, {}, {{"FAKE_TUNNEL_MODE", "exit"}, {"FAKE_TUNNEL_EXIT_CODE", "4"}});
  EXPECT_EQ(tvx->wait(30s), 1) << tvx->out() << tvx->err();
  EXPECT_TRUE(containsInOrder(tvx->outLines(),
                              {"Using tunnel: Cloudflare Tunnel",
                               "Could not open the tunnel: the program cloudflared ended (exit code 4) before showing "
                               "its public address.",
                               "Oops, something went wrong: Failed to connect server"}))
      << tvx->out();
  EXPECT_TRUE(programGone());
}

TEST_F(ExternalTunnelShare, InterruptingTheWaitEndsTheProgram) {
  configure("cloudflare");
  const auto file = scratch.file("a.bin", "abc");
  // "silent" never prints an address, so tvx remains in "Establishing tunnel connection...".
  // FAKE_TUNNEL_CHILD makes the start record carry a "child" pid, which is checked below.
  auto tvx = share(file, {}, {{"FAKE_TUNNEL_MODE", "silent"}, {"FAKE_TUNNEL_CHILD", "1"}});
  ASSERT_TRUE(tvx->waitForLineContaining("Establishing tunnel connection...", 30s)) << tvx->out();
  const auto start = programs.started();
  ASSERT_TRUE(start);
  tvx->signal(SIGINT);
  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out() << tvx->err();
  EXPECT_TRUE(programGone());
  // Signal 0 delivers nothing and only probes the pid. A nonzero result is taken to mean the
  // process no longer exists.
  EXPECT_TRUE(test::eventually([&] { return ::kill(start->at("child").get<pid_t>(), 0) != 0; }, 15s));
}

TEST_F(ExternalTunnelShare, AKilledTvxTakesTheProgramWithIt) {
  configure("cloudflare");
  const auto file = scratch.file("a.bin", "abc");
  auto tvx = share(file, {}, {{"FAKE_TUNNEL_CHILD", "1"}});
  ASSERT_TRUE(waitForLink(*tvx, "https://")) << tvx->out() << tvx->err();
  const auto start = programs.started();
  ASSERT_TRUE(start);
  tvx->signal(SIGKILL);
  // The expected status is 128 plus the signal number, 137 for SIGKILL (9). tvx cannot react to
  // SIGKILL, yet the program and its child must still end.
  EXPECT_EQ(tvx->wait(10s), 128 + SIGKILL);
  EXPECT_TRUE(programGone());
  EXPECT_TRUE(test::eventually([&] { return ::kill(start->at("child").get<pid_t>(), 0) != 0; }, 15s));
}

TEST_F(ExternalTunnelShare, AKilledTvxTakesTheProgramsDaemonWithIt) {
  configure("cloudflare");
  const auto file = scratch.file("a.bin", "abc");
  // The daemon has left the program's group: ending the group does not reach it.
  auto tvx = share(file, {}, {{"FAKE_TUNNEL_CHILD", "session"}});
  ASSERT_TRUE(waitForLink(*tvx, "https://")) << tvx->out() << tvx->err();
  const auto start = programs.started();
  ASSERT_TRUE(start);
  tvx->signal(SIGKILL);
  EXPECT_EQ(tvx->wait(10s), 128 + SIGKILL);
  // Only the daemon's pid is checked here, because it left the group that programGone would test.
  EXPECT_TRUE(test::eventually([&] { return ::kill(start->at("child").get<pid_t>(), 0) != 0; }, 15s));
}

TEST_F(ExternalTunnelShare, ThePreferredTunnelOptionRewritesOnlyThePreference) {
  configure("bore");
  // A foreign top-level key, an extra settings key and indent 4 are written so the test can see
  // whether tvx keeps what it does not own.
  Json config = Json::parse(test::readFile(storage / "tunnels.json"));
  config["someone_elses"] = {{"keep", {1, "two"}}};
  config["settings"]["theme"] = "dark";
  writeFile(storage / "tunnels.json", config.dump(4));

  const auto chosen = run({tvxBinary(), "--cli", "share", "missing.bin", "--preferred-tunnel", "ngrok"}, environment());
  // This is an ordered_json, so comparing the dumps also requires the key order to survive the
  // rewrite. Only preferred_tunnel may change.
  EXPECT_EQ(chosen.status, 1) << chosen.out << chosen.err;  // the file is missing; the choice is kept all the same
  Json expected = config;
  expected["settings"]["preferred_tunnel"] = "ngrok";
  const auto written = Json::parse(test::readFile(storage / "tunnels.json"));
  EXPECT_EQ(written.dump(), expected.dump());

  const auto refused =
      run({tvxBinary(), "--cli", "share", "missing.bin", "--preferred-tunnel", "loophole"}, environment());
  // An unknown name exits with status 2, names the value on stderr and leaves the file exactly as
  // the previous run wrote it.
  EXPECT_EQ(refused.status, 2) << refused.out << refused.err;
  EXPECT_NE(refused.err.find("loophole"), std::string::npos) << refused.err;
  EXPECT_EQ(Json::parse(test::readFile(storage / "tunnels.json")).dump(), expected.dump());

  const auto help = run({tvxBinary(), "--cli", "share", "--help"}, environment());
  // The expected list matches this file's three entries followed by "default".
  EXPECT_NE(help.out.find("Set preferred tunnel for future runs. Available: bore, cloudflare, ngrok, default"),
            std::string::npos)
      << help.out;
}

// LocalTunnel's own client, `lt` from npm, against lt-server.py (the stand-in of its server) with
// the default tunnel file that tvx writes on first need: its "localtunnel" entry as it is, chosen
// with --preferred-tunnel. HOME is a folder of the test's own, so no file of the user's is read. The client finds its
// server through HOST, as `lt` reads its options from the environment too; the recipient reaches the public name
// through curl's --connect-to.
class LocalTunnelShare : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test is skipped rather than failed when the client is absent. A missing node, by
    // contrast, is an assertion failure.
    if (!std::filesystem::exists(TVX_LT_CLIENT)) GTEST_SKIP() << TVX_LT_CLIENT << " is missing: run scripts/bootstrap";
    // "/usr/bin" is searched before the inherited PATH so that node is found even when PATH is
    // unset.
    const auto node =
        test::findOnPath("node", "/usr/bin:" + std::string(std::getenv("PATH") ? std::getenv("PATH") : ""));
    ASSERT_TRUE(node) << "node is missing: run scripts/bootstrap";
    // The client's folder alone on PATH: tvx finds lt there, and lt's "#!/usr/bin/env node" finds node.
    std::filesystem::create_directories(bin.path());
    std::filesystem::create_symlink(TVX_LT_CLIENT, bin.path() / "lt");
    std::filesystem::create_symlink(*node, bin.path() / "node");

    makeTestCa(ca.path(), {"loca.lt"});
    // The server uses the loca.lt certificate signed by the test CA and appends one JSON line per
    // event to record().
    server = std::make_unique<Child>(
        std::vector<std::string>{"/usr/bin/python3", TVX_LT_SERVER, "--cert", (ca.path() / "loca.lt.pem").string(),
                                 "--key", (ca.path() / "loca.lt.key").string(), "--record", record().string()},
        quietEnvironment());
    // The first line of the server's output that starts with "{" holds its API and public ports,
    // and the rest of SetUp depends on them.
    const auto ports = server->waitForLine([](const std::string& line) { return line.starts_with("{"); }, 20s);
    ASSERT_TRUE(ports) << server->err();
    apiPort = Json::parse(*ports).at("api").get<int>();
    publicPort = Json::parse(*ports).at("public").get<int>();
  }

  std::filesystem::path record() const { return ca.path() / "record.jsonl"; }
  // The record is JSON Lines. Blank lines are skipped so that Json::parse is never given an empty
  // string.
  std::vector<Json> records() const {
    std::vector<Json> entries;
    for (const auto& line : splitLines(test::readFile(record())))
      if (!line.empty()) entries.push_back(Json::parse(line));
    return entries;
  }

  TempDir scratch;
  TempDir storage{"tvx-e2e-lt-storage"};
  TempDir home{"tvx-e2e-lt-home"};
  TempDir bin{"tvx-e2e-lt-bin"};
  TempDir ca{"tvx-e2e-lt-ca"};
  std::unique_ptr<Child> server;
  // Both ports stay 0 until SetUp reads them from the server.
  int apiPort = 0;
  int publicPort = 0;
};

TEST_F(LocalTunnelShare, TheRealClientCarriesADownloadByteIdentical) {
  const auto file = scratch.file("sample.bin", patternBytes(3 * 1024 * 1024 + 11));
  auto env = quietEnvironment();
  env["TVX_STORAGE_LOCATION"] = storage.path().string();
  env["HOME"] = home.path().string();
  env["XDG_CONFIG_HOME"] = "";
  env["PATH"] = bin.path().string();
  env["HOST"] = "http://127.0.0.1:" + std::to_string(apiPort);
  Child tvx({tvxBinary(), "--cli", "share", file.string(), "--max-downloads", "1", "--preferred-tunnel", "localtunnel"},
            env, scratch.path().string());
  const auto link = tvx.waitForLine([](const std::string& line) { return line.starts_with("https://"); }, 60s);
  ASSERT_TRUE(link) << tvx.out() << tvx.err();
  std::smatch match;
  // Group 1 is the subdomain the server handed out, and group 2 is the eight-character uid that
  // tvx puts in the path.
  ASSERT_TRUE(std::regex_match(*link, match, std::regex(R"(https://([a-z0-9]+)\.loca\.lt/([A-Za-z0-9]{8}))"))) << *link;
  const std::string host = std::string(match[1]) + ".loca.lt";
  const std::string uid = match[2];
  EXPECT_TRUE(containsInOrder(tvx.outLines(), {"Using tunnel: LocalTunnel", "Establishing tunnel connection..."}))
      << tvx.out();
  // The client runs as a process group of its own, and its server handed out this name.
  std::vector<pid_t> groups;
  // The client may start a moment after the link appears, so the search for group leaders below
  // tvx is polled. Exactly one group is expected, and it must not be tvx's own.
  ASSERT_TRUE(test::eventually([&] { return !(groups = test::groupLeadersBelow(tvx.pid())).empty(); }, 10s));
  ASSERT_EQ(groups.size(), 1U);
  EXPECT_NE(::getpgid(tvx.pid()), groups[0]);
  // The first record must be the server handing out the same subdomain that appears in the link.
  EXPECT_EQ(records().front(), Json({{"event", "new"}, {"id", std::string(match[1])}}));

  const auto got = scratch.path() / "got.bin";
  // --cacert trusts the test CA, and --connect-to sends the loca.lt name on port 443 to the
  // server's public port.
  const auto fetched =
      run({"/usr/bin/curl", "-sS", "--noproxy", "*", "--max-time", "60", "--cacert", (ca.path() / "ca.pem").string(),
           "--connect-to", host + ":443:127.0.0.1:" + std::to_string(publicPort), "-o", got.string(), *link},
          quietEnvironment(), 90s);
  ASSERT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(sha256File(got.string()), sha256File(file.string()));

  EXPECT_EQ(tvx.wait(30s), 0) << tvx.out() << tvx.err();
  // Once tvx exits, the client's whole group must end.
  EXPECT_TRUE(test::eventually([&] { return test::processGroupGone(groups[0]); }, 15s));
  const auto entries = records();
  // The server must have seen the request line for the uid, which shows the download travelled
  // through the client.
  EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const Json& entry) {
    return entry.value("line", "") == "GET /" + uid + " HTTP/1.1";
  })) << Json(entries).dump();
  const auto written = Json::parse(test::readFile(storage / "tunnels.json"));
  // The preference passed on the command line is saved to the tunnel file that tvx wrote on first
  // need.
  EXPECT_EQ(written["settings"]["preferred_tunnel"], "localtunnel");
}

}  // namespace
}  // namespace tvx::e2e
