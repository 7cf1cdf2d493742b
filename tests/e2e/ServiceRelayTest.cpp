// The relay the service selects, end to end: the stand-in service lists relays (one that refuses
// connections and two real tvx-relay processes), the runner of the service-selected relay probes
// them and opens the tunnel to a live one, and curl fetches the file that the program's own server
// shares through it. When the selection cannot be made, the tunnel goes to the built-in relay, a
// third tvx-relay. The runner runs in this process: the program does not choose this runner kind
// on its own yet.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "Child.h"
#include "Relay.h"
#include "ServiceSupport.h"
#include "net/NetErrors.h"
#include "server/Server.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Eventually.h"
#include "tunnel/EnhancedTunnelRunner.h"
#include "tunnel/TunnelRunner.h"

namespace tvx::e2e {
namespace {

constexpr const char* UID = "Ab3dE6gH";
const std::string WARNING = "Server tunnel selection failed, using builtin: ";
// A silent service holds the relay query this long here (the program waits 10 s).
constexpr auto RELAY_LIST_LIMIT = std::chrono::seconds(2);

// The program's download server sharing one file, serving on a thread of its own.
class SharedFile {
 public:
  SharedFile() {
    test::writeFile(dir_.path() / "share" / "sample.bin", test::patternBytes(300 * 1024 + 7));
    test::writeFile(dir_.path() / "resources" / "static" / "index.html", "<html>uid=****</html>");
    server_ = createServer({.directory = dir_.path() / "share",
                            .file = "sample.bin",
                            .uid = UID,
                            .enableWebRTC = false,
                            .resourceDir = dir_.path() / "resources"});
    thread_ = std::thread([this] {
      try {
        server_->start();
      } catch (const std::exception& e) {
        ADD_FAILURE() << "the share's server failed: " << e.what();
      }
    });
  }
  ~SharedFile() {
    server_->shutdown();
    thread_.join();
  }
  SharedFile(const SharedFile&) = delete;
  SharedFile& operator=(const SharedFile&) = delete;

  int port() const { return server_->port(); }
  std::filesystem::path path() const { return dir_.path() / "share" / "sample.bin"; }
  std::uint64_t size() const { return std::filesystem::file_size(path()); }

 private:
  TempDir dir_{"tvx-service-share"};
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

class ServiceRelay : public ServiceTest {
 protected:
  static void SetUpTestSuite() {
    ca = std::make_unique<TempDir>("tvx-service-ca");
    makeTestCa(ca->path(), {"r1.test", "r2.test", "r3.test"});
    // Frequent heartbeats: a stopped tunnel's thread ends at the relay's next message.
    const std::vector<std::string> quick{"--heartbeat", "0.2"};
    r1 = std::make_unique<LoopbackRelay>(
        LoopbackRelayOptions{"r1.test", ca->path(), "secret of the first relay", quick});
    r2 = std::make_unique<LoopbackRelay>(
        LoopbackRelayOptions{"r2.test", ca->path(), "the second relay's secret", quick});
    builtin = std::make_unique<LoopbackRelay>(LoopbackRelayOptions{"r3.test", ca->path(), "built-in secret", quick});
    share = std::make_unique<SharedFile>();
  }
  static void TearDownTestSuite() {
    share.reset();
    builtin.reset();
    r2.reset();
    r1.reset();
    ca.reset();
  }

  void SetUp() override {
    ServiceTest::SetUp();
    std::string connectTo = "down.test:443:127.0.0.1:" + std::to_string(test::closedPort());
    for (const auto* relay : {r1.get(), r2.get(), builtin.get()}) {
      const auto to = ":443:127.0.0.1:" + std::to_string(relay->port());
      connectTo += "," + relay->host() + to + ",0." + relay->host() + to;
    }
    env.set("TVX_CONNECT_TO", connectTo);
    env.set("SSL_CERT_FILE", (ca->path() / "ca.pem").string());
    env.set("TVX_BUILTIN_TUNNEL", "r3.test");
    env.set("TVX_BUILTIN_TUNNEL_SECRET", std::nullopt);
    env.set("BORE_SECRET", "built-in secret");
  }

  // The service-selected relay over the ordinary runner kind, as the program derives it.
  static std::unique_ptr<TunnelRunner> makeRunner(std::chrono::milliseconds relayListLimit = RELAY_LIST_LIMIT) {
    const TunnelRunnerFactory ordinary = [](std::uint64_t fileSize) {
      TunnelTimeouts limits;
      limits.start = std::chrono::seconds(20);
      limits.network = std::chrono::seconds(10);
      return std::make_unique<TunnelRunner>(fileSize, limits);
    };
    return enhancedTunnelRunnerClass(ordinary, defaultRelayProbes(relayListLimit))(share->size());
  }

  // The relay whose links `domain` belongs to.
  static LoopbackRelay* relayOf(const std::string& domain) {
    for (auto* relay : {r1.get(), r2.get(), builtin.get()})
      if (domain.ends_with("." + relay->host())) return relay;
    return nullptr;
  }

  // Fetches the share through the relay that carries it; whether the bytes are the file's.
  void expectDownloadThrough(LoopbackRelay& relay, const std::string& link) {
    const auto got = scratch.path() / "got.bin";
    const auto fetched = run(relay.curl({"-o", got.string(), "-w", "%{http_code}", link + UID}), quietEnvironment());
    ASSERT_EQ(fetched.status, 0) << fetched.err;
    EXPECT_EQ(fetched.out, "200");
    EXPECT_EQ(sha256File(got.string()), sha256File(share->path().string()));
  }

  // Whether the relay logged the tunnel of `domain` (its log arrives through a pipe: waits for it).
  static bool opened(LoopbackRelay& relay, const std::string& domain) {
    const auto wanted = "tunnel " + domain.substr(0, domain.find('.')) + " opened by";
    return test::eventually([&] { return relay.log().find(wanted) != std::string::npos; }, std::chrono::seconds(5));
  }

  static std::unique_ptr<TempDir> ca;
  static std::unique_ptr<LoopbackRelay> r1;
  static std::unique_ptr<LoopbackRelay> r2;
  static std::unique_ptr<LoopbackRelay> builtin;
  static std::unique_ptr<SharedFile> share;
  test::ScopedEnv env;
  test::PrintCapture printed;  // the server's download lines
  TempDir scratch{"tvx-service-fetch"};
};
std::unique_ptr<TempDir> ServiceRelay::ca;
std::unique_ptr<LoopbackRelay> ServiceRelay::r1;
std::unique_ptr<LoopbackRelay> ServiceRelay::r2;
std::unique_ptr<LoopbackRelay> ServiceRelay::builtin;
std::unique_ptr<SharedFile> ServiceRelay::share;

TEST_F(ServiceRelay, ALiveListedRelayCarriesTheShare) {
  // The secrets go out scrambled with the build's key; a relay given a wrong one refuses the tunnel.
  service().setRelays({{{"url", "down.test"}, {"secret", "whatever"}},
                       {{"url", "r1.test"}, {"domain", "r1.test"}, {"secret", "secret of the first relay"}},
                       {{"url", "r2.test"}, {"secret", "the second relay's secret"}}});
  test::LogCapture logs;
  auto runner = makeRunner();
  const auto [domain, link] = runner->start(share->port());
  EXPECT_EQ(link, "https://" + domain + "/");
  auto* relay = relayOf(domain);
  ASSERT_TRUE(relay == r1.get() || relay == r2.get()) << domain;
  EXPECT_TRUE(opened(*relay, domain)) << relay->log();
  expectDownloadThrough(*relay, link);
  EXPECT_FALSE(logs.logged("Server tunnel selection failed")) << ::testing::PrintToString(logs.texts());
  EXPECT_EQ(builtin->log().find("tunnel " + domain.substr(0, domain.find('.')) + " opened by"), std::string::npos);

  const auto asked = requestsTo("/api/tunnels");
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].at("query"), "size=" + std::to_string(share->size()));
  runner->stop();
  EXPECT_TRUE(relay->sawTunnelClosed(std::stoi(domain.substr(0, domain.find('.')))));
}

struct FallbackCase {
  const char* name;
  std::function<void()> arrange;
  std::string error;  // the selection's error
  bool exact = true;  // false: a part of it
};

TEST_F(ServiceRelay, AFailedSelectionEndsOnTheBuiltInRelay) {
  const nlohmann::ordered_json tunnels{{"path", "/api/tunnels"}, {"method", "GET"}};
  const auto fault = [&](nlohmann::ordered_json extra) {
    extra.update(tunnels);
    return [extra] { service().addFault(extra); };
  };
  const FallbackCase cases[] = {
      {"empty list", [] {},
       "Unable to get avaliable tunnels, due to server configuration or no tunnels available at this time."},
      {"the service refuses",
       [] {
         service().setRelays({{"message", "No relays for this size"}});
       },
       "No relays for this size"},
      {"no listed relay answers",
       [] {
         service().setRelays({{{"url", "down.test"}, {"secret", "x"}}});
       },
       "Cannot connect to any Talvero server."},
      {"malformed JSON", fault({{"action", "malformed"}}), "/api/tunnels (HTTP 200) is not JSON", false},
      {"status 503", fault({{"status", 503}, {"body", {{"message", "busy"}}}}), "HTTP 503 for GET", false},
      {"connection closed without an answer", fault({{"action", "close"}}), "/api/tunnels: ", false},
      {"the service never answers", fault({{"action", "hang"}}), "/api/tunnels: ", false},
      {"the service is down", [] { service().stop(); }, "/api/tunnels: ", false},
      // Hostile answers: each once crashed the program or grew it without bound.
      {"a message nested 200,000 levels",
       fault({{"action", "deep"}, {"status", 200}, {"depth", 200'000}, {"prefix", R"({"message": )"}, {"suffix", "}"}}),
       "/api/tunnels (HTTP 200) is not JSON", false},
      {"a message nested a million levels",
       fault(
           {{"action", "deep"}, {"status", 200}, {"depth", 1'000'000}, {"prefix", R"({"message": )"}, {"suffix", "}"}}),
       "/api/tunnels: the answer is longer than", false},
      {"an endless list", fault({{"action", "endless"}, {"status", 200}, {"prefix", "["}}),
       "/api/tunnels: the answer is longer than", false},
      {"a list dripped a byte at a time", fault({{"action", "drip"}, {"status", 200}, {"prefix", "["}}),
       "/api/tunnels: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!service().running()) service().restart();
    service().reset();
    c.arrange();
    test::LogCapture logs;
    auto runner = makeRunner();
    try {
      const auto [domain, link] = runner->start(share->port());
      EXPECT_EQ(relayOf(domain), builtin.get()) << domain;
      EXPECT_TRUE(opened(*builtin, domain)) << builtin->log();
      expectDownloadThrough(*builtin, link);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "no tunnel: " << e.what();
    }
    EXPECT_TRUE(logs.logged(WARNING)) << ::testing::PrintToString(logs.texts());
    EXPECT_TRUE(logs.logged(c.exact ? WARNING + c.error : c.error)) << ::testing::PrintToString(logs.texts());
    runner->stop();
    if (service().running()) service().clearFaults();  // lets a held request go
  }
}

// The sharer's Ctrl+C reaches a relay query that the service holds: the start gives up at once,
// without trying the built-in relay.
TEST_F(ServiceRelay, CancellingTheStartEndsAHeldRelayQuery) {
  service().addFault({{"path", "/api/tunnels"}, {"action", "hang"}});
  const auto builtinLogged = builtin->log().size();
  test::LogCapture logs;
  auto runner = makeRunner(std::chrono::minutes(5));
  std::exception_ptr raised;
  std::thread starting([&] {
    try {
      runner->start(share->port());
    } catch (...) {
      raised = std::current_exception();
    }
  });
  const bool asked = test::eventually([] { return !requestsTo("/api/tunnels").empty(); });
  runner->cancelStart();
  starting.join();
  ASSERT_TRUE(asked);
  ASSERT_TRUE(raised) << "the tunnel started";
  EXPECT_THROW(std::rethrow_exception(raised), net::CancelledError);
  EXPECT_FALSE(logs.logged(WARNING));
  EXPECT_EQ(builtin->log().find(" opened by ", builtinLogged), std::string::npos) << builtin->log();
}

}  // namespace
}  // namespace tvx::e2e
