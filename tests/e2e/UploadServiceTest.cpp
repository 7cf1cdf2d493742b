// The upload strategies against the stand-in service, whose CRC-32C check, chunk assembly and
// pull downloader are its own: push by PUT and by multipart POST, retries, fail-fast, checksum
// echoes, readiness rounds with the server context, answers of the wrong shape, and pull through
// the program's real server with the service fetching the file in ranges after a one-byte probe.
// The device is registered through the service's test control; the strategies get their
// handlers directly, as the add-on would from the feature manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "ServiceSupport.h"
#include "addons/api/APIHandler.h"
#include "addons/upload/PullUpload.h"
#include "addons/upload/PushUpload.h"
#include "core/FileDigest.h"
#include "core/Utils.h"
#include "server/Server.h"
#include "support/Capture.h"
#include "support/Eventually.h"
#include "support/Files.h"
#include "support/RawHttp.h"

namespace tvx::e2e {
namespace {

using Json = nlohmann::ordered_json;
using upload::MiB;

class UploadService : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    service().callControl("POST", "upload/reset");
    std::tie(privateKey_, publicKey_) = crypto_.generateKeyPair();
    registration_ = service().registerDevice({{"publicKey", publicKey_}});
  }

  upload::UploadHandlers handlers(std::optional<std::string> token = std::nullopt) const {
    DeviceCredentials credentials{.sessionToken = token.value_or(registration_.at("token").get<std::string>()),
                                  .deviceId = registration_.at("deviceId").get<std::string>(),
                                  .privateKey = privateKey_,
                                  .crypto = crypto_,
                                  .serverTime = registration_.at("serverTime").get<std::int64_t>()};
    return {.api = createAPIHandler(), .device = createAPIHandler("device", std::nullopt, credentials)};
  }
  std::string serial() const { return registration_.at("serialNumber").get<std::string>(); }

  std::unique_ptr<upload::PushUpload> push() const {
    auto strategy = std::make_unique<upload::PushUpload>(serial(), handlers(), fast());
    strategy->initialRetryDelay = 0.05;
    strategy->retryJitter = 0;
    return strategy;
  }
  static upload::UploadTiming fast() { return {.retryDelaySeconds = 0.05, .serverReadyWaitSeconds = 0.1}; }
  static void configure(const Json& settings) { service().callControl("POST", "upload", settings); }
  static Json record(const std::string& uid) { return service().callControl("GET", "upload/" + uid); }

  // Announces and executes; the file's path is `file`.
  std::shared_ptr<UploadResult> run(UploadStrategy& strategy, const std::string& uid, const std::string& file,
                                    const std::optional<std::string>& link = std::nullopt) {
    const auto answer = strategy.tell(uid, file, "3 hours", link);
    EXPECT_TRUE(upload::succeeded(answer)) << answer;
    return strategy.execute(answer, file);
  }

  test::TempDir dir_{"tvx-upload"};
  CryptoInterface crypto_;
  std::string privateKey_;
  std::string publicKey_;
  Json registration_;
};

std::vector<Json> chunkRequests() {
  std::vector<Json> out;
  for (const auto& entry : service().requests())
    if (entry.at("path") == "/upload/chunk") out.push_back(entry);
  return out;
}

TEST_F(UploadService, PushAssemblesTheSameFileByPutAndByPost) {
  struct Case {
    const char* name;
    const char* method;
    const char* plan;
  };
  const Case cases[] = {{"PUT, one URL per chunk", "PUT", "endpoints"},
                        {"POST, one URL", "POST", "endpoint"},
                        {"lower-case put", "put", "endpoint"}};
  const std::string content = test::patternBytes(5 * MiB + 123);
  const auto file = dir_.file("report final.bin", content);
  const auto sum = fileSha256Hex(file.string());
  for (const auto& c : cases) {
    service().clearRequests();
    configure({{"method", c.method}, {"plan", c.plan}, {"chunkSize", MiB}});
    test::PrintCapture printed;
    auto strategy = push();
    const std::string uid = std::string("Pu") + c.method[0] + c.plan[7 % 8];
    const auto result = run(*strategy, uid, file.string());
    ASSERT_TRUE(result->success) << c.name << ": " << result->message.value_or("") << "\n" << printed.text();
    EXPECT_EQ(result->link, "https://files.test/" + uid + "?until=2030_01_02-03_04") << c.name;
    const auto stored = record(uid);
    EXPECT_EQ(stored.at("assembledSha256"), *sum) << c.name;
    EXPECT_EQ(stored.at("chunks").size(), 6U) << c.name;
    EXPECT_EQ(stored.at("committed").at("uploadResponses").size(), 6U) << c.name;
    EXPECT_EQ(stored.at("committed").at("context"), "ctx-1") << c.name;
    EXPECT_NE(stored.at("endQuery").get<std::string>().find("totalChunks=6"), std::string::npos) << c.name;
    EXPECT_NE(printed.text().find("Progress: 6/6 chunks. "), std::string::npos) << c.name;
    const auto chunks = chunkRequests();
    ASSERT_EQ(chunks.size(), 6U) << c.name;
    if (std::string(c.method) != "POST") {
      std::vector<std::string> order;
      for (const auto& [name, value] : chunks[0].at("headers").items())
        if (name.rfind("x-upload-", 0) == 0 || name == "content-type") order.push_back(name);
      EXPECT_EQ(order, (std::vector<std::string>{"content-type", "x-upload-uid", "x-upload-t", "x-upload-filename",
                                                 "x-upload-size", "x-upload-serial", "x-upload-chunk-index",
                                                 "x-upload-total-chunks", "x-upload-checksum", "x-upload-context"}))
          << c.name;
      EXPECT_EQ(chunks[0].at("headers").at("x-upload-filename"), "report%20final.bin");
      EXPECT_EQ(chunks[0].at("headers").at("x-upload-serial"), serial());
    }
  }
}

TEST_F(UploadService, PushRetriesFailedChunksAndChecksumEchoes) {
  const auto file = dir_.file("a.bin", test::patternBytes(3 * MiB));
  configure({{"chunkSize", MiB},
             {"failChunk", {{"index", 2}, {"times", 2}, {"status", 503}}},
             {"wrongChecksum", {{"index", 3}, {"times", 1}}}});
  test::PrintCapture printed;
  auto strategy = push();
  const auto result = run(*strategy, "Retry001", file.string());
  ASSERT_TRUE(result->success) << result->message.value_or("") << "\n" << printed.text();
  EXPECT_EQ(record("Retry001").at("assembledSha256"), *fileSha256Hex(file.string()));
  EXPECT_EQ(printed.count("Chunk #2 attempt 1 failed: HTTP error 503 for chunk 2"), 1) << printed.text();
  EXPECT_EQ(printed.count("Retrying chunk #2 (attempt 3/5) in 0.10s..."), 1) << printed.text();
  EXPECT_EQ(printed.count("Chunk #3 attempt 1 failed: Checksum mismatch for chunk 3"), 1) << printed.text();
}

TEST_F(UploadService, ChunkFailingForGoodStopsTheOthersAndFallsBackToPull) {
  // The failing chunk's five attempts take under a second; the 39 others, eight at a time, 2 s.
  const auto file = dir_.file("big.bin", test::patternBytes(40 * MiB));
  configure({{"chunkSize", MiB}, {"failChunk", {{"index", 1}, {"times", -1}}}, {"chunkDelayMs", 400}});
  test::PrintCapture printed;
  auto strategy = push();
  const auto result = run(*strategy, "FailFst1", file.string());
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->message, "Upload cancelled due to chunk failure");
  EXPECT_EQ(printed.count("Chunk #1 attempt 5 failed (FINAL): HTTP error 500 for chunk 1"), 1) << printed.text();
  EXPECT_TRUE(printed.count("\nUpload was cancelled due to chunk failure!") == 1) << printed.text();
  // Fail-fast: the chunks still queued were never sent, and the upload was neither committed nor ended.
  const auto stored = record("FailFst1");
  EXPECT_LT(stored.at("chunks").size(), 39U);
  EXPECT_TRUE(stored.at("committed").is_null());
  EXPECT_FALSE(stored.at("ended").get<bool>());
  const auto fallback = strategy->createFallbackStrategy();
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(fallback->requireServer());
}

TEST_F(UploadService, FileChangedWhileItsChunksWereOnTheirWayIsNotCommitted) {
  // Every chunk is held a while by the service, and the file grows meanwhile: the service would
  // otherwise store a file that is neither the old one nor the new one under the old size.
  const auto file = dir_.file("growing.log", test::patternBytes(3 * MiB));
  configure({{"chunkSize", MiB}, {"chunkDelayMs", 2000}});
  test::PrintCapture printed;
  auto strategy = push();
  const auto answer = strategy->tell("Change01", file.string(), "3 hours", std::nullopt);
  ASSERT_TRUE(upload::succeeded(answer)) << answer;
  std::thread writer([&file] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(file, std::ios::binary | std::ios::app) << "one more line\n";
  });
  const auto result = strategy->execute(answer, file.string());
  writer.join();
  EXPECT_FALSE(result->success);
  EXPECT_EQ(result->message, "The file changed during the upload; share it again") << printed.text();
  const auto stored = record("Change01");
  EXPECT_TRUE(stored.at("committed").is_null());
  EXPECT_FALSE(stored.at("ended").get<bool>());
}

TEST_F(UploadService, ReadinessRoundsCarryTheReplacedContext) {
  const auto file = dir_.file("c.bin", "small file");
  configure({{"processingRounds", 3}, {"endContext", "ctx-2"}});
  auto strategy = push();
  const auto result = run(*strategy, "Ready001", file.string());
  ASSERT_TRUE(result->success) << result->message.value_or("");
  EXPECT_EQ(record("Ready001").at("validContexts"), Json::array({"ctx-2", "ctx-2", "ctx-2", "ctx-2"}));
}

TEST_F(UploadService, AnswersOfTheWrongShapeFailTheUpload) {
  const auto file = dir_.file("d.bin", "some bytes");
  struct Case {
    const char* name;
    Json fault;
    std::string message;
  };
  const Json badUid = {{"success", true}, {"uid", "a\r\nX: 1"}, {"retentionPeriod", "3 hours"},
                       {"fileName", "d"}, {"fileSize", 10},     {"endpoint", "http://127.0.0.1:1/x"}};
  const Case cases[] = {
      {"announcement an array", {{"path", "/api/upload"}, {"status", 200}, {"rawBody", "[1, 2]"}}, ""},
      {"announcement without identity",
       {{"path", "/api/upload"}, {"status", 200}, {"body", {{"success", true}}}},
       "Missing required upload parameters"},
      {"announcement with a header-breaking uid",
       {{"path", "/api/upload"}, {"status", 200}, {"body", badUid}},
       "The service's upload parameters hold characters that no request header may carry"},
      {"end a text",
       {{"path", "/api/upload/end"}, {"status", 200}, {"rawBody", "\"ok\""}},
       "No upload link received from server"},
      {"end link a number",
       {{"path", "/api/upload/end"}, {"status", 200}, {"body", {{"success", true}, {"link", 5}}}},
       "No upload link received from server"},
      {"readiness an array",
       {{"path", "/api/upload/valid"}, {"status", 200}, {"rawBody", "[]"}},
       "Server verification failed"},
      {"commit refused",
       {{"path", "/upload/commit"}, {"status", 200}, {"body", {{"success", false}, {"message", "no"}}}},
       "Commit failed: no"},
  };
  for (const auto& c : cases) {
    service().clearFaults();
    service().addFault(c.fault);
    auto strategy = push();
    const auto answer = strategy->tell("Shape001", file.string(), "3 hours", std::nullopt);
    const auto result = strategy->execute(answer, file.string());
    EXPECT_FALSE(result->success) << c.name;
    if (!c.message.empty()) {
      EXPECT_EQ(result->message, c.message) << c.name;
    }
  }
}

TEST_F(UploadService, RefusedDeviceGetsAFailureObjectWithoutRetry) {
  const auto file = dir_.file("e.bin", "x");
  upload::PushUpload strategy(serial(), handlers("v3.public.bogus"), fast());
  const auto answer = strategy.tell("Auth0001", file.string(), "3 hours", std::nullopt);
  EXPECT_FALSE(upload::succeeded(answer));
  EXPECT_FALSE(upload::messageOf(answer, "").empty());
  int announcements = 0;
  for (const auto& entry : service().requests()) announcements += entry.at("path") == "/api/upload";
  EXPECT_EQ(announcements, 1);
}

TEST_F(UploadService, ConcurrencyFollowsTheMeminfoFile) {
  auto strategy = push();
  strategy->meminfoPath = dir_.file("meminfo", "MemTotal: 9 kB\nMemAvailable:   204800 kB\n");
  EXPECT_EQ(strategy->_adjustConcurrencyForMemory(64 * MiB), 2);  // 200 MiB: limit 1, raised to 2
  strategy->meminfoPath = dir_.file("meminfo", "MemAvailable:   1048576 kB\n");
  EXPECT_EQ(strategy->_adjustConcurrencyForMemory(16 * MiB), 8);
  strategy->meminfoPath = dir_ / "missing";
  EXPECT_EQ(strategy->_adjustConcurrencyForMemory(16 * MiB), 4);
}

// The pull: the program's server with the strategy's handler kind, serving until the handler
// stops it; the service fetches the link itself.
struct PullRun {
  std::shared_ptr<UploadResult> result;
  bool serverFailed = false;
};

class PullThroughServer : public UploadService {
 protected:
  // `whileServing` runs on a thread of its own once the server is up, given its port.
  PullRun pull(const std::string& uid, const std::filesystem::path& file,
               const std::function<void(int port)>& whileServing = {}, upload::UploadTiming timing = fast()) {
    upload::PullUpload strategy(serial(), handlers(), timing);
    const int port = getAvailablePort();
    const std::string link = "http://127.0.0.1:" + std::to_string(port) + "/" + uid;
    PullRun run;
    run.result = this->run(strategy, uid, file.string(), link);
    EXPECT_TRUE(run.result->success && run.result->requestHandler);
    if (!run.result->requestHandler) return run;
    auto server = createServer({.directory = file.parent_path(),
                                .file = file.filename().string(),
                                .uid = uid,
                                .port = port,
                                .handlerClass = run.result->requestHandler,
                                .enableWebRTC = false});
    std::jthread guard([&server](std::stop_token stop) {
      for (int i = 0; i < 600 && !stop.stop_requested(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!stop.stop_requested()) server->shutdown();  // never left hanging
    });
    std::jthread client;
    if (whileServing) client = std::jthread([&whileServing, port] { whileServing(port); });
    try {
      server->start();
    } catch (const ServerError&) {
      run.serverFailed = true;
    }
    if (client.joinable()) client.join();
    guard.request_stop();
    return run;
  }
};

TEST_F(PullThroughServer, ServiceFetchingRangesAfterAProbeGetsTheWholeFile) {
  const auto file = dir_.file("pulled.bin", test::patternBytes(300 * 1024 + 7));
  configure({{"pull", {{"ranges", 100 * 1024}, {"probe", true}}}});
  test::PrintCapture printed;
  const auto run = pull("PullRng1", file);
  ASSERT_TRUE(run.result->success) << run.result->message.value_or("") << "\n" << printed.text();
  EXPECT_FALSE(run.serverFailed);
  EXPECT_EQ(run.result->link, "https://files.test/PullRng1?until=2030_01_02-03_04");
  const auto stored = record("PullRng1");
  EXPECT_TRUE(stored.at("pullError").is_null()) << stored;
  EXPECT_EQ(stored.at("pulledSha256"), *fileSha256Hex(file.string()));
  // The probe and the four ranges were all served: the upload did not end after the first.
  EXPECT_EQ(stored.at("pullRequests").size(), 5U) << stored;
  for (const auto& request : stored.at("pullRequests")) EXPECT_EQ(request.at("status"), 206) << stored;
  EXPECT_EQ(printed.count("Server verification completed successfully!"), 1);
}

// The service reads the parameters of the announcement, the end and the readiness check in a
// fixed order, and gets them so whatever their names.
TEST_F(PullThroughServer, ParametersReachTheServiceInTheirOrder) {
  const auto file = dir_.file("q.bin", "ten bytes!");
  const std::string who = "serialNumber=" + serial() + "&filename=q.bin";
  struct Case {
    const char* mode;
    std::string uid;
    std::string announce;  // a regular expression: the pull's link names the server's port
    std::string end;
  };
  const Case cases[] = {
      {"push", "Order001", "t=3\\+hours&uid=Order001&size=10&" + who + "&mode=push",
       "t=3+hours&uid=Order001&size=10&" + who + "&context=ctx-1&mode=push&totalChunks=1"},
      {"pull", "Order002",
       "t=3\\+hours&uid=Order002&size=10&" + who + "&link=http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+%2FOrder002&mode=pull",
       "t=3+hours&uid=Order002&size=10&" + who + "&context=ctx-1&mode=pull"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    service().clearRequests();
    test::PrintCapture printed;
    if (std::string(c.mode) == "push") {
      auto strategy = push();
      ASSERT_TRUE(run(*strategy, c.uid, file.string())->success) << printed.text();
    } else {
      ASSERT_TRUE(pull(c.uid, file).result->success) << printed.text();
    }
    std::map<std::string, std::vector<std::string>> queries;
    for (const auto& entry : service().requests()) queries[entry.at("path")].push_back(entry.at("query"));
    ASSERT_EQ(queries["/api/upload"].size(), 1U);
    EXPECT_TRUE(std::regex_match(queries["/api/upload"][0], std::regex(c.announce))) << queries["/api/upload"][0];
    EXPECT_EQ(queries["/api/upload/end"], std::vector<std::string>{c.end});
    ASSERT_FALSE(queries["/api/upload/valid"].empty());
    for (const auto& query : queries["/api/upload/valid"])
      EXPECT_EQ(query, "uid=" + c.uid + "&" + who + "&size=10&context=ctx-1");
  }
}

// The service posts its error right after its fetch, or even once the readiness check has given
// its verdict: either way the server is still there to take it, and the run fails with it.
TEST_F(PullThroughServer, ShutdownMessageIsShownWithoutControlCharactersAndFailsTheRun) {
  const auto file = dir_.file("p2.bin", "pull me");
  for (const char* after : {"fetch", "verdict"}) {
    SCOPED_TRACE(after);
    configure({{"pull", {{"shutdownMessage", "disk \x1b[2Jfull"}, {"after", after}}}, {"processingRounds", 0}});
    test::PrintCapture printed;
    const std::string uid = std::string("PullMsg") + after[0];
    const auto run = pull(uid, file);
    EXPECT_TRUE(run.serverFailed);
    EXPECT_EQ(printed.count("Server error reported: disk \xEF\xBF\xBD[2Jfull"), 1) << printed.text();
    EXPECT_EQ(printed.text().find('\x1b'), std::string::npos);
    // The service notes the answer a moment after the server had it.
    EXPECT_TRUE(test::eventually([&uid] { return record(uid).at("shutdownStatus") == 200; })) << record(uid);
    EXPECT_EQ(record(uid).at("pulledSha256"), *fileSha256Hex(file.string()));
  }
}

// Before the service fetches: a stranger who found the server without the link asks for "/", and
// a client with the link takes the whole file. The stranger gets nothing; the other download,
// which cannot be told from the service's, does not decide the upload: the service's verdict
// does, once it has the file itself.
TEST_F(PullThroughServer, OnlyTheServiceVerdictEndsTheUploadAndOnlyTheLinkServesTheFile) {
  const std::string content = test::patternBytes(64 * 1024 + 1);
  const auto file = dir_.file("guarded.bin", content);
  configure({{"pull", {{"delayMs", 1000}}}});
  test::Response stranger;
  test::Response withLink;
  test::PrintCapture printed;
  const auto run =
      pull("Guard001", file,
           [&](int port) {
             stranger = test::exchange(port, test::requestText("GET", "/", {{"User-Agent", "curl/8.0"}}));
             withLink = test::exchange(port, test::requestText("GET", "/Guard001", {{"User-Agent", "curl/8.0"}}));
           },
           {.retryDelaySeconds = 0.05, .serverReadyWaitSeconds = 0.5});
  EXPECT_EQ(stranger.status(), 404) << stranger.statusLine;
  EXPECT_EQ(stranger.body.find(content.substr(0, 64)), std::string::npos);
  EXPECT_EQ(withLink.status(), 200) << withLink.statusLine;
  ASSERT_TRUE(run.result->success) << run.result->message.value_or("") << "\n" << printed.text();
  EXPECT_EQ(run.result->link, "https://files.test/Guard001?until=2030_01_02-03_04");
  const auto stored = record("Guard001");
  EXPECT_TRUE(stored.at("pullError").is_null()) << stored;
  EXPECT_EQ(stored.at("pulledSha256"), *fileSha256Hex(file.string())) << stored;
}

// After the verdict only "/shutdown" is answered until the grace is over; the file is not.
TEST_F(PullThroughServer, AfterTheVerdictTheFileIsNoLongerServed) {
  const auto file = dir_.file("closed.bin", "closed soon");
  test::Response late;
  test::PrintCapture printed;
  const auto run = pull("Closed01", file, [&](int port) {
    ASSERT_TRUE(
        test::eventually([&printed] { return printed.count("Server verification completed successfully!") == 1; },
                         std::chrono::seconds(10)));
    late = test::exchange(port, test::requestText("GET", "/Closed01", {{"User-Agent", "curl/8.0"}}));
  });
  ASSERT_TRUE(run.result->success) << printed.text();
  EXPECT_EQ(late.status(), 410) << late.raw;
}

}  // namespace
}  // namespace tvx::e2e
