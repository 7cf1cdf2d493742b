// The API client's text rules: base URL choice, endpoint paths, the signed message and the
// texts read from the service's answers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "addons/api/APIHandler.h"
#include "addons/api/ApiProtocol.h"
#include "core/BuildSettings.h"
#include "core/codec/Blake2b.h"
#include "support/Environment.h"

namespace tvx {
namespace {

// One row of the base-URL table: the FILESHARE_TEST value, an optional configured service URL, and
// the URL that serviceBaseUrl must return for them.
struct BaseUrlCase {
  const char* name;
  std::optional<std::string> fileshareTest;
  std::string expected;
  std::optional<std::string> configured = std::nullopt;  // TVX_SERVICE_URL
};

TEST(ServiceBaseUrl, FollowsFileshareTest) {
  const std::string publicUrl = build::SERVICE_URL;
  // The rows trace these rules. Only the exact text "True" picks the local address on port 8000. A
  // value with a scheme is used as written, trailing slash included. Any other value falls back to
  // the build's public URL, and so does an empty configured URL. The test switch wins over a
  // configured URL.
  const BaseUrlCase cases[] = {
      {"unset", std::nullopt, publicUrl},
      {"exactly True", "True", "http://127.0.0.1:8000"},
      {"other case", "true", publicUrl},
      {"no scheme", "127.0.0.1:9000", publicUrl},
      {"a URL", "http://127.0.0.1:8123", "http://127.0.0.1:8123"},
      {"trailing slash kept", "https://staging.test/", "https://staging.test/"},
      {"configured service", std::nullopt, "https://files.example.org", "https://files.example.org"},
      {"test switch over the configured one", "True", "http://127.0.0.1:8000", "https://files.example.org"},
      {"empty setting", std::nullopt, publicUrl, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(serviceBaseUrl(c.fileshareTest, c.configured), c.expected) << c.name;
  // The public URL has no trailing slash, so joining it with "/" and a namespace cannot produce a
  // double slash.
  EXPECT_FALSE(publicUrl.ends_with("/"));
}

TEST(ServiceBaseUrl, IsDecidedOnceForTheProcess) {
  const std::string& first = SERVER();
  test::ScopedEnv env;
  // Sets the variable to a value that would give a different answer than the first call did, so an
  // unchanged result shows SERVER() keeps its first value.
  env.set("FILESHARE_TEST", first == "http://127.0.0.1:8000" ? "http://other.test" : "True");
  EXPECT_EQ(SERVER(), first);
  // Handlers report the process's base URL, not their own.
  EXPECT_EQ(DefaultAPIHandler("http://elsewhere.test").getServerURL(), first);
}

struct UrlCase {
  const char* endpoint;
  std::optional<std::string> ns;
  const char* url;
  const char* signedPath;
};

TEST(BuildURL, JoinsBaseNamespaceAndEndpoint) {
  // One leading slash is dropped from the endpoint, so "/upload" and "upload" give the same URL,
  // while "//twice" keeps one slash. An absent or empty namespace adds no segment. Query strings
  // pass through unchanged.
  const UrlCase cases[] = {
      {"upload/valid", "api", "https://svc.test/api/upload/valid", "/api/upload/valid"},
      {"upload", "api", "https://svc.test/api/upload", "/api/upload"},
      {"/upload", "api", "https://svc.test/api/upload", "/api/upload"},
      {"user/login", std::nullopt, "https://svc.test/user/login", "/user/login"},
      {"user/login", "", "https://svc.test/user/login", "/user/login"},
      {"tunnels?size=42", "api", "https://svc.test/api/tunnels?size=42", "/api/tunnels?size=42"},
      {"//twice", "api", "https://svc.test/api//twice", "/api//twice"},
  };
  const DefaultAPIHandler handler("https://svc.test");
  for (const auto& c : cases) {
    EXPECT_EQ(handler.buildURL(c.endpoint, c.ns), c.url) << c.endpoint;
    // With false as the third argument, only the path from the namespace on is returned, and that
    // path is the one that goes into the signed message.
    EXPECT_EQ(handler.buildURL(c.endpoint, c.ns, false), c.signedPath) << c.endpoint;
  }
}

// For bodies over 256 bytes, only the first 128 and the last 128 bytes are hashed. The 257-byte
// and 1000-byte bodies share those ends with exactly256, so all three give hash256.
TEST(SigningMessage, HashesAtMost256BytesOfTheBody) {
  const std::string exactly256 = std::string(128, 'a') + std::string(128, 'b');
  const std::string of257 = std::string(128, 'a') + "X" + std::string(128, 'b');
  const std::string of1000 = std::string(128, 'a') + std::string(744, 'Y') + std::string(128, 'b');
  const std::string hash256 = blake2bHex(exactly256, 64);

  // The method is upper-cased, and the method with path, the timestamp and the 64-byte BLAKE2b hex
  // digest are joined by newlines.
  EXPECT_EQ(signingMessage("post", "/api/upload", 1700000000, exactly256), "POST /api/upload\n1700000000\n" + hash256);
  // The middle of a longer body is not signed.
  EXPECT_EQ(signingMessage("POST", "/api/upload", 1700000000, of257), "POST /api/upload\n1700000000\n" + hash256);
  EXPECT_EQ(signingMessage("POST", "/api/upload", 1700000000, of1000), "POST /api/upload\n1700000000\n" + hash256);
  // 256 bytes are hashed whole: a change in the middle shows.
  std::string changed = exactly256;
  changed[128] = 'X';
  EXPECT_NE(signingMessage("POST", "/p", 1, changed), signingMessage("POST", "/p", 1, exactly256));
  EXPECT_EQ(signingMessage("get", "/api/upload", 5, ""), "GET /api/upload\n5\n" + blake2bHex("", 64));
  // A 64-byte digest gives 128 hex characters, even for an empty body.
  EXPECT_EQ(blake2bHex("", 64).size(), 128U);
}

TEST(CompactJSON, NoWhitespaceEscapedNonAsciiObjectOrder) {
  nlohmann::ordered_json ordered;
  ordered["z"] = 1;
  ordered["a"] = {{"name", "caf\xc3\xa9 \xf0\x9f\x98\x80"}, {"list", {1, 2.5, true, nullptr}}};
  EXPECT_EQ(compactJSON(ordered), R"({"z":1,"a":{"name":"caf\u00e9 \ud83d\ude00","list":[1,2.5,true,null]}})");
  EXPECT_EQ(compactJSON(nlohmann::json{{"b", "x y"}, {"a", "\n"}}), R"({"a":"\n","b":"x y"})");
}

TEST(ErrorAnswerMessage, MessageMemberElseFixedTexts) {
  // In these rows, a JSON object's "message" member is returned. JSON without it gives "Request
  // failed", and text that does not parse, empty text included, gives the status number in "HTTP
  // <status> error".
  EXPECT_EQ(errorAnswerMessage(403, R"({"message": "Device not bound"})"), "Device not bound");
  EXPECT_EQ(errorAnswerMessage(401, R"({"detail": "x"})"), "Request failed");
  EXPECT_EQ(errorAnswerMessage(401, R"([1, 2])"), "Request failed");
  EXPECT_EQ(errorAnswerMessage(502, "<html>Bad gateway</html>"), "HTTP 502 error");
  EXPECT_EQ(errorAnswerMessage(400, ""), "HTTP 400 error");
}

TEST(FindCsrfToken, FirstCompleteValueOnItsLine) {
  // The match needs the exact text name="csrfmiddlewaretoken", one space and value=" with double
  // quotes. It then takes the shortest run of at least one character, on a single line, that ends
  // at the next double quote.
  EXPECT_EQ(findCsrfToken(R"(<input type="hidden" name="csrfmiddlewaretoken" value="tok123">)"), "tok123");
  EXPECT_EQ(findCsrfToken(R"(name="csrfmiddlewaretoken" value="one" name="csrfmiddlewaretoken" value="two")"), "one");
  // An empty value is not a token: the run goes on to the next quote.
  EXPECT_EQ(findCsrfToken(R"(name="csrfmiddlewaretoken" value="" x="y")"), R"(" x=)");
  // A value cut by a line end is skipped for a later complete one.
  EXPECT_EQ(findCsrfToken("name=\"csrfmiddlewaretoken\" value=\"broken\nname=\"csrfmiddlewaretoken\" value=\"ok\""),
            "ok");
  // Single quotes, or two spaces between the attributes, do not match the pattern, so these give
  // no token.
  EXPECT_EQ(findCsrfToken(R"(name='csrfmiddlewaretoken' value='single')"), std::nullopt);
  EXPECT_EQ(findCsrfToken(R"(name="csrfmiddlewaretoken"  value="two spaces")"), std::nullopt);
  EXPECT_EQ(findCsrfToken("<form></form>"), std::nullopt);
}

}  // namespace
}  // namespace tvx
