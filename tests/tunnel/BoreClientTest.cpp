// The bore client against a scripted relay over real TLS on loopback.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/redirect_error.hpp>

#include "fakes/Fakes.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Files.h"
#include "support/Ports.h"
#include "tunnel/BoreClient.h"

namespace tvx {
namespace {

using test::LogLines;
using test::ScopedEnv;
using test::ScriptedRelay;
using Frames = std::shared_ptr<DelimitedStream>;
using namespace std::chrono_literals;

// Fixed challenge the scripted relay sends; unlike "not-a-uuid" below, it has UUID form.
constexpr const char* CHALLENGE = "2f1e4c6a-8b3d-4e5f-9a7b-1c2d3e4f5a6b";
// Authenticate payload the client must send for CHALLENGE with the secret hunter2; compared
// verbatim with the frame the relay records.
constexpr const char* HUNTER2_ANSWER = "9ba00705c26c8401570a2f66d67a0586a10242f2d6fc0fbf2175014f90ee17bd";

// Builds the single-key relay message {type: value}, e.g. msg("Hello", 7) gives {"Hello": 7}.
nlohmann::json msg(const char* type, nlohmann::json value) {
  nlohmann::json m = nlohmann::json::object();
  m[type] = std::move(value);
  return m;
}

// Writes to the underlying stream, bypassing the frame encoder, so tests can send oversized or
// non-JSON frames; bytes is taken by value so it lives in the coroutine frame until the write
// completes.
awaitable<void> sendRaw(const Frames& frames, std::string bytes) {
  co_await asio::async_write(*frames->stream(), asio::buffer(bytes), asio::use_awaitable);
}

// The error code is swallowed so a cancelled wait ends the pause instead of throwing.
awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  boost::system::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// A JSON string frame whose NUL lands at index length: quote, length-2 letters, quote, NUL.
// stringFrame(256) puts 256 characters before the NUL and is accepted; 257 is refused. Needs
// length >= 2.
std::string stringFrame(std::size_t length) {
  return "\"" + std::string(length - 2, 'a') + "\"" + std::string(1, '\0');
}

// Log lines go to log; tests pair the client with ScopedEnv(relay.clientEnv()) so TEST_RELAY_HOST
// reaches the scripted relay.
std::shared_ptr<BoreClient> makeClient(LogLines& log, std::optional<std::string> secret = std::nullopt,
                                       std::chrono::milliseconds timeout = 5s, int localPort = 9) {
  BoreClientArgs args;
  args.localPort = localPort;
  args.remoteHost = test::TEST_RELAY_HOST;
  args.secret = std::move(secret);
  args.networkTimeout = timeout;
  args.logTap = log.tap();
  return std::make_shared<BoreClient>(std::move(args));
}

// result is captured by reference and read once runAsync has returned.
bool connectOnce(asio::io_context& io, const std::shared_ptr<BoreClient>& client) {
  bool result = false;
  test::runAsync(io, [&]() -> awaitable<void> { result = co_await client->connect(); });
  return result;
}

// One connect scenario: relay script, secret given to the client, expected connect result and a
// fragment the log must contain.
struct ConnectCase {
  const char* name;
  ScriptedRelay::Script script;
  std::optional<std::string> secret;
  bool connected;
  const char* logFragment;
};

TEST(BoreClientConnect, RelayAnswers) {
  const std::vector<ConnectCase> cases = {
      {"heartbeats before hello are skipped",
       [](Frames f, int) -> awaitable<void> {
         // Each script first reads the client's opening frame; a trailing recv keeps the
         // connection open until the client closes it.
         co_await f->recv();
         // Both heartbeat shapes, bare string and object form, must be skipped while waiting for
         // Hello.
         co_await f->send(nlohmann::json("Heartbeat"));
         co_await f->send(msg("Heartbeat", nullptr));
         co_await f->send(msg("Hello", 12345));
         co_await f->recv();
       },
       std::nullopt, true, "Tunnel ready ⇒ https://12345.relay.test/"},
      {"error before hello",
       [](Frames f, int) -> awaitable<void> {
         co_await f->recv();
         co_await f->send(msg("Error", "port already in use"));
         co_await f->recv();
       },
       std::nullopt, false, "Server error: port already in use"},
      {"frame with its NUL at 256",
       [](Frames f, int) -> awaitable<void> {
         co_await f->recv();
         // Frame of exactly the limit: accepted, and the Hello behind it must still be read.
         co_await sendRaw(f, stringFrame(256));
         co_await f->send(msg("Hello", 7));
         co_await f->recv();
       },
       std::nullopt, true, "Tunnel ready"},
      {"frame with its NUL at 257",
       [](Frames f, int) -> awaitable<void> {
         co_await f->recv();
         // One byte over the limit fails the connect instead of being skipped.
         co_await sendRaw(f, stringFrame(257));
         co_await f->send(msg("Hello", 7));
         co_await f->recv();
       },
       std::nullopt, false, "Frame exceeded MAX_FRAME_LENGTH: 257"},
      {"frame that is not JSON",
       [](Frames f, int) -> awaitable<void> {
         co_await f->recv();
         // The explicit length 8 keeps the NUL inside the string; the char* constructor would stop
         // before it.
         co_await sendRaw(f, std::string("Hello 7\0", 8));
         co_await f->recv();
       },
       std::nullopt, false, "JSON decode error"},
      {"relay that never answers",
       [](Frames f, int) -> awaitable<void> {
         co_await f->recv();
         co_await f->recv();
       },
       std::nullopt, false, "Timeout after 0.3 seconds waiting for response"},
      {"relay that closes before hello", [](Frames f, int) -> awaitable<void> { co_await f->recv(); }, std::nullopt,
       false, "Server closed connection unexpectedly"},
      {"secret set but no challenge",
       [](Frames f, int) -> awaitable<void> {
         // With a secret the client waits for Challenge first, so a Hello is reported with its
         // JSON.
         co_await f->send(msg("Hello", 1));
         co_await f->recv();
       },
       std::string("hunter2"), false, "Expected authentication challenge, but received: {\"Hello\": 1}"},
      {"challenge that is not a UUID",
       [](Frames f, int) -> awaitable<void> {
         co_await f->send(msg("Challenge", "not-a-uuid"));
         co_await f->recv();
       },
       std::string("hunter2"), false, "Invalid UUID format in challenge"},
      {"relay that closes instead of challenging", [](Frames, int) -> awaitable<void> { co_return; },
       std::string("hunter2"), false, "Expected authentication challenge, but no response received"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(c.script);
    ScopedEnv env(relay.clientEnv());
    // Clears BORE_SECRET so a value from the surroundings cannot switch authentication on.
    ScopedEnv noSecret({{"BORE_SECRET", std::nullopt}});
    LogLines log;
    asio::io_context io;
    // Only the silent relay gets 300ms, matching the "0.3 seconds" in its expected log line; the
    // rest keep 5s.
    auto client = makeClient(log, c.secret, std::string(c.name) == "relay that never answers" ? 300ms : 5s);
    EXPECT_EQ(connectOnce(io, client), c.connected);
    EXPECT_TRUE(log.contains(c.logFragment)) << "log lines:\n" << ::testing::PrintToString(log.lines());
    // A tunnel URL exists exactly when connect succeeded.
    EXPECT_EQ(client->getTunnelURL().has_value(), c.connected);
  }
}

// The relay challenges only when a secret is in effect and records every frame it receives; the
// client must send Authenticate then Hello, or Hello alone.
TEST(BoreClientConnect, HelloFirstWithoutSecretAndChallengeAnsweredWithSecret) {
  struct Case {
    std::optional<std::string> secret;
    std::optional<std::string> boreSecretEnv;
    std::vector<std::string> expectedFrames;
  };
  const std::string hello = "{\"Hello\": 0}";
  const std::string authenticate = std::string("{\"Authenticate\": \"") + HUNTER2_ANSWER + "\"}";
  // The last case shows an empty passed secret counts as none, so BORE_SECRET is used.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {hello}},
      {std::string("hunter2"), std::nullopt, {authenticate, hello}},
      {std::nullopt, std::string("hunter2"), {authenticate, hello}},  // BORE_SECRET when no secret is passed
      {std::string(""), std::string("hunter2"), {authenticate, hello}},
  };
  for (const auto& c : cases) {
    LogLines frames;
    // withSecret mirrors the expected client rule: a non-empty passed secret, or BORE_SECRET set.
    ScriptedRelay relay([&frames, withSecret = !c.secret.value_or("").empty() || c.boreSecretEnv.has_value()](
                            Frames f, int) -> awaitable<void> {
      if (withSecret) co_await f->send(msg("Challenge", CHALLENGE));
      auto tap = frames.tap();
      while (auto m = co_await f->recv()) {
        tap(LogLevel::INFO, encodeMessage(*m));
        if (messageValue(*m, "Hello")) co_await f->send(msg("Hello", 4000));
      }
    });
    ScopedEnv env(relay.clientEnv());
    ScopedEnv secretEnv({{"BORE_SECRET", c.boreSecretEnv}});
    LogLines log;
    asio::io_context io;
    auto client = makeClient(log, c.secret);
    ASSERT_TRUE(connectOnce(io, client)) << ::testing::PrintToString(log.lines());
    EXPECT_EQ(client->getTunnelURL(), "https://4000.relay.test/");
    // The tunnel URL uses the assigned port as subdomain, while the control connection goes to the
    // 0 subdomain.
    EXPECT_EQ(client->controlHost(), "0.relay.test");
    client.reset();  // closes the control connection; the relay's script ends
    // The relay's script runs on its own, so the test waits for Hello to be recorded before
    // comparing.
    ASSERT_TRUE(frames.waitFor("Hello", 5s));
    EXPECT_EQ(frames.lines(), c.expectedFrames);
  }
}

// A failed connect tells why, in words for the sharer.
TEST(BoreClientConnect, FailureNamesItsReason) {
  struct Case {
    const char* name;
    const char* host;   // the relay host the client asks for
    bool trustTestCA;   // else no authority is trusted
    bool relayListens;  // else the port is closed
    std::chrono::milliseconds timeout;
    const char* reason;
  };
  const Case cases[] = {
      {"refused connection", "relay.test", true, false, 5s, "the relay refused the connection"},
      {"certificate for another name", "other.test", true, true, 5s, "the relay's certificate is for another name"},
      {"untrusted certificate", "relay.test", false, true, 5s, "the relay's certificate is not trusted"},
      {"refused secret", "relay.test", true, true, 5s, "the relay refused this program's secret"},
      {"no answer", "relay.test", true, true, 300ms, "the relay did not answer"},
  };
  test::TempDir dir;
  // An empty PEM file set as SSL_CERT_FILE leaves no trusted authority, for the
  // untrusted-certificate case.
  const auto noAuthorities = dir.file("empty.pem", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    ScriptedRelay relay([name](Frames f, int) -> awaitable<void> {
      co_await f->recv();
      // Only this case answers with Error; the others stay silent, which for "no answer" runs into
      // the 300ms timeout.
      if (name == "refused secret") co_await f->send(msg("Error", "invalid secret"));
      co_await f->recv();
    });
    // The refused case points the client at a loopback port nothing listens on.
    ScopedEnv env(c.relayListens ? relay.clientEnv() : test::loopbackEnv(test::closedPort()));
    if (!c.trustTestCA) env.set("SSL_CERT_FILE", noAuthorities.string());
    ScopedEnv noSecret({{"BORE_SECRET", std::nullopt}});
    LogLines log;
    BoreClientArgs args;
    args.remoteHost = c.host;
    args.networkTimeout = c.timeout;
    args.logTap = log.tap();
    asio::io_context io;
    auto client = std::make_shared<BoreClient>(std::move(args));
    // No failure is recorded before connect is tried.
    EXPECT_FALSE(client->connectFailure());
    EXPECT_FALSE(connectOnce(io, client));
    const auto failure = client->connectFailure();
    ASSERT_TRUE(failure);
    // Rethrows the stored failure to read its reason; any type other than TunnelFailure escapes
    // and fails the test.
    try {
      std::rethrow_exception(failure);
    } catch (const TunnelFailure& e) {
      EXPECT_EQ(e.reason(), c.reason) << ::testing::PrintToString(log.lines());
    }
  }
}

// After Hello the listen loop must log and survive an Error, an oversized frame, an unknown
// message and bad JSON, ending only when the relay closes.
TEST(BoreClientListen, ErrorsAndUnexpectedMessagesKeepTheLoopGoing) {
  ScriptedRelay relay([](Frames f, int) -> awaitable<void> {
    co_await f->recv();
    co_await f->send(msg("Hello", 5));
    co_await f->send(msg("Error", "something odd"));
    co_await sendRaw(f, stringFrame(300));  // refused, then the stream goes on behind it
    co_await f->send(msg("Weird", 1));
    co_await f->send(nlohmann::json("Heartbeat"));
    // Length 9 keeps the NUL terminator.
    co_await sendRaw(f, std::string("not json\0", 9));
    co_await f->send(nlohmann::json("Heartbeat"));
  });
  ScopedEnv env(relay.clientEnv());
  LogLines log;
  asio::io_context io;
  auto client = makeClient(log);
  test::runAsync(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await client->connect());
    co_await client->listen();
  });
  for (const char* line :
       {"Starting to listen for incoming connections", "Server error: something odd",
        "Frame exceeded MAX_FRAME_LENGTH: 300", "Unexpected message: {\"Weird\": 1}", "JSON decode error",
        "Error in listen loop", "Control connection closed by server", "Client stopped"})
    EXPECT_TRUE(log.contains(line)) << line;
  // The script ends after its last heartbeat, closing the connection, so listen returns and the
  // client stops.
  EXPECT_FALSE(client->running());
}

// The relay announces c1 while the local port is closed: the data connection sends Accept then
// closes, and control keeps heartbeating.
TEST(BoreClientListen, FailedLocalConnectClosesOnlyThatDataConnection) {
  LogLines relaySaw;
  // index 0 is the control connection; later indexes are data connections.
  ScriptedRelay relay([&relaySaw](Frames f, int index) -> awaitable<void> {
    auto tap = relaySaw.tap();
    if (index == 0) {
      co_await f->recv();
      co_await f->send(msg("Hello", 5));
      co_await f->send(msg("Connection", "c1"));
      // 100 heartbeats 50ms apart keep the control connection alive for about 5s.
      for (int i = 0; i < 100; ++i) {
        co_await pause(50ms);
        co_await f->send(nlohmann::json("Heartbeat"));
      }
      co_return;
    }
    auto accept = co_await f->recv();
    tap(LogLevel::INFO, accept ? encodeMessage(*accept) : "none");
    auto after = co_await f->recv();
    tap(LogLevel::INFO, after ? "more data" : "data connection closed");
  });
  ScopedEnv env(relay.clientEnv());
  asio::io_context io;
  LogLines log;
  auto client = makeClient(log, std::nullopt, 5s, test::closedPort());
  test::runAsync(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await client->connect());
    auto executor = co_await asio::this_coro::executor;
    net::AsyncEvent listened;
    // listen runs detached so this coroutine can watch the relay and then stop the client; the
    // handler ignores the exception and only signals.
    asio::co_spawn(executor, client->listen(), [&listened](std::exception_ptr) { listened.set(); });
    // Polls up to 100 × 50ms = 5s for the relay to see the data connection close.
    for (int i = 0; i < 100 && !relaySaw.contains("data connection closed"); ++i) co_await pause(50ms);
    client->stop();
    co_await listened.wait();
  });
  EXPECT_TRUE(relaySaw.contains("{\"Accept\": \"c1\"}"));
  EXPECT_TRUE(relaySaw.contains("data connection closed"));
  EXPECT_TRUE(log.contains("Sent Accept for c1"));
  EXPECT_TRUE(log.contains("Local connect error"));
  // A failed local connect must not end the control loop.
  EXPECT_FALSE(log.contains("Connection error, breaking listen loop"));
  EXPECT_FALSE(log.contains("Control connection closed by server"));  // ended by stop(), not by the relay
  EXPECT_TRUE(log.contains("Client stopped"));
}

TEST(BoreClientShutdown, NoTasksAndLiveConnections) {
  {
    LogLines log;
    asio::io_context io;
    auto client = makeClient(log);
    // With no connection, shutdown has nothing to cancel and logs so.
    test::runAsync(io, [&]() -> awaitable<void> { co_await client->shutdown(); });
    EXPECT_TRUE(log.contains("No running tasks to cancel."));
  }
  // A relayed connection that stays open until shutdown cancels its handler and both pumps.
  LogLines relaySaw;
  ScriptedRelay relay([&relaySaw](Frames f, int index) -> awaitable<void> {
    auto tap = relaySaw.tap();
    if (index == 0) {
      co_await f->recv();
      co_await f->send(msg("Hello", 5));
      co_await f->send(msg("Connection", "c1"));
      // Heartbeats continue until the data side has ended, then returning closes the control
      // connection.
      for (int i = 0; i < 100 && !relaySaw.contains("data connection ended"); ++i) {
        co_await pause(50ms);
        co_await f->send(nlohmann::json("Heartbeat"));
      }
      co_return;
    }
    co_await f->recv();
    std::array<char, 16> buffer{};
    boost::system::error_code ec;
    // Blocks until the client closes the data connection; the error code is ignored because the
    // close itself is the event.
    co_await f->stream()->async_read_some(asio::buffer(buffer), asio::redirect_error(asio::use_awaitable, ec));
    tap(LogLevel::INFO, "data connection ended");
  });
  ScopedEnv env(relay.clientEnv());
  // A listening local service so the data connection's local connect succeeds.
  test::LocalHttpServer local("unused");
  LogLines log;
  asio::io_context io;
  auto client = makeClient(log, std::nullopt, 5s, local.port());
  test::runAsync(io, [&]() -> awaitable<void> {
    EXPECT_TRUE(co_await client->connect());
    auto executor = co_await asio::this_coro::executor;
    net::AsyncEvent listened;
    asio::co_spawn(executor, client->listen(), [&listened](std::exception_ptr) { listened.set(); });
    // Waits up to 5s for the local side to connect, so shutdown finds live tasks.
    for (int i = 0; i < 100 && !log.contains("Local service connected"); ++i) co_await pause(50ms);
    co_await client->shutdown();
    EXPECT_EQ(client->runningTaskCount(), 0u);
    co_await listened.wait();  // listen() ends at the next heartbeat
  });
  // Three tasks: the connection handler and its two pumps.
  EXPECT_TRUE(log.contains("Cancelling 3 running tasks..."));
  EXPECT_TRUE(log.contains("All tasks have been cancelled and cleaned up."));
  EXPECT_TRUE(log.contains("Connection c1 closed"));
  EXPECT_TRUE(relaySaw.waitFor("data connection ended", 5s));
}

}  // namespace
}  // namespace tvx
