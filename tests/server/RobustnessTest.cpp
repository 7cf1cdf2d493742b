// Bad input, path traversal against the static fallback, many idle connections.
#include <memory>

#include "ServerFixture.h"

namespace tvx::test {
namespace {

const std::string U = std::string("/") + UID;

struct BadInputCase {
  const char* name;
  std::string raw;
  int status;  // 0: the server answers nothing and just closes
  std::string logPart = "";
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

std::vector<BadInputCase> badInputCases() {
  const std::string longTarget = "/" + std::string(70 * 1024, 'a');
  std::string manyHeaders = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 5000; ++i) manyHeaders += "X-Filler-" + std::to_string(i) + ": value\r\n";
  manyHeaders += "\r\n";
  return {
      {"garbage_request_line", "HELLO\r\n\r\n", 400},
      {"missing_version", "GET /\r\n\r\n", 400},
      {"bad_version", "GET / HTTX/1.1\r\n\r\n", 400},
      {"space_in_header_name", "GET / HTTP/1.1\r\nBad Header: x\r\n\r\n", 400},
      {"control_character_in_target", std::string("GET /a\x01 HTTP/1.1\r\n\r\n"), 400},
      {"oversized_request_line", "GET " + longTarget + " HTTP/1.1\r\n\r\n", 431},
      {"oversized_headers", manyHeaders, 431},
      {"content_length_not_a_number", "POST " + U + "/answer HTTP/1.1\r\nContent-Length: abc\r\n\r\n", 0,
       "Invalid Content-Length"},
      {"content_length_negative", "POST " + U + "/answer HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 0},
      {"non_json_post_body", "POST " + U + "/answer HTTP/1.1\r\nContent-Length: 9\r\n\r\nnot json!", 0, "parse error"},
      {"non_json_post_body_unknown_route", "POST " + U + "/zzz HTTP/1.1\r\nContent-Length: 1\r\n\r\n{", 0},
      {"body_over_limit", "POST " + U + "/answer HTTP/1.1\r\nContent-Length: 2000000\r\n\r\n", 413},
      {"body_shorter_than_announced", "POST " + U + "/answer HTTP/1.1\r\nContent-Length: 100\r\n\r\n{}", 0},
      {"unknown_method", "BREW " + U + "/download HTTP/1.1\r\n\r\n", 501},
      {"options_method", "OPTIONS * HTTP/1.1\r\n\r\n", 501},
      {"http_2_version", "GET / HTTP/2.0\r\n\r\n", 400},
      {"only_request_line_then_close", "GET / HTTP/1.1\r\n", 0},
      {"nothing_then_close", "", 0},
  };
}

class BadInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInputTest, AnswersWithAnErrorOrNothingAndKeepsServing) {
  const BadInputCase& c = GetParam();
  PrintCapture capture;
  LogCapture logs;
  RunningServer running;
  Response r;
  {
    RawClient client(running.port());
    ASSERT_TRUE(client.connected());
    client.send(c.raw);
    ::shutdown(client.fd(), SHUT_WR);  // the request ends here
    r = parseResponse(client.readAll());
  }
  if (c.status == 0) {
    EXPECT_TRUE(r.raw.empty()) << r.raw.substr(0, 200);
  } else {
    EXPECT_EQ(r.status(), c.status) << r.statusLine;
    EXPECT_EQ(r.header("ETag"), running.get(U + "/download").header("ETag"));
  }
  if (!c.logPart.empty()) {
    EXPECT_TRUE(logs.waitFor(c.logPart, std::chrono::seconds(5))) << c.logPart;
  }
  const Response after = running.get(U + "/download");
  EXPECT_EQ(after.status(), 200);
  EXPECT_TRUE(after.body == running.content());
}

INSTANTIATE_TEST_SUITE_P(BadInput, BadInputTest, ::testing::ValuesIn(badInputCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// A "Range" of 35,000 digits once exhausted the connection thread's stack on any GET path.
TEST(BadInput, RangeOfThirtyFiveThousandDigitsIsRefusedNotFatal) {
  PrintCapture capture;
  RunningServer running;
  const std::string range = "bytes=" + std::string(35000, '7') + "-";
  const Response download = running.get(U + "/download", {{"Range", range}});
  EXPECT_EQ(download.status(), 416);
  // Other paths parse the header as well and ignore it.
  EXPECT_EQ(running.get("/static/assets/sw.js", {{"Range", range}}).status(), 200);
  EXPECT_EQ(running.get(U + "/download").status(), 200);
}

// Nothing outside the resource folder's "static" tree, no folder, no link that leads out.
TEST(StaticFallback, TraversalCorpusNeverLeavesTheStaticFolder) {
  PrintCapture capture;
  RunningServer running;
  const std::vector<std::string> corpus = {
      "/static/../secret.txt",
      "/static/./../secret.txt",
      "/static/%2e%2e/secret.txt",
      "/static/%2E%2E/secret.txt",
      "/static/..%2fsecret.txt",
      "/static/%2e%2e%2fsecret.txt",
      "/static/assets/..%2f..%2fsecret.txt",
      "/static/assets/%2e%2e/%2e%2e/secret.txt",
      "/static/..%5csecret.txt",
      "/static/%5c..%5csecret.txt",
      "/static/..\\secret.txt",
      "/static/link-out/secret.txt",
      "/static/file-link",
      "/static/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/%2e%2e/etc/hostname",
      "/secret.txt",
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      U + "/static/../secret.txt",
      U + "/secret.txt",
      "//secret.txt",
      "/static//" + std::string("..") + "/secret.txt",
      "/static/secret.txt%00.html",
      "/static/index.html%00",
      "/static/",
      "/static",
      "/static/assets",
      "/static/assets/",
      "/static/link-out",
      "/static/link-out/",
      "/etc/passwd",
      "/static/../../../../../../etc/passwd",
      "http://127.0.0.1/static/../secret.txt",
  };
  for (const auto& target : corpus) {
    for (const std::string method : {"GET", "HEAD"}) {
      const Response r = exchange(running.port(), requestText(method, target));
      // A target the parser already refuses (400) is as good as "not found".
      EXPECT_TRUE(r.status() == 404 || r.status() == 400) << method << " " << target << " -> " << r.statusLine;
      EXPECT_EQ(r.raw.find(SECRET_TEXT), std::string::npos) << target;
      EXPECT_EQ(r.raw.find("<a href"), std::string::npos) << target;  // never a folder listing
    }
  }
  // The assets themselves are still there.
  EXPECT_EQ(running.get("/static/assets/sw.js").status(), 200);
  EXPECT_EQ(running.get("/static/assets/%73w.js").status(), 200);
}

// Many clients that connect and say nothing, up to the cap, do not keep a real recipient from downloading.
TEST(Connections, ThreeHundredIdleConnectionsDoNotBlockADownload) {
  PrintCapture capture;
  RunningServer running({.content = patternBytes(8 * 1024 * 1024, 11), .limits = {.maxConnections = 400}});
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawClient>(running.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  const Response r = running.get(std::string("/") + UID + "/download");
  EXPECT_EQ(r.status(), 200);
  EXPECT_TRUE(r.body == running.content());
  // A slow request sent byte by byte over one of them is still answered.
  RawClient& slow = *idle[150];
  for (const char c : requestText("GET", U + "/download", {{"Range", "bytes=0-3"}})) {
    ASSERT_TRUE(slow.send(std::string(1, c)));
  }
  EXPECT_TRUE(parseResponse(slow.readAll()).body == running.content().substr(0, 4));
}

}  // namespace
}  // namespace tvx::test
