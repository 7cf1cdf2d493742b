// tvx-relay against hostile clients and crowds of visitors: per-address limits, handshakes,
// unclaimed public connections, refusals logged at a bounded rate, and the open-file limit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>

#include "RelaySupport.h"
#include "fakes/Fakes.h"
#include "relay/Relay.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Eventually.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using test::ClientLoop;
using test::helloFrom;
using test::HelloResult;
using test::LogLines;
using test::msg;
using test::nextMessage;
using test::relayConfig;
using test::ScopedEnv;
using Json = std::optional<nlohmann::json>;

std::string loopback(int a, int b) { return "127.0." + std::to_string(a) + "." + std::to_string(b); }

struct RawConnections {
  ~RawConnections() { closeAll(); }
  void closeAll() {
    for (const int fd : fds) ::close(fd);
    fds.clear();
  }
  std::vector<int> fds;
};

TEST(RelayLimits, TunnelsPerAddressAndPortRefusals) {
  LogLines log;
  auto config = relayConfig();
  config.maxTunnelsPerAddress = 3;
  config.logSink = log.sink();
  relay::RelayThread relay(config);
  ScopedEnv env(test::loopbackEnv(relay.port()));
  ClientLoop loop;
  const auto hello = [&](const std::string& source, int requested = 0) {
    return loop.run<HelloResult>([&] { return helloFrom(source, relay.port(), requested); });
  };

  std::vector<HelloResult> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(hello("127.0.0.2"));
    ASSERT_TRUE(held.back().answer && messageValue(*held.back().answer, "Hello")) << i;
  }
  // Beyond the limit every further attempt is refused, and the refusals share a log line.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(hello("127.0.0.2").answer, msg("Error", "too many tunnels from this address"));
  EXPECT_EQ(log.count("tunnel refused"), 1u);

  // Another address has its own count. A port someone else holds is "not available", the
  // same answer as when none is left: no word on whose ports are open.
  const int taken = messageValue(*held.front().answer, "Hello")->get<int>();
  EXPECT_EQ(hello("127.0.0.3", taken).answer, msg("Error", "port not available"));
  const auto other = hello("127.0.0.3");
  ASSERT_TRUE(other.answer && messageValue(*other.answer, "Hello"));

  // A closed tunnel gives its place back.
  loop.run<void>([&]() -> awaitable<void> { co_await held.front().frames->close(); });
  Json again;
  test::eventually(
      [&] {
        again = hello("127.0.0.2").answer;
        return again && messageValue(*again, "Hello");
      },
      5s, 20ms);
  ASSERT_TRUE(again && messageValue(*again, "Hello")) << (again ? again->dump() : "none");
}

TEST(RelayLimits, HandshakesPerAddressAndOverall) {
  LogLines log;
  auto config = relayConfig();
  config.maxHandshakes = 4;
  config.maxHandshakesPerAddress = 2;
  config.handshakeTimeout = 10s;
  config.logSink = log.sink();
  relay::RelayThread relay(config);
  const auto port = relay.port();

  // Connections that fail their handshake at once: one summed-up log line, not one each.
  for (int i = 0; i < 20; ++i) {
    const int fd = test::rawConnect("127.0.0.5", port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "GET / HTTP/1.0\r\n\r\n", 18), 18);
    EXPECT_TRUE(test::closedWithin(fd, 5s));
    ::close(fd);
  }
  EXPECT_LE(log.count("ended"), 1u);

  // Silent connections hold their handshake place until they leave or time out.
  struct Step {
    const char* source;
    bool held;
  };
  const std::vector<Step> steps = {
      {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", false},  // two per address
      {"127.0.0.3", true}, {"127.0.0.3", true}, {"127.0.0.4", false},  // four in all
  };
  RawConnections silent;
  for (const auto& step : steps) {
    const int fd = test::rawConnect(step.source, port);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(test::closedWithin(fd, step.held ? 300ms : 5s), !step.held) << step.source;
    if (step.held)
      silent.fds.push_back(fd);
    else
      ::close(fd);
  }
  EXPECT_EQ(log.count("refused"), 1u);

  // Places come back when the silent ones leave.
  silent.closeAll();
  bool admitted = false;
  for (int attempt = 0; attempt < 50 && !admitted; ++attempt) {
    const int fd = test::rawConnect("127.0.0.4", port);
    admitted = !test::closedWithin(fd, 200ms);
    ::close(fd);
  }
  EXPECT_TRUE(admitted);
}

TEST(RelayLimits, UnclaimedVisitors) {
  auto config = relayConfig();
  config.claimTimeout = 10s;
  config.maxUnclaimedPerTunnel = 2;
  relay::RelayThread relay(config);
  ScopedEnv env(test::loopbackEnv(relay.port()));
  ClientLoop loop;
  using Stream = std::shared_ptr<TlsStream>;
  const auto control = loop.run<HelloResult>([&] { return helloFrom("127.0.0.1", relay.port()); });
  ASSERT_TRUE(control.answer && messageValue(*control.answer, "Hello"));
  const std::string name = std::to_string(messageValue(*control.answer, "Hello")->get<int>()) + ".relay.test";
  const auto visit = [&] { return loop.run<Stream>([&] { return test::tlsFrom("127.0.0.9", relay.port(), name); }); };
  const auto announced = [&]() -> std::string {
    const auto m = loop.run<Json>([&] { return nextMessage(control.frames); });
    return m && messageValue(*m, "Connection") ? messageValue(*m, "Connection")->get<std::string>() : "";
  };
  const auto send = [&](Stream stream, std::string text) {
    loop.run<void>(
        [&]() -> awaitable<void> { co_await asio::async_write(*stream, asio::buffer(text), asio::use_awaitable); });
  };
  const auto receive = [&](Stream stream, std::size_t size) {
    return loop.run<std::string>([&]() -> awaitable<std::string> {
      boost::system::error_code ignored;
      std::string text(size, '\0');
      net::Deadline deadline(stream->get_executor(), 5s, [stream] { net::closeSocket(*stream); });
      const std::size_t n =
          co_await asio::async_read(*stream, asio::buffer(text), asio::redirect_error(asio::use_awaitable, ignored));
      co_return text.substr(0, n);
    });
  };
  const auto claim = [&](std::string id) {
    return loop.run<HelloResult>([&]() -> awaitable<HelloResult> {
      HelloResult result;
      result.frames =
          std::make_shared<DelimitedStream>(co_await test::tlsFrom("127.0.0.1", relay.port(), "0.relay.test"), nullptr);
      co_await result.frames->send(msg("Accept", id));
      co_return result;
    });
  };

  // A visitor who leaves before the claim frees its place at once; its id can no longer be claimed.
  auto gone = visit();
  send(gone, "GET /gone HTTP/1.1\r\n\r\n");
  const std::string goneId = announced();
  ASSERT_FALSE(goneId.empty());
  loop.run<void>([&]() -> awaitable<void> { co_await net::closeTls(gone); });
  // Two places: both visitors are announced only if the one who left no longer holds its place.
  auto early = visit();
  const std::string earlyRequest = "GET /early HTTP/1.1\r\n\r\n";
  send(early, earlyRequest);  // before the claim
  const std::string earlyId = announced();
  auto late = visit();
  const std::string lateId = announced();
  ASSERT_FALSE(earlyId.empty());
  ASSERT_FALSE(lateId.empty());
  // A third waiting visitor is turned away unannounced.
  auto turnedAway = visit();
  const bool ended = loop.run<bool>([&]() -> awaitable<bool> {
    std::array<char, 64> buffer{};
    net::Deadline deadline(turnedAway->get_executor(), 5s, [&] { net::closeSocket(*turnedAway); });
    try {
      co_await turnedAway->async_read_some(asio::buffer(buffer), asio::use_awaitable);
    } catch (const boost::system::system_error&) {
    }
    co_return !deadline.expired();
  });
  EXPECT_TRUE(ended);
  // The control connection meanwhile carries heartbeats only.
  for (int i = 0; i < 3; ++i) {
    const auto m = loop.run<Json>([&] { return control.frames->recvWithTimeout(2s); });
    ASSERT_TRUE(m);
    EXPECT_TRUE(isHeartbeat(*m)) << m->dump();
  }

  const auto refused = claim(goneId);
  EXPECT_EQ(loop.run<Json>([&] { return nextMessage(refused.frames); }), msg("Error", "unknown connection id"));

  // What a visitor sent before the claim reaches the data connection first; the rest follows.
  const auto earlyData = claim(earlyId);
  EXPECT_EQ(receive(earlyData.frames->stream(), earlyRequest.size()), earlyRequest);
  send(earlyData.frames->stream(), "reply");
  EXPECT_EQ(receive(early, 5), "reply");
  const auto lateData = claim(lateId);
  const std::string lateRequest = "GET /late HTTP/1.1\r\n\r\n";
  send(late, lateRequest);
  EXPECT_EQ(receive(lateData.frames->stream(), lateRequest.size()), lateRequest);
}

// At its open-file limit the relay keeps room for new tunnels, and an accept that fails for
// lack of files pauses instead of spinning and logging without end.
TEST(RelayProgram, OpenFileLimit) {
  test::RelayProcess relay({}, 256);
  ASSERT_GT(relay.port(), 0) << relay.firstLine();
  ScopedEnv env(test::loopbackEnv(relay.port()));
  ClientLoop loop;
  // No answer when the connection fails or times out.
  const auto hello = [&](const std::string& source, std::chrono::milliseconds limit = 5s) {
    try {
      return loop.run<HelloResult>([&] { return helloFrom(source, relay.port(), 0, limit); });
    } catch (const std::exception&) {
      return HelloResult{};
    }
  };
  const auto first = hello("127.0.0.1");
  ASSERT_TRUE(first.answer && messageValue(*first.answer, "Hello"));
  const std::string name = std::to_string(messageValue(*first.answer, "Hello")->get<int>()) + ".relay.test";

  // More visitors of a tunnel that never claims them, and silent connections, than there are files.
  std::vector<std::shared_ptr<TlsStream>> visitors;
  for (int i = 0; i < 200; ++i) {
    try {
      visitors.push_back(loop.run<std::shared_ptr<TlsStream>>(
          [&] { return test::tlsFrom(loopback(2, 1 + i / 10), relay.port(), name, 2s); }));
    } catch (const std::exception&) {
    }
  }
  RawConnections silent;
  for (int i = 0; i < 60; ++i) silent.fds.push_back(test::rawConnect("127.0.1.1", relay.port()));
  const auto during = hello("127.0.0.1");
  EXPECT_TRUE(during.answer && messageValue(*during.answer, "Hello")) << "no new tunnel during the flood";
  loop.run<void>([&]() -> awaitable<void> {
    for (auto& v : visitors) co_await net::closeTls(v, 100ms);
  });
  visitors.clear();
  silent.closeAll();

  // Tunnels themselves are not budgeted: open them until the files run out.
  std::vector<HelloResult> tunnels;
  for (int i = 0; i < 300; ++i) {
    auto result = hello(loopback(3, 1 + i / 30), 1s);
    if (!result.answer || !messageValue(*result.answer, "Hello")) break;
    tunnels.push_back(std::move(result));
  }
  EXPECT_GT(tunnels.size(), 100u);
  for (int i = 0; i < 5; ++i) silent.fds.push_back(test::rawConnect("127.0.1.2", relay.port()));
  const double cpuBefore = relay.cpuSeconds();
  const std::size_t logBefore = relay.logBytes();
  std::this_thread::sleep_for(1500ms);
  EXPECT_LT(relay.cpuSeconds() - cpuBefore, 0.3) << "the relay spins at its file limit";
  EXPECT_LT(relay.logBytes() - logBefore, 1000u) << relay.log().substr(logBefore, 400);
  EXPECT_NE(relay.log().find("pausing accepts"), std::string::npos);

  // Once some tunnels end, new ones open again.
  loop.run<void>([&]() -> awaitable<void> {
    for (std::size_t i = 0; i < tunnels.size(); i += 2) co_await tunnels[i].frames->close();
  });
  silent.closeAll();
  const auto after = hello("127.0.0.1");
  EXPECT_TRUE(after.answer && messageValue(*after.answer, "Hello"));
  relay.signal(SIGTERM);
  const auto status = relay.waitExit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << relay.log().substr(0, 2000);
}

}  // namespace
}  // namespace tvx
