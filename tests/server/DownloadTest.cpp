// Ranged file delivery: statuses, headers, bytes, download counting and the download hooks.
#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <set>

#include "ServerFixture.h"
#include "server/DownloadHandler.h"

namespace tvx::test {
namespace {

const std::string U = std::string("/") + UID;
using namespace std::chrono_literals;

struct RangeCase {
  const char* name;
  std::optional<std::string> range;  // the "Range" header, or none
  int status;
  std::size_t first = 0;  // expected bytes [first, first + length)
  std::size_t length = 0;
  std::string contentRange = "";  // expected "Content-Range", empty: no header
  bool counted = false;           // a download: the response ends with the file's last byte
  std::string started = "";       // the sharer's line on how much of the file the response carries
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

std::vector<RangeCase> rangeCases() {
  return {
      {"no_range", std::nullopt, 200, 0, 1000, "bytes 0-999/1000", true, "started, 1K"},
      {"open_from_zero", "bytes=0-", 206, 0, 1000, "bytes 0-999/1000", true, "started, 1K"},
      {"middle", "bytes=100-199", 206, 100, 100, "bytes 100-199/1000", false,
       "started, 100 Bytes of 1K from 100 Bytes"},
      {"first_byte", "bytes=0-0", 206, 0, 1, "bytes 0-0/1000", false, "started, 1 Bytes of 1K from 0 Bytes"},
      {"open_from_100", "bytes=100-", 206, 100, 900, "bytes 100-999/1000", true, "started at 100 Bytes of 1K"},
      {"last_beyond_end", "bytes=500-99999", 206, 500, 500, "bytes 500-999/1000", true, "started at 500 Bytes of 1K"},
      {"last_byte", "bytes=999-999", 206, 999, 1, "bytes 999-999/1000", true, "started at 999 Bytes of 1K"},
      {"text_before_unit", "xbytes=10-19", 206, 10, 10, "bytes 10-19/1000", false,
       "started, 10 Bytes of 1K from 10 Bytes"},
      {"first_at_size", "bytes=1000-", 416},
      {"suffix", "bytes=-500", 416},
      {"several_ranges", "bytes=0-1,5-6", 416},
      {"last_before_first", "bytes=5-3", 416},
      {"last_zero_after_first", "bytes=5-0", 416},
      {"other_unit", "items=0-5", 416},
      {"blank", " ", 416},
      {"space_inside", "bytes= 0-5", 416},
      {"huge_number", "bytes=99999999999999999999999-", 416},
  };
}

bool printedLineMatches(const PrintCapture& capture, const std::string& pattern) {
  const std::regex wanted(pattern);
  const auto lines = capture.lines();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return std::regex_match(line, wanted); });
}

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, SendsTheRequestedBytesAndCountsOnlyDeliveries) {
  const RangeCase& c = GetParam();
  PrintCapture capture;
  RunningServer running;
  std::vector<std::pair<std::string, std::string>> headers;
  if (c.range) headers.emplace_back("Range", *c.range);
  const Response r = running.get(U + "/download", headers);
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.status(), c.status);
  // The start hook runs whatever the range.
  const auto lines = capture.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("] Downloading by user") != std::string::npos; }),
            1);
  if (c.status == 416) {
    EXPECT_EQ(r.statusLine, "HTTP/1.1 416 Requested Range Not Satisfiable");
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.header("Content-Range"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(running.server().downloadCount(), 0);
    return;
  }
  EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length));
  EXPECT_EQ(r.header("Content-Range"), c.contentRange);
  EXPECT_TRUE(r.body == running.content().substr(c.first, c.length));
  // The sharer sees the part of the file this response carries, and that it arrived whole.
  const std::string recipient = R"(Recipient #\d+ \(relay, unknown\): )";
  EXPECT_TRUE(eventually([&] { return printedLineMatches(capture, recipient + "finished, .*"); })) << capture.text();
  EXPECT_TRUE(printedLineMatches(capture, recipient + c.started)) << capture.text();
  EXPECT_TRUE(
      printedLineMatches(capture, recipient + "finished, " + formatSize(static_cast<double>(c.length)) + " in .*"))
      << capture.text();
  // A probe or one segment of several is not a download; the part that reaches the end is.
  if (c.counted)
    EXPECT_TRUE(eventually([&] { return running.server().downloadCount() == 1; }));
  else
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(running.server().downloadCount(), c.counted ? 1 : 0);
  EXPECT_EQ(capture.count("File sending is complete. Please wait for the recipient to finish downloading before you "
                          "close the application.\n"),
            c.counted ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Ranges, RangeTest, ::testing::ValuesIn(rangeCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// A range across the boundary of the first chunk comes from two reads and stops exactly at its end.
TEST(Download, RangeAcrossChunkBoundaryIsExact) {
  PrintCapture capture;
  RunningServer running({.content = patternBytes(DOWNLOAD_CHUNK + 1000, 3)});
  const std::size_t first = DOWNLOAD_CHUNK - 5;
  const Response r =
      running.get(U + "/download", {{"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(first + 10)}});
  EXPECT_EQ(r.status(), 206);
  EXPECT_EQ(r.body.size(), 11u);
  EXPECT_TRUE(r.body == running.content().substr(first, 11));
}

TEST(Download, LargeFileArrivesWhole) {
  PrintCapture capture;
  RunningServer running({.content = patternBytes(5 * 1024 * 1024 + 17, 5)});
  const Response r = running.get(U + "/download");
  EXPECT_EQ(r.status(), 200);
  EXPECT_TRUE(r.body == running.content());
  EXPECT_TRUE(
      capture.waitFor("File sending is complete. Please wait for the recipient to finish downloading "
                      "before you close the application.\n"));
}

TEST(Download, EmptyFileIsADownloadToo) {
  PrintCapture capture;
  RunningServer running({.content = ""});
  const Response r = running.get(U + "/download");
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.header("Content-Length"), "0");
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(eventually([&] { return running.server().downloadCount() == 1; }));
}

TEST(Download, NameIsPercentEncodedInTheDisposition) {
  PrintCapture capture;
  RunningServer running({.fileName = "my file ä.txt", .content = "hello"});
  const Response r = running.get(U + "/download");
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=my%20file%20%C3%A4.txt");
  EXPECT_EQ(r.header("Content-type"), "text/plain");
  const Response head = exchange(running.port(), requestText("HEAD", U + "/download"));
  EXPECT_EQ(head.header("Content-Disposition"), "attachment; filename=my%20file%20%C3%A4.txt");
}

TEST(Download, HeadSendsHeadersOnlyAndCountsNothing) {
  PrintCapture capture;
  RunningServer running;
  const Response r = exchange(running.port(), requestText("HEAD", U + "/download", {{"Range", "bytes=0-9"}}));
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_FALSE(r.header("Content-Range"));
  EXPECT_EQ(r.body, "");
  const std::vector<std::string> expected = {"Date",          "Content-Length", "Content-type", "Content-Disposition",
                                             "Last-Modified", "Accept-Ranges",  "ETag"};
  EXPECT_EQ(r.headerNames(), expected);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(running.server().downloadCount(), 0);
}

// The shared file gone or unreadable while the share runs: the recipient gets an error status
// instead of an empty reply, and the sharer one line that says why, however many requests fail.
struct LostFileCase {
  const char* name;
  std::function<void(const fs::path&)> spoil;
  int status;
  std::string reason;  // what the sharer is told the file system said
};

class LostFileTest : public ::testing::TestWithParam<LostFileCase> {};

TEST_P(LostFileTest, RecipientGetsAnErrorAndTheSharerOneLine) {
  const LostFileCase& c = GetParam();
  PrintCapture capture;
  RunningServer running;
  c.spoil(running.server().filePath());
  const std::string line =
      "The shared file can no longer be read (" + c.reason + "), so recipients cannot download it.";
  for (const auto& [method, target] : {std::pair{"GET", U + "/download"}, std::pair{"GET", U},
                                       std::pair{"HEAD", U + "/download"}, std::pair{"GET", U + "/download"}}) {
    SCOPED_TRACE(std::string(method) + " " + target);
    const Response r = exchange(running.port(), requestText(method, target));
    EXPECT_EQ(r.status(), c.status) << r.raw;
    // Nothing of the sharer's folders reaches the recipient.
    EXPECT_EQ(r.raw.find(running.folder().root.string()), std::string::npos) << r.raw;
  }
  EXPECT_EQ(capture.count(line), 1) << capture.text();
  EXPECT_EQ(capture.text().find("User closes the connection"), std::string::npos) << capture.text();
  EXPECT_EQ(running.server().downloadCount(), 0);
  EXPECT_FALSE(running.finished());
}

INSTANTIATE_TEST_SUITE_P(SharedFile, LostFileTest,
                         ::testing::Values(LostFileCase{"removed", [](const fs::path& p) { fs::remove(p); }, 410,
                                                        "No such file or directory"},
                                           LostFileCase{"replaced_by_a_folder",
                                                        [](const fs::path& p) {
                                                          fs::remove(p);
                                                          fs::create_directory(p);
                                                        },
                                                        500, "Is a directory"}),
                         [](const auto& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Counting and the maximum
// ---------------------------------------------------------------------------
TEST(DownloadCount, SecondDownloadReachesTheMaximumAndStopsTheServer) {
  PrintCapture capture;
  RunningServer running({.maxDownloads = 2});
  EXPECT_EQ(running.get(U + "/download").status(), 200);
  EXPECT_TRUE(eventually([&] { return running.server().downloadCount() == 1; }));
  EXPECT_FALSE(running.finished());
  // A ranged request that reaches the file's end is a download too.
  EXPECT_EQ(running.get(U + "/download", {{"Range", "bytes=990-"}}).status(), 206);
  EXPECT_TRUE(running.waitFinished());
  EXPECT_EQ(capture.count("Maximum downloads (2) reached. Shutting down server."), 1);
  EXPECT_TRUE(running.server().stopping());
}

// A recipient that fetches the file in several ranged requests at once (a download manager): the
// segment that ends with the file's last byte reaches the maximum, yet the others still arrive
// whole, no new download starts meanwhile, and the sharer is told once.
TEST(DownloadCount, MaximumLetsTheRangesInFlightFinish) {
  PrintCapture capture;
  // Segments larger than the socket buffers, so that a reader who holds back keeps its response open.
  const std::size_t part = 16 * 1024 * 1024;
  const std::size_t size = 4 * part;
  RunningServer running({.content = patternBytes(size, 4), .maxDownloads = 1});
  auto rangeOf = [&](std::size_t i) {
    return "bytes=" + std::to_string(i * part) + "-" + std::to_string((i + 1) * part - 1);
  };
  // Three segments whose readers hold back, so that their responses are in flight.
  std::vector<std::unique_ptr<RawClient>> slow;
  std::vector<std::string> received;
  for (std::size_t i = 0; i < 3; ++i) {
    slow.push_back(std::make_unique<RawClient>(running.port(), 20.0, 4096));
    ASSERT_TRUE(slow.back()->send(requestText("GET", U + "/download", {{"Range", rangeOf(i)}})));
    received.push_back(slow.back()->readSome(1000));
  }
  const Response last = running.get(U + "/download", {{"Range", rangeOf(3)}});
  EXPECT_EQ(last.status(), 206);
  EXPECT_TRUE(capture.waitFor("Maximum downloads (1) reached. Shutting down server."));
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(running.finished());
  const Response late = running.get(U + "/download", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(late.status(), 503) << late.raw;

  for (std::size_t i = 0; i < 3; ++i) {
    const Response r = parseResponse(received[i] + slow[i]->readAll());
    EXPECT_EQ(r.status(), 206);
    EXPECT_TRUE(r.body == running.content().substr(i * part, part)) << "segment " << i << ": " << r.body.size();
  }
  EXPECT_TRUE(running.waitFinished());
  // One file, one download: the other segments do not count.
  EXPECT_EQ(running.server().downloadCount(), 1);
  EXPECT_EQ(capture.count("Maximum downloads (1) reached. Shutting down server."), 1) << capture.text();
}

// A recipient that holds a response open without reading does not keep the share alive: the wait
// for the responses in flight is bounded.
TEST(DownloadCount, ResponsesInFlightHaveABoundedGrace) {
  PrintCapture capture;
  RunningServer running(
      {.content = patternBytes(32 * 1024 * 1024, 5), .maxDownloads = 1, .limits = {.inFlightGrace = 1.0}});
  RawClient stalled(running.port(), 20.0, 4096);
  ASSERT_TRUE(stalled.send(requestText("GET", U + "/download")));
  EXPECT_FALSE(stalled.readSome(1000).empty());
  const std::string lastBytes = "bytes=" + std::to_string(32 * 1024 * 1024 - 100) + "-";
  EXPECT_EQ(running.get(U + "/download", {{"Range", lastBytes}}).status(), 206);
  EXPECT_TRUE(capture.waitFor("Letting the downloads in progress finish first."));
  const auto reached = std::chrono::steady_clock::now();
  EXPECT_TRUE(running.waitFinished(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - reached, 900ms);
  EXPECT_EQ(running.server().downloadCount(), 1);
}

// A download manager's probe of the first byte, and the segments before the last, leave a
// one-download share open for the file itself; the segment that ends with the last byte ends it.
TEST(DownloadCount, OnlyThePartThatReachesTheEndEndsAOneDownloadShare) {
  PrintCapture capture;
  RunningServer running({.maxDownloads = 1});
  for (const char* part : {"bytes=0-0", "bytes=0-499"}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(running.get(U + "/download", {{"Range", part}}).status(), 206);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(running.finished());
    EXPECT_EQ(running.server().downloadCount(), 0);
  }
  EXPECT_EQ(running.get(U + "/download", {{"Range", "bytes=500-"}}).status(), 206);
  EXPECT_TRUE(running.waitFinished());
  EXPECT_EQ(running.server().downloadCount(), 1);
}

// The whole of a 3 MiB response fits in the sockets' buffers, so the server has handed all of it
// over long before the recipient has read it: one that goes away at 44 % has no file, whether it
// resets the connection or just closes it with the rest unread. It can try again.
TEST(DownloadCount, ARecipientThatLeavesBeforeTheEndHasNotDownloaded) {
  constexpr std::size_t SIZE = 3 * 1024 * 1024;
  for (const bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    PrintCapture capture;
    RunningServer running({.content = patternBytes(SIZE, 6), .maxDownloads = 1});
    {
      RawClient client(running.port());
      ASSERT_TRUE(client.send(requestText("GET", U + "/download")));
      EXPECT_GE(client.readSome(SIZE * 44 / 100).size(), SIZE * 44 / 100);
      std::this_thread::sleep_for(100ms);  // the rest arrives and stays unread
      if (reset) client.abort();
    }
    EXPECT_TRUE(capture.waitFor("\nConnection disconnected, wait retrying.\n")) << capture.text();
    EXPECT_TRUE(printedLineMatches(capture, R"(Recipient #\d+ \(relay, unknown\): cancelled at \d+%.*)"))
        << capture.text();
    EXPECT_FALSE(printedLineMatches(capture, R"(Recipient #\d+ \(relay, unknown\): finished.*)")) << capture.text();
    EXPECT_EQ(capture.count("File sending is complete. Please wait for the recipient to finish downloading before you "
                            "close the application.\n"),
              0);
    EXPECT_EQ(running.server().downloadCount(), 0);
    EXPECT_FALSE(running.finished());
    const Response again = running.get(U + "/download");
    EXPECT_TRUE(again.body == running.content());
    EXPECT_TRUE(running.waitFinished());
  }
}

TEST(DownloadCount, ConcurrentCallersCrossTheMaximumOnce) {
  PrintCapture capture;
  RunningServer running({.maxDownloads = 50});
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      for (int k = 0; k < 10; ++k) running.server().doAfterDownload();
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(running.server().downloadCount(), 80);
  EXPECT_TRUE(running.waitFinished());
  // Downloads that end after the maximum still count, but the sharer is told once.
  EXPECT_EQ(capture.count("Maximum downloads (50) reached. Shutting down server."), 1);
}

TEST(DownloadCount, UnlimitedNeverStops) {
  PrintCapture capture;
  RunningServer running({.maxDownloads = 0});
  for (int i = 0; i < 5; ++i) running.server().doAfterDownload();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(running.finished());
  EXPECT_EQ(running.get(U + "/download").status(), 200);
}

// ---------------------------------------------------------------------------
// Hooks of derived handler kinds
// ---------------------------------------------------------------------------
class RefusingHandler : public DownloadHandler {
 public:
  using DownloadHandler::DownloadHandler;
  void _handleStartDownloadActions(std::uint64_t) override { throw PermissionDeniedError("no more"); }
};

class UncountedHandler : public DownloadHandler {
 public:
  using DownloadHandler::DownloadHandler;
  void _handlePostDownloadActions(std::uint64_t size) override { flushPrint("custom post " + std::to_string(size)); }
};

TEST(DownloadHooks, StartHookRefusalGives403AndNothingElse) {
  PrintCapture capture;
  RunningServer running({.handlerClass = handlerClassOf<RefusingHandler>()});
  const Response r = running.get(U + "/download");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.header("Content-Length"));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(running.server().downloadCount(), 0);
}

TEST(DownloadHooks, PostHookThatSkipsTheBaseDoesNotCount) {
  PrintCapture capture;
  RunningServer running({.handlerClass = handlerClassOf<UncountedHandler>()});
  const Response r = running.get(U + "/download", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(r.status(), 206);
  // The post hook gets the full size even for a part of the file.
  EXPECT_TRUE(capture.waitFor("custom post 1000"));
  EXPECT_EQ(running.server().downloadCount(), 0);
}

TEST(DownloadHooks, RunTimeLayersWrapTheKindBelowInOrder) {
  PrintCapture capture;
  std::vector<std::string> calls;
  std::mutex callsMutex;
  auto record = [&](const std::string& what) {
    std::lock_guard lock(callsMutex);
    calls.push_back(what);
  };
  DownloadHookLayer inner;
  inner.start = [&](DownloadHandler&, std::uint64_t size, const std::function<void(std::uint64_t)>& base) {
    record("inner start");
    base(size);
  };
  DownloadHookLayer outer;
  outer.start = [&](DownloadHandler&, std::uint64_t size, const std::function<void(std::uint64_t)>& base) {
    record("outer start");
    base(size);
  };
  outer.post = [&](DownloadHandler&, std::uint64_t size, const std::function<void(std::uint64_t)>& base) {
    record("outer post " + std::to_string(size));
    base(size);
  };
  outer.setup = [&](DownloadHandler& handler) {
    handler.postPathMap["/ping"] = [&handler](const nlohmann::json&) { handler._sendBytes("pong"); };
  };
  auto kind = deriveHandlerClass(deriveHandlerClass(handlerClassOf<UncountedHandler>(), inner), outer);
  RunningServer running({.handlerClass = kind});
  EXPECT_EQ(running.get(U + "/download").status(), 200);
  EXPECT_TRUE(capture.waitFor("custom post 1000"));
  {
    std::lock_guard lock(callsMutex);
    const std::vector<std::string> expected = {"outer start", "inner start", "outer post 1000"};
    EXPECT_EQ(calls, expected);
  }
  EXPECT_EQ(exchange(running.port(), requestText("POST", U + "/ping")).body, "pong");
}

// A kind that adds a HEAD route also makes that raw path forbidden, for every method.
class ShutdownRouteHandler : public DownloadHandler {
 public:
  using DownloadHandler::DownloadHandler;
  void setup() override {
    headPathMap["/shutdown"] = [this] { _handleForbiddenHead(); };
    postPathMap["/shutdown"] = [this](const nlohmann::json& body) {
      if (body.contains("message")) server().setError();
      _sendBytes(R"({"success": true})", "application/json");
    };
    DownloadHandler::setup();
  }
};

TEST(DownloadHooks, AddedRoutesAndTheErrorFlag) {
  PrintCapture capture;
  RunningServer running({.handlerClass = handlerClassOf<ShutdownRouteHandler>()});
  EXPECT_EQ(exchange(running.port(), requestText("POST", "/shutdown")).status(), 403);
  EXPECT_EQ(exchange(running.port(), requestText("HEAD", U + "/shutdown")).status(), 403);
  const Response ok = exchange(running.port(), requestText("POST", U + "/shutdown", {}, R"({"message": "boom"})"));
  EXPECT_EQ(ok.body, R"({"success": true})");
  EXPECT_FALSE(running.finished());
  running.server().shutdown();
  EXPECT_TRUE(running.waitFinished());
  EXPECT_TRUE(running.startRaised());
}

// ---------------------------------------------------------------------------
// A shared file that changes during the share
// ---------------------------------------------------------------------------
constexpr const char* CHANGED_LINE =
    "The shared file has changed since the share started, so recipients can no longer download it. Share it "
    "again to send the new version.";

void overwriteStart(const fs::path& path, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);  // in place, no truncation
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

struct EditCase {
  const char* name;
  std::function<void(const fs::path&)> edit;
};

// Whatever the edit, a resumed or new download gets 410 instead of a mix of two versions.
TEST(ChangedFile, IsRefusedAndTheSharerIsToldOnce) {
  const std::vector<EditCase> edits = {
      {"same_size_new_bytes", [](const fs::path& p) { overwriteStart(p, "changed"); }},
      {"appended", [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; }},
      {"only_the_time", [](const fs::path& p) { fs::last_write_time(p, fs::last_write_time(p) + 1s); }},
      {"replaced_keeping_size_and_time",
       [](const fs::path& p) {
         const fs::path other = p.string() + ".new";
         writeFile(other, patternBytes(1000, 42));
         fs::last_write_time(other, fs::last_write_time(p));
         fs::rename(other, p);
       }},
  };
  for (const auto& c : edits) {
    SCOPED_TRACE(c.name);
    PrintCapture capture;
    RunningServer running;
    EXPECT_EQ(running.get(U + "/download", {{"Range", "bytes=0-499"}}).status(), 206);
    c.edit(running.server().filePath());
    const Response resumed = running.get(U + "/download", {{"Range", "bytes=500-"}});
    EXPECT_EQ(resumed.statusLine, "HTTP/1.1 410 The shared file has changed");
    EXPECT_EQ(running.get(U + "/download").status(), 410);
    EXPECT_EQ(exchange(running.port(), requestText("HEAD", U + "/download")).status(), 410);
    EXPECT_EQ(capture.count(CHANGED_LINE), 1);
    EXPECT_EQ(running.server().downloadCount(), 0);
  }
}

// RFC 9110: a range applies only to the version the client names; any other validator gets the whole file.
TEST(ChangedFile, IfRangeMustNameThisVersion) {
  PrintCapture capture;
  RunningServer running;
  const std::string etag = running.get(U + "/download").header("ETag").value_or("?");
  struct Case {
    std::string ifRange;
    std::string range;
    int status;
  };
  const std::vector<Case> cases = {
      {etag, "bytes=100-199", 206},
      {"\"" + etag + "\"", "bytes=100-199", 206},
      {etag, "bytes=5-3", 416},
      {"\"another\"", "bytes=100-199", 200},
      {"W/\"" + etag + "\"", "bytes=100-199", 200},
      {"Sat, 01 Jan 2000 00:00:00 GMT", "bytes=100-199", 200},
      {"\"another\"", "bytes=5-3", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ifRange + " " + c.range);
    const Response r = running.get(U + "/download", {{"Range", c.range}, {"If-Range", c.ifRange}});
    EXPECT_EQ(r.status(), c.status);
    if (c.status == 200) {
      EXPECT_TRUE(r.body == running.content());
      EXPECT_EQ(r.header("Content-Range"), "bytes 0-999/1000");
    } else if (c.status == 206) {
      EXPECT_TRUE(r.body == running.content().substr(100, 100));
    }
  }
}

// The validator names the file's version, not the process: a share restarted on the same
// unchanged file keeps its recipients' resumes (If-Range), and any change gives another one.
TEST(ChangedFile, ETagStaysForTheSameVersionAcrossShares) {
  PrintCapture capture;
  ShareFolder folder;
  const fs::path file = folder.shareDir / "data.bin";
  const auto etagOfANewShare = [&] {
    auto server =
        createServer({.directory = folder.shareDir, .file = "data.bin", .uid = UID, .resourceDir = folder.resourceDir});
    std::thread serving([&] { server->start(); });
    const Response r = exchange(server->port(), requestText("HEAD", U + "/download"));
    server->shutdown();
    serving.join();
    return r.header("ETag").value_or("none");
  };
  const std::string first = etagOfANewShare();
  EXPECT_EQ(etagOfANewShare(), first) << "the same file, unchanged";
  struct Case {
    const char* name;
    std::function<void()> edit;
  };
  const std::vector<Case> edits = {
      {"touched", [&] { fs::last_write_time(file, fs::last_write_time(file) + 1s); }},
      {"copied_over_with_the_same_bytes_and_time",
       [&] {
         const auto time = fs::last_write_time(file);
         fs::copy_file(file, file.string() + ".copy");
         fs::last_write_time(file.string() + ".copy", time);
         fs::rename(file.string() + ".copy", file);
       }},
  };
  std::set<std::string> seen = {first};
  for (const auto& c : edits) {
    SCOPED_TRACE(c.name);
    c.edit();
    EXPECT_TRUE(seen.insert(etagOfANewShare()).second);
  }
}

// A file rewritten in place while it is being sent: the recipient gets a cut download, not a mix.
TEST(ChangedFile, EditDuringTheTransferCutsIt) {
  PrintCapture capture;
  RunningServer running({.content = patternBytes(32 * 1024 * 1024, 8)});
  RawClient client(running.port(), 10.0, 4096);
  ASSERT_TRUE(client.send(requestText("GET", U + "/download")));
  std::string received = client.readSome(100000);
  overwriteStart(running.server().filePath(), "changed");
  received += client.readAll();
  const Response r = parseResponse(received);
  EXPECT_EQ(r.status(), 200);
  EXPECT_LT(r.body.size(), running.content().size());
  EXPECT_TRUE(capture.waitFor(CHANGED_LINE));
  EXPECT_TRUE(capture.waitFor("\nUser closes the connection, please try again.\n"));
  EXPECT_TRUE(printedLineMatches(capture, R"(Recipient #\d+ \(relay, unknown\): failed at \d+%: )"
                                          R"(The shared file changed while being sent.*)"))
      << capture.text();
  EXPECT_EQ(running.server().downloadCount(), 0);
}

// ---------------------------------------------------------------------------
// A recipient that goes away
// ---------------------------------------------------------------------------
TEST(Download, ClientDisconnectingMidDownloadIsNotCounted) {
  PrintCapture capture;
  RunningServer running({.content = patternBytes(64 * 1024 * 1024, 9)});
  {
    RawClient client(running.port());
    int small = 4096;
    ::setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(client.send(requestText("GET", U + "/download")));
    EXPECT_GE(client.readSome(100000).size(), 100000u);
    client.abort();
  }
  EXPECT_TRUE(capture.waitFor("\nConnection disconnected, wait retrying.\n"));
  // The sharer reads that this recipient went away, and how far it got.
  EXPECT_TRUE(printedLineMatches(capture, R"(Recipient #\d+ \(relay, unknown\): cancelled at \d+%)")) << capture.text();
  EXPECT_EQ(running.server().downloadCount(), 0);
  // The server keeps serving.
  const Response r = running.get(U + "/download", {{"Range", "bytes=0-99"}});
  EXPECT_EQ(r.status(), 206);
  EXPECT_TRUE(r.body == running.content().substr(0, 100));
}

}  // namespace
}  // namespace tvx::test
