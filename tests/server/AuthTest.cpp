// HTTP Basic authentication in front of every route.
#include "ServerFixture.h"
#include "core/codec/Base64.h"

namespace tvx::test {
namespace {

// Every route of the share lives under this prefix, so targets are built as U plus a path.
const std::string U = std::string("/") + UID;
// The colons test that credentials split at the first colon only: the user is "tvx" and all the
// rest, colons included, is the password.
const std::string PASSWORD = "S3cret:with:colons";

// Encodes only the credentials; each case adds the scheme itself, which lets cases try a
// lower-case or foreign scheme.
std::string basic(const std::string& credentials) { return base64Encode(credentials); }

// One request: its method, the Authorization header to send (none when empty), whether a 200 is
// expected, and a log fragment to look for.
struct AuthCase {
  const char* name;
  std::string method;
  std::optional<std::string> authorization;
  bool accepted;
  // Empty means the case checks no log line.
  std::string logPart = "";  // a warning that must have been logged
};

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const AuthCase& c, std::ostream* os) { *os << c.name; }

std::vector<AuthCase> authCases() {
  return {
      {"missing_header", "GET", std::nullopt, false, "Authentication challenge sent: No or invalid auth header"},
      {"lower_case_scheme", "GET", "basic " + basic("tvx:" + PASSWORD), false,
       "Authentication challenge sent: No or invalid auth header"},
      {"bearer_scheme", "GET", "Bearer abc", false, "Authentication challenge sent: No or invalid auth header"},
      {"correct", "GET", "Basic " + basic("tvx:" + PASSWORD), true},
      {"correct_head", "HEAD", "Basic " + basic("tvx:" + PASSWORD), true},
      {"password_case_differs", "GET", "Basic " + basic("tvx:s3cret:with:colons"), false,
       "Authentication failed: Invalid credentials for user 'tvx'"},
      {"password_cut_at_colon", "GET", "Basic " + basic("tvx:S3cret"), false,
       "Authentication failed: Invalid credentials for user 'tvx'"},
      {"wrong_user", "GET", "Basic " + basic("eve:" + PASSWORD), false,
       "Authentication failed: Invalid credentials for user 'eve'"},
      {"no_colon", "GET", "Basic " + basic("tvxS3cret"), false, "Error decoding credentials: "},
      {"bad_padding", "GET", "Basic dHZ4OnB", false, "Error decoding credentials: "},
      {"not_utf8", "GET", "Basic " + basic("tvx:\xff\xfe"), false, "Error decoding credentials: "},
      {"non_alphabet_characters_skipped", "GET", "Basic " + basic("tvx:" + PASSWORD).insert(3, "!*"), true},
      {"head_challenged", "HEAD", std::nullopt, false},
      {"post_challenged", "POST", std::nullopt, false},
  };
}

class AuthTest : public ::testing::TestWithParam<AuthCase> {};

// Each case runs its own server with user "tvx" and PASSWORD, capturing both printed output and
// log records.
TEST_P(AuthTest, ChallengesOrProceeds) {
  const AuthCase& c = GetParam();
  PrintCapture capture;
  LogCapture logs;
  RunningServer running({.authUser = "tvx", .authPassword = PASSWORD});
  std::vector<std::pair<std::string, std::string>> headers;
  if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
  // POST has no download route, so it goes to an unknown path; an unauthenticated POST must still
  // get the challenge, not a routing error.
  const std::string target = c.method == "POST" ? U + "/unknown" : U + "/download";
  const Response r = exchange(running.port(), requestText(c.method, target, headers));
  if (c.accepted) {
    EXPECT_EQ(r.status(), 200);
  } else {
    EXPECT_EQ(r.statusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Talvero Protected Resource\"");
    EXPECT_EQ(r.header("Content-type"), "text/html; charset=utf-8");
    // The challenge page is sent without a Content-Length header.
    EXPECT_FALSE(r.header("Content-Length"));
    EXPECT_NE(r.body.find("<h1>401 Unauthorized</h1>"), std::string::npos);
    EXPECT_NE(r.body.find("<p>Authentication required to access this resource.</p>"), std::string::npos);
  }
  // Only the case's fragment is required; other log lines may appear too.
  if (!c.logPart.empty()) {
    EXPECT_TRUE(logs.logged(c.logPart)) << c.logPart;
  }
  // No log line may carry the password, whether it was sent right or wrong.
  for (const auto& line : logs.texts()) EXPECT_EQ(line.find("S3cret"), std::string::npos) << line;
}

// The third argument names each generated test after its case, so results read
// "Auth/AuthTest.ChallengesOrProceeds/correct".
INSTANTIATE_TEST_SUITE_P(Auth, AuthTest, ::testing::ValuesIn(authCases()),
                         [](const auto& param) { return std::string(param.param.name); });

// Authentication runs before routing: even forbidden and unknown paths get the challenge.
TEST(Auth, ChallengeComesBeforeRouting) {
  PrintCapture capture;
  RunningServer running({.authUser = "tvx", .authPassword = "pw"});
  for (const std::string& target :
       std::vector<std::string>{"/download", "/static/index.html", "/nothing", U + "/static/assets/sw.js"}) {
    // Paths outside the share prefix and static assets inside it are all challenged alike.
    EXPECT_EQ(running.get(target).status(), 401) << target;
  }
}

TEST(Auth, EmptyPasswordMeansNoAuthentication) {
  PrintCapture capture;
  // With an empty password the request carries no Authorization header and still gets 200.
  RunningServer running({.authUser = "tvx", .authPassword = ""});
  EXPECT_EQ(running.get(U + "/download").status(), 200);
}

}  // namespace
}  // namespace tvx::test
