// The Features add-on in one process: the analytics buckets and event body, the report queue's
// limits (a hanging report is cut at its limit, a full queue drops, stop cancels), the download
// reports of a real server (the bytes each response served, a ranged one included), and the
// account commands leaving other commands alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "addons/features/AccountCommands.h"
#include "addons/features/UsageReports.h"
#include "server/DownloadHandler.h"
#include "server/Server.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "support/RawHttp.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;

struct BucketCase {
  const char* name;
  std::uint64_t size;
  int bucket;
  const char* label;
};

TEST(AnalyticsBuckets, BoundsBelongToTheLowerBucket) {
  constexpr std::uint64_t MIB = 1048576;
  constexpr std::uint64_t GIB = 1073741824;
  const BucketCase cases[] = {
      {"empty", 0, 0, "≤ 1MB"},
      {"exactly 1 MiB", MIB, 0, "≤ 1MB"},
      {"1 MiB and a byte", MIB + 1, 1, "1MB ~ 100MB"},
      {"exactly 100 MiB", 100 * MIB, 1, "1MB ~ 100MB"},
      {"100 MiB and a byte", 100 * MIB + 1, 2, "100MB ~ 500MB"},
      {"500 MiB and a byte", 500 * MIB + 1, 3, "500MB ~ 1GB"},
      {"exactly 1 GiB", GIB, 3, "500MB ~ 1GB"},
      {"one and a half GiB", GIB + GIB / 2, 4, "> 1GB"},
      {"five GiB", 5 * GIB, 4, "> 5GB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(analyticsBucket(c.size), c.bucket);
    EXPECT_EQ(analyticsLabel(c.size), c.label);
  }
}

TEST(AnalyticsEvent, BodyKeepsItsMembersInOrder) {
  EXPECT_EQ(analyticsEventBody("site", "P2P download", "123.r1.test", 5).dump(),
            R"({"payload":{"hostname":"localhost","url":"/","language":"zh-TW","website":"site","name":"P2P download",)"
            R"("data":{"bandwidth usage":"123.r1.test: ≤ 1MB"}},"type":"event"})");
}

TEST(ReportQueue, AHangingReportIsCancelledAtItsLimitAndTheNextOneStillRuns) {
  ReportQueue queue({.workers = 1, .maxPending = 4, .perReport = 200ms, .exitGrace = 0ms});
  std::atomic<bool> cancelled{false};
  std::atomic<bool> second{false};
  queue.submit("hangs", [&](const CancelToken& cancel, auto) {
    while (!cancel.cancelled()) std::this_thread::sleep_for(5ms);
    cancelled = true;
  });
  queue.submit("quick", [&](const CancelToken&, auto) { second = true; });
  EXPECT_TRUE(test::eventually([&] { return cancelled && second; }, 10s));
}

TEST(ReportQueue, AFullQueueDropsAndStopCancelsWhatRuns) {
  ReportQueue queue({.workers = 1, .maxPending = 1, .perReport = 60s, .exitGrace = 0ms});
  std::atomic<bool> started{false};
  std::atomic<bool> cancelled{false};
  ASSERT_TRUE(queue.submit("holds", [&](const CancelToken& cancel, auto) {
    started = true;
    while (!cancel.cancelled()) std::this_thread::sleep_for(5ms);
    cancelled = true;
  }));
  ASSERT_TRUE(test::eventually([&] { return started.load(); }));
  EXPECT_TRUE(queue.submit("waits", [](const CancelToken&, auto) {}));
  EXPECT_FALSE(queue.submit("one too many", [](const CancelToken&, auto) {}));
  queue.stop(0ms);
  EXPECT_TRUE(cancelled);
  EXPECT_FALSE(queue.submit("after stop", [](const CancelToken&, auto) {}));
}

// A server whose handler kind reports to a recorder instead of the service.
class DownloadReports : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFile(dir_.path() / "sample.bin", test::patternBytes(SIZE));
    ReportSenders senders;
    senders.usage = [this](const std::string& domain, std::uint64_t bytes, const CancelToken&, auto) {
      std::lock_guard lock(mutex_);
      usage_.push_back(domain + " " + std::to_string(bytes));
    };
    senders.event = [this](const std::string& name, const std::string& domain, std::uint64_t size, const CancelToken&,
                           auto) {
      std::lock_guard lock(mutex_);
      events_.push_back(name + " " + domain + " " + std::to_string(size));
    };
    server_ =
        createServer({.directory = dir_.path(),
                      .file = "sample.bin",
                      .uid = "Ab3dE6gH",
                      .domain = "4242.r1.test",
                      .handlerClass = enhancedDownloadHandlerClass(handlerClassOf<DownloadHandler>(), queue_, senders),
                      .enableWebRTC = false});
    thread_ = std::thread([this] { server_->start(); });
  }
  void TearDown() override {
    server_->shutdown();
    thread_.join();
    // The reports still under way write into this fixture: they end before its members go.
    queue_->stop(std::chrono::seconds(10));
  }
  std::vector<std::string> usage() {
    std::lock_guard lock(mutex_);
    return usage_;
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  static constexpr std::uint64_t SIZE = 200 * 1024 + 3;
  test::TempDir dir_{"tvx-features-reports"};
  std::shared_ptr<ReportQueue> queue_ = std::make_shared<ReportQueue>();
  std::unique_ptr<Server> server_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> usage_;
  std::vector<std::string> events_;
};

// The usage report is metering: the bytes each response served. The event says a download of a
// file of that size started: the file's size, whatever part a response serves.
TEST_F(DownloadReports, EachResponseReportsTheBytesItServedAndEachStartTheFilesSize) {
  const auto whole = test::exchange(server_->port(), test::requestText("GET", "/Ab3dE6gH/download"));
  ASSERT_EQ(whole.status(), 200) << whole.statusLine;
  const auto part =
      test::exchange(server_->port(), test::requestText("GET", "/Ab3dE6gH/download", {{"Range", "bytes=1000-"}}));
  ASSERT_EQ(part.status(), 206) << part.statusLine;
  // A response is reported once the recipient has closed it, which may be after the exchange returned.
  ASSERT_TRUE(test::eventually([&] { return usage().size() == 2; }));
  ASSERT_TRUE(queue_->waitIdle(10s));
  const std::string full = std::to_string(SIZE);
  const std::string rest = std::to_string(SIZE - 1000);
  EXPECT_EQ(usage(), (std::vector<std::string>{"4242.r1.test " + full, "4242.r1.test " + rest}));
  EXPECT_EQ(events(),
            (std::vector<std::string>{"P2P download 4242.r1.test " + full, "P2P download 4242.r1.test " + full}));
}

// The event goes when the download starts: it is there while the response is still open (the
// recipient has not closed it yet), before the usage report of what it served.
TEST_F(DownloadReports, TheDownloadEventGoesAtTheStart) {
  test::RawClient recipient(server_->port());
  ASSERT_TRUE(recipient.send(test::requestText("GET", "/Ab3dE6gH/download")));
  EXPECT_FALSE(recipient.readSome(100).empty());
  ASSERT_TRUE(test::eventually([&] { return !events().empty(); }));
  EXPECT_EQ(events(), std::vector<std::string>{"P2P download 4242.r1.test " + std::to_string(SIZE)});
  EXPECT_TRUE(usage().empty());
  recipient.readAll();
}

TEST(AccountCommands, OtherCommandsAreLeftAlone) {
  ParsedArguments args;
  args.command = "share";
  ArgPolicy policy;
  handleAuthCommands(args, policy);
  EXPECT_FALSE(policy.exitCode);
}

TEST(AccountCommands, TheFourCommandsRegisterInOrder) {
  CommandRegistry registry;
  registerAuthCommands(&registry, false);
  std::vector<std::string> names;
  for (const auto& [name, record] : registry.entries()) names.push_back(name + ": " + record.help);
  EXPECT_EQ(names,
            (std::vector<std::string>{"login: Login to Talvero account",
                                      "register: Register/Login to Talvero account (alias for login)",
                                      "logout: Logout and clear credentials", "status: Show authentication status"}));
  registerAuthCommands(nullptr, false);  // nothing to add to: nothing happens
}

}  // namespace
}  // namespace tvx
