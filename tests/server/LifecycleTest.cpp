// Server lifecycle: binding, time-out, shutdown from several threads, the WebRTC manager hand-off.
#include <atomic>

#include "ServerFixture.h"
#include "server/DownloadHandler.h"

namespace tvx::test {
namespace {

// Every route in these tests sits under this prefix, a slash and the share's uid, so U +
// "/download" is the download route.
const std::string U = std::string("/") + UID;

// Its answers are fixed so the signalling test can predict each status and body. It keeps the two
// callbacks the server hands it so tests can call them directly, and it counts closeWebRTC calls.
class FakeManager : public WebRTCManagerInterface {
 public:
  FakeManager(LoggerCallback logger, DownloadCallback download)
      : logger(std::move(logger)), download(std::move(download)) {}
  void closeWebRTC() override { ++closeCalls; }
  nlohmann::ordered_json createOffer(std::shared_ptr<const SharedFile> file, SizeFormatter,
                                     const std::string& browserHint) override {
    // The sdp carries the browser hint and the file size so a test can see both reached the
    // manager. A Chrome agent and a 1000-byte file give "v=0 chrome 1000", and the peerId is the
    // file's path.
    return {{"type", "offer"},
            {"sdp", "v=0 " + browserHint + " " + std::to_string(file->size())},
            {"peerId", file->path().string()}};
  }
  std::string setAnswer(const nlohmann::json& answer) override {
    // The signalling test expects the server to answer this throw with a 500.
    if (!answer.contains("sdp")) throw std::runtime_error("'sdp'");
    return "OK";
  }
  std::string addCandidate(const nlohmann::json&) override { return "skip"; }
  std::string notifyDownloadComplete(const nlohmann::json&) override { return "OK"; }
  // Each outcome maps to a status. "known" gives a candidate (200), "fresh" gives nothing yet
  // (204), and any other peer throws out_of_range, which the server answers with 404 and the
  // reason "Unknown peer".
  std::optional<nlohmann::ordered_json> getCandidates(const std::string& peerId) override {
    if (peerId == "known") return nlohmann::ordered_json{{"candidate", "end-of-candidates"}};
    if (peerId == "fresh") return std::nullopt;
    throw std::out_of_range("Unknown peer");
  }

  LoggerCallback logger;
  DownloadCallback download;
  // Atomic because several threads may call shutdown at once, as in the many-threads test.
  std::atomic<int> closeCalls{0};
};

// The factory kind() returns captures this, so the holder must outlive every server that calls it.
// Each call stores the manager it made, so after a server is built, manager is the one that server
// uses.
struct ManagerHolder {
  std::shared_ptr<FakeManager> manager;
  WebRTCManagerClass kind() {
    return [this](LoggerCallback logger, DownloadCallback download) {
      manager = std::make_shared<FakeManager>(std::move(logger), std::move(download));
      return manager;
    };
  }
};

// The running server already holds the port, so binding it again must throw system_error.
TEST(Lifecycle, SecondServerOnTheSamePortFails) {
  PrintCapture capture;
  RunningServer running;
  ShareFolder folder;
  EXPECT_THROW(createServer(ServerConfig{.directory = folder.shareDir,
                                         .file = "data.bin",
                                         .uid = UID,
                                         .domain = "d",
                                         .port = running.port(),
                                         .resourceDir = folder.resourceDir}),
               std::system_error);
  // The failed second server must not disturb the first one.
  EXPECT_EQ(running.get(U + "/download").status(), 200);
}

// The connections a share closed linger on its port (TIME_WAIT); a new share on the same --port
// must not have to wait for them.
TEST(Lifecycle, SamePortCanBeTakenAgainAtOnceAfterAShareEnds) {
  PrintCapture capture;
  ShareFolder folder;
  int port = 0;
  {
    // No port is given, so the server takes a free one; the test binds that same port again below.
    auto server = createServer(ServerConfig{.directory = folder.shareDir,
                                            .file = "data.bin",
                                            .uid = UID,
                                            .domain = "d",
                                            .resourceDir = folder.resourceDir});
    port = server->port();
    std::thread serving([&] { server->start(); });
    EXPECT_EQ(test::exchange(port, requestText("GET", U + "/download")).status(), 200);  // the server closed first
    // start() only returns once the loop ends, so the thread is joined after shutdown, not before.
    server->shutdown();
    serving.join();
  }
  // The port must come back as available straight away, despite the closed connections lingering
  // on it.
  EXPECT_EQ(getAvailablePort(port), port);
  auto again = createServer(ServerConfig{.directory = folder.shareDir,
                                         .file = "data.bin",
                                         .uid = UID,
                                         .domain = "d",
                                         .port = port,
                                         .resourceDir = folder.resourceDir});
  EXPECT_EQ(again->port(), port);
}

// The wait is bounded at 10 seconds so a timeout that never fires fails the test instead of
// hanging it. The elapsed-time check shows the server did not stop early, and the log line must
// appear exactly once.
TEST(Lifecycle, TimeoutStopsTheServerAfterItsLifetime) {
  PrintCapture capture;
  const auto begin = std::chrono::system_clock::now();
  RunningServer running({.timeout = 1});
  ASSERT_TRUE(running.waitFinished(std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::system_clock::now() - begin, std::chrono::seconds(1));
  EXPECT_EQ(capture.count("Timeout (1 seconds) reached. Shutting down server."), 1);
  EXPECT_TRUE(running.server().stopping());
}

// A deadline of now plus this many seconds lies beyond what the clock can hold. The server must
// not read the overflowed deadline as already past: it is still running after 700 ms, still
// serves, and logs no timeout.
TEST(Lifecycle, TimeoutBeyondTheClockRangeDoesNotEndTheServerAtOnce) {
  PrintCapture capture;
  RunningServer running({.timeout = 10'000'000'000});  // about 317 years
  EXPECT_FALSE(running.waitFinished(std::chrono::milliseconds(700)));
  EXPECT_EQ(running.get(U + "/download").status(), 200);
  EXPECT_EQ(capture.count("Timeout (10000000000 seconds) reached. Shutting down server."), 0);
}

// Six threads race to shut the server down. The loop must end, and the manager must be closed
// exactly once, not once per caller.
TEST(Lifecycle, ShutdownFromManyThreadsAtOnceEndsTheLoopOnce) {
  PrintCapture capture;
  ManagerHolder holder;
  RunningServer running({.managerClass = holder.kind()});
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) callers.emplace_back([&] { running.server().shutdown(); });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(running.waitFinished());
  EXPECT_EQ(holder.manager->closeCalls.load(), 1);
  running.server().shutdown();  // later calls return at once
}

TEST(Lifecycle, ShutdownBeforeServingDoesNotWaitAndServingThenEndsAtOnce) {
  PrintCapture capture;
  ShareFolder folder;
  auto server = createServer(ServerConfig{
      .directory = folder.shareDir, .file = "data.bin", .uid = UID, .domain = "d", .resourceDir = folder.resourceDir});
  // A shutdown asked for before start() makes start() return without serving.
  server->shutdown();
  server->start();  // returns: the shutdown was already asked for
  EXPECT_TRUE(server->stopping());
}

TEST(Lifecycle, DestroyingTheServerEndsOpenConnections) {
  PrintCapture capture;
  // 32 MiB is far more than the socket buffers hold, so the download cannot finish while the
  // client reads slowly.
  ShareFolder folder("big.bin", patternBytes(32 * 1024 * 1024, 2));
  auto server = createServer(ServerConfig{
      .directory = folder.shareDir, .file = "big.bin", .uid = UID, .domain = "d", .resourceDir = folder.resourceDir});
  std::thread serving([&] { server->start(); });
  RawClient idle(server->port());
  RawClient stalled(server->port());
  // A 4096-byte receive buffer keeps the client's window small, so the server's send blocks
  // partway through the file.
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.send(requestText("GET", U + "/download"));
  EXPECT_FALSE(stalled.readSome(1000).empty());  // the download has started and now stalls
  server->shutdown();
  serving.join();
  server.reset();  // must not wait for the idle client's time-out or the stalled download
  // The idle client sent nothing. The server's teardown closes its connection without writing a
  // byte, so reading to the end gives nothing.
  EXPECT_TRUE(idle.readAll().empty());
}

// maxDownloads = 1 means the one completion the manager reports through its download callback
// reaches the limit and ends the server. That shutdown closes the manager once.
TEST(Lifecycle, ManagerGetsTheCallbacksAndIsClosedOnShutdown) {
  PrintCapture capture;
  ManagerHolder holder;
  RunningServer running({.managerClass = holder.kind(), .maxDownloads = 1});
  // The manager is built while the server is built, before any request.
  ASSERT_TRUE(holder.manager);
  // The logger callback goes to the server's printing, which PrintCapture records.
  holder.manager->logger("from the manager");
  EXPECT_EQ(capture.count("from the manager"), 1);
  holder.manager->download();  // a completed WebRTC download
  EXPECT_TRUE(running.waitFinished());
  EXPECT_EQ(running.server().downloadCount(), 1);
  EXPECT_EQ(holder.manager->closeCalls.load(), 1);
}

TEST(Lifecycle, DefaultManagerKindIsUsedWhenNoneIsGiven) {
  PrintCapture capture;
  ManagerHolder holder;
  // The default kind is global state. The server lives in the inner block so it is destroyed
  // before the default is reset. The reset keeps later tests from calling a factory whose holder
  // has gone.
  setDefaultWebRTCManagerClass(holder.kind());
  {
    RunningServer running;
    EXPECT_TRUE(holder.manager);
    EXPECT_EQ(running.server().webRTC(), holder.manager);
  }
  setDefaultWebRTCManagerClass({});
}

// The signalling endpoints hand their bodies to the manager and answer in the page's JSON form.
struct SignalCase {
  const char* name;
  std::string method;
  std::string target;
  std::string body;
  int status;
  // An empty responseBody means the body is not checked, only the status.
  std::string responseBody;
};

TEST(Signalling, EndpointsTalkToTheManager) {
  // All cases run in order against one server and one FakeManager, each with a browser User-Agent.
  // The offer's body depends on the file path, so it is checked separately below.
  const std::vector<SignalCase> cases = {
      {"offer", "GET", U + "/offer", "", 200, ""},
      {"poll_missing_peer", "GET", U + "/candidate", "", 404, ""},
      {"poll_unknown_peer", "GET", U + "/candidate?peer=nobody", "", 404, ""},
      {"poll_fresh_peer", "GET", U + "/candidate?peer=fresh", "", 204, ""},
      {"poll_known_peer", "GET", U + "/candidate?peer=known", "", 200, R"({"candidate": "end-of-candidates"})"},
      {"answer", "POST", U + "/answer", R"({"peerId": "p", "sdp": "x", "type": "answer"})", 200, "OK"},
      {"answer_without_sdp", "POST", U + "/answer", R"({"peerId": "p"})", 500, ""},
      {"candidate", "POST", U + "/candidate", R"({"peerId": "p"})", 200, "skip"},
      {"complete", "POST", U + "/complete", "", 200, "OK"},
  };
  PrintCapture capture;
  ManagerHolder holder;
  RunningServer running({.managerClass = holder.kind()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r =
        exchange(running.port(), requestText(c.method, c.target, {{"User-Agent", BROWSER_AGENT}}, c.body));
    EXPECT_EQ(r.status(), c.status) << r.statusLine;
    if (!c.responseBody.empty()) {
      EXPECT_EQ(r.body, c.responseBody);
    }
  }
  const Response offer = exchange(running.port(), requestText("GET", U + "/offer", {{"User-Agent", BROWSER_AGENT}}));
  EXPECT_EQ(offer.header("Content-Type"), "application/json; charset=utf-8");
  // "chrome" is the hint taken from BROWSER_AGENT, and 1000 is the size of ShareFolder's default
  // file.
  EXPECT_EQ(offer.body, R"({"type": "offer", "sdp": "v=0 chrome 1000", "peerId": ")" +
                            running.server().filePath().string() + "\"}");
  // The reason phrase tells the two 404s apart: a missing parameter, or the manager's out_of_range
  // message.
  EXPECT_EQ(exchange(running.port(), requestText("GET", U + "/candidate")).statusLine,
            "HTTP/1.1 404 Missing peer parameter");
  EXPECT_EQ(exchange(running.port(), requestText("GET", U + "/candidate?peer=x")).statusLine,
            "HTTP/1.1 404 Unknown peer");
}

}  // namespace
}  // namespace tvx::test
