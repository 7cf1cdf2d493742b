// tvx-relay end to end: a local HTTP server behind a tunnel, fetched through its public link,
// and the relay's side of the protocol, over real TLS on loopback with the test CA.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "RelaySupport.h"
#include "fakes/Fakes.h"
#include "relay/Relay.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Eventually.h"
#include "tunnel/BoreClient.h"
#include "tunnel/TunnelRunner.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using test::ClientLoop;
using test::LogLines;
using test::msg;
using test::nextMessage;
using test::quickTimeouts;
using test::relayConfig;
using test::ScopedEnv;

std::string payload(std::size_t size) {
  std::string data(size, '\0');
  std::mt19937 rng(42);
  for (auto& c : data) c = static_cast<char>(rng());
  return data;
}

// The built-in runner pointed at the loopback relay; its client's log lines are collected.
class TestRunner : public TunnelRunner {
 public:
  TestRunner(LogLines& log, TunnelTimeouts timeouts) : TunnelRunner(0, timeouts), log_(log) {}
  std::shared_ptr<TunnelClient> createClient(int port, const ClientOptions& options) override {
    ClientOptions withTap = options;
    withTap.logTap = log_.tap();
    return TunnelRunner::createClient(port, withTap);
  }

 private:
  LogLines& log_;
};

struct RelayEnv {
  explicit RelayEnv(std::uint16_t port, std::optional<std::string> clientSecret) : env(test::loopbackEnv(port)) {
    env.set("TVX_BUILTIN_TUNNEL", std::string(test::TEST_RELAY_HOST));
    env.set("TVX_BUILTIN_TUNNEL_SECRET", std::nullopt);
    env.set("BORE_SECRET", clientSecret);
  }
  ScopedEnv env;
};

TEST(RelayEndToEnd, FetchThroughThePublicLink) {
  struct Case {
    const char* name;
    std::optional<std::string> relaySecret;
    std::optional<std::string> clientSecret;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"no secret", std::nullopt, std::nullopt, true},
      {"matching secret", "s3cret", "s3cret", true},
      {"wrong secret", "s3cret", "guess", false},
      {"client without the secret", "s3cret", std::nullopt, false},
  };
  const std::string body = payload(3 * 1024 * 1024 + 17);
  test::LocalHttpServer local(body);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relay::RelayThread relay(relayConfig(c.relaySecret));
    RelayEnv env(relay.port(), c.clientSecret);
    LogLines log;
    TestRunner runner(log, quickTimeouts());
    if (!c.connects) {
      // The relay refuses at once, and so does the runner: no waiting out its limit.
      TunnelTimeouts patient = quickTimeouts();
      patient.start = 60s;
      TestRunner refused(log, patient);
      const auto started = std::chrono::steady_clock::now();
      try {
        refused.start(local.port());
        ADD_FAILURE() << "tunnel opened";
      } catch (const TunnelFailure& e) {
        EXPECT_EQ(e.reason(), "the relay refused this program's secret");
      }
      EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
      EXPECT_TRUE(log.contains("Server error: invalid secret")) << ::testing::PrintToString(log.lines());
      continue;
    }
    const auto [domain, link] = runner.start(local.port());
    EXPECT_TRUE(domain.ends_with(".relay.test"));
    EXPECT_EQ(link, "https://" + domain + "/");
    // Several public connections at once, each relayed over its own data connection.
    std::vector<std::future<test::FetchResult>> fetches;
    for (int i = 0; i < 3; ++i)
      fetches.push_back(std::async(std::launch::async, [&link = link] { return test::fetch(link); }));
    for (auto& f : fetches) {
      const auto result = f.get();
      EXPECT_EQ(result.curlCode, 0) << result.error;
      EXPECT_EQ(result.status, 200);
      EXPECT_TRUE(result.body == body) << "body of " << result.body.size() << " bytes differs";
    }
    runner.stop();
    EXPECT_TRUE(log.contains("Client stopped"));
    // The tunnel is gone with the runner; the relay says so in a page of its own.
    const auto ended = test::fetch(link, 10s);
    EXPECT_EQ(ended.curlCode, 0) << ended.error;
    EXPECT_EQ(ended.status, 404);
    EXPECT_NE(ended.body.find("This share has ended or the link is wrong"), std::string::npos) << ended.body;
  }
}

// A relay whose certificate this system does not trust fails the share at once, naming why.
TEST(RelayEndToEnd, UntrustedCertificateFailsAtOnce) {
  test::LocalHttpServer local("never served");
  relay::RelayThread relay(relayConfig());
  RelayEnv env(relay.port(), std::nullopt);
  // The system's authorities, none of which signed the test certificate.
  const std::string systemAuthorities = "/etc/ssl/certs/ca-certificates.crt";
  if (!std::filesystem::exists(systemAuthorities)) GTEST_SKIP() << "no system certificate list";
  env.env.set("SSL_CERT_FILE", systemAuthorities);
  LogLines log;
  TunnelTimeouts patient = quickTimeouts();
  patient.start = 60s;
  TestRunner runner(log, patient);
  const auto started = std::chrono::steady_clock::now();
  try {
    runner.start(local.port());
    ADD_FAILURE() << "tunnel opened";
  } catch (const TunnelFailure& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to any Talvero server.");
    EXPECT_EQ(e.reason(), "the relay's certificate is not trusted");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST(RelayEndToEnd, RelayStoppedMidShare) {
  test::LocalHttpServer local("hello through the tunnel");
  LogLines log;
  auto relay = std::make_unique<relay::RelayThread>(relayConfig());
  const auto relayPort = relay->port();
  RelayEnv env(relayPort, std::nullopt);
  {
    TestRunner runner(log, quickTimeouts());
    const auto [domain, link] = runner.start(local.port());
    EXPECT_EQ(test::fetch(link).body, "hello through the tunnel");
    relay->stop();
    EXPECT_TRUE(log.waitFor("Client stopped", 10s)) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("Control connection closed by server") ||
                log.contains("Connection error, breaking listen loop"));
  }  // the runner's scope still ends cleanly
  EXPECT_TRUE(log.contains("Client stopped"));
}

awaitable<std::shared_ptr<DelimitedStream>> openProtocol() {
  auto stream = co_await net::connectTls(net::makeClientTlsContext(), "0.relay.test", 443, 5s);
  co_return std::make_shared<DelimitedStream>(stream, nullptr);
}

TEST(RelayProtocol, PortsHeartbeatsClaimsAndServerNames) {
  relay::RelayThread relay(relayConfig());
  ScopedEnv env(test::loopbackEnv(relay.port()));
  ClientLoop loop;
  using Frames = std::shared_ptr<DelimitedStream>;

  // "Hello" 0 gets a port; heartbeats follow.
  auto first = loop.run<Frames>([]() -> awaitable<Frames> {
    auto frames = co_await openProtocol();
    co_await frames->send(msg("Hello", 0));
    co_return frames;
  });
  const auto hello = loop.run<std::optional<nlohmann::json>>([&] { return first->recvWithTimeout(5s); });
  ASSERT_TRUE(hello && messageValue(*hello, "Hello"));
  const int port = messageValue(*hello, "Hello")->get<int>();
  EXPECT_GT(port, 0);
  const auto beat = loop.run<std::optional<nlohmann::json>>([&] { return first->recvWithTimeout(5s); });
  ASSERT_TRUE(beat);
  EXPECT_EQ(*beat, nlohmann::json("Heartbeat"));

  // The same port again is refused while the first tunnel holds it.
  const auto taken = loop.run<std::optional<nlohmann::json>>([port]() -> awaitable<std::optional<nlohmann::json>> {
    auto frames = co_await openProtocol();
    co_await frames->send(msg("Hello", port));
    co_return co_await nextMessage(frames);
  });
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, msg("Error", "port not available"));

  // A public connection nobody claims is announced, then closed after the claim time-out.
  const std::string link = "https://" + std::to_string(port) + ".relay.test/";
  EXPECT_NE(test::fetch(link, 10s).curlCode, 0);
  const auto announced = loop.run<std::optional<nlohmann::json>>([&] { return nextMessage(first); });
  ASSERT_TRUE(announced && messageValue(*announced, "Connection"));
  const std::string id = messageValue(*announced, "Connection")->get<std::string>();
  EXPECT_NO_THROW(parseUuid(id));

  // Claiming it after the time-out, or claiming an id that never existed, is refused.
  for (const std::string& claim : {id, std::string("no-such-id")}) {
    const auto refused = loop.run<std::optional<nlohmann::json>>([claim]() -> awaitable<std::optional<nlohmann::json>> {
      auto frames = co_await openProtocol();
      co_await frames->send(msg("Accept", claim));
      co_return co_await nextMessage(frames);
    });
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, msg("Error", "unknown connection id"));
  }

  // Closing the control connection frees the port at once.
  loop.run<void>([&]() -> awaitable<void> { co_await first->close(); });
  std::optional<nlohmann::json> reopened;
  test::eventually(
      [&] {
        reopened = loop.run<std::optional<nlohmann::json>>([port]() -> awaitable<std::optional<nlohmann::json>> {
          auto frames = co_await openProtocol();
          co_await frames->send(msg("Hello", port));
          auto answer = co_await nextMessage(frames);
          co_await frames->close();
          co_return answer;
        });
        return reopened && messageValue(*reopened, "Hello");
      },
      5s, 20ms);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(*reopened, msg("Hello", port));

  // Server names: the relay host answers the probe, a port without a tunnel gets the relay's
  // "ended" page, names of other hosts are refused in the handshake.
  const auto status = test::fetch("https://relay.test/");
  EXPECT_EQ(status.curlCode, 0) << status.error;
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("tvx relay"), std::string::npos);
  EXPECT_TRUE(probeHttps("relay.test", 5s));
  const auto noTunnel = test::fetch("https://1.relay.test/some/path", 5s);
  EXPECT_EQ(noTunnel.curlCode, 0) << noTunnel.error;
  EXPECT_EQ(noTunnel.status, 404);
  EXPECT_NE(noTunnel.body.find("This share has ended or the link is wrong"), std::string::npos) << noTunnel.body;
  for (const char* url : {"https://other.test/", "https://01.relay.test/"}) {
    SCOPED_TRACE(url);
    EXPECT_NE(test::fetch(url, 5s).curlCode, 0);
  }
}

TEST(RelayProgram, PrintsItsAddressAndEndsOnSignals) {
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    test::RelayProcess relay;
    ASSERT_TRUE(relay.firstLine().starts_with("listening on 127.0.0.1:")) << relay.firstLine();
    EXPECT_GT(relay.port(), 0);
    ScopedEnv env(test::loopbackEnv(relay.port()));
    EXPECT_EQ(test::fetch("https://relay.test/").status, 200);
    relay.signal(sig);
    const auto status = relay.waitExit(10s);
    ASSERT_TRUE(status) << "tvx-relay did not end on the signal";
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
  }
}

}  // namespace
}  // namespace tvx
