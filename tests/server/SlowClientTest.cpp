// Clients that hold the share's threads: trickled requests, recipients that stop reading, too many
// connections at once. The limits are shortened so that each case takes about a second.
#include <poll.h>

#include <memory>

#include "ServerFixture.h"

namespace tvx::test {
namespace {

const std::string U = std::string("/") + UID;
using Clock = std::chrono::steady_clock;

// Whether the server has closed the connection: the client sees the end of the stream.
bool closedByServer(RawClient& client) {
  pollfd wanted{client.fd(), POLLIN, 0};
  if (::poll(&wanted, 1, 0) <= 0) return false;
  char byte = 0;
  return ::recv(client.fd(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// A request that keeps arriving, one byte at a time, must still be complete within the limit.
TEST(SlowClients, TrickledRequestIsCutAtTheDeadlineNotKeptAliveByEachByte) {
  PrintCapture capture;
  RunningServer running({.limits = {.requestReadTimeout = 1.0}});
  RawClient client(running.port());
  ASSERT_TRUE(client.send("GET " + U + "/download HTTP/1.1\r\nX-Slow: "));
  const auto begin = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - begin < std::chrono::seconds(4)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    closed = !client.send("a") || closedByServer(client);
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(900));
  EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(2500));
  EXPECT_EQ(running.get(U + "/download").status(), 200);
}

// A recipient that stops reading is let go; one that reads slowly but steadily gets the whole file.
TEST(SlowClients, StalledReaderIsAbandonedSlowReaderIsNot) {
  PrintCapture capture;
  RunningServer running({.content = patternBytes(32 * 1024 * 1024, 4), .limits = {.sendIdleTimeout = 0.5}});
  RawClient stalled(running.port(), 10.0, 4096);
  ASSERT_TRUE(stalled.send(requestText("GET", U + "/download")));
  EXPECT_GE(stalled.readSome(100000).size(), 100000u);
  const auto begin = Clock::now();
  EXPECT_TRUE(capture.waitFor("\nUser closes the connection, please try again.\n", std::chrono::seconds(5)));
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(3));
  EXPECT_EQ(running.server().downloadCount(), 0);

  // Small reads with pauses: about a second in all, twice the limit. The last mebibyte, so that
  // it is a download; the reader keeps the connection open after the end, having taken it all.
  const std::size_t from = running.content().size() - 1024 * 1024;
  const std::string part = running.content().substr(from);
  RawClient slow(running.port(), 10.0, 4096);
  ASSERT_TRUE(slow.send(requestText("GET", U + "/download", {{"Range", "bytes=" + std::to_string(from) + "-"}})));
  std::string received;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(slow.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  const Response r = parseResponse(received);
  EXPECT_EQ(r.status(), 206);
  EXPECT_TRUE(r.body == part) << r.body.size();
  eventually([&] { return running.server().downloadCount() != 0; }, std::chrono::seconds(5));
  EXPECT_EQ(running.server().downloadCount(), 1);
}

// Beyond the cap a client gets 503 at once, without a thread; a freed place serves again.
TEST(SlowClients, ConnectionsBeyondTheCapGet503) {
  PrintCapture capture;
  RunningServer running({.limits = {.maxConnections = 3}});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<RawClient>(running.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  // The serve loop has taken the idle ones once a fourth is refused; give it a moment to do so.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto begin = Clock::now();
  const Response busy = running.get(U + "/download");
  EXPECT_EQ(busy.statusLine, "HTTP/1.1 503 Too many connections");
  EXPECT_EQ(busy.header("Connection"), "close");
  EXPECT_NE(busy.body.find("Error code: 503"), std::string::npos);
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(1));
  idle.clear();
  EXPECT_TRUE(eventually([&] { return running.get(U + "/download").status() == 200; }, std::chrono::seconds(1),
                         std::chrono::milliseconds(20)));
}

}  // namespace
}  // namespace tvx::test
