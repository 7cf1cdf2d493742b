// Choosing the relay the service offers: latency probes and reachability checks are scripted per
// host, so the cases are about the choice and the fall-back, not about real latencies.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/Settings.h"
#include "fakes/Fakes.h"
#include "net/NetErrors.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Eventually.h"
#include "support/Ports.h"
#include "tunnel/BoreClient.h"
#include "tunnel/EnhancedTunnelRunner.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;

// The runner kind the enhanced one is made from: notes what is asked of it.
struct BaseCalls {
  // createClient calls on the base; zero shows the enhanced runner did not fall back.
  std::atomic<int> clients{0};
  std::atomic<int> threads{0};
  // Whether a lost handler was in place when createTunnelThread ran, showing setLostHandler
  // reached the base.
  std::atomic<bool> lostHandlerSet{false};
};

// An empty client type, so tests can recognise a base-made client by dynamic cast.
class BaseClient : public TunnelClient {};

class BaseKind : public TunnelRunner {
 public:
  BaseKind(std::uint64_t size, std::shared_ptr<BaseCalls> calls) : TunnelRunner(size), calls_(std::move(calls)) {}
  std::string getTunnelType() const override { return "base kind"; }
  std::shared_ptr<TunnelClient> createClient(int, const ClientOptions&) override {
    ++calls_->clients;
    return std::make_shared<BaseClient>();
  }
  // Returns no thread, only a fresh queue; tests check that the call arrived, not a running
  // tunnel.
  std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> createTunnelThread(
      std::shared_ptr<TunnelClient>) override {
    ++calls_->threads;
    calls_->lostHandlerSet = static_cast<bool>(lostHandler());
    return {nullptr, std::make_shared<TunnelResultQueue>()};
  }

 private:
  std::shared_ptr<BaseCalls> calls_;
};

// What each relay host does when probed; counts the probes.
struct Relay {
  std::optional<double> latency;  // nullopt: refuses TCP
  // false: accepts TCP but fails the reachability check.
  bool https = true;
};

// Answers the runner's three probes from a per-host script and counts latency probes and
// reachability checks per host under a mutex, as probes run on several threads at once.
class ScriptedRelays {
 public:
  explicit ScriptedRelays(std::map<std::string, Relay> relays) : relays_(std::move(relays)) {}

  RelayProbes probes(nlohmann::json list) {
    RelayProbes probes;
    // The list comes back as given, whatever its shape, so failure cases can pass objects or
    // strings.
    probes.relayList = [list](std::uint64_t, const CancelToken&) { return list; };
    probes.latency = [this](const std::string& host, std::uint16_t port, std::chrono::milliseconds,
                            const CancelToken&) -> std::optional<double> {
      // Every latency probe must target port 443.
      EXPECT_EQ(port, 443);
      std::lock_guard lock(mutex_);
      ++latencyProbes_[host];
      // A host missing from the script throws from at().
      return relays_.at(host).latency;
    };
    probes.reachable = [this](const std::string& host, std::chrono::milliseconds, const CancelToken&) {
      std::lock_guard lock(mutex_);
      ++httpsChecks_[host];
      // Unlike latency, an unscripted host counts as unreachable instead of throwing.
      return relays_.count(host) != 0 && relays_.at(host).https;
    };
    return probes;
  }
  int latencyProbes(const std::string& host) const {
    std::lock_guard lock(mutex_);
    // Hosts never probed read as 0.
    return latencyProbes_.count(host) ? latencyProbes_.at(host) : 0;
  }
  int httpsChecks(const std::string& host) const {
    std::lock_guard lock(mutex_);
    return httpsChecks_.count(host) ? httpsChecks_.at(host) : 0;
  }

 private:
  std::map<std::string, Relay> relays_;
  mutable std::mutex mutex_;
  std::map<std::string, int> latencyProbes_;
  std::map<std::string, int> httpsChecks_;
};

// The secret is stored passed through decryptXOR; the selection tests expect the chosen entry to
// carry the clear "s3cret". Region is fixed at "eu".
nlohmann::json entry(const std::string& url, const std::string& secret = "s3cret") {
  return {{"url", url}, {"secret", decryptXOR(secret)}, {"region", "eu"}};
}

// Wraps a BaseKind of size 1234; calls can be shared so a test sees what reached the base.
std::unique_ptr<EnhancedTunnelRunner> runner(RelayProbes probes, std::shared_ptr<BaseCalls> calls = nullptr) {
  if (!calls) calls = std::make_shared<BaseCalls>();
  return std::make_unique<EnhancedTunnelRunner>(std::make_unique<BaseKind>(1234, calls), std::move(probes));
}

// Returns the ConnectionError message, or "no error" when a relay was chosen; other exceptions
// escape and fail the test.
std::string connectionErrorOf(EnhancedTunnelRunner& r) {
  try {
    r.getTunnelAndSecret(1234);
  } catch (const ConnectionError& e) {
    return e.what();
  }
  return "no error";
}

// Probes run side by side, so either a.test (10) or b.test (30) may end the search; c.test (80)
// must never be HTTPS-checked.
TEST(RelaySelection, AFastReachableRelayEndsTheSearch) {
  ScriptedRelays relays({{"a.test", {10.0}}, {"b.test", {30.0}}, {"c.test", {80.0}}});
  auto r = runner(relays.probes({entry("a.test"), entry("b.test"), entry("c.test")}));
  const auto chosen = r->getTunnelAndSecret(1234);
  EXPECT_TRUE(chosen["url"] == "a.test" || chosen["url"] == "b.test") << chosen.dump();
  EXPECT_EQ(relays.httpsChecks("c.test"), 0);
  // The chosen entry comes back with its host and the secret in clear; other members untouched.
  EXPECT_EQ(chosen["domain"], chosen["url"]);
  EXPECT_EQ(chosen["secret"], "s3cret");
  EXPECT_EQ(chosen["region"], "eu");
  // latency is added to the entry by the runner.
  EXPECT_TRUE(chosen["latency"].is_number());
}

// Neither 60 nor 50 ends the search early; the lowest, 50, wins and slow.test is never
// HTTPS-checked.
TEST(RelaySelection, WithoutAFastRelayTheFastestReachableWins) {
  ScriptedRelays relays({{"slow.test", {60.0}}, {"less-slow.test", {50.0}}});
  auto r = runner(relays.probes({entry("slow.test"), entry("less-slow.test")}));
  EXPECT_EQ(r->getTunnelAndSecret(1234)["url"], "less-slow.test");
  EXPECT_EQ(relays.httpsChecks("slow.test"), 0);
}

// fast.test (20) fails both checks; the rest then go by latency, so b.test (60) beats c.test (70)
// though c.test is listed first.
TEST(RelaySelection, AFastRelayFailingHttpsIsTriedTwiceThenTheNextByLatency) {
  ScriptedRelays relays({{"fast.test", {20.0, false}}, {"c.test", {70.0}}, {"b.test", {60.0}}});
  auto r = runner(relays.probes({entry("fast.test"), entry("c.test"), entry("b.test")}));
  EXPECT_EQ(r->getTunnelAndSecret(1234)["url"], "b.test");
  EXPECT_EQ(relays.httpsChecks("fast.test"), 2);
}

// A tie at 55 goes to the first in the service's list.
TEST(RelaySelection, EqualLatenciesKeepTheServicesOrder) {
  ScriptedRelays relays({{"first.test", {55.0}}, {"second.test", {55.0}}});
  auto r = runner(relays.probes({entry("first.test"), entry("second.test")}));
  EXPECT_EQ(r->getTunnelAndSecret(1234)["url"], "first.test");
}

// The latency probe uses url (probe.test answers 5, tunnel.test nothing), while domain, when
// present, is HTTPS-checked and returned.
TEST(RelaySelection, DomainIsUsedForTheCheckAndTheTunnel) {
  ScriptedRelays relays({{"probe.test", {5.0}}, {"tunnel.test", {}}});
  auto given = entry("probe.test");
  given["domain"] = "tunnel.test";
  auto r = runner(relays.probes({given}));
  const auto chosen = r->getTunnelAndSecret(1234);
  EXPECT_EQ(chosen["domain"], "tunnel.test");
  EXPECT_EQ(relays.httpsChecks("tunnel.test"), 1);
  EXPECT_EQ(relays.httpsChecks("probe.test"), 0);
}

TEST(RelaySelection, FailuresEndInConnectionErrors) {
  const std::string cannot = "Cannot connect to any Talvero server.";
  struct Case {
    const char* name;
    nlohmann::json list;
    std::string error;
  };
  // An object with message is the service's refusal and its text the error; an empty array and a
  // non-list have their own messages; entries failing probes or lacking url give the generic one.
  const Case cases[] = {
      {"service refuses", {{"message", "Uploads are paused"}}, "Uploads are paused"},
      {"empty list", nlohmann::json::array(),
       "Unable to get avaliable tunnels, due to server configuration or no tunnels available at this time."},
      {"all refuse TCP", {entry("down1.test"), entry("down2.test")}, cannot},
      {"all fail HTTPS", {entry("nohttps.test")}, cannot},
      {"entries without url", {{{"domain", "x.test"}, {"secret", "s"}}, 42}, cannot},
      {"not a list", "relays", "The service's relay list is not a list"},
  };
  for (const auto& c : cases) {
    // One script for all cases: the down hosts have no latency, and nohttps.test answers TCP but
    // fails HTTPS.
    ScriptedRelays relays({{"down1.test", {}}, {"down2.test", {}}, {"nohttps.test", {10.0, false}}});
    auto r = runner(relays.probes(c.list));
    EXPECT_EQ(connectionErrorOf(*r), c.error) << c.name;
  }
}

// An entry without url is skipped and the rest of the list is still tried.
TEST(RelaySelection, AnEntryWithoutUrlIsDroppedNotFatal) {
  ScriptedRelays relays({{"good.test", {15.0}}});
  auto r = runner(relays.probes({{{"domain", "nourl.test"}, {"secret", "x"}}, entry("good.test")}));
  EXPECT_EQ(r->getTunnelAndSecret(1234)["url"], "good.test");
}

// Probes that wait until `expected` run at once (bounded), and note the most seen together.
struct Crowd {
  explicit Crowd(std::size_t expectedTogether) : expected(expectedTogether) {}
  std::size_t expected;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  std::size_t most = 0;
  // Counts itself in, wakes the others and waits until most reaches expected (at most 5s);
  // returning nullopt makes every relay refuse TCP.
  std::optional<double> probe() {
    std::unique_lock lock(mutex);
    most = std::max(most, ++running);
    changed.notify_all();
    // Once the whole crowd has been seen together, the later probes need not wait.
    changed.wait_for(lock, 5s, [this] { return most >= expected; });
    --running;
    return std::nullopt;
  }
};

// With 20 entries the peak must be exactly 8, showing the cap; with 3 it must be 3, showing they
// still overlap. All probes fail, so the search ends in the generic error.
TEST(RelaySelection, AtMostEightProbesRunAtOnce) {
  for (const std::size_t count : {std::size_t{20}, std::size_t{3}}) {
    Crowd crowd(std::min<std::size_t>(count, 8));
    nlohmann::json list = nlohmann::json::array();
    for (std::size_t i = 0; i < count; ++i) list.push_back(entry("r" + std::to_string(i) + ".test"));
    RelayProbes probes;
    probes.relayList = [list](std::uint64_t, const CancelToken&) { return list; };
    probes.latency = [&crowd](const std::string&, std::uint16_t, std::chrono::milliseconds, const CancelToken&) {
      return crowd.probe();
    };
    probes.reachable = [](const std::string&, std::chrono::milliseconds, const CancelToken&) { return true; };
    auto r = runner(probes);
    EXPECT_EQ(connectionErrorOf(*r), "Cannot connect to any Talvero server.");
    EXPECT_EQ(crowd.most, crowd.expected) << count << " entries";
  }
}

TEST(RelaySelection, EntriesNotYetProbedAreSkippedOnceARelayIsChosen) {
  // Nine relays: the first is good; the next seven hold their workers until well after that,
  // so the ninth would only be probed if the pool went on after the choice.
  std::atomic<int> probed{0};
  std::atomic<bool> ninthProbed{false};
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < 9; ++i) list.push_back(entry("r" + std::to_string(i) + ".test"));
  RelayProbes probes;
  probes.relayList = [list](std::uint64_t, const CancelToken&) { return list; };
  probes.latency = [&](const std::string& host, std::uint16_t, std::chrono::milliseconds,
                       const CancelToken&) -> std::optional<double> {
    ++probed;
    // r0 answers 3ms at once; every other probe holds its worker 300ms.
    if (host == "r0.test") return 3.0;
    if (host == "r8.test") ninthProbed = true;
    std::this_thread::sleep_for(300ms);
    return 100.0;
  };
  probes.reachable = [](const std::string&, std::chrono::milliseconds, const CancelToken&) { return true; };
  auto r = runner(probes);
  EXPECT_EQ(r->getTunnelAndSecret(1)["url"], "r0.test");
  EXPECT_FALSE(ninthProbed);
  // At most the first eight entries are probed.
  EXPECT_LE(probed, 8);
}

// ---------------------------------------------------------------------------
// createClient and the runner kind
// ---------------------------------------------------------------------------
TEST(EnhancedTunnelRunner, ConnectsABoreClientToTheChosenRelay) {
  ScriptedRelays relays({{"near.test", {4.0}}});
  auto calls = std::make_shared<BaseCalls>();
  auto r = runner(relays.probes({entry("near.test")}), calls);
  // The chosen host gives the control host 0.near.test, and the base is never asked for a client.
  const auto client = std::dynamic_pointer_cast<BoreClient>(r->createClient(8080));
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->controlHost(), "0.near.test");
  EXPECT_EQ(calls->clients, 0);
}

// A message object means no relay list; the runner logs it and lets its base make the client.
TEST(EnhancedTunnelRunner, FallsBackToItsBaseWithAWarning) {
  ScriptedRelays relays({});
  auto calls = std::make_shared<BaseCalls>();
  auto r = runner(relays.probes({{"message", "No relays for you"}}), calls);
  test::LogCapture logs;
  EXPECT_NE(std::dynamic_pointer_cast<BaseClient>(r->createClient(8080)), nullptr);
  EXPECT_EQ(calls->clients, 1);
  EXPECT_TRUE(logs.logged("Server tunnel selection failed, using builtin: No relays for you"));
}

// The relay query blocks until its CancelToken is cancelled, then throws; cancelStart on another
// thread must reach that token, and CancelledError must propagate without a fallback.
TEST(EnhancedTunnelRunner, GivingUpTheStartCancelsTheRelayQueryWithoutFallingBack) {
  auto calls = std::make_shared<BaseCalls>();
  std::atomic<bool> asked{false};
  RelayProbes probes;
  probes.relayList = [&asked](std::uint64_t, const CancelToken& cancel) -> nlohmann::json {
    asked = true;
    test::eventually([&] { return cancel.cancelled(); });
    throw net::CancelledError("Request cancelled");
  };
  auto r = runner(probes, calls);
  // jthread joins at scope end, after createClient has returned.
  std::jthread sharer([&] {
    test::eventually([&] { return asked.load(); });
    r->cancelStart();
  });
  EXPECT_THROW(r->createClient(8080), net::CancelledError);
  EXPECT_EQ(calls->clients, 0);
}

// The factory wraps whatever base the maker builds, passing the size on; file size, type, lost
// handler and thread creation all come from the base.
TEST(EnhancedTunnelRunner, IsItsBaseKindInAllButTheClient) {
  auto calls = std::make_shared<BaseCalls>();
  std::vector<std::uint64_t> sizes;
  const auto kind = enhancedTunnelRunnerClass([calls, &sizes](std::uint64_t size) -> std::unique_ptr<TunnelRunner> {
    sizes.push_back(size);
    return std::make_unique<BaseKind>(size, calls);
  });
  auto r = kind(777);
  ASSERT_NE(dynamic_cast<EnhancedTunnelRunner*>(r.get()), nullptr);
  EXPECT_EQ(sizes, std::vector<std::uint64_t>{777});
  EXPECT_EQ(r->fileSize(), 777U);
  EXPECT_EQ(r->getTunnelType(), "base kind");
  r->setLostHandler([] {});
  r->createTunnelThread(std::make_shared<BaseClient>());
  EXPECT_EQ(calls->threads, 1);
  EXPECT_TRUE(calls->lostHandlerSet);

  // A maker returning null makes the factory throw invalid_argument when called.
  const auto broken = enhancedTunnelRunnerClass([](std::uint64_t) { return std::unique_ptr<TunnelRunner>(); });
  EXPECT_THROW(broken(1), std::invalid_argument);
}

// Resets settings and add-ons so no API add-on is registered, and the default relay query yields
// the fallback handler's message as the error.
TEST(EnhancedTunnelRunner, WithoutTheApiAddOnTheQueryGetsTheFallbackAnswer) {
  SettingsGetter::destroyInstanceForTesting();
  clearAddonRegistryForTesting();
  AddonsManager::getInstance().reset();
  SettingsGetter::construct();
  ScriptedRelays relays({});
  auto probes = relays.probes(nullptr);
  probes.relayList = defaultRelayProbes().relayList;
  auto r = runner(probes);
  EXPECT_EQ(connectionErrorOf(*r), "Dummy API handler - no real requests made");
  // Tears settings down again so the next test starts without this one's.
  SettingsGetter::destroyInstanceForTesting();
}

// ---------------------------------------------------------------------------
// The real probes, on loopback
// ---------------------------------------------------------------------------
TEST(RelayProbes, LatencyNeedsAnAcceptedConnection) {
  test::HeldPort listening;
  EXPECT_TRUE(getLatency("127.0.0.1", listening.port(), 5s).has_value());
  EXPECT_FALSE(getLatency("127.0.0.1", test::closedPort(), 5s).has_value());
  // Host names reach loopback through the connect-to override, port 443 included.
  test::ScopedEnv env({{"TVX_CONNECT_TO", "relay.test:443:127.0.0.1:" + std::to_string(listening.port())}});
  // Only the host is given, so the probe uses its default port 443, which the override maps to
  // loopback.
  const auto latency = getLatency("relay.test");
  ASSERT_TRUE(latency.has_value());
  EXPECT_GE(*latency, 0.0);
}

TEST(RelayProbes, CancelledLatencyProbeGivesNone) {
  CancelToken cancel;
  // Cancelled before the call, so no latency comes back even though the port listens.
  cancel.cancel();
  test::HeldPort listening;
  EXPECT_FALSE(getLatency("127.0.0.1", listening.port(), 5s, cancel).has_value());
}

TEST(RelayProbes, ReachabilityWantsAnHttpsAnswer) {
  // Accepts TCP but never speaks TLS: reachable by latency, not by the check.
  test::HeldPort plainTcp;
  test::ScopedEnv env({{"TVX_CONNECT_TO", "relay.test:443:127.0.0.1:" + std::to_string(plainTcp.port())},
                       {"SSL_CERT_FILE", test::testCA().caFile.string()}});
  EXPECT_FALSE(defaultRelayProbes().reachable("relay.test", 1s, CancelToken()));

  // A plain HTTP server fails too: the answer must come over TLS.
  test::LocalHttpServer plainHttp("hello");
  test::ScopedEnv toHttp({{"TVX_CONNECT_TO", "relay.test:443:127.0.0.1:" + std::to_string(plainHttp.port())}});
  EXPECT_FALSE(defaultRelayProbes().reachable("relay.test", 2s, CancelToken()));
}

}  // namespace
}  // namespace tvx
