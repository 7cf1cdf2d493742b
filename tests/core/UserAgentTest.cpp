/*
 * Checks browserName against a table of user-agent texts, each paired with the exact short name
 * expected. Every result must also hold only printable ASCII. The table covers browsers whose text
 * also names another browser, tools that keep two version parts, texts with no product outside
 * parentheses, and texts with control or non-ASCII bytes.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/UserAgent.h"

namespace tvx {
namespace {

// name is used only as the label streamed after a failed check. userAgent is the input and
// expected is the exact output.
struct NameCase {
  const char* name;
  std::string userAgent;
  std::string expected;
};

TEST(BrowserName, FromUserAgents) {
  // Browsers keep only the major version ("Firefox/128.0" gives "Firefox 128"), while other tools
  // keep major and minor ("curl/7.88.1" gives "curl 7.88"). A digit run is cut to 16 characters,
  // so 12345678901234567890 becomes 1234567890123456. When a token is dropped, the next acceptable
  // one is taken, which is why the table expects "evil 1" rather than the later curl.
  const NameCase cases[] = {
      {"firefox", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0", "Firefox 128"},
      {"firefox on iOS",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/130.0 "
       "Mobile/15E148 Safari/605.1.15",
       "Firefox 130"},
      {"chrome",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36",
       "Chrome 131"},
      {"headless chrome",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/131.0.6778.85 "
       "Safari/537.36",
       "Chrome 131"},
      {"edge names chrome too",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 "
       "Safari/537.36 Edg/131.0.2903.70",
       "Edge 131"},
      {"opera",
       "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 "
       "Safari/537.36 OPR/115.0.0.0",
       "Opera 115"},
      {"chrome on iOS",
       "Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
       "CriOS/131.0.6778.73 Mobile/15E148 Safari/604.1",
       "Chrome 131"},
      {"safari uses Version",
       "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4.1 "
       "Safari/605.1.15",
       "Safari 17"},
      {"webkitgtk",
       "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15",
       "Safari 16"},
      {"safari without Version", "Mozilla/5.0 AppleWebKit/605.1.15 (KHTML, like Gecko) Safari/605.1.15", "Safari"},
      {"curl keeps the minor version", "curl/7.88.1", "curl 7.88"},
      {"wget", "Wget/1.21.3", "Wget 1.21"},
      {"library", "python-requests/2.31.0", "python-requests 2.31"},
      {"no version", "PowerShell", "PowerShell"},
      {"only the comment", "(compatible; bot)", "unknown"},
      {"empty", "", "unknown"},
      {"the page's own default", "unknown", "unknown"},
      {"a family name from the page", "firefox", "firefox"},

      // Hostile texts: a token with anything outside letters, digits and "._+-" is dropped whole.
      {"escape in the name", "\x1b[2J\x1b[31mcurl/7.88.1", "unknown"},
      {"escape in the version", "Firefox/128.0\x1b]0;owned\x07", "unknown"},
      {"escape after a good product", "Firefox/128.0 \x1b[2J", "Firefox 128"},
      {"escape before a good product", "\x1b[1A\r evil/1 curl/8.1.2", "evil 1"},
      {"newline inside", "curl/7.88\nX-Injected: 1", "unknown"},
      {"carriage returns", "\r\r\r", "unknown"},
      {"bell and backspace", "Chrome\b\b\b\x07/131", "unknown"},
      {"utf-8 lookalike", "Chr\xd0\xbemeX/131", "unknown"},
      {"version is letters", "Firefox/abc", "Firefox"},
      {"overlong name", std::string(200, 'A') + "/1.0", "unknown"},
      {"overlong version is cut", "curl/" + std::string(200, '9'), "unknown"},
      {"long numbers are cut", "curl/12345678901234567890.1", "curl 1234567890123456"},
      {"unclosed comment hides the rest", "(Firefox/128.0", "unknown"},
      {"stray closing parenthesis", ") curl/8.0.1", "curl 8.0"},
      {"version with leading dot", "curl/.5", "curl"},
  };
  // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
  // failing case.
  for (const auto& c : cases) {
    const std::string got = browserName(c.userAgent);
    EXPECT_EQ(got, c.expected) << c.name;
    // Each byte is read as unsigned char so that bytes of 0x80 and above compare as large values,
    // not negative ones. The range excludes control characters and 0x7f, and the check also runs
    // for cases that matched.
    for (const unsigned char ch : got) EXPECT_TRUE(ch >= 0x20 && ch < 0x7f) << c.name << ": " << got;
  }
}

}  // namespace
}  // namespace tvx
