#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include <nlohmann/json.hpp>

#include "KernelTestSupport.h"
#include "core/Sentry.h"

namespace tvx {
namespace {

using ::testing::HasSubstr;
using tvx::testing::ScopedEnv;
using namespace std::chrono_literals;

// A store endpoint on 127.0.0.1 that records each request and either answers 200 or holds the
// connection open without answering.
class FakeStore {
 public:
  struct Request {
    std::string head;  // request line and headers
    std::string body;
  };

  explicit FakeStore(bool answer = true) : answer_(answer) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 8) != 0)
      throw std::runtime_error("fake store cannot listen");
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  FakeStore(const FakeStore&) = delete;
  FakeStore& operator=(const FakeStore&) = delete;
  ~FakeStore() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  int port() const { return port_; }

  std::optional<Request> waitForRequest(std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    if (!arrived_.wait_for(lock, timeout, [this] { return !requests_.empty(); })) return std::nullopt;
    Request request = requests_.front();
    requests_.erase(requests_.begin());
    return request;
  }
  std::size_t connections() const { return connections_; }

 private:
  void run() {
    while (!stop_) {
      pollfd pfd{listener_, POLLIN, 0};
      if (::poll(&pfd, 1, 20) <= 0) continue;
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      ++connections_;
      if (!answer_) {
        held_.push_back(fd);
        continue;
      }
      Request request = read(fd);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
      (void)!::write(fd, reply.data(), reply.size());
      ::close(fd);
      std::lock_guard lock(mutex_);
      requests_.push_back(std::move(request));
      arrived_.notify_all();
    }
  }

  Request read(int fd) const {
    std::string data;
    char buffer[4096];
    std::size_t headerEnd = std::string::npos;
    std::size_t length = 0;
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      if (::poll(&pfd, 1, 2000) <= 0) break;
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
      if (headerEnd == std::string::npos && (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
        std::string lower = data.substr(0, headerEnd);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("content-length:"); at != std::string::npos)
          length = std::stoul(lower.substr(at + 15));
      }
      if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + length) break;
    }
    if (headerEnd == std::string::npos) return {data, ""};
    return {data.substr(0, headerEnd), data.substr(headerEnd + 4)};
  }

  bool answer_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> connections_{0};
  std::vector<int> held_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Request> requests_;
  std::thread thread_;
};

LogRecord record(LogLevel level, const std::string& message) {
  LogRecord r;
  r.logger = "Test";
  r.level = level;
  r.rawMessage = message;
  r.message = "2026-01-01 00:00:00,000 version[3.6] : " + message;
  return r;
}

sentry::Dsn localDsn(int port) { return sentry::Dsn::parse("http://pub@127.0.0.1:" + std::to_string(port) + "/42"); }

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

TEST(SentryClientTest, PostsEventsToTheStoreEndpoint) {
  ScopedEnv env;
  env.unset("TVX_CONNECT_TO");
  FakeStore store;
  sentry::Client client(localDsn(store.port()), "3.6");
  client.capture(record(LogLevel::WARNING, "first"));
  client.capture(record(LogLevel::ERROR, "second"));

  for (const char* expected : {"first", "second"}) {
    const auto request = store.waitForRequest();
    ASSERT_TRUE(request) << "no report for " << expected;
    EXPECT_THAT(request->head, ::testing::StartsWith("POST /api/42/store/ HTTP/1.1\r\n"));
    EXPECT_THAT(request->head,
                HasSubstr("X-Sentry-Auth: Sentry sentry_version=7, sentry_client=tvx/3.6, sentry_key=pub"));
    EXPECT_THAT(request->head, HasSubstr("Content-Type: application/json"));
    const auto body = nlohmann::json::parse(request->body);
    EXPECT_EQ(body["extra"]["message"], expected);
  }
  EXPECT_TRUE(client.flush(5s));
}

TEST(SentryClientTest, HonoursConnectToOverride) {
  FakeStore store;
  ScopedEnv env;
  env.set("TVX_CONNECT_TO", "sentry.invalid:9:127.0.0.1:" + std::to_string(store.port()));
  sentry::Client client(sentry::Dsn::parse("http://pub@sentry.invalid:9/42"), "3.6");
  client.capture(record(LogLevel::WARNING, "routed"));
  const auto request = store.waitForRequest();
  ASSERT_TRUE(request);
  EXPECT_THAT(request->head, HasSubstr("Host: sentry.invalid:9"));
}

TEST(SentryClientTest, StalledEndpointDoesNotHoldTheCaller) {
  ScopedEnv env;
  env.unset("TVX_CONNECT_TO");
  FakeStore store(/*answer=*/false);
  auto client = std::make_unique<sentry::Client>(localDsn(store.port()), "3.6", 2);
  for (int i = 0; i < 5; ++i) client->capture(record(LogLevel::WARNING, "stuck " + std::to_string(i)));
  for (int i = 0; i < 500 && store.connections() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(store.connections(), 1U);
  EXPECT_FALSE(client->flush(100ms));
  client->close(50ms);  // abandons the transfer in flight and drops the rest
  client.reset();
  EXPECT_EQ(store.connections(), 1U);
}

TEST(SentryClientTest, UnreachableEndpointIsSilent) {
  ScopedEnv env;
  env.unset("TVX_CONNECT_TO");
  int port;
  {
    FakeStore gone;
    port = gone.port();
  }  // closed again: connections are refused
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  {
    sentry::Client client(localDsn(port), "3.6");
    client.capture(record(LogLevel::ERROR, "nobody listens"));
    EXPECT_TRUE(client.flush(10s));
  }
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

TEST(SentryGlobalTest, LoggersReportWarningsAndErrorsOnly) {
  ScopedEnv env;
  env.unset("TVX_CONNECT_TO");
  FakeStore store;
  sentry::initialize("http://pub@127.0.0.1:" + std::to_string(store.port()) + "/1", "3.6");
  ASSERT_TRUE(sentry::isInitialized());
  auto logger = getLogger("Reporter");
  logger->debug("not sent");
  logger->info("not sent either");
  logger->warning("sent");
  const auto request = store.waitForRequest();
  ASSERT_TRUE(request);
  const auto body = nlohmann::json::parse(request->body);
  EXPECT_EQ(body["extra"]["message"], "sent");
  EXPECT_EQ(body["logger"], "Reporter");
  EXPECT_THAT(body["logentry"]["formatted"].get<std::string>(), HasSubstr(" version[3.6] : sent"));
  sentry::shutdownForTesting();
  EXPECT_FALSE(sentry::isInitialized());
  EXPECT_EQ(store.connections(), 1U);
}

TEST(SentryGlobalTest, InvalidDsnIsRefused) {
  EXPECT_THROW(sentry::initialize("nonsense", "3.6"), std::invalid_argument);
  EXPECT_FALSE(sentry::isInitialized());
}

}  // namespace
}  // namespace tvx
