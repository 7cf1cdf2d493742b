// The tunnel runner's start/stop rules with scripted clients and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/redirect_error.hpp>

#include "fakes/Fakes.h"
#include "support/Environment.h"
#include "support/Eventually.h"
#include "support/Ports.h"
#include "tunnel/AsyncTunnelThread.h"
#include "tunnel/TunnelRunner.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;

// A client whose connect returns, fails, throws or waits for shutdown as told; listen waits
// until shut down, or ends at once as when the relay closes the control connection.
class ScriptedClient : public AsyncTunnelClient {
 public:
  enum class Connect { Succeeds, ReturnsFalse, Throws, Hangs };
  ScriptedClient(Connect mode, std::string url) : mode_(mode), url_(std::move(url)) {}

  awaitable<bool> connect() override {
    if (mode_ == Connect::Throws) throw ConnectionError("relay refused us");
    if (mode_ == Connect::Hangs) {
      timer_ = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      if (!stopped_) co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      timer_.reset();
    }
    co_return mode_ == Connect::Succeeds;
  }
  std::optional<std::string> getTunnelURL() const override { return url_; }
  awaitable<void> listen() override {
    timer_ =
        std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    if (!stopped_ && !relayCloses) co_await timer_->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    *listenEnded = true;
  }
  void stop() override { stopped_ = true; }
  awaitable<void> shutdown() override {
    stopped_ = true;
    if (timer_) timer_->cancel();
    co_return;
  }
  // Shared so that tests can look at it after the client (and its loop) are gone.
  std::shared_ptr<std::atomic<bool>> listenEnded = std::make_shared<std::atomic<bool>>(false);
  bool relayCloses = false;

 private:
  Connect mode_;
  std::string url_;
  bool stopped_ = false;
  std::unique_ptr<asio::steady_timer> timer_;
};

class ScriptedRunner : public TunnelRunner {
 public:
  ScriptedRunner(ScriptedClient::Connect mode, std::string url, TunnelTimeouts timeouts = {})
      : TunnelRunner(1234, timeouts), mode_(mode), url_(std::move(url)) {}
  std::shared_ptr<TunnelClient> createClient(int, const ClientOptions&) override {
    ++created;
    auto client = std::make_shared<ScriptedClient>(mode_, url_);
    client->relayCloses = relayCloses;
    lastListenEnded = client->listenEnded;
    return client;
  }
  int created = 0;
  bool relayCloses = false;
  std::shared_ptr<std::atomic<bool>> lastListenEnded;

 private:
  ScriptedClient::Connect mode_;
  std::string url_;
};

TEST(TunnelRunner, LinkAndDomainFromTheClientURL) {
  struct Case {
    const char* url;
    const char* domain;
    const char* link;
  };
  for (const Case c : {Case{"https://12345.relay.test", "12345.relay.test", "https://12345.relay.test/"},
                       Case{"https://12345.relay.test/", "12345.relay.test", "https://12345.relay.test/"},
                       Case{"https://host.test:8443", "host.test:8443", "https://host.test:8443/"},
                       Case{"https://host.test:8443/base/", "host.test:8443", "https://host.test:8443/base/"}}) {
    SCOPED_TRACE(c.url);
    ScriptedRunner runner(ScriptedClient::Connect::Succeeds, c.url);
    EXPECT_EQ(runner.getTunnelType(), "default");
    const auto [domain, link] = runner.start(8000);
    EXPECT_EQ(domain, c.domain);
    EXPECT_EQ(link, c.link);
    runner.stop();
    EXPECT_TRUE(*runner.lastListenEnded);
  }
}

TEST(TunnelRunner, StartTwiceNeedsStopInBetween) {
  ScriptedRunner runner(ScriptedClient::Connect::Succeeds, "https://1.relay.test/");
  runner.start(8000);
  try {
    runner.start(8000);
    ADD_FAILURE() << "second start accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Tunnel already started");
  }
  EXPECT_EQ(runner.created, 1);
  runner.stop();
  runner.stop();  // nothing left to stop
  EXPECT_NO_THROW(runner.start(8000));
  EXPECT_EQ(runner.created, 2);
}  // the scope ends the second tunnel

TEST(TunnelRunner, FailuresReachTheCallerAfterCleanUp) {
  TunnelTimeouts quick;
  quick.start = 300ms;
  {
    ScriptedRunner runner(ScriptedClient::Connect::Throws, "unused", TunnelTimeouts{});
    const auto started = std::chrono::steady_clock::now();
    try {
      runner.start(8000);
      ADD_FAILURE() << "start succeeded";
    } catch (const ConnectionError& e) {
      EXPECT_STREQ(e.what(), "relay refused us");
    }
    // The client's own error arrives at once, not after the 120 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - started, TunnelTimeouts{}.start);
    // Cleaned up: a new start runs a new client (and fails the same way) instead of "already started".
    EXPECT_THROW(runner.start(8000), ConnectionError);
    EXPECT_EQ(runner.created, 2);
  }
  {
    // A client that reports failure ends the wait at once too.
    ScriptedRunner runner(ScriptedClient::Connect::ReturnsFalse, "unused", TunnelTimeouts{});
    const auto started = std::chrono::steady_clock::now();
    try {
      runner.start(8000);
      ADD_FAILURE() << "start succeeded";
    } catch (const TunnelFailure& e) {
      EXPECT_STREQ(e.what(), "Tunnel connection failed");
      EXPECT_EQ(e.reason(), "the connection to the relay failed");
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  }
  {
    ScriptedRunner runner(ScriptedClient::Connect::Hangs, "unused", quick);
    try {
      runner.start(8000);
      ADD_FAILURE() << "start succeeded";
    } catch (const ConnectionError& e) {
      EXPECT_STREQ(e.what(), "Tunnel server timeout.");
    }
  }
}

// Only a tunnel that ends by itself is reported lost; one that stop() ends is not.
TEST(TunnelRunner, LostHandlerRunsWhenTheRelayEndsTheTunnel) {
  for (const bool relayCloses : {true, false}) {
    SCOPED_TRACE(relayCloses);
    ScriptedRunner runner(ScriptedClient::Connect::Succeeds, "https://1.relay.test/");
    runner.relayCloses = relayCloses;
    auto calls = std::make_shared<std::atomic<int>>(0);
    runner.setLostHandler([calls] { ++*calls; });
    runner.start(8000);
    if (relayCloses) test::eventually([&] { return *calls != 0; }, 10s, 5ms);
    runner.stop();
    EXPECT_TRUE(*runner.lastListenEnded);
    EXPECT_EQ(*calls, relayCloses ? 1 : 0);
  }
}

// A thread that reports failure without recording an error.
class SilentFailureThread : public TunnelThread {
 public:
  explicit SilentFailureThread(std::shared_ptr<TunnelResultQueue> queue) : queue_(std::move(queue)) {}
  void start() override { queue_->put({false, std::nullopt}); }
  void kill() override { ++kills; }
  bool join(std::chrono::milliseconds) override { return true; }
  bool isAlive() const override { return false; }
  std::exception_ptr error() const override { return nullptr; }
  static inline int kills = 0;

 private:
  std::shared_ptr<TunnelResultQueue> queue_;
};

TEST(TunnelRunner, ThreadFailureWithoutErrorIsAConnectionFailure) {
  class Runner : public ScriptedRunner {
   public:
    Runner() : ScriptedRunner(ScriptedClient::Connect::Succeeds, "unused") {}
    std::pair<std::unique_ptr<TunnelThread>, std::shared_ptr<TunnelResultQueue>> createTunnelThread(
        std::shared_ptr<TunnelClient>) override {
      auto queue = std::make_shared<TunnelResultQueue>();
      return {std::make_unique<SilentFailureThread>(queue), queue};
    }
  } runner;
  SilentFailureThread::kills = 0;
  try {
    runner.start(8000);
    ADD_FAILURE() << "start succeeded";
  } catch (const ConnectionError& e) {
    EXPECT_STREQ(e.what(), "Tunnel connection failed");
  }
  EXPECT_EQ(SilentFailureThread::kills, 1);
}

// Giving up the wait for the tunnel from another thread (Ctrl+C): a start in progress, or one
// that comes later, fails at once instead of sitting out the connect limit.
TEST(TunnelRunner, CancelledStartFailsAtOnceAndStaysCancelled) {
  for (const bool cancelFirst : {false, true}) {
    SCOPED_TRACE(cancelFirst);
    // connect never ends: without the cancel, start waits out its limit ("Tunnel server timeout.").
    TunnelTimeouts timeouts;
    timeouts.start = 5s;
    ScriptedRunner runner(ScriptedClient::Connect::Hangs, "unused", timeouts);
    std::thread canceller;
    if (cancelFirst) {
      runner.cancelStart();
    } else {
      canceller = std::thread([&runner] {
        std::this_thread::sleep_for(100ms);
        runner.cancelStart();
      });
    }
    try {
      runner.start(8000);
      ADD_FAILURE() << "start succeeded";
    } catch (const ConnectionError& e) {
      EXPECT_STREQ(e.what(), "Tunnel connection failed");
    }
    if (canceller.joinable()) canceller.join();
    EXPECT_THROW(runner.start(8000), ConnectionError);  // cleaned up, and still cancelled
    EXPECT_EQ(runner.created, 2);
  }
}

// A client that relays connections: the count is what the tunnel would cut if it closed now.
struct Relayed {
  std::atomic<std::size_t> running{0};
  std::atomic<long> atShutdown{-1};  // the count when the tunnel was first told to shut down
};

class RelayingClient : public ScriptedClient {
 public:
  explicit RelayingClient(std::shared_ptr<Relayed> relayed)
      : ScriptedClient(Connect::Succeeds, "https://1.relay.test/"), relayed_(std::move(relayed)) {}
  std::size_t runningTaskCount() const override { return relayed_->running; }
  awaitable<void> shutdown() override {
    long unset = -1;
    relayed_->atShutdown.compare_exchange_strong(unset, static_cast<long>(relayed_->running.load()));
    return ScriptedClient::shutdown();
  }

 private:
  std::shared_ptr<Relayed> relayed_;
};

class RelayingRunner : public TunnelRunner {
 public:
  explicit RelayingRunner(TunnelTimeouts timeouts) : TunnelRunner(1, timeouts) {}
  std::shared_ptr<TunnelClient> createClient(int, const ClientOptions&) override {
    relayed = std::make_shared<Relayed>();
    relayed->running = runningAtStart;
    return std::make_shared<RelayingClient>(relayed);
  }
  std::size_t runningAtStart = 0;
  std::shared_ptr<Relayed> relayed;
};

// Only a release asked to drain waits for relayed downloads, and only up to its limit; every
// runner kind gets it from the base, whatever client it makes.
TEST(TunnelRunner, ReleaseDrainsRelayedConnectionsWhenAsked) {
  struct Case {
    const char* name;
    bool drain;
    bool finishes;    // the relayed connection ends while the release waits
    long atShutdown;  // relayed connections cut by the shutdown
  };
  for (const Case c :
       {Case{"drained", true, true, 0}, Case{"not asked", false, true, 1}, Case{"limit reached", true, false, 1}}) {
    SCOPED_TRACE(c.name);
    TunnelTimeouts timeouts;
    timeouts.drain = c.finishes ? 10s : 300ms;
    RelayingRunner runner(timeouts);
    runner.runningAtStart = 1;
    auto lost = std::make_shared<std::atomic<int>>(0);
    runner.setLostHandler([lost] { ++*lost; });
    runner.start(8000);
    if (c.drain) runner.drainOnRelease();
    std::thread finisher;
    if (c.finishes) {
      finisher = std::thread([relayed = runner.relayed] {
        std::this_thread::sleep_for(200ms);
        relayed->running = 0;
      });
    }
    runner.stop();
    if (finisher.joinable()) finisher.join();
    EXPECT_EQ(runner.relayed->atShutdown, c.atShutdown);
    EXPECT_EQ(*lost, 0);  // a drained release is a stop, not a lost tunnel

    // The request was for one release: the next tunnel closes at once again.
    runner.start(8000);
    runner.stop();
    EXPECT_EQ(runner.relayed->atShutdown, 1);
  }
}

TEST(TunnelRunner, UnreachableBuiltInRelay) {
  test::ScopedEnv env(test::loopbackEnv(test::closedPort()));
  test::ScopedEnv host({{"TVX_BUILTIN_TUNNEL", std::string(test::TEST_RELAY_HOST)}});
  TunnelTimeouts quick;
  quick.probe = 2s;
  TunnelRunner runner(1, quick);
  try {
    runner.start(8000);
    ADD_FAILURE() << "start succeeded";
  } catch (const TunnelFailure& e) {
    EXPECT_STREQ(e.what(), "Cannot connect to any Talvero server.");
    EXPECT_EQ(e.reason(), "the relay refused the connection");
  }
}

}  // namespace
}  // namespace tvx
