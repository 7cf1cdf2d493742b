// The coroutine building blocks for connections (TCP/TLS connects with their overrides, limits
// and cancellation; the asynchronous lock), TVX_CONNECT_TO itself and the texts for log lines.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "fakes/Fakes.h"
#include "net/AsyncIo.h"
#include "net/ConnectTo.h"
#include "net/Describe.h"
#include "net/LoopThread.h"
#include "net/TestHttpServer.h"
#include "support/Environment.h"
#include "support/Ports.h"

namespace tvx::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Each case sets TVX_CONNECT_TO to one list and asks for the override of a host and port. Host
// matching ignores case and needs the whole name, so "0.relay.test" misses. An empty host or port
// in an entry matches any, and an empty target host or port keeps the requested one. Brackets
// around an IPv6 target are dropped, spaces after a comma are allowed, and when two entries match,
// the first one wins.
TEST(ConnectTo, OverridesByHostAndPort) {
  struct Case {
    const char* list;
    const char* host;
    std::uint16_t port;
    // nullopt means that no entry applies, so the connection goes to the host and port as given.
    std::optional<std::pair<std::string, std::uint16_t>> expected;
  };
  using Target = std::pair<std::string, std::uint16_t>;
  const std::vector<Case> cases = {
      {"", "relay.test", 443, std::nullopt},
      {"relay.test:443:127.0.0.1:8443", "relay.test", 443, Target{"127.0.0.1", 8443}},
      {"relay.test:443:127.0.0.1:8443", "RELAY.test", 443, Target{"127.0.0.1", 8443}},
      {"relay.test:443:127.0.0.1:8443", "relay.test", 80, std::nullopt},
      {"relay.test:443:127.0.0.1:8443", "0.relay.test", 443, std::nullopt},
      {"::127.0.0.1:9000", "any.example", 1234, Target{"127.0.0.1", 9000}},
      {"relay.test::127.0.0.1:", "relay.test", 443, Target{"127.0.0.1", 443}},
      {"relay.test:443::8443", "relay.test", 443, Target{"relay.test", 8443}},
      {"a.test:1:10.0.0.1:2, relay.test:443:[::1]:8443", "relay.test", 443, Target{"::1", 8443}},
      {"relay.test:443:127.0.0.1:1,relay.test:443:127.0.0.2:2", "relay.test", 443, Target{"127.0.0.1", 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // The variable is set again for each case, so no case sees the list of the one before it.
    ScopedEnv env({{"TVX_CONNECT_TO", std::string(c.list)}});
    EXPECT_EQ(net::connectToOverride(c.host, c.port), c.expected);
  }
}

// parseConnectTo throws std::invalid_argument in these cases: fewer than four fields, a port that
// is not a number ("x"), a port above 65535 (70000), or a bracket that is never closed.
TEST(ConnectTo, MalformedListsAreRefused) {
  for (const char* bad : {"relay.test", "relay.test:443", "relay.test:443:127.0.0.1", "relay.test:x:127.0.0.1:1",
                          "relay.test:443:127.0.0.1:70000", "[::1:443:a:1"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(net::parseConnectTo(bad), std::invalid_argument);
  }
  ScopedEnv env({{"TVX_CONNECT_TO", std::string(" a:1:b:2 ,, c:3:d:4 ")}});
  // curlConnectToList trims the spaces around each entry and drops the empty entry that ",,"
  // leaves.
  EXPECT_EQ(net::curlConnectToList(), (std::vector<std::string>{"a:1:b:2", "c:3:d:4"}));
}

// How a connect on the loop ended: "port N" (the peer's port), "timeout: {what}" or the error's
// code. Told on the loop, so that no exception object crosses threads (the standard library is
// not instrumented for ThreadSanitizer).
std::string connectOutcome(net::LoopThread& loop, std::string host, std::uint16_t port, std::chrono::milliseconds limit,
                           std::shared_ptr<net::CancelSlot> cancel = nullptr, bool useOverride = true) {
  // submit returns the coroutine's string, so it waits for the coroutine to end. That is why the
  // lambda may capture host, port and cancel by reference.
  return loop.submit(
      [&]() -> net::awaitable<std::string> {
        try {
          // If useOverride is false, TVX_CONNECT_TO is ignored and the literal host is dialled.
          auto socket = co_await net::connectTcp(host, port, limit, cancel, useOverride);
          // The peer's port is read before the socket is closed, because a closed socket has no
          // remote endpoint to ask.
          const auto remote = socket.remote_endpoint().port();
          net::closeSocket(socket);
          co_return "port " + std::to_string(remote);
        } catch (const net::TimeoutError& e) {
          co_return std::string("timeout: ") + e.what();
        } catch (const boost::system::system_error& e) {
          // A cancelled slot shows up as operation_aborted, which becomes "aborted". Any other
          // code gives its message, such as "Connection refused".
          co_return e.code() == asio::error::operation_aborted ? std::string("aborted") : e.code().message();
        }
      },
      10s);
}

TEST(ConnectTcp, FollowsTheOverrideUnlessToldNotTo) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The listener never accepts, because the connect
  // completes in the kernel's backlog without it.
  tcp::acceptor listener(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const auto port = listener.local_endpoint().port();
  const std::uint16_t closed = closedPort();
  // The entry catches "service.test" only on the closed port and sends it to the listener's port.
  ScopedEnv env({{"TVX_CONNECT_TO", "service.test:" + std::to_string(closed) + ":127.0.0.1:" + std::to_string(port)}});
  net::LoopThread loop("test");
  // Through the override: "service.test" resolves nowhere, the entry sends it to the listener.
  EXPECT_EQ(connectOutcome(loop, "service.test", closed, 5s), "port " + std::to_string(port));
  // This is the same closed port without the override, so the connect reaches nothing and is
  // refused.
  EXPECT_EQ(connectOutcome(loop, "127.0.0.1", closed, 5s, nullptr, false), "Connection refused");
}

TEST(ConnectTcp, TimeOutAndCancellationEndAHangingConnect) {
  BlackHole hole;
  net::LoopThread loop("test");
  const auto started = Clock::now();
  // The BlackHole port lets a connect hang. Only the 200 ms limit can end it, and the TimeoutError
  // text names the host and port it tried.
  EXPECT_EQ(connectOutcome(loop, "127.0.0.1", hole.port(), 200ms, nullptr, false),
            "timeout: Connection to 127.0.0.1:" + std::to_string(hole.port()) + " timed out");
  // The 5 s bound shows that the given limit ended the connect, not some far longer system
  // time-out.
  EXPECT_LT(Clock::now() - started, 5s);

  // Cancelled by another task on the loop while connecting, and refused at once when cancelled before.
  auto slot = std::make_shared<net::CancelSlot>();
  // The timer is started on the loop and fires after 100 ms, while the next connect is still
  // hanging. Its handler captures the timer's shared_ptr, which keeps the timer alive until it
  // fires.
  loop.post([&loop, slot] {
    auto timer = std::make_shared<asio::steady_timer>(loop.context(), 100ms);
    timer->async_wait([timer, slot](const boost::system::error_code&) { slot->cancel(); });
  });
  const auto whileConnecting = connectOutcome(loop, "127.0.0.1", hole.port(), 10s, slot, false);
  // The exact error is left open. It is only required that the connect neither succeeded nor ran
  // into its 10 s limit.
  EXPECT_FALSE(whileConnecting.starts_with("port") || whileConnecting.starts_with("timeout")) << whileConnecting;
  // The slot stays cancelled, so a new connect with it ends at once without dialling.
  EXPECT_EQ(connectOutcome(loop, "127.0.0.1", hole.port(), 10s, slot, false), "aborted");
  // Both cancelled connects must end well before their 10 s limit.
  EXPECT_LT(Clock::now() - started, 5s);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  net::LoopThread loop("test");
  const auto arrived = loop.submit(
      []() -> net::awaitable<std::vector<int>> {
        auto executor = co_await asio::this_coro::executor;
        net::AsyncMutex mutex(executor);
        // The guard lives on the heap so that held.reset() can release the lock in the middle of
        // the coroutine.
        auto held = std::make_unique<net::AsyncMutex::Guard>(co_await mutex.lock());
        auto order = std::make_shared<std::vector<int>>();
        auto done = std::make_shared<int>(0);
        // The three tasks are spawned in the order 0, 1, 2. They first run when this coroutine
        // suspends on the timer.
        for (int i = 0; i < 3; ++i)
          // Arguments, not captures: a coroutine lambda's captures die with the lambda.
          asio::co_spawn(
              executor,
              [](net::AsyncMutex& lock, std::shared_ptr<std::vector<int>> seen, int index) -> net::awaitable<void> {
                auto guard = co_await lock.lock();
                seen->push_back(index);
              }(mutex, order, i),
              [done](std::exception_ptr) { ++*done; });
        // 20 ms gives all three tasks time to start and queue on the held lock.
        asio::steady_timer settle(executor, 20ms);
        co_await settle.async_wait(asio::use_awaitable);
        EXPECT_TRUE(order->empty());  // all three wait while the lock is held
        held.reset();
        // The mutex and the order vector belong to this coroutine's frame, and the tasks use them.
        // So it polls every 1 ms until all three have finished before it returns.
        while (*done < 3) {
          settle.expires_after(1ms);
          co_await settle.async_wait(asio::use_awaitable);
        }
        co_return *order;
      },
      10s);
  // The lock passed to the waiters in the order they queued.
  EXPECT_EQ(arrived, (std::vector<int>{0, 1, 2}));
}

TEST(Describe, SecondsAndExceptions) {
  // formatSeconds writes whole seconds without a fraction and drops trailing zeros. So 2000 ms
  // gives "2", 250 ms gives "0.25" and 60001 ms gives "60.001".
  for (const auto& [ms, text] : std::vector<std::pair<long, std::string>>{
           {0, "0"}, {2000, "2"}, {250, "0.25"}, {1500, "1.5"}, {60001, "60.001"}}) {
    EXPECT_EQ(net::formatSeconds(std::chrono::milliseconds(ms)), text);
  }
  // describeException gives the exception's type name and its message. It accepts the exception
  // itself or an exception_ptr to it.
  EXPECT_EQ(net::describeException(std::runtime_error("boom")), "runtime_error: boom");
  EXPECT_EQ(net::describeException(net::TimeoutError("late")), "TimeoutError: late");
  EXPECT_EQ(net::describeException(std::make_exception_ptr(std::invalid_argument("bad"))), "invalid_argument: bad");
  // An exception that is not derived from std::exception (here an int), and a null exception_ptr,
  // both give "unknown error".
  EXPECT_EQ(net::describeException(std::make_exception_ptr(42)), "unknown error");
  EXPECT_EQ(net::describeException(std::exception_ptr()), "unknown error");
}

}  // namespace
}  // namespace tvx::test
