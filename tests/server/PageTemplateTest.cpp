/*
 * Table-driven checks of three page-template helpers. decidePageSwitches turns environment
 * switches, the link's query and the WebRTC setting into three page flags. renderPage fills a page
 * text's markers with the uid, file name, size, flags and an optional STUN list.
 * detectBrowserFamily names a browser family from a user agent. The environment is passed in as a
 * predicate over each case's set, so these tests read no real variables.
 */
#include <set>

#include <gtest/gtest.h>

#include "server/PageTemplate.h"

namespace tvx {
namespace {

TEST(PageSwitches, EnvironmentLinkAndForcedRelay) {
  struct Case {
    const char* name;
    // Any name in this set reads as set; all other names read as unset.
    std::set<std::string> env;  // switches set to "True"
    QueryMap query;
    // When false, relay is forced for the page unless the link's webrtc value decides otherwise.
    bool enableWebRTC;
    PageSwitches expected;
  };
  // A recognised webrtc word (on, YES, 0, off) overrides both the environment and enableWebRTC;
  // only the first value of a repeated key is read; debug=True sets debug alone and debug=SERVER
  // in any case sets serverDebug alone, while unknown words set neither.
  const Case cases[] = {
      {"nothing set", {}, {}, true, {false, false, false}},
      {"environment switches", {"JS_DEBUG", "JS_LOG_TO_SERVER_DEBUG", "DISABLE_WEBRTC"}, {}, true, {true, true, true}},
      {"forced relay", {}, {}, false, {false, false, true}},
      {"forced relay, link says on", {}, {{"webrtc", {"on"}}}, false, {false, false, false}},
      {"environment off, link says YES", {"DISABLE_WEBRTC"}, {{"webrtc", {"YES"}}}, true, {false, false, false}},
      {"link says off", {}, {{"webrtc", {"0"}}}, true, {false, false, true}},
      {"environment off, link unrecognised", {"DISABLE_WEBRTC"}, {{"webrtc", {"maybe"}}}, true, {false, false, true}},
      {"forced relay, link unrecognised", {}, {{"webrtc", {"maybe"}}}, false, {false, false, false}},
      {"only the first value counts", {}, {{"webrtc", {"off", "on"}}}, true, {false, false, true}},
      {"debug words", {}, {{"debug", {"True"}}}, true, {true, false, false}},
      {"debug server, any case", {}, {{"debug", {"SERVER"}}}, true, {false, true, false}},
      {"debug unrecognised", {}, {{"debug", {"verbose"}}}, true, {false, false, false}},
  };
  for (const auto& c : cases) {
    // Failures inside the loop are labelled with the case's name.
    SCOPED_TRACE(c.name);
    // The predicate answers each environment lookup from the case's set, so a switch counts as on
    // exactly when the case lists it.
    const auto got =
        decidePageSwitches(c.query, c.enableWebRTC, [&](const char* name) { return c.env.contains(name); });
    EXPECT_EQ(got.debug, c.expected.debug);
    EXPECT_EQ(got.serverDebug, c.expected.serverDebug);
    EXPECT_EQ(got.disableWebRTC, c.expected.disableWebRTC);
  }
}

TEST(RenderPage, FillsEveryMarkerAndOnlyTheSwitchesThatAreOn) {
  // The page holds every marker: the uid marker twice, the three false switch lines, and the file
  // name and size placeholders inside a script.
  const std::string page =
      "<a href='/uid=****/download'>uid=****</a><script>const DEBUG = false;\nconst DISABLE_WEBRTC = false;\n"
      "const SERVER_DEBUG = false;\nconst N = \"{{file_name}}\"; const S = {{file_size}};</script>";
  // With default switches both uid markers are replaced and all three switch lines keep false.
  const auto off = renderPage(page, "Ab3dE6gH", "report.pdf", 1234, {});
  EXPECT_EQ(off,
            "<a href='/Ab3dE6gH/download'>Ab3dE6gH</a><script>const DEBUG = false;\nconst DISABLE_WEBRTC = false;\n"
            "const SERVER_DEBUG = false;\nconst N = \"report.pdf\"; const S = 1234;</script>");
  // Turning all three switches on flips each of the three lines, and a size of 0 is still written
  // out as 0.
  const auto on = renderPage(page, "Ab3dE6gH", "report.pdf", 0, {true, true, true});
  EXPECT_NE(on.find("const DEBUG = true;\nconst DISABLE_WEBRTC = true;\nconst SERVER_DEBUG = true;"),
            std::string::npos);
  EXPECT_NE(on.find("const S = 0;"), std::string::npos);
  // Without a STUN list the empty array stays untouched; with one, each server becomes a quoted
  // entry, joined by a comma and a space.
  EXPECT_EQ(renderPage("const STUN_SERVERS = [];", "u", "f", 1, {}), "const STUN_SERVERS = [];");
  EXPECT_EQ(renderPage("const STUN_SERVERS = [];", "u", "f", 1, {}, {"stun:a.test:3478", "stun:b.test:443"}),
            R"(const STUN_SERVERS = ["stun:a.test:3478", "stun:b.test:443"];)");
}

TEST(RenderPage, AFileNameCannotLeaveItsScriptString) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"my file ä.txt", "my file ä.txt"},
      {"a\"b'c\\d", "a\\\"b\\'c\\\\d"},
      {"</script><script>alert(1)</script>", "\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"},
      {"x&y\n\t\x01", "x\\u0026y\\n\\t\\u0001"},
      {"line\xe2\x80\xa8sep\xe2\x80\xa9", "line\\u2028sep\\u2029"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(renderPage("\"{{file_name}}\"", "u", c.name, 1, {}), std::string("\"") + c.expected + "\"");
}

TEST(DetectBrowserFamily, FirstMatchWins) {
  struct Case {
    const char* agent;
    const char* family;
  };
  // An agent naming Chrome/ is chrome even with Edg/ after it, Edge/ without Chrome/ is edge, and
  // agents with no known family, the empty one included, give unknown.
  const Case cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", "firefox"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
       "Safari/537.36",
       "chrome"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 "
       "Safari/537.36 Edg/126.0.2592.68",
       "chrome"},
      {"Mozilla/5.0 (Windows NT 10.0) AppleWebKit/537.36 (KHTML, like Gecko) Edge/18.19041", "edge"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 "
       "Safari/605.1.15",
       "safari"},
      {"curl/8.5.0", "unknown"},
      {"", "unknown"},
  };
  // The agent is printed with a failure, since the expected family alone does not say which case
  // failed.
  for (const auto& c : cases) EXPECT_EQ(detectBrowserFamily(c.agent), c.family) << c.agent;
}

}  // namespace
}  // namespace tvx
