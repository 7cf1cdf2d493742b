// The chain of tunnel runners end to end with the real tvx: the external tunnel, the relay the
// service selects, the built-in relay. When no configured tunnel program is usable the share goes
// through a live relay of the service's list (a real tvx-relay); when the selection fails, through
// the built-in relay (another tvx-relay), and the warning reaches the error-reporting sink (the
// stand-in service records it). A tunnel program that was chosen and ends before its address
// fails the share: only a failure to make the external client would fall back to the relays.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Child.h"
#include "Relay.h"
#include "ServiceSupport.h"
#include "Support.h"
#include "fakes/tunnel/FakeTunnel.h"

namespace tvx::e2e {
namespace {

using Json = nlohmann::ordered_json;

const std::string SELECTION_WARNING = "Server tunnel selection failed, using builtin: ";
constexpr const char* SENTRY_PROJECT = "7";

class TunnelChain : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    ca = std::make_unique<TempDir>("tvx-chain-ca");
    makeTestCa(ca->path(), {"r1.test"});
    listed = std::make_unique<LoopbackRelay>(LoopbackRelayOptions{"r1.test", ca->path(), "secret of r1", {}});
    builtin = std::make_unique<LoopbackRelay>(LoopbackRelayOptions{RELAY_HOST, ca->path(), "built-in secret", {}});
  }
  static void TearDownTestSuite() {
    builtin.reset();
    listed.reset();
    ca.reset();
  }

  // cloudflared (the stand-in) is installed, ngrok is not; the preference falls back to the relays.
  void configure(const std::string& preferred) {
    const Json config = {
        {"tunnels",
         {{"cloudflare",
           {{"name", "Cloudflare Tunnel"},
            {"binary", "cloudflared"},
            {"args", {"tunnel", "--url", "http://127.0.0.1:{port}"}},
            {"url_pattern", R"(https://\S+\.trycloudflare\.com)"},
            {"enabled", true}}},
          {"ngrok", {{"name", "ngrok"}, {"binary", "ngrok"}, {"args", {"http", "{port}"}}, {"enabled", true}}}}},
        {"settings", {{"preferred_tunnel", preferred}, {"fallback_order", {"ngrok", "default"}}}}};
    writeFile(storage.path() / "tunnels.json", config.dump(2));
  }

  std::map<std::string, std::string> environment(std::map<std::string, std::string> knobs = {}) const {
    auto env = quietEnvironment();
    const auto servicePort = std::to_string(service().port());
    env["FILESHARE_TEST"] = service().baseUrl();
    env["TVX_ENDORSEMENT_KEY"] = service().endorsementPublicKey();
    env["TVX_STORAGE_LOCATION"] = storage.path().string();
    env["TVX_ANALYTICS_HOST"] = "http://analytics.test";
    env["SENTRY_DSN"] = "http://tvx@127.0.0.1:" + servicePort + "/" + SENTRY_PROJECT;
    // A listed relay that is down refuses connections.
    std::string connectTo =
        "analytics.test:80:127.0.0.1:" + servicePort + ",down.test:443:127.0.0.1:" + std::to_string(closedPort());
    for (const auto* relay : {listed.get(), builtin.get()}) {
      const auto to = ":443:127.0.0.1:" + std::to_string(relay->port());
      connectTo += "," + relay->host() + to + ",0." + relay->host() + to;
    }
    env["TVX_CONNECT_TO"] = connectTo;
    env["SSL_CERT_FILE"] = (ca->path() / "ca.pem").string();
    env["TVX_BUILTIN_TUNNEL"] = builtin->host();
    env["TVX_BUILTIN_TUNNEL_SECRET"] = "";  // unset: BORE_SECRET is the built-in relay's secret
    env["BORE_SECRET"] = "built-in secret";
    for (const auto& [name, value] : programs.environment()) env[name] = value;
    for (const auto& [name, value] : knobs) env[name] = value;
    return env;
  }

  // Shares a file for one download and fetches it with curl through the relay of the link; the
  // relay's host.
  std::string shareAndFetch() {
    const auto file = scratch.file("sample.bin", patternBytes(700 * 1024 + 3));
    Child tvx({tvxBinary(), "--cli", "share", file.string(), "--max-downloads", "1", "--force-relay"}, environment(),
              scratch.path().string());
    const auto link = tvx.waitForLine([](const std::string& line) { return line.starts_with("https://"); }, 60s);
    EXPECT_TRUE(link) << tvx.out() << tvx.err();
    if (!link) return {};
    const auto host = link->substr(8, link->find('/', 8) - 8);
    LoopbackRelay* relay = nullptr;
    for (auto* candidate : {listed.get(), builtin.get()})
      if (host.ends_with("." + candidate->host())) relay = candidate;
    EXPECT_NE(relay, nullptr) << *link;
    if (relay == nullptr) return {};
    const auto got = scratch.path() / "got.bin";
    const auto fetched = run(relay->curl({"-o", got.string(), *link}), quietEnvironment(), 90s);
    EXPECT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(sha256File(got.string()), sha256File(file.string()));
    EXPECT_EQ(tvx.wait(30s), 0) << tvx.out() << tvx.err();
    EXPECT_EQ(tvx.out().find("Using tunnel:"), std::string::npos) << tvx.out();
    return relay->host();
  }

  // The raw messages of the warnings and errors tvx reported.
  static std::vector<std::string> reported() {
    std::vector<std::string> messages;
    for (const auto& request : requestsTo("/api/" + std::string(SENTRY_PROJECT) + "/store/")) {
      const auto event = Json::parse(request.value("body", "{}"), nullptr, false);
      if (event.is_object()) messages.push_back(event.value("extra", Json::object()).value("message", ""));
    }
    return messages;
  }
  static bool reportedStartingWith(const std::string& prefix) {
    const auto messages = reported();
    return std::any_of(messages.begin(), messages.end(),
                       [&](const std::string& message) { return message.starts_with(prefix); });
  }

  static std::unique_ptr<TempDir> ca;
  static std::unique_ptr<LoopbackRelay> listed;
  static std::unique_ptr<LoopbackRelay> builtin;
  TempDir scratch{"tvx-chain-share"};
  TempDir storage{"tvx-chain-storage"};
  test::FakeTunnelPrograms programs{{"cloudflared"}};
};
std::unique_ptr<TempDir> TunnelChain::ca;
std::unique_ptr<LoopbackRelay> TunnelChain::listed;
std::unique_ptr<LoopbackRelay> TunnelChain::builtin;

TEST_F(TunnelChain, WithoutAUsableProgramTheServiceSelectedRelayCarriesTheShare) {
  configure("ngrok");
  service().setRelays({{{"url", "r1.test"}, {"secret", "secret of r1"}}});
  EXPECT_EQ(shareAndFetch(), "r1.test");
  EXPECT_EQ(requestsTo("/api/tunnels").size(), 1U);
  EXPECT_FALSE(reportedStartingWith(SELECTION_WARNING)) << ::testing::PrintToString(reported());
  EXPECT_TRUE(programs.records().empty());
}

// Each way the selection fails ends on the built-in relay, with the warning that says why.
TEST_F(TunnelChain, AFailedSelectionEndsOnTheBuiltInRelay) {
  struct Case {
    const char* name;
    std::function<void()> script;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"refused",
       [] {
         service().setRelays({{"message", "No relay for you"}});
       },
       "No relay for you"},
      {"unreachable",
       [] {
         service().setRelays({{{"url", "down.test"}, {"secret", "whatever"}}});
       },
       "Cannot connect to any Talvero server."},
      {"service error",
       [] {
         service().addFault({{"path", "/api/tunnels"}, {"status", 503}, {"body", {{"message", "busy"}}}});
       },
       "HTTP 503 for GET "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceTest::SetUp();
    configure("ngrok");
    c.script();
    EXPECT_EQ(shareAndFetch(), builtin->host());
    EXPECT_TRUE(reportedStartingWith(SELECTION_WARNING + c.reason)) << ::testing::PrintToString(reported());
  }
  EXPECT_TRUE(programs.records().empty());
}

TEST_F(TunnelChain, AChosenProgramThatEndsBeforeItsAddressIsNotFollowedByTheRelays) {
  configure("cloudflare");
  service().setRelays({{{"url", "r1.test"}, {"secret", "secret of r1"}}});
  const auto file = scratch.file("a.bin", "abc");
  const auto finished =
      run({tvxBinary(), "--cli", "share", file.string()},
          environment({{"FAKE_TUNNEL_MODE", "exit"}, {"FAKE_TUNNEL_EXIT_CODE", "5"}}), 60s, scratch.path().string());
  EXPECT_EQ(finished.status, 1) << finished.out << finished.err;
  EXPECT_TRUE(containsInOrder(splitLines(finished.out),
                              {"Using tunnel: Cloudflare Tunnel",
                               "Could not open the tunnel: the program cloudflared ended (exit code 5) before showing "
                               "its public address."}))
      << finished.out;
  EXPECT_TRUE(requestsTo("/api/tunnels").empty());
  EXPECT_FALSE(reportedStartingWith(SELECTION_WARNING));
  const auto start = programs.started(1s);
  ASSERT_TRUE(start);
  EXPECT_TRUE(test::processGroupGone(start->at("pgid").get<pid_t>()));
}

}  // namespace
}  // namespace tvx::e2e
