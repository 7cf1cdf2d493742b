// The page and the signalling endpoints through the real download server, with a scripted manager
// where the answers must be exact and the real one where the wiring matters.
#include <algorithm>
#include <cstdlib>
#include <future>
#include <regex>

#include <gtest/gtest.h>

#include "ServerFixture.h"
#include "core/FileDigest.h"
#include "core/codec/SpacedJson.h"
#include "support/Environment.h"
#include "webrtc/WebRTCManager.h"

namespace tvx {
namespace {

using namespace tvx::test;

// The server fills in the two placeholders and puts the share's uid in place of each "uid=****"
// marker, as the expected body in PageIsFilledInOnEveryPageRoute shows. The const lines are where
// the tests read the server's switches: DEBUG, DISABLE_WEBRTC, SERVER_DEBUG and STUN_SERVERS.
const char* const TEMPLATE =
    "<title>{{file_name}}</title><script>const DEBUG = false;\nconst DISABLE_WEBRTC = false;\n"
    "const SERVER_DEBUG = false;\nconst STUN_SERVERS = [];\nconst UID = \"uid=****\"; const SIZE = {{file_size}}; // "
    "uid=****\n</script>";

// Answers as told and remembers what it was asked.
class ScriptedManager : public WebRTCManagerInterface {
 public:
  void closeWebRTC() override {}
  nlohmann::ordered_json createOffer(std::shared_ptr<const SharedFile> file, SizeFormatter formatter,
                                     const std::string& browserHint) override {
    // The mutex guards the recorded vectors, which requests on the server thread append to.
    std::lock_guard lock(mutex);
    // Only whether a formatter is set is kept, as hasFormatter.
    offers.push_back({file->path().string(), file->size(), browserHint, static_cast<bool>(formatter)});
    // The offer is recorded before the throw, so a failed request still shows in offers. The
    // server answers the throw with 500 and puts the message in its status line.
    if (failOffer) throw std::runtime_error("no pipeline");
    return {{"type", "offer"}, {"sdp", "v=0\r\n"}, {"peerId", "0123456789abcdef0123456789abcdef"}};
  }
  std::string setAnswer(const nlohmann::json& answer) override { return record("answer", answer); }
  std::string addCandidate(const nlohmann::json& candidate) override { return record("candidate", candidate); }
  std::string notifyDownloadComplete(const nlohmann::json& notification) override {
    return record("complete", notification);
  }
  std::optional<nlohmann::ordered_json> getCandidates(const std::string& peerId) override {
    // Unknown peers throw before the lock is taken. For "known", each poll pops the front of the
    // queue: one queued candidate gives 200 once and then 204.
    if (peerId != "known") throw std::out_of_range("Unknown peer");
    std::lock_guard lock(mutex);
    if (queue.empty()) return std::nullopt;
    auto candidate = queue.front();
    queue.erase(queue.begin());
    return candidate;
  }

  // One entry per createOffer call, holding what the server passed.
  struct Offer {
    std::string path;
    std::uint64_t size;
    std::string browser;
    bool hasFormatter;
  };
  std::mutex mutex;
  std::vector<Offer> offers;
  std::vector<std::pair<std::string, nlohmann::json>> posts;
  std::vector<nlohmann::ordered_json> queue;
  bool failOffer = false;

 private:
  // Every post is recorded before the "boom" check, so failing posts are counted too; that is why
  // five posts are expected below. Only a body whose peerId is "known" answers "OK", and every
  // other body answers "skip".
  std::string record(const std::string& what, const nlohmann::json& body) {
    std::lock_guard lock(mutex);
    posts.emplace_back(what, body);
    if (body.is_object() && body.contains("boom")) throw std::runtime_error("manager failed");
    return body.is_object() && body.value("peerId", "") == "known" ? "OK" : "skip";
  }
};

class PageEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These switches change the page's const lines or open the debug log route. Tests that need
    // them set them before start().
    for (const char* name : {"JS_DEBUG", "JS_LOG_TO_SERVER_DEBUG", "DISABLE_WEBRTC"}) env_.unset(name);
    env_.set("TVX_STUN_SERVERS", "");  // whatever the build's list, the page's expected text has none
  }
  // Only a started server has a thread to join. shutdown comes first, so start() returns and the
  // join does not block.
  void TearDown() override {
    if (server_) {
      server_->shutdown();
      thread_.join();
    }
  }

  // A server whose page is TEMPLATE; the manager is the scripted one unless another kind is given.
  void start(bool enableWebRTC = true, WebRTCManagerClass managerClass = {}) {
    // The template is written before the server is made. MissingTemplateIsAnError500 deletes it
    // after start and gets a 500, which shows it is read per request.
    writeFile(folder_.resourceDir / "static" / "index.html", TEMPLATE);
    if (!managerClass)
      managerClass = [this](LoggerCallback, DownloadCallback) -> std::shared_ptr<WebRTCManagerInterface> {
        return manager_;
      };
    server_ = createServer({.directory = folder_.shareDir,
                            .file = "data.bin",
                            .sharedFile = sharedFile_,
                            .uid = UID,
                            .domain = "example.test",
                            .webRTCManagerClass = managerClass,
                            .enableWebRTC = enableWebRTC,
                            .resourceDir = folder_.resourceDir});
    thread_ = std::thread([this] { server_->start(); });
  }
  Response get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    // Each GET carries the browser agent, which the offer tests see as the hint "chrome".
    headers.emplace_back("User-Agent", BROWSER_AGENT);
    return exchange(server_->port(), requestText("GET", target, headers));
  }
  Response post(const std::string& target, const std::string& body) {
    // Posts carry no User-Agent, so the debug log reports "User-Agent: Unknown".
    return exchange(server_->port(), requestText("POST", target, {{"Content-Type", "application/json"}}, body));
  }
  // The real manager on loopback.
  static WebRTCManagerClass realManager(WebRTCOptions options = {}) {
    // No ICE servers and only the loopback address, so the real manager gathers its candidates
    // locally.
    options.iceServers = std::vector<std::string>{};
    options.localAddresses = {"127.0.0.1"};
    return [options](LoggerCallback print, DownloadCallback counted) -> std::shared_ptr<WebRTCManagerInterface> {
      return std::make_shared<WebRTCManager>(std::move(print), std::move(counted), options);
    };
  }
  // The page's answer names its type first, then its length (the download route keeps its own order).
  static bool typeBeforeLength(const Response& page) {
    // headerNames keeps the order the headers arrived in; the page writes "Content-type" with a
    // lower-case t.
    const auto names = page.headerNames();
    const auto type = std::find(names.begin(), names.end(), "Content-type");
    return type != names.end() && type + 1 != names.end() && type[1] == "Content-Length";
  }
  static std::string disableLine(const Response& page) {
    // Reduces a page to whether its DISABLE_WEBRTC line was turned true.
    return page.body.find("const DISABLE_WEBRTC = true;") != std::string::npos ? "off" : "on";
  }

  ScopedEnv env_;
  ShareFolder folder_;
  std::shared_ptr<SharedFile> sharedFile_;  // none: the server opens the file
  std::shared_ptr<ScriptedManager> manager_ = std::make_shared<ScriptedManager>();
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

TEST_F(PageEndpointTest, PageIsFilledInOnEveryPageRoute) {
  start();
  const std::string uid = UID;
  // Both bare roots, with and without the uid, and the static path with and without it, must all
  // give the same filled page. 1000 is the size of the default shared file.
  for (const std::string& target : std::vector<std::string>{"/" + uid + "/", "/" + uid, "/", "/static/index.html",
                                                            "/" + uid + "/static/index.html"}) {
    SCOPED_TRACE(target);
    const auto page = get(target);
    ASSERT_EQ(page.status(), 200);
    EXPECT_EQ(page.header("Content-type"), "text/html");
    EXPECT_EQ(page.header("Content-Length"), std::to_string(page.body.size()));
    EXPECT_TRUE(typeBeforeLength(page));
    EXPECT_EQ(page.body,
              "<title>data.bin</title><script>const DEBUG = false;\nconst DISABLE_WEBRTC = false;\n"
              "const SERVER_DEBUG = false;\nconst STUN_SERVERS = [];\nconst UID = \"Ab3dE6gH\"; const SIZE = 1000; // "
              "Ab3dE6gH\n"
              "</script>");
  }
}

TEST_F(PageEndpointTest, ForcedRelayTurnsWebRTCOffUnlessTheLinkSaysOtherwise) {
  // With WebRTC off on the server, any webrtc value other than "off" turns it back on, even
  // "maybe".
  start(/*enableWebRTC=*/false);
  EXPECT_EQ(disableLine(get("/" + std::string(UID) + "/")), "off");
  EXPECT_EQ(disableLine(get("/" + std::string(UID) + "/?webrtc=on")), "on");
  EXPECT_EQ(disableLine(get("/" + std::string(UID) + "/?webrtc=maybe")), "on");
  // debug=SERVER turns on SERVER_DEBUG only; DEBUG stays false.
  const auto debug = get("/" + std::string(UID) + "/?debug=SERVER&webrtc=off");
  EXPECT_NE(debug.body.find("const SERVER_DEBUG = true;"), std::string::npos);
  EXPECT_NE(debug.body.find("const DEBUG = false;"), std::string::npos);
}

TEST_F(PageEndpointTest, EnvironmentSwitchesReachThePage) {
  // With DISABLE_WEBRTC set in the environment, "maybe" no longer turns WebRTC on but "1" does.
  // JS_DEBUG turns on DEBUG.
  env_.set("DISABLE_WEBRTC", "True");
  env_.set("JS_DEBUG", "True");
  start();
  const auto page = get("/" + std::string(UID) + "/?webrtc=maybe");
  EXPECT_EQ(disableLine(page), "off");
  EXPECT_NE(page.body.find("const DEBUG = true;"), std::string::npos);
  EXPECT_EQ(disableLine(get("/" + std::string(UID) + "/?webrtc=1")), "on");
}

// The recipient's browser asks the same STUN servers as the sharer's side, from the one setting.
TEST_F(PageEndpointTest, PageCarriesTheSharersStunServers) {
  start();
  const auto stunLine = [this] {
    const std::string body = get("/" + std::string(UID) + "/").body;
    const auto from = body.find("const STUN_SERVERS");
    return from == std::string::npos ? body : body.substr(from, body.find('\n', from) - from);
  };
  struct Case {
    std::optional<std::string> setting;
    std::string line;
  };
  const Case cases[] = {
      {"", "const STUN_SERVERS = [];"},
      {" stun:one.test:3478 ;; stun:two.test:19302;",
       R"(const STUN_SERVERS = ["stun:one.test:3478", "stun:two.test:19302"];)"},
      {"stun:\"</script>", R"(const STUN_SERVERS = ["stun:\"\u003c/script\u003e"];)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.setting);
    // The setting changes between requests on one running server, so the page reads it per
    // request.
    env_.set("TVX_STUN_SERVERS", c.setting);
    EXPECT_EQ(stunLine(), c.line);
  }
}

TEST_F(PageEndpointTest, PageAnswersRangesLikeTheDownload) {
  start();
  const std::string whole = get("/" + std::string(UID) + "/").body;
  const auto size = std::to_string(whole.size());
  struct Case {
    std::string range;
    int status;
    std::string body;
    std::optional<std::string> contentRange;
  };
  // The page takes ranges like the download does. An end beyond the page is clamped:
  // "bytes=5-99999" gives bytes 5 to size-1. A start beyond the end gives 416. A reversed range
  // does not parse and is ignored, giving the whole page with 200.
  const Case cases[] = {
      {"bytes=0-9", 206, whole.substr(0, 10), "bytes 0-9/" + size},
      {"bytes=10-", 206, whole.substr(10), "bytes 10-" + std::to_string(whole.size() - 1) + "/" + size},
      {"bytes=5-99999", 206, whole.substr(5), "bytes 5-" + std::to_string(whole.size() - 1) + "/" + size},
      {"bytes=99999-", 416, "", std::nullopt},
      {"bytes=5-3", 200, whole, std::nullopt},  // does not parse: ignored
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    const auto page = get("/" + std::string(UID) + "/", {{"Range", c.range}});
    EXPECT_EQ(page.status(), c.status);
    EXPECT_EQ(page.body, c.body);
    EXPECT_EQ(page.header("Content-Range"), c.contentRange);
    if (c.status != 416) {
      EXPECT_TRUE(typeBeforeLength(page));
    }
  }
}

TEST_F(PageEndpointTest, MissingTemplateIsAnError500) {
  start();
  fs::remove(folder_.resourceDir / "static" / "index.html");
  const auto page = get("/" + std::string(UID) + "/");
  EXPECT_EQ(page.status(), 500);
  EXPECT_NE(page.statusLine.find("Unable to read the page template"), std::string::npos) << page.statusLine;
}

TEST_F(PageEndpointTest, OfferIsTheManagersAnswerInTheSpacedJsonForm) {
  start();
  // The manager's ordered_json is written in insertion order with ": " and ", " spacing.
  const auto offer = get("/" + std::string(UID) + "/offer");
  ASSERT_EQ(offer.status(), 200);
  EXPECT_EQ(offer.header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(offer.body, R"({"type": "offer", "sdp": "v=0\r\n", "peerId": "0123456789abcdef0123456789abcdef"})");
  ASSERT_EQ(manager_->offers.size(), 1u);
  EXPECT_EQ(manager_->offers[0].path, (folder_.shareDir / "data.bin").string());
  EXPECT_EQ(manager_->offers[0].size, 1000u);
  EXPECT_EQ(manager_->offers[0].browser, "chrome");
  EXPECT_TRUE(manager_->offers[0].hasFormatter);

  manager_->failOffer = true;
  const auto failed = get("/" + std::string(UID) + "/offer");
  EXPECT_EQ(failed.status(), 500);
  EXPECT_NE(failed.statusLine.find("no pipeline"), std::string::npos);
}

TEST_F(PageEndpointTest, CandidatePollingStatuses) {
  start();
  // One candidate is queued, so the two "known" polls below give 200 and then 204, in that order.
  manager_->queue.push_back(
      {{"candidate", "candidate:1 1 UDP 7 127.0.0.1 9 typ host"}, {"sdpMid", "0"}, {"sdpMLineIndex", 0}});
  struct Case {
    std::string query;
    int status;
    std::string statusText;
    std::string body;
  };
  const Case cases[] = {
      {"", 404, "Missing peer parameter", ""},
      {"?peer=", 404, "Missing peer parameter", ""},
      {"?peer=stranger", 404, "Unknown peer", ""},
      {"?peer=known", 200, "OK",
       R"({"candidate": "candidate:1 1 UDP 7 127.0.0.1 9 typ host", "sdpMid": "0", "sdpMLineIndex": 0})"},
      {"?peer=known", 204, "No Content", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto answer = get("/" + std::string(UID) + "/candidate" + c.query);
    EXPECT_EQ(answer.status(), c.status);
    EXPECT_NE(answer.statusLine.find(c.statusText), std::string::npos) << answer.statusLine;
    if (c.status != 404) {
      EXPECT_EQ(answer.body, c.body);
    }
  }
}

TEST_F(PageEndpointTest, PostsPassTheBodyAndAnswerInPlainText) {
  start();
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string text;
  };
  // The empty /complete body reaches the manager as an empty object (posts[3]), which has no
  // peerId and so answers "skip". The "boom" body makes the manager throw, giving 500.
  const Case cases[] = {
      {"/answer", R"({"peerId": "known", "type": "answer", "sdp": "v=0"})", 200, "OK"},
      {"/candidate", R"({"peerId": "stranger", "candidate": "x"})", 200, "skip"},
      {"/complete", R"({"peerId": "known"})", 200, "OK"},
      {"/complete", "", 200, "skip"},
      {"/answer", R"({"boom": 1})", 500, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    const auto answer = post("/" + std::string(UID) + c.path, c.body);
    EXPECT_EQ(answer.status(), c.status);
    if (c.status == 200) {
      EXPECT_EQ(answer.body, c.text);
      EXPECT_EQ(answer.header("Content-Type"), "text/plain; charset=utf-8");
    } else {
      EXPECT_NE(answer.statusLine.find("manager failed"), std::string::npos);
    }
  }
  // Five posts are recorded, the failing one included, because record stores each body before it
  // can throw.
  ASSERT_EQ(manager_->posts.size(), 5u);
  EXPECT_EQ(manager_->posts[0].first, "answer");
  EXPECT_EQ(manager_->posts[0].second.at("sdp"), "v=0");
  EXPECT_TRUE(manager_->posts[3].second.is_object() && manager_->posts[3].second.empty());
}

TEST_F(PageEndpointTest, DebugLogPrintsAndGreetsEachSessionOnce) {
  // The route exists only with this switch. Each message prints with its timestamp, its category
  // (CLIENT when none is given) and the first eight characters of the session id. The first
  // message of a session also prints its User-Agent line, only once.
  env_.set("JS_LOG_TO_SERVER_DEBUG", "True");
  start();
  PrintCapture capture;
  const std::string path = "/" + std::string(UID) + "/debug/log";
  const auto first =
      post(path, R"({"category": "WEBRTC", "message": "hello", "timestamp": "T1", "sessionId": "abcdefghijk"})");
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.body, R"({"status": "success"})");
  post(path, R"({"message": "again", "sessionId": "abcdefghijk"})");
  EXPECT_EQ(capture.count("[T1] [CLIENT-DEBUG] [WEBRTC] [Session:abcdefgh] hello"), 1);
  EXPECT_EQ(capture.count("[] [CLIENT-DEBUG] [CLIENT] [Session:abcdefgh] again"), 1);
  EXPECT_EQ(capture.count("[CLIENT-DEBUG] [INFO] [Session:abcdefgh] User-Agent: Unknown"), 1);

  // A non-string sessionId makes the handler fail with 500, and the reason says so.
  const auto bad = post(path, R"({"sessionId": 5})");
  EXPECT_EQ(bad.status(), 500);
  EXPECT_NE(bad.statusLine.find("Debug log handler error: "), std::string::npos) << bad.statusLine;
}

TEST_F(PageEndpointTest, FileSumIsServedOnlyUnderTheUidAndNeverForHead) {
  start();
  const std::string sha = "/" + std::string(UID) + "/sha256";
  const auto sum = get(sha);
  ASSERT_EQ(sum.status(), 200);
  EXPECT_EQ(sum.header("Content-Type"), "application/json; charset=utf-8");
  // The sum is the file's own SHA-256 as hex, computed here independently for comparison.
  EXPECT_EQ(sum.body, R"({"sha256": ")" + *fileSha256Hex((folder_.shareDir / "data.bin").string()) + R"("})");
  // HEAD on the sum is refused, and so is the sum without the uid in front.
  EXPECT_EQ(exchange(server_->port(), requestText("HEAD", sha, {{"User-Agent", BROWSER_AGENT}})).status(), 403);
  EXPECT_EQ(get("/sha256").status(), 403);
}

TEST_F(PageEndpointTest, PublishedFileSumIsServedWithoutHashingTheFileAgain) {
  start();
  // 64 'a's cannot be the data file's sum, so getting them back shows the server used the
  // published value and did not hash the file again.
  const std::string published(64, 'a');  // not the file's: only the published sum can give it
  server_->publishSha256(published);
  EXPECT_EQ(get("/" + std::string(UID) + "/sha256").body, R"({"sha256": ")" + published + R"("})");
}

// The share sums its file once: the link block asks first, and the page gets that same sum.
TEST_F(PageEndpointTest, ThePagesSumIsTheOneTheShareComputed) {
  // The test opens the file itself and hands it to the server. The link-block subscriber and the
  // page then share one SharedFile, which is hashed only once.
  sharedFile_ = SharedFile::open(folder_.shareDir / "data.bin");
  std::promise<std::string> linkBlock;
  const auto subscription = sharedFile_->onSha256([&](const std::string& hex) { linkBlock.set_value(hex); });
  start();
  const auto sum = get("/" + std::string(UID) + "/sha256");
  EXPECT_EQ(sum.body, R"({"sha256": ")" + linkBlock.get_future().get() + R"("})");
  EXPECT_EQ(sharedFile_->timesHashed(), 1);
}

TEST_F(PageEndpointTest, DebugLogRouteNeedsTheEnvironmentSwitch) {
  start();
  // Without JS_LOG_TO_SERVER_DEBUG the route is 404, even with debug=server in the query.
  EXPECT_EQ(post("/" + std::string(UID) + "/debug/log?debug=server", "{}").status(), 404);
}

TEST_F(PageEndpointTest, RealManagerBehindTheEndpoints) {
  start(true, realManager());
  // Each offer gets a fresh 32-character lowercase hex peer id. The sdp advertises a 262144-byte
  // message size.
  const auto first = nlohmann::json::parse(get("/" + std::string(UID) + "/offer").body);
  const auto second = nlohmann::json::parse(get("/" + std::string(UID) + "/offer").body);
  const std::regex id("^[0-9a-f]{32}$");
  ASSERT_TRUE(std::regex_match(first.at("peerId").get<std::string>(), id));
  EXPECT_NE(first.at("peerId"), second.at("peerId"));
  EXPECT_NE(first.at("sdp").get<std::string>().find("a=max-message-size:262144"), std::string::npos);
  // A poll straight after the offer may or may not find a gathered candidate yet, so 200 and 204
  // are both accepted.
  const int polled = get("/" + std::string(UID) + "/candidate?peer=" + first.at("peerId").get<std::string>()).status();
  EXPECT_TRUE(polled == 200 || polled == 204) << polled;
  // The real manager answers "skip" for a peer it does not know.
  EXPECT_EQ(post("/" + std::string(UID) + "/complete", R"({"peerId": "feedface"})").body, "skip");
  EXPECT_EQ(post("/" + std::string(UID) + "/answer", R"({"peerId": ")" + first.at("peerId").get<std::string>() + "\"}")
                .status(),
            500)
      << "an answer without sdp is an error";
}

TEST_F(PageEndpointTest, OffersBeyondTheWaitingLimitAreTurnedAwayFor503) {
  WebRTCOptions options;
  // Two unanswered offers fill the limit, so the third is refused with 503. The refusal carries a
  // Retry-After between 1 and 30 seconds and the count of waiting offers.
  options.maxWaitingOffers = 2;
  start(true, realManager(options));
  const std::string path = "/" + std::string(UID) + "/offer";
  EXPECT_EQ(get(path).status(), 200);
  EXPECT_EQ(get(path).status(), 200);
  const auto refused = get(path);
  EXPECT_EQ(refused.statusLine, "HTTP/1.1 503 Service Unavailable");
  const int retryAfter = std::stoi(refused.header("Retry-After").value_or("0"));
  EXPECT_GE(retryAfter, 1);
  EXPECT_LE(retryAfter, 30);
  EXPECT_EQ(refused.body, "2 offers are waiting for their browsers\n");
}

TEST_F(PageEndpointTest, DeeplyNestedBodiesAreRefusedAndTheServerCarriesOn) {
  start(true, realManager());
  // A signalling body whose "x" member makes it `levels` deep in all.
  auto nested = [](std::size_t levels) {
    // The outer object is one level and the brackets add levels-1 more. For example, nested(3) is
    // {"peerId": "feedface", "x": [[]]}, three levels deep.
    return R"({"peerId": "feedface", "x": )" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  std::string objects;  // 200,000 levels, never closed: 1,000,000 bytes, under the body limit
  for (int i = 0; i < 200000; ++i) objects += R"({"a":)";
  std::string closedObjects;  // as deep as fits under the body limit when closed
  for (int i = 0; i < 150000; ++i) closedObjects += R"({"a":)";
  // 150,000 openers of 5 bytes each, a "1", then 150,000 closing braces make 900,001 bytes.
  closedObjects += "1" + std::string(150000, '}');
  struct Case {
    const char* what;
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"200,000 arrays", std::string(200000, '[') + std::string(200000, ']'), 400},
      {"200,000 open objects", objects, 400},
      {"150,000 objects", closedObjects, 400},
      {"one level too deep", nested(MAX_EXTERNAL_JSON_DEPTH + 1), 400},
      {"as deep as allowed", nested(MAX_EXTERNAL_JSON_DEPTH), 200},
  };
  for (const char* route : {"/answer", "/candidate", "/complete"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route) + " " + c.what);
      const auto answer = post("/" + std::string(UID) + route, c.body);
      EXPECT_EQ(answer.status(), c.status) << answer.statusLine;
      if (c.status == 200) {
        EXPECT_EQ(answer.body, "skip");
      }
    }
  }
  // After all the refused bodies, the server must still answer a normal post.
  EXPECT_EQ(post("/" + std::string(UID) + "/complete", R"({"peerId": "feedface"})").body, "skip");
}

}  // namespace
}  // namespace tvx
