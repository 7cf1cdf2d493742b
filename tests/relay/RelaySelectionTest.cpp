// The service-selected relay end to end: real latency probes and HTTPS checks against a relay
// that refuses TCP, one that accepts TCP but speaks no TLS, and a real tvx-relay with the test
// CA; the tunnel then opens to the one that answers and the share is fetched through it.
#include <gtest/gtest.h>

#include <string>

#include "RelaySupport.h"
#include "fakes/Fakes.h"
#include "relay/Relay.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Ports.h"
#include "tunnel/EnhancedTunnelRunner.h"
#include "tunnel/TunnelRunner.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;

constexpr const char* SECRET = "relay-secret";

// down.test refuses, plain.test accepts TCP and stays silent, everything else is the relay.
struct Hosts {
  explicit Hosts(std::uint16_t relayPort) : env(test::loopbackEnv(relayPort)) {
    env.set("TVX_CONNECT_TO", "down.test:443:127.0.0.1:" + std::to_string(test::closedPort()) +
                                  ",plain.test:443:127.0.0.1:" + std::to_string(silent.port()) +
                                  ",::127.0.0.1:" + std::to_string(relayPort));
    env.set("TVX_BUILTIN_TUNNEL", std::string(test::TEST_RELAY_HOST));
    env.set("TVX_BUILTIN_TUNNEL_SECRET", std::nullopt);
    env.set("BORE_SECRET", SECRET);  // the built-in relay's secret, for the fall-back
  }
  test::HeldPort silent;
  test::ScopedEnv env;
};

RelayProbes listing(nlohmann::json relays) {
  RelayProbes probes = defaultRelayProbes();
  probes.relayList = [relays](std::uint64_t, const CancelToken&) { return relays; };
  return probes;
}

void expectServedThrough(TunnelRunner& runner, const test::LocalHttpServer& local) {
  const auto [domain, link] = runner.start(local.port());
  EXPECT_TRUE(domain.ends_with(".relay.test")) << domain;
  const auto fetched = test::fetch(link, 20s);
  EXPECT_EQ(fetched.curlCode, 0) << fetched.error;
  EXPECT_EQ(fetched.body, "the shared file");
  runner.stop();
}

TEST(RelaySelectionEndToEnd, TheRelayThatAnswersHttpsCarriesTheTunnel) {
  test::LocalHttpServer local("the shared file");
  relay::RelayThread relay(test::relayConfig(SECRET));
  Hosts hosts(relay.port());
  // The service sends the secret scrambled; a wrong one would make the relay refuse the tunnel.
  EnhancedTunnelRunner runner(std::make_unique<TunnelRunner>(0, test::quickTimeouts()),
                              listing({{{"url", "down.test"}, {"secret", "x"}},
                                       {{"url", "plain.test"}, {"secret", "x"}},
                                       {{"url", "relay.test"}, {"secret", decryptXOR(SECRET)}}}));
  test::LogCapture logs;
  expectServedThrough(runner, local);
  EXPECT_FALSE(logs.logged("Server tunnel selection failed"));
}

TEST(RelaySelectionEndToEnd, NoUsableRelayFallsBackToTheBuiltInOne) {
  test::LocalHttpServer local("the shared file");
  relay::RelayThread relay(test::relayConfig(SECRET));
  Hosts hosts(relay.port());
  EnhancedTunnelRunner runner(std::make_unique<TunnelRunner>(0, test::quickTimeouts()),
                              listing({{{"url", "down.test"}, {"secret", "x"}}}));
  test::LogCapture logs;
  expectServedThrough(runner, local);
  EXPECT_TRUE(logs.logged("Server tunnel selection failed, using builtin: Cannot connect to any Talvero server."));
}

}  // namespace
}  // namespace tvx
