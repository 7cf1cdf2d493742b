#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/Sentry.h"

namespace tvx {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records what the client hands over; a stalled one holds each send until cancelled.
class FakeTransport : public sentry::Transport {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<sentry::Post> posts;
    bool cancelled = false;
    bool stall = false;
    bool fail = false;
  };

  explicit FakeTransport(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void send(const sentry::Post& post) override {
    std::unique_lock lock(state_->mutex);
    state_->posts.push_back(post);
    state_->changed.notify_all();
    if (state_->fail) throw std::runtime_error("no route to the store");
    if (state_->stall) state_->changed.wait(lock, [this] { return state_->cancelled; });
  }

  void cancel() override {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    state_->changed.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

std::unique_ptr<sentry::Transport> fakeTransport(const std::shared_ptr<FakeTransport::State>& state) {
  return std::make_unique<FakeTransport>(state);
}

std::size_t postsWithin(FakeTransport::State& state, std::size_t count, std::chrono::milliseconds limit = 10s) {
  std::unique_lock lock(state.mutex);
  state.changed.wait_for(lock, limit, [&] { return state.posts.size() >= count; });
  return state.posts.size();
}

LogRecord record(LogLevel level, const std::string& message) {
  LogRecord r;
  r.logger = "Test";
  r.level = level;
  r.rawMessage = message;
  r.message = "2026-01-01 00:00:00,000 version[3.6] : " + message;
  return r;
}

const sentry::Dsn DSN = sentry::Dsn::parse("http://pub@127.0.0.1:9/42");

TEST(SentryDsnTest, Parsing) {
  struct Case {
    std::string text;
    std::string key;
    std::string host;
    int port;
    std::string storeUrl;
  };
  const std::vector<Case> cases{
      {"https://abc@o1.ingest.sentry.io/123", "abc", "o1.ingest.sentry.io", 0,
       "https://o1.ingest.sentry.io/api/123/store/"},
      {"http://pub:secret@127.0.0.1:9000/prefix/7", "pub", "127.0.0.1", 9000,
       "http://127.0.0.1:9000/prefix/api/7/store/"},
      {"http://k@[::1]:8080/5/", "k", "[::1]", 8080, "http://[::1]:8080/api/5/store/"},
      {"http://k@[::1]/5", "k", "[::1]", 0, "http://[::1]/api/5/store/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto dsn = sentry::Dsn::parse(c.text);
    EXPECT_EQ(dsn.publicKey, c.key);
    EXPECT_EQ(dsn.host, c.host);
    EXPECT_EQ(dsn.port, c.port);
    EXPECT_EQ(dsn.storeUrl(), c.storeUrl);
  }
  for (const char* bad : {"", "not a dsn", "ftp://k@h/1", "http://h/1", "http://@h/1", "http://k@h", "http://k@h/",
                          "http://k@h:99999/1", "http://k@h:/1", "http://k@h:x/1", "http://k@/1", "http://k@[::1/1"})
    EXPECT_THROW(sentry::Dsn::parse(bad), std::invalid_argument) << bad;
  EXPECT_EQ(sentry::Dsn::parse("https://abc@h/1").authHeader("tvx/3.6"),
            "Sentry sentry_version=7, sentry_client=tvx/3.6, sentry_key=abc");
}

TEST(SentryEventTest, CarriesTheRecord) {
  auto r = record(LogLevel::ERROR, "it broke");
  r.exceptionType = "std::runtime_error";
  r.exceptionText = "disk \xff gone";  // not UTF-8: must not stop the report
  const auto event = nlohmann::json::parse(sentry::eventJson(r, "3.6", "0123", 1700000000.5));
  EXPECT_EQ(event["event_id"], "0123");
  EXPECT_EQ(event["level"], "error");
  EXPECT_EQ(event["logger"], "Test");
  EXPECT_EQ(event["release"], "tvx@3.6");
  EXPECT_EQ(event["timestamp"], 1700000000.5);
  EXPECT_EQ(event["logentry"]["formatted"], r.message);
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");

  const auto warning = nlohmann::json::parse(sentry::eventJson(record(LogLevel::WARNING, "w"), "3.6", "1", 0));
  EXPECT_EQ(warning["level"], "warning");
  EXPECT_FALSE(warning.contains("exception"));
}

TEST(SentryClientTest, HandsEachEventToItsTransport) {
  auto state = std::make_shared<FakeTransport::State>();
  sentry::Client client(DSN, "3.6", 100, fakeTransport(state));
  client.capture(record(LogLevel::WARNING, "first"));
  client.capture(record(LogLevel::ERROR, "second"));
  ASSERT_EQ(postsWithin(*state, 2), 2U);
  EXPECT_TRUE(client.flush(5s));
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"X-Sentry-Auth", "Sentry sentry_version=7, sentry_client=tvx/3.6, sentry_key=pub"}};
  std::lock_guard lock(state->mutex);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& post = state->posts[i];
    EXPECT_EQ(post.url, "http://127.0.0.1:9/api/42/store/");
    EXPECT_EQ(post.headers, headers);
    EXPECT_EQ(nlohmann::json::parse(post.body)["extra"]["message"], i == 0 ? "first" : "second");
  }
}

TEST(SentryClientTest, ClosingCancelsAStalledSendAndDropsTheRest) {
  auto state = std::make_shared<FakeTransport::State>();
  state->stall = true;
  auto client = std::make_unique<sentry::Client>(DSN, "3.6", 2, fakeTransport(state));
  for (int i = 0; i < 5; ++i) client->capture(record(LogLevel::WARNING, "stuck " + std::to_string(i)));
  ASSERT_EQ(postsWithin(*state, 1), 1U);
  EXPECT_FALSE(client->flush(100ms));
  client->close(50ms);  // cancels the send in flight and drops the queued ones
  client.reset();
  std::lock_guard lock(state->mutex);
  EXPECT_TRUE(state->cancelled);
  EXPECT_EQ(state->posts.size(), 1U);
}

TEST(SentryClientTest, FailedOrImpossibleSendsAreSilent) {
  for (const bool withTransport : {true, false}) {
    SCOPED_TRACE(withTransport);
    auto state = std::make_shared<FakeTransport::State>();
    state->fail = true;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    {
      // Without a transport of its own and no factory set, the client has nothing to send with.
      sentry::Client client(DSN, "3.6", 100, withTransport ? fakeTransport(state) : nullptr);
      client.capture(record(LogLevel::ERROR, "nobody listens"));
      EXPECT_TRUE(client.flush(10s));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(postsWithin(*state, 1, 0ms), withTransport ? 1U : 0U);
  }
}

TEST(SentryGlobalTest, LoggersReportWarningsAndErrorsOnlyThroughTheFactorysTransport) {
  auto state = std::make_shared<FakeTransport::State>();
  sentry::setTransportFactory([state] { return fakeTransport(state); });
  sentry::initialize("http://pub@127.0.0.1:9/1", "3.6");
  sentry::setTransportFactory(nullptr);
  ASSERT_TRUE(sentry::isInitialized());
  auto logger = getLogger("Reporter");
  logger->debug("not sent");
  logger->info("not sent either");
  logger->warning("sent");
  ASSERT_EQ(postsWithin(*state, 1), 1U);
  sentry::shutdownForTesting();
  EXPECT_FALSE(sentry::isInitialized());
  std::lock_guard lock(state->mutex);
  ASSERT_EQ(state->posts.size(), 1U);
  const auto body = nlohmann::json::parse(state->posts[0].body);
  EXPECT_EQ(body["extra"]["message"], "sent");
  EXPECT_EQ(body["logger"], "Reporter");
  EXPECT_THAT(body["logentry"]["formatted"].get<std::string>(), HasSubstr(" version[3.6] : sent"));
}

TEST(SentryGlobalTest, InvalidDsnIsRefused) {
  EXPECT_THROW(sentry::initialize("nonsense", "3.6"), std::invalid_argument);
  EXPECT_FALSE(sentry::isInitialized());
}

}  // namespace
}  // namespace tvx
