// `tvx --upload` as a logged-in user runs it, against the stand-in service, whose CRC-32C check,
// chunk assembly and pull downloader are its own: push by PUT and by POST, a push whose chunk
// fails for good falling back to pull (the service fetches the file through the share link over a
// real tvx-relay with the test CA), UPLOAD_NO_RETRY, UPLOAD_METHOD=pull, --json, no login, Ctrl+C
// during a push and during a pull, an empty file, and a service that never calls the file ready.
#include <gtest/gtest.h>

#include <csignal>

#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Child.h"
#include "Relay.h"
#include "ServiceLogin.h"
#include "ServiceSupport.h"
#include "Support.h"
#include "support/Eventually.h"

namespace tvx::e2e {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr std::uint64_t MiB = 1024 * 1024;
const std::string EMAIL = "uploader@example.test";
const std::string SHARE_LINE = "Please share the link below with the person you'd like to share the file with.";

// The service's link in tvx's output and its uid.
struct ServiceLink {
  std::string link;
  std::string uid;
};
std::optional<ServiceLink> serviceLinkIn(const std::string& out) {
  static const std::regex form(R"(https://files\.test/([A-Za-z0-9]{8})\?until=\S+)");
  std::smatch match;
  if (!std::regex_search(out, match, form)) return std::nullopt;
  return ServiceLink{match[0], match[1]};
}

class UploadRun : public ServiceTest {
 protected:
  // One relay the service lists for every test; one login for the whole suite.
  static void SetUpTestSuite() {
    ca = std::make_unique<TempDir>("tvx-upload-ca");
    makeTestCa(ca->path(), {"r1.test"});
    relay = std::make_unique<LoopbackRelay>(LoopbackRelayOptions{"r1.test", ca->path(), "secret of r1", {}});
    storage = std::make_unique<TempDir>("tvx-upload-storage");
  }
  static void TearDownTestSuite() {
    relay.reset();
    storage.reset();
    ca.reset();
    loggedIn = false;
  }
  void SetUp() override {
    ServiceTest::SetUp();
    service().callControl("POST", "upload/reset");
    service().setRelays({{{"url", "r1.test"}, {"secret", "secret of r1"}}});
    if (!loggedIn) {
      ASSERT_TRUE(loginAtTerminal(service(), environment(), EMAIL));
      loggedIn = true;
    }
    // The pull downloader reaches the share's link through the relay, trusting the test CA.
    configure({{"pull",
                {{"caFile", relay->caFile().string()},
                 {"connectTo", {{"*.r1.test:443", "127.0.0.1:" + std::to_string(relay->port())}}}}}});
  }

  // relayPort: the relays' names lead there instead of to the suite's relay.
  std::map<std::string, std::string> environment(const fs::path& storageDir = storage->path(),
                                                 int relayPort = 0) const {
    const auto port = std::to_string(relayPort ? relayPort : relay->port());
    auto env =
        accountEnvironment(service(), storageDir, "r1.test:443:127.0.0.1:" + port + ",0.r1.test:443:127.0.0.1:" + port);
    env["SSL_CERT_FILE"] = relay->caFile().string();
    env["TVX_BUILTIN_TUNNEL"] = "builtin.invalid";
    return env;
  }
  Finished upload(const fs::path& file, std::vector<std::string> extra = {},
                  std::map<std::string, std::string> env = {}) const {
    std::vector<std::string> argv{tvxBinary(), "--cli", "share", file.string(), "--upload", "3 hours"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto full = environment();
    for (auto& [name, value] : env) full[name] = value;
    return run(argv, full, 120s);
  }
  // The same run, left running for the test to interrupt.
  std::unique_ptr<Child> start(const fs::path& file, std::map<std::string, std::string> env = {}) const {
    auto full = environment();
    for (auto& [name, value] : env) full[name] = value;
    return std::make_unique<Child>(
        std::vector<std::string>{tvxBinary(), "--cli", "share", file.string(), "--upload", "3 hours"}, full);
  }
  static void configure(const Json& settings) { service().callControl("POST", "upload", settings); }
  static Json record(const std::string& uid) { return service().callControl("GET", "upload/" + uid); }
  // The announcements that reached the service, oldest first: their uid and mode.
  static std::vector<std::pair<std::string, std::string>> announcements() {
    std::vector<std::pair<std::string, std::string>> found;
    for (const auto& request : requestsTo("/api/upload")) {
      const std::string query = request.value("query", "");
      const auto param = [&query](const std::string& name) {
        const auto at = query.find(name + "=");
        if (at == std::string::npos) return std::string();
        const auto from = at + name.size() + 1;
        return query.substr(from, query.find('&', from) - from);
      };
      found.emplace_back(param("uid"), param("mode"));
    }
    return found;
  }
  // A run that pushed first and then pulled under the link it printed; its announcements.
  static std::vector<std::pair<std::string, std::string>> expectPushThenPull(const ServiceLink& link) {
    auto announced = announcements();
    EXPECT_EQ(announced.size(), 2U);
    if (announced.size() == 2) {
      EXPECT_EQ(announced[0].second, "push");
      EXPECT_EQ(announced[1], std::make_pair(link.uid, std::string("pull")));
    }
    return announced;
  }

  TempDir dir_{"tvx-upload-run"};
  static std::unique_ptr<TempDir> ca;
  static std::unique_ptr<LoopbackRelay> relay;
  static std::unique_ptr<TempDir> storage;
  static bool loggedIn;
};
std::unique_ptr<TempDir> UploadRun::ca;
std::unique_ptr<LoopbackRelay> UploadRun::relay;
std::unique_ptr<TempDir> UploadRun::storage;
bool UploadRun::loggedIn = false;

TEST_F(UploadRun, PushDeliversTheSameBytesByPutAndByPostAndWritesTheJsonFile) {
  struct Case {
    const char* name;
    const char* method;
    const char* plan;
  };
  const Case cases[] = {{"PUT, one URL per chunk", "PUT", "endpoints"}, {"POST, one URL", "POST", "endpoint"}};
  const auto file = dir_.file("quarterly report.bin", patternBytes(3 * MiB + 17));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure({{"method", c.method}, {"plan", c.plan}, {"chunkSize", MiB}});
    const auto json = dir_.path() / (std::string(c.method) + ".json");
    const auto result = upload(file, {"--json", json.string()});
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    const auto link = serviceLinkIn(result.out);
    ASSERT_TRUE(link) << result.out;
    EXPECT_TRUE(containsInOrder(
        splitLines(result.out),
        {SHARE_LINE, "", link->link, "", "Your file will be stored on our servers until 2030-01-02 03:04",
         "Once the sharing duration ends, your files will be permanently removed from our servers."}))
        << result.out;
    EXPECT_EQ(result.out.find("Retrying..."), std::string::npos) << result.out;
    const auto stored = record(link->uid);
    EXPECT_EQ(stored.at("mode"), "push");
    EXPECT_EQ(stored.at("assembledSha256"), sha256File(file.string())) << stored;
    EXPECT_EQ(stored.at("chunks").size(), 4U) << stored;
    // Push needs no tunnel: the JSON file says so with the default type.
    const auto written = Json::parse(test::readFile(json));
    EXPECT_EQ(written.at("link"), link->link);
    EXPECT_EQ(written.at("file_size"), 3 * MiB + 17);
    EXPECT_EQ(written.at("upload_mode"), "server");
    EXPECT_EQ(written.at("tunnel_type"), "default");
    EXPECT_EQ(written.at("user").at("email"), EMAIL);
  }
}

// The chunk fails on every attempt: the others stop, and the same run pulls with a new uid; the
// service fetches the file in ranges, after a one-byte probe, through the relay.
TEST_F(UploadRun, AChunkFailingForGoodFallsBackToAPullThroughTheRelay) {
  configure({{"chunkSize", MiB}, {"failChunk", {{"index", 1}, {"times", -1}, {"status", 500}}}});
  configure({{"pull",
              {{"caFile", relay->caFile().string()},
               {"connectTo", {{"*.r1.test:443", "127.0.0.1:" + std::to_string(relay->port())}}},
               {"ranges", MiB},
               {"probe", true}}}});
  const auto file = dir_.file("fallback.bin", patternBytes(3 * MiB + 5));
  const auto result = upload(file);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(containsInOrder(splitLines(result.out), {"Chunk #1 attempt 5 failed (FINAL): HTTP error 500 for chunk 1",
                                                       "Retrying...", SHARE_LINE}))
      << result.out;
  const auto link = serviceLinkIn(result.out);
  ASSERT_TRUE(link) << result.out;

  const auto announced = expectPushThenPull(*link);
  ASSERT_EQ(announced.size(), 2U);
  EXPECT_NE(announced[0].first, announced[1].first);
  EXPECT_FALSE(record(announced[0].first).at("ended").get<bool>());

  const auto pulled = record(link->uid);
  EXPECT_TRUE(pulled.at("pullError").is_null()) << pulled;
  EXPECT_EQ(pulled.at("pulledSha256"), sha256File(file.string())) << pulled;
  // The link the service was given is the relay's, not the one it printed.
  const std::string shareLink = pulled.at("link");
  EXPECT_TRUE(std::regex_match(shareLink, std::regex(R"(https://\d+\.r1\.test/)" + link->uid))) << shareLink;
  EXPECT_EQ(pulled.at("pullRequests").size(), 5U) << pulled;
  EXPECT_EQ(result.out.find(shareLink), std::string::npos) << result.out;
}

// A refused announcement ("success" false) fails the push at once; only the exact "True" forbids the pull.
TEST_F(UploadRun, NoRetryStopsAfterTheFailedPush) {
  struct Case {
    const char* value;
    int status;
    std::size_t announcements;
  };
  const Case cases[] = {{"True", 1, 1}, {"true", 0, 2}};
  const auto file = dir_.file("refused.bin", patternBytes(64 * 1024));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    service().clearRequests();
    service().clearFaults();
    service().addFault({{"path", "/api/upload"},
                        {"status", 200},
                        {"body", {{"success", false}, {"message", "Storage is busy"}}},
                        {"times", 1}});
    const auto result = upload(file, {}, {{"UPLOAD_NO_RETRY", c.value}});
    EXPECT_EQ(result.status, c.status) << result.out << result.err;
    const auto lines = splitLines(result.out);
    EXPECT_TRUE(containsInOrder(lines, {"Server temporarily cannot process this file: Storage is busy"})) << result.out;
    EXPECT_EQ(announcements().size(), c.announcements);
    if (c.status == 1) {
      EXPECT_TRUE(containsInOrder(lines, {"Oops, something went wrong: Upload failed"})) << result.out;
      EXPECT_EQ(result.out.find("Retrying..."), std::string::npos) << result.out;
      EXPECT_FALSE(serviceLinkIn(result.out)) << result.out;
    } else {
      EXPECT_TRUE(containsInOrder(lines, {"Retrying...", SHARE_LINE})) << result.out;
      ASSERT_TRUE(serviceLinkIn(result.out)) << result.out;
      EXPECT_EQ(record(serviceLinkIn(result.out)->uid).at("pulledSha256"), sha256File(file.string()));
    }
  }
  service().clearFaults();
}

TEST_F(UploadRun, UploadMethodPullStartsTheTunnelAtOnce) {
  const auto file = dir_.file("pulled.bin", patternBytes(200 * 1024 + 3));
  const auto json = dir_.path() / "pull.json";
  const auto result = upload(file, {"--json", json.string()}, {{"UPLOAD_METHOD", "pull"}});
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_TRUE(containsInOrder(splitLines(result.out),
                              {"UPLOAD_METHOD environment variable detected, using pull method to upload.",
                               "Establishing tunnel connection...", SHARE_LINE}))
      << result.out;
  const auto link = serviceLinkIn(result.out);
  ASSERT_TRUE(link) << result.out;
  ASSERT_EQ(announcements().size(), 1U);
  EXPECT_EQ(announcements()[0].second, "pull");
  const auto pulled = record(link->uid);
  EXPECT_EQ(pulled.at("pulledSha256"), sha256File(file.string())) << pulled;
  const auto written = Json::parse(test::readFile(json));
  EXPECT_EQ(written.at("link"), link->link);
  EXPECT_EQ(written.at("tunnel_type"), "default");
}

// What a run prints when nothing was stored: no link, no settings line, no storage time.
void expectNoLinkBlock(const std::string& out) {
  EXPECT_EQ(out.find(SHARE_LINE), std::string::npos) << out;
  EXPECT_EQ(out.find("/settings"), std::string::npos) << out;
  EXPECT_EQ(out.find("Your file will be stored"), std::string::npos) << out;
}

// The service never gets to the file; the share stops first, by the time-out or because the tunnel
// went away. Nothing was stored: the run fails with the reason instead of handing out no link.
TEST_F(UploadRun, APullTheServiceNeverFetchedFailsTheRun) {
  configure({{"pull", {{"fetch", false}}}});
  const auto file = dir_.file("never.bin", patternBytes(1000));
  const std::string failure = "Upload failed: The share ended before the service had fetched the file";
  {
    SCOPED_TRACE("time-out");
    const auto result = upload(file, {"--timeout", "2"}, {{"UPLOAD_METHOD", "pull"}});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(
        containsInOrder(splitLines(result.out), {"Timeout (2 seconds) reached. Shutting down server.", failure}))
        << result.out;
    expectNoLinkBlock(result.out);
  }
  {
    SCOPED_TRACE("tunnel lost");
    service().clearRequests();
    LoopbackRelay own({"r1.test", ca->path(), "secret of r1", {}});
    auto env = environment(storage->path(), own.port());
    env["UPLOAD_METHOD"] = "pull";
    Child tvx({tvxBinary(), "--cli", "share", file.string(), "--upload", "3 hours"}, env);
    // Announced: the tunnel is up and the server about to serve.
    ASSERT_TRUE(test::eventually([] { return !announcements().empty(); }, 60s)) << tvx.out() << tvx.err();
    own.kill();
    EXPECT_EQ(tvx.wait(60s), 1) << tvx.out() << tvx.err();
    EXPECT_TRUE(containsInOrder(tvx.outLines(), {"Tunnel connection lost: the link no longer works.", failure}))
        << tvx.out();
    expectNoLinkBlock(tvx.out());
  }
}

TEST_F(UploadRun, WithoutALoginNothingIsAnnounced) {
  TempDir empty("tvx-upload-no-login");
  const auto file = dir_.file("any.bin", "content");
  auto env = environment(empty.path());
  const auto result = run({tvxBinary(), "--cli", "share", file.string(), "--upload"}, env, 60s);
  EXPECT_EQ(result.status, 1) << result.out << result.err;
  EXPECT_TRUE(
      containsInOrder(splitLines(result.out),
                      {"Oops, something went wrong: You need to use this feature after login. (Please run tvx login)"}))
      << result.out;
  EXPECT_TRUE(announcements().empty());
}

// Ctrl+C while chunks are on their way (the service holds each one): the push stops, the run ends
// as interrupted, and no pull follows.
TEST_F(UploadRun, CtrlCDuringAPushEndsTheRunWithoutAPull) {
  configure({{"chunkSize", MiB}, {"chunkDelayMs", 10000}});
  const auto file = dir_.file("held.bin", patternBytes(2 * MiB + 1));
  auto tvx = start(file);
  ASSERT_TRUE(tvx->waitForLineContaining("] Uploading to server", 30s)) << tvx->out() << tvx->err();
  ASSERT_TRUE(test::eventually([] { return !requestsTo("/upload/chunk").empty(); }, 10s)) << tvx->out();
  tvx->signal(SIGINT);
  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out() << tvx->err();
  const auto lines = tvx->outLines();
  EXPECT_TRUE(containsInOrder(lines, {"Upload cancelled by user.", "", "Exiting on user request (Ctrl+C)..."}))
      << tvx->out();
  EXPECT_EQ(tvx->out().find("Retrying..."), std::string::npos) << tvx->out();
  EXPECT_FALSE(serviceLinkIn(tvx->out())) << tvx->out();
  const auto announced = announcements();
  ASSERT_EQ(announced.size(), 1U);
  EXPECT_EQ(announced[0].second, "push");
  EXPECT_TRUE(requestsTo("/api/upload/end").empty());
}

// Ctrl+C after the service has fetched the file, while it keeps answering "processing": the run
// ends as interrupted with status 0 and no link.
TEST_F(UploadRun, CtrlCDuringAPullEndsTheRunWithStatusZero) {
  configure({{"processingRounds", 100000}});
  const auto file = dir_.file("pulled.bin", patternBytes(300 * 1024));
  auto tvx = start(file, {{"UPLOAD_METHOD", "pull"}});
  ASSERT_TRUE(tvx->waitForLineContaining("Finish uploading, please still wait a moment", 60s))
      << tvx->out() << tvx->err();
  tvx->signal(SIGINT);
  EXPECT_EQ(tvx->wait(30s), 0) << tvx->out() << tvx->err();
  EXPECT_TRUE(containsInOrder(tvx->outLines(), {"", "Exiting on user request (Ctrl+C)..."})) << tvx->out();
  EXPECT_FALSE(serviceLinkIn(tvx->out())) << tvx->out();
  EXPECT_EQ(tvx->out().find(SHARE_LINE), std::string::npos) << tvx->out();
  ASSERT_EQ(announcements().size(), 1U);
  const auto pulled = record(announcements()[0].first);
  EXPECT_EQ(pulled.at("pulledSha256"), sha256File(file.string())) << pulled;
}

// The service announces an empty file with size zero, which a push cannot start from: the push
// fails before any chunk, and the pull delivers the file (or, with no retry, the run fails).
TEST_F(UploadRun, AnEmptyFileIsPulledNotPushed) {
  const auto file = dir_.file("empty.bin", "");
  {
    SCOPED_TRACE("fallback allowed");
    const auto result = upload(file);
    ASSERT_EQ(result.status, 0) << result.out << result.err;
    EXPECT_EQ(result.out.find("Start to upload file."), std::string::npos) << result.out;
    EXPECT_TRUE(containsInOrder(splitLines(result.out), {"Retrying...", SHARE_LINE})) << result.out;
    const auto link = serviceLinkIn(result.out);
    ASSERT_TRUE(link) << result.out;
    expectPushThenPull(*link);
    const auto pulled = record(link->uid);
    EXPECT_TRUE(pulled.at("pullError").is_null()) << pulled;
    EXPECT_EQ(pulled.at("pulledSha256"), sha256File(file.string())) << pulled;
  }
  {
    SCOPED_TRACE("no retry");
    service().clearRequests();
    const auto result = upload(file, {}, {{"UPLOAD_NO_RETRY", "True"}});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    EXPECT_TRUE(
        containsInOrder(splitLines(result.out), {"Oops, something went wrong: Missing required upload parameters"}))
        << result.out;
    EXPECT_EQ(announcements().size(), 1U);
    EXPECT_FALSE(serviceLinkIn(result.out)) << result.out;
  }
}

// The chunks all arrived but the service will not call the file ready: with no retry allowed the
// run fails with the verification failure.
TEST_F(UploadRun, AReadinessFailureDuringAPushFailsTheRun) {
  struct Case {
    const char* name;
    const char* readyStatus;
    bool refused;
    const char* printed;
  };
  const Case cases[] = {{"status fail", "fail", false, "failed explicitly."},
                        {"success false", "ok", true, "returned success=false. Response: Not yet"}};
  const auto file = dir_.file("unready.bin", patternBytes(100 * 1024));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().clearRequests();
    service().clearFaults();
    configure({{"readyStatus", c.readyStatus}});
    if (c.refused) {
      service().addFault({{"path", "/api/upload/valid"},
                          {"status", 200},
                          {"body", {{"success", false}, {"message", "Not yet"}}},
                          {"times", 1}});
    }
    const auto result = upload(file, {}, {{"UPLOAD_NO_RETRY", "True"}});
    EXPECT_EQ(result.status, 1) << result.out << result.err;
    const auto lines = splitLines(result.out);
    ASSERT_EQ(announcements().size(), 1U);
    const std::string uid = announcements()[0].first;
    EXPECT_TRUE(containsInOrder(lines, {"Server validation for UID " + uid + " " + c.printed,
                                        "Oops, something went wrong: Server verification failed"}))
        << result.out;
    EXPECT_EQ(result.out.find("Retrying..."), std::string::npos) << result.out;
    EXPECT_FALSE(serviceLinkIn(result.out)) << result.out;
    EXPECT_TRUE(record(uid).at("ended").get<bool>());
  }
  service().clearFaults();
}

}  // namespace
}  // namespace tvx::e2e
