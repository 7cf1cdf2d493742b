// The error reports' HTTP transport: a sentry::Client that sends through it, against a scripted
// loopback store endpoint.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/Sentry.h"
#include "fakes/Fakes.h"
#include "net/SentryTransport.h"
#include "net/TestHttpServer.h"
#include "support/Environment.h"
#include "support/Eventually.h"
#include "support/Ports.h"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

// rawMessage is the text alone, and message is the formatted log line; the request body's
// extra.message carries the raw text, as checked below.
LogRecord record(const std::string& message) {
  LogRecord r;
  r.logger = "Test";
  r.level = LogLevel::WARNING;
  r.rawMessage = message;
  r.message = "2026-01-01 00:00:00,000 version[3.6] : " + message;
  return r;
}

// The release "3.6" shows up as sentry_client=tvx/3.6 in the auth header, and maxQueued limits how
// many events wait to be sent.
sentry::Client clientFor(const std::string& dsn, std::size_t maxQueued = 100) {
  return sentry::Client(sentry::Dsn::parse(dsn), "3.6", maxQueued, net::makeSentryTransport());
}

// Waits until the server has seen `count` requests.
std::vector<ReceivedRequest> requestsWithin(const TestHttpServer& server, std::size_t count) {
  eventually([&] { return server.requests().size() >= count; }, 5s);
  return server.requests();
}

TEST(SentryTransport, PostsEventsToTheStoreEndpoint) {
  // TVX_CONNECT_TO is unset so that the environment cannot reroute the request away from the
  // loopback server.
  ScopedEnv env({{"TVX_CONNECT_TO", std::nullopt}});
  TestHttpServer store([](const ReceivedRequest&, Responder& out) { out.respond(200, "{}"); });
  {
    // The DSN gives key "pub" and project 42, which lead to the target /api/42/store/ and
    // sentry_key=pub.
    sentry::Client client = clientFor("http://pub@127.0.0.1:" + std::to_string(store.port()) + "/42");
    client.capture(record("first"));
    client.capture(record("second"));
    ASSERT_EQ(requestsWithin(store, 2).size(), 2U);
    EXPECT_TRUE(client.flush(5s));
  }
  // Read after the client has been destroyed at the end of the scope, so no send is still under
  // way.
  const auto requests = store.requests();
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& request = requests[i];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/api/42/store/");
    EXPECT_EQ(request.header("X-Sentry-Auth"), "Sentry sentry_version=7, sentry_client=tvx/3.6, sentry_key=pub");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // The transport adds no User-Agent or Expect header of its own.
    EXPECT_EQ(request.header("User-Agent"), std::nullopt);
    EXPECT_EQ(request.header("Expect"), std::nullopt);
    EXPECT_EQ(nlohmann::json::parse(request.body)["extra"]["message"], i == 0 ? "first" : "second");
  }
}

TEST(SentryTransport, HonoursConnectToOverride) {
  TestHttpServer store([](const ReceivedRequest&, Responder& out) { out.respond(200, "{}"); });
  // The override maps sentry.invalid:9 to the loopback server's port, so the connection goes there
  // while the Host header keeps the name and port from the DSN.
  ScopedEnv env({{"TVX_CONNECT_TO", "sentry.invalid:9:127.0.0.1:" + std::to_string(store.port())}});
  sentry::Client client = clientFor("http://pub@sentry.invalid:9/42");
  client.capture(record("routed"));
  const auto requests = requestsWithin(store, 1);
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].header("Host"), "sentry.invalid:9");
}

TEST(SentryTransport, StalledEndpointDoesNotHoldTheClosingCaller) {
  ScopedEnv env({{"TVX_CONNECT_TO", std::nullopt}});
  // The handler never answers. pause holds it for 20s, or until the server stops.
  TestHttpServer store([](const ReceivedRequest&, Responder& out) { out.pause(20s); });
  // The queue limit is 2, while 5 events are captured below, so not all of them can queue.
  auto client = std::make_unique<sentry::Client>(
      sentry::Dsn::parse("http://pub@127.0.0.1:" + std::to_string(store.port()) + "/1"), "3.6", 2,
      net::makeSentryTransport());
  for (int i = 0; i < 5; ++i) client->capture(record("stuck " + std::to_string(i)));
  ASSERT_EQ(requestsWithin(store, 1).size(), 1U);
  // The first transfer is stalled, so the queue cannot drain within 100ms.
  EXPECT_FALSE(client->flush(100ms));
  const auto closing = Clock::now();
  client->close(50ms);  // abandons the transfer in flight and drops the rest
  client.reset();
  EXPECT_LT(Clock::now() - closing, 2s);
  // Only the stalled transfer ever connected: nothing after it reached the server.
  EXPECT_EQ(store.connections(), 1);
}

TEST(SentryTransport, UnreachableEndpointIsSilent) {
  ScopedEnv env({{"TVX_CONNECT_TO", std::nullopt}});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    // closedPort gives a port with nothing listening, so the connection is refused.
    sentry::Client client = clientFor("http://pub@127.0.0.1:" + std::to_string(closedPort()) + "/1");
    client.capture(record("nobody listens"));
    // flush still reports true: a failed send counts as handled.
    EXPECT_TRUE(client.flush(10s));
  }
  // The failure printed nothing on stdout or stderr.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace tvx::test
