// Routing, the forbidden raw paths, the root-path rule and the decoration of every response.
#include <cstdlib>
#include <regex>
#include <set>

#include "ServerFixture.h"
#include "server/DownloadHandler.h"
#include "support/Environment.h"

namespace tvx::test {
namespace {

// How a case's response body is checked; ANY leaves the body unchecked.
enum class Body { FILE, PAGE, EMPTY, ERROR_PAGE, ANY };

struct RouteCase {
  const char* name;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  Body body;
  // Empty means the reason phrase is not checked.
  std::string reason = "";  // expected reason phrase when not the standard one
};

// The share's path prefix, joined to route names below.
const std::string U = std::string("/") + UID;

// The page as served: the template with the share's uid in place of its marker.
std::string filledPage() {
  std::string page = PAGE_TEXT;
  // Only the first eight-character marker is replaced; if find returned npos, replace would throw
  // std::out_of_range.
  page.replace(page.find("uid=****"), 8, UID);
  return page;
}

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const RouteCase& c, std::ostream* os) { *os << c.name; }

std::vector<RouteCase> routeCases() {
  // Raw paths such as /download, /offer, /answer and /candidate without a uid give an empty 403;
  // the root path serves the page to a browser and the file to other or missing agents; HEAD on
  // offer and complete stays forbidden with a uid; route misses say "Not Found" while static
  // misses say "File not found".
  return {
      {"download_without_uid_is_forbidden", "GET", "/download", {}, 403, Body::EMPTY},
      {"download_with_query_without_uid_is_forbidden", "GET", "/download?x=1", {}, 403, Body::EMPTY},
      {"download_with_uid", "GET", U + "/download", {}, 200, Body::FILE},
      {"uid_root_browser_gets_page", "GET", U, {{"User-Agent", BROWSER_AGENT}}, 200, Body::PAGE},
      {"uid_slash_browser_gets_page", "GET", U + "/", {{"User-Agent", BROWSER_AGENT}}, 200, Body::PAGE},
      {"uid_root_curl_gets_file", "GET", U, {{"User-Agent", "curl/7.88.1"}}, 200, Body::FILE},
      {"uid_slash_no_agent_gets_file", "GET", U + "/", {}, 200, Body::FILE},
      {"powershell_gets_file",
       "GET",
       U + "/",
       {{"User-Agent", "Mozilla/5.0 (Windows NT; Windows NT 10.0; en-US) WindowsPowerShell/5.1"}},
       200,
       Body::FILE},
      {"bare_root_browser_gets_page", "GET", "/", {{"User-Agent", BROWSER_AGENT}}, 200, Body::PAGE},
      {"bare_root_wget_gets_file", "GET", "/", {{"User-Agent", "Wget/1.21"}}, 200, Body::FILE},
      {"static_index_without_uid", "GET", "/static/index.html", {}, 200, Body::PAGE},
      {"static_index_with_uid", "GET", U + "/static/index.html", {}, 200, Body::PAGE},
      {"head_offer_with_uid_forbidden", "HEAD", U + "/offer", {}, 403, Body::EMPTY},
      {"head_offer_without_uid_forbidden", "HEAD", "/offer", {}, 403, Body::EMPTY},
      {"head_complete_forbidden", "HEAD", U + "/complete", {}, 403, Body::EMPTY},
      {"post_answer_without_uid_forbidden", "POST", "/answer", {}, 403, Body::EMPTY},
      {"get_candidate_without_uid_forbidden", "GET", "/candidate", {}, 403, Body::EMPTY},
      {"post_unknown_is_not_found", "POST", U + "/unknown", {}, 404, Body::ERROR_PAGE, "Not Found"},
      {"post_debug_log_disabled", "POST", U + "/debug/log", {}, 404, Body::ERROR_PAGE, "Not Found"},
      {"offer_without_manager", "GET", U + "/offer", {}, 404, Body::ERROR_PAGE, "Not Found"},
      {"post_answer_without_manager", "POST", U + "/answer", {}, 404, Body::ERROR_PAGE, "Not Found"},
      {"unknown_static_path", "GET", U + "/nothing.txt", {}, 404, Body::ERROR_PAGE, "File not found"},
      {"static_asset", "GET", U + "/static/assets/sw.js", {}, 200, Body::ANY},
      {"head_static_index", "HEAD", "/static/index.html", {}, 200, Body::EMPTY},
      {"head_static_index_with_uid", "HEAD", U + "/static/index.html", {}, 200, Body::EMPTY},
      {"head_unknown_static", "HEAD", U + "/nothing.txt", {}, 404, Body::EMPTY, "File not found"},
      {"put_is_not_implemented", "PUT", U + "/download", {}, 501, Body::ERROR_PAGE, "Unsupported method ('PUT')"},
      {"delete_is_not_implemented", "DELETE", "/", {}, 501, Body::ERROR_PAGE, "Unsupported method ('DELETE')"},
  };
}

class RouteTest : public ::testing::TestWithParam<RouteCase> {};

TEST_P(RouteTest, AnswersWithStatusAndBody) {
  const RouteCase& c = GetParam();
  PrintCapture capture;
  RunningServer running;
  // Each case gets a fresh server and one request over one connection.
  const Response r = exchange(running.port(), requestText(c.method, c.target, c.headers));
  // An empty response would make the remaining checks meaningless, so the case stops here.
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.status(), c.status) << r.statusLine;
  if (!c.reason.empty()) {
    // The whole status line is compared, so version, code and reason must all match.
    EXPECT_EQ(r.statusLine, "HTTP/1.1 " + std::to_string(c.status) + " " + c.reason);
  }
  switch (c.body) {
    case Body::FILE:
      EXPECT_TRUE(r.body == running.content());
      break;
    case Body::PAGE:
      EXPECT_EQ(r.body, filledPage());
      break;
    case Body::EMPTY:
      EXPECT_EQ(r.body, "");
      break;
    case Body::ERROR_PAGE:
      // Error pages name their code in the body and end the connection.
      EXPECT_NE(r.body.find("<p>Error code: " + std::to_string(c.status) + "</p>"), std::string::npos) << r.body;
      EXPECT_EQ(r.header("Connection"), "close");
      break;
    case Body::ANY:
      break;
  }
}

// The generator turns each case's name into the test's name.
INSTANTIATE_TEST_SUITE_P(Routes, RouteTest, ::testing::ValuesIn(routeCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// Every kind of response carries the same decoration: local-time Date and Last-Modified,
// Accept-Ranges, the shared file's ETag, and no Server header.
TEST(ResponseDecoration, EveryResponseIsDecoratedTheSameWay) {
  PrintCapture capture;
  // With a user and password configured, a request without credentials gets the challenge listed
  // below.
  RunningServer running({.authUser = "tvx", .authPassword = "pw"});
  const std::string auth = "Basic dHZ4OnB3";  // tvx:pw
  const std::vector<Response> responses = {
      running.get(U + "/download", {{"Authorization", auth}}),
      running.get("/download", {{"Authorization", auth}}),
      running.get(U + "/missing", {{"Authorization", auth}}),
      running.get(U + "/download"),  // the challenge
      exchange(running.port(), requestText("HEAD", U + "/download", {{"Authorization", auth}})),
      exchange(running.port(), requestText("POST", U + "/nope", {{"Authorization", auth}})),
  };
  // The Date header is in this local form, not the HTTP date form.
  const std::regex localTime(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})");
  // Made from the file's version by the program's own rule: a UUID of version 8.
  const std::regex uuid(R"([0-9a-f]{8}-[0-9a-f]{4}-8[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  // Collecting every ETag lets the last check prove that all six responses carried one and the
  // same value.
  std::set<std::string> etags;
  for (const auto& r : responses) {
    SCOPED_TRACE(r.statusLine);
    ASSERT_FALSE(r.empty());
    // value_or("") turns a missing Date into a failed match instead of an empty optional being
    // read.
    EXPECT_TRUE(std::regex_match(r.header("Date").value_or(""), localTime));
    EXPECT_FALSE(r.header("Server"));
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    ASSERT_TRUE(r.header("ETag"));
    EXPECT_TRUE(std::regex_match(*r.header("ETag"), uuid));
    etags.insert(*r.header("ETag"));
    // The three decoration headers close the header block, in this order.
    const auto names = r.headerNames();
    // At least four names guarantee that the three indices below exist and that some header comes
    // before the decoration.
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(names[names.size() - 3], "Last-Modified");
    EXPECT_EQ(names[names.size() - 2], "Accept-Ranges");
    EXPECT_EQ(names[names.size() - 1], "ETag");
    // headers is indexed at the same position as headerNames, reading the Last-Modified value.
    EXPECT_TRUE(std::regex_match(r.headers[names.size() - 3].second, localTime));
  }
  EXPECT_EQ(etags.size(), 1u);
}

TEST(ResponseDecoration, DownloadHeadersComeInTheirOrder) {
  PrintCapture capture;
  RunningServer running;
  const Response r = running.get(U + "/download");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 200 OK");
  // The full download header list in order; Content-type keeps its lower-case t as sent.
  const std::vector<std::string> expected = {"Date",          "Content-Length",      "Content-Range",
                                             "Content-type",  "Content-Disposition", "Connection",
                                             "Last-Modified", "Accept-Ranges",       "ETag"};
  EXPECT_EQ(r.headerNames(), expected);
  EXPECT_EQ(r.header("Content-Disposition"), "attachment; filename=data.bin");
  EXPECT_EQ(r.header("Content-type"), "application/octet-stream");
}

// The static fallback also names the file's own modification time in the HTTP date form.
TEST(ResponseDecoration, StaticFileCarriesTypeLengthAndHttpDate) {
  PrintCapture capture;
  RunningServer running;
  const Response r = running.get("/static/assets/sw.js");
  ASSERT_EQ(r.status(), 200);
  EXPECT_EQ(r.header("Content-type"), "text/javascript");
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
  const std::regex httpDate(R"([A-Z][a-z]{2}, \d{2} [A-Z][a-z]{2} \d{4} \d{2}:\d{2}:\d{2} GMT)");
  ASSERT_GE(r.headers.size(), 4u);
  // Position 3 is the fourth header, so Last-Modified must directly follow the first three.
  EXPECT_EQ(r.headers[3].first, "Last-Modified");
  EXPECT_TRUE(std::regex_match(r.headers[3].second, httpDate)) << r.headers[3].second;
}

TEST(DebugLogRoute, PresentOnlyWithTheEnvironmentSwitch) {
  PrintCapture capture;
  // The switch is set before the server starts; without it the same route answers 404.
  ScopedEnv env({{"JS_LOG_TO_SERVER_DEBUG", std::string("True")}});
  RunningServer running;
  const std::string body = R"({"category": "RTC", "message": "hello", "timestamp": "t1", "sessionId": "abcdefghijkl"})";
  const Response first = exchange(running.port(), requestText("POST", U + "/debug/log", {}, body));
  const Response second = exchange(running.port(), requestText("POST", U + "/debug/log", {}, body));
  EXPECT_EQ(first.status(), 200);
  EXPECT_EQ(first.body, R"({"status": "success"})");
  EXPECT_EQ(second.status(), 200);
  // The session id is shown cut to its first eight characters, and both posts print their message.
  EXPECT_EQ(capture.count("[t1] [CLIENT-DEBUG] [RTC] [Session:abcdefgh] hello"), 2);
  // The user agent is printed for the first request of a session only.
  EXPECT_EQ(capture.count("[CLIENT-DEBUG] [INFO] [Session:abcdefgh] User-Agent: Unknown"), 1);
}

}  // namespace
}  // namespace tvx::test

namespace tvx::test {
namespace {

// A client that waits for "100 Continue" before sending its body gets it at once.
TEST(ExpectContinue, InterimAnswerComesBeforeTheBody) {
  PrintCapture capture;
  ScopedEnv env({{"JS_LOG_TO_SERVER_DEBUG", std::string("True")}});
  RunningServer running;
  RawClient client(running.port());
  const std::string body = R"({"message": "m", "sessionId": "s"})";
  ASSERT_TRUE(client.send("POST " + U + "/debug/log HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  const std::string interim = client.readSome(1);
  // rfind with position 0 is a prefix test: the interim line must open the text.
  EXPECT_EQ(interim.rfind("HTTP/1.1 100 Continue\r\n", 0), 0u) << interim;
  ASSERT_TRUE(client.send(body));
  const std::string rest = client.readAll();
  // Everything up to the first blank line is the interim answer; the rest is parsed as the final
  // response.
  const Response r = parseResponse((interim + rest).substr((interim + rest).find("\r\n\r\n") + 4));
  EXPECT_EQ(r.status(), 200);
  EXPECT_EQ(r.body, R"({"status": "success"})");
}

}  // namespace
}  // namespace tvx::test

namespace tvx::test {
namespace {

// Adds a POST route that always throws, to show how a handler's exception is answered.
class ThrowingHandler : public DownloadHandler {
 public:
  using DownloadHandler::DownloadHandler;
  void setup() override {
    // The route is registered before the base setup runs.
    postPathMap["/boom"] = [](const nlohmann::json& body) {
      // The body's text field becomes the exception message, with failed when it is absent.
      throw std::runtime_error(body.value("text", std::string("failed")));
    };
    DownloadHandler::setup();
  }
};

// A failing handler's text becomes the reason phrase and the page text, but it can neither
// add headers nor markup.
TEST(ErrorResponses, HandlerErrorTextIsContained) {
  PrintCapture capture;
  RunningServer running({.handlerClass = handlerClassOf<ThrowingHandler>()});
  const std::string body = R"({"text": "bad\r\nX-Injected: yes\r\n\r\n<script>x</script>"})";
  const Response r = exchange(running.port(), requestText("POST", U + "/boom", {}, body));
  // Each CR and LF in the message becomes a space, so the injected header stays inside the reason
  // phrase.
  EXPECT_EQ(r.statusLine, "HTTP/1.1 500 bad  X-Injected: yes    <script>x</script>");
  EXPECT_FALSE(r.header("X-Injected"));
  EXPECT_EQ(r.body.find("<script>"), std::string::npos);
  // The page shows the markup only in escaped form.
  EXPECT_NE(r.body.find("&lt;script&gt;"), std::string::npos);
  // The declared length matches the escaped body, not the raw message.
  EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size()));
}

}  // namespace
}  // namespace tvx::test
