// The service API handlers against a scripted local service: requests on the wire, the device
// signature, the CSRF form post, the status mapping and the factory.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "addons/api/APIHandler.h"
#include "core/InputLimits.h"
#include "core/codec/Base64.h"
#include "core/codec/Blake2b.h"
#include "net/TestHttpServer.h"
#include "support/Capture.h"
#include "support/Eventually.h"

namespace tvx {
namespace {

using namespace std::chrono_literals;
using test::ReceivedRequest;
using test::Responder;
using test::TestHttpServer;

// "Signs" by writing the message out in base64, so that a test reads back exactly what was signed.
class TranscriptBackend : public CryptoBackend {
 public:
  std::string getName() const override { return "transcript"; }
  std::string signMessage(std::string_view message, const std::string& key) const override {
    // Only the key that credentials() hands out is accepted, so a handler that signs with any
    // other value fails here with a CryptoError instead of producing a signature the tests would
    // still decode.
    if (key != "device-key") throw CryptoError("wrong key");
    return base64Encode(message);
  }
  // Every member below signing throws, so a handler under test that reaches for key generation,
  // verification or encryption shows up as an error rather than passing silently.
  std::pair<std::string, std::string> generateKeyPair() const override { throw CryptoError("unused"); }
  bool verifySignature(std::string_view, const std::string&, const std::string&) const override {
    throw CryptoError("unused");
  }
  std::string encryptData(std::string_view, const std::string&) const override { throw CryptoError("unused"); }
  std::string decryptData(const std::string&, const std::string&) const override { throw CryptoError("unused"); }
  bool verifyVoucher(const std::string&, const std::string&, const std::optional<std::string>&,
                     const std::string&) const override {
    throw CryptoError("unused");
  }
  std::string encryptWithPublicKey(std::string_view, const std::string&,
                                   const std::optional<std::string>&) const override {
    throw CryptoError("unused");
  }
  std::string deriveKey(std::string_view, std::size_t, std::string_view) const override { throw CryptoError("unused"); }
  std::pair<std::string, std::string> encryptAESGCM(std::string_view, std::string_view,
                                                    const std::optional<std::string>&) const override {
    throw CryptoError("unused");
  }
  std::optional<std::string> decryptAESGCM(std::string_view, std::string_view, std::string_view) const override {
    throw CryptoError("unused");
  }
  std::string derivePublicKeyFromPrivate(const std::string&) const override { throw CryptoError("unused"); }
};

// A complete set of credentials; each field is one that RefusesToBeMadeWithoutEveryCredential
// removes or blanks in turn. The server time is a fixed value far from the present, which lets the
// header test tell it apart from the local clock.
DeviceCredentials credentials() {
  return {.sessionToken = "v3.public.token",
          .deviceId = "device-1",
          .privateKey = "device-key",
          .crypto = CryptoInterface(std::make_shared<TranscriptBackend>()),
          .serverTime = 1700000000};
}

// Answers every request with {"ok": true, "target": ...}.
void echo(const ReceivedRequest& request, Responder& out) {
  // The target comes back with its query included, so a test can read the exact path and query
  // string the handler built.
  out.respond(200, nlohmann::json{{"ok", true}, {"target", request.target}}.dump(),
              {{"Content-Type", "application/json"}});
}

std::string baseOf(const TestHttpServer& server) {
  std::string url = server.url("/");
  url.pop_back();
  return url;
}

// The headers of a request with these names, in the order they arrived.
std::vector<std::string> namesAmong(const ReceivedRequest& request, const std::vector<std::string>& names) {
  // A header sent twice would be listed twice, so comparing the result with the names themselves
  // also catches duplicates.
  std::vector<std::string> seen;
  for (const auto& [name, value] : request.headers)
    if (std::find(names.begin(), names.end(), name) != names.end()) seen.push_back(name);
  return seen;
}

// One handler makes four calls and the recorded requests are checked in the order sent: query
// merging, the default "api" namespace, dropping it with null, replacing it with "v2", and the
// three kinds of body.
TEST(DefaultAPIHandler, SendsPlainRequestsAndDecodesTheAnswer) {
  TestHttpServer server(echo);
  DefaultAPIHandler api(baseOf(server));

  // The target shows the merge order: the query already in the endpoint, then the positional
  // params, then the options' "params".
  EXPECT_EQ(api.get("tunnels?size=7", {{"a", "1"}}, {{"params", {{"b", 2}}}, {"headers", {{"X-Extra", "yes"}}}}),
            (nlohmann::json{{"ok", true}, {"target", "/api/tunnels?size=7&a=1&b=2"}}));
  api.post("user/login", nullptr, {{"email", "a@b.test"}}, {{"namespace", nullptr}});
  api.post("upload/chunk", "raw text");
  api.put("upload/end", {{"uid", "abc"}, {"n", 3}}, {{"namespace", "v2"}});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 4U);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].header("X-Extra"), "yes");
  // The plain handler adds no authentication of its own.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
  EXPECT_EQ(requests[1].target, "/user/login");
  EXPECT_EQ(requests[1].body, R"({"email": "a@b.test"})");  // the wire form has spaces
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[2].body, "raw text");
  EXPECT_EQ(requests[3].method, "PUT");
  EXPECT_EQ(requests[3].target, "/v2/upload/end");
  // A form body from an object comes out as "n=3&uid=abc" because nlohmann::json objects keep
  // their keys sorted.
  EXPECT_EQ(requests[3].body, "n=3&uid=abc");
  // An object given as data goes as a urlencoded form, while the JSON argument on request 1 went
  // as application/json.
  EXPECT_EQ(requests[3].header("Content-Type"), "application/x-www-form-urlencoded");
}

// A service that reads its parameters in a fixed order gets them so: pairs are not sorted by name.
TEST(DefaultAPIHandler, ParameterPairsKeepTheirOrder) {
  TestHttpServer server(echo);
  DefaultAPIHandler api(baseOf(server));
  // An array of pairs keeps the order given, unlike an object, whose keys would be sorted into
  // filename, size, t, uid.
  const auto pairs = nlohmann::json::array({{"t", "3h"}, {"uid", "u1"}, {"size", 5}, {"filename", "a.bin"}});
  EXPECT_EQ(api.get("upload", pairs).at("target"), "/api/upload?t=3h&uid=u1&size=5&filename=a.bin");
  EXPECT_EQ(api.get("upload", pairs, {{"params", nlohmann::json::array({{"mode", "pull"}})}}).at("target"),
            "/api/upload?t=3h&uid=u1&size=5&filename=a.bin&mode=pull");
  // Three malformed pair lists: a bare string, a pair whose name is a number, and a triple. Each
  // must throw invalid_argument.
  for (const auto& bad : {nlohmann::json::array({"t"}), nlohmann::json::array({nlohmann::json::array({1, "x"})}),
                          nlohmann::json::array({nlohmann::json::array({"t", "x", "y"})})}) {
    EXPECT_THROW(api.get("upload", bad), std::invalid_argument) << bad;
  }
  // Only the two good calls reached the server, so the malformed lists are rejected before
  // anything is sent.
  EXPECT_EQ(server.requests().size(), 2U);
}

TEST(DefaultAPIHandler, FilesGoAsMultipartWithTheDataFields) {
  TestHttpServer server(echo);
  DefaultAPIHandler api(baseOf(server));
  // With "files" in the options the request becomes multipart: the data fields come first as plain
  // parts, then each file with its name, bytes and content type.
  api.post("upload", {{"uid", "u1"}}, nullptr,
           {{"files", {{"chunk", {"part.bin", nlohmann::json::binary({0, 1, 2}), "application/octet-stream"}}}}});
  const auto request = server.requests().at(0);
  const auto parts = test::parseMultipart(request.header("Content-Type").value_or(""), request.body);
  ASSERT_EQ(parts.size(), 2U);
  EXPECT_EQ(parts[0].name, "uid");
  EXPECT_EQ(parts[0].content, "u1");
  EXPECT_EQ(parts[1].filename, "part.bin");
  // The length is given explicitly so the NUL bytes are kept and compared.
  EXPECT_EQ(parts[1].content, std::string("\0\1\2", 3));
}

TEST(DefaultAPIHandler, StatusErrorsAndNonJsonAnswersReachTheCaller) {
  TestHttpServer server([](const ReceivedRequest& request, Responder& out) {
    // Returning the respond call ends the lambda, so each request gets exactly one answer.
    if (request.target == "/api/missing") return out.respond(404, R"({"message": "no"})");
    if (request.target == "/api/denied") return out.respond(401, R"({"message": "log in"})");
    out.respond(200, "<html>not json</html>");
  });
  DefaultAPIHandler api(baseOf(server));
  // Both error statuses must surface as HttpStatusError carrying their own code, and neither may
  // return normally.
  for (const auto* endpoint : {"missing", "denied"}) {
    try {
      api.get(endpoint);
      ADD_FAILURE() << endpoint;
    } catch (const net::HttpStatusError& e) {
      EXPECT_EQ(e.status(), std::string(endpoint) == "missing" ? 404 : 401);
    }
  }
  // A 200 whose body is not JSON lets the parse error reach the caller.
  EXPECT_THROW(api.get("page"), nlohmann::json::parse_error);
  // An option name the handler does not know is refused rather than ignored.
  EXPECT_THROW(api.get("x", nullptr, {{"colour", "red"}}), std::invalid_argument);
}

// A service that drips its answer passes any stall limit: the whole exchange has a limit of its
// own, twice the call's time-out.
TEST(DefaultAPIHandler, ADrippedAnswerEndsAtTwiceTheTimeOut) {
  TestHttpServer server([](const ReceivedRequest&, Responder& out) {
    // The header promises 100 bytes but only 61 ever come, one every half second over about 30 s,
    // so no single gap is long enough to look like a stall.
    out.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[");
    for (int i = 0; i < 60; ++i) {
      out.pause(500ms);
      out.send(" ");
    }
  });
  DefaultAPIHandler api(baseOf(server));
  const auto started = std::chrono::steady_clock::now();
  try {
    // With a time-out of 2 s, the whole exchange should end at about 4 s with a time-out error.
    api.get("user/SN1", nullptr, {{"timeout", 2}});
    ADD_FAILURE() << "the drip was read to its end";
  } catch (const net::TransportError& e) {
    EXPECT_TRUE(e.timedOut()) << e.what();
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows the call was not cut short by the 2 s time-out alone; the upper bound
  // shows it did not wait for the 30 s drip.
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 8s);
}

// Error pages are read for their message only: an endless one is cut at its limit and the status
// error reaches the caller.
TEST(DefaultAPIHandler, AnEndlessErrorAnswerIsCutAtItsLimit) {
  TestHttpServer server([](const ReceivedRequest&, Responder& out) {
    // Without a Content-Length the body runs until the connection closes, and the loop would send
    // 4096 chunks of 64 KiB.
    out.send("HTTP/1.1 500 X\r\nConnection: close\r\n\r\n{\"message\": \"busy\", \"padding\": \"");
    for (int i = 0; i < 4096; ++i) out.send(std::string(65536, 'x'));
  });
  DefaultAPIHandler api(baseOf(server));
  try {
    api.get("tunnels?size=1", nullptr, {{"timeout", 10}});
    ADD_FAILURE();
  } catch (const net::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 500);
    // The error's body holds exactly the limit, so reading stopped there and the status error was
    // still raised.
    EXPECT_EQ(e.response().body.size(), MAX_ERROR_ANSWER_BYTES);
  }
}

TEST(DefaultAPIHandler, CancelledTokenEndsAWaitingRequest) {
  // The server never answers, so only the token can end the call before its 10 s time-out.
  TestHttpServer server([](const ReceivedRequest&, Responder& out) { out.pause(30s); });
  DefaultAPIHandler api(baseOf(server));
  CancelToken cancel;
  // The token is bound to the handler and applies to the calls that follow.
  api.cancelWith(cancel);
  std::jthread canceller([&] {
    // Cancelling only after the request is recorded ensures the token ends a request already in
    // flight, not one that was never sent; the jthread joins when the test ends.
    test::eventually([&] { return !server.requests().empty(); });
    cancel.cancel();
  });
  EXPECT_THROW(api.get("tunnels?size=1", nullptr, {{"timeout", 10}}), net::CancelledError);
}

// ---------------------------------------------------------------------------
// CSRF form post
// ---------------------------------------------------------------------------
TEST(CsrfPost, TokenCookieAndRefererGoWithThePost) {
  // GET serves a form page with a hidden token and sets the cookie; any other method gets the JSON
  // answer.
  TestHttpServer server([](const ReceivedRequest& request, Responder& out) {
    if (request.method == "GET")
      return out.respond(200, R"(<form><input type="hidden" name="csrfmiddlewaretoken" value="T0K3N"></form>)",
                         {{"Set-Cookie", "csrftoken=cookie1; Path=/"}});
    out.respond(200, R"({"success": true})");
  });
  DefaultAPIHandler api(baseOf(server));
  // With "csrf" set the handler first fetches the same URL, then posts the form; a null namespace
  // keeps the path at "/accounts/email-login/".
  EXPECT_EQ(api.post("accounts/email-login/", {{"email", "a@b.test"}}, nullptr,
                     {{"csrf", true}, {"namespace", nullptr}, {"timeout", 10}}),
            (nlohmann::json{{"success", true}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[0].target, "/accounts/email-login/");
  EXPECT_EQ(requests[1].method, "POST");
  // The token goes in as a form field ahead of the caller's email, and "@" is percent-encoded.
  EXPECT_EQ(requests[1].body, "csrfmiddlewaretoken=T0K3N&email=a%40b.test");
  // The Referer is the full URL of the page the token came from.
  EXPECT_EQ(requests[1].header("Referer"), baseOf(server) + "/accounts/email-login/");
  // Only the cookie's name and value are sent back; the Path attribute is dropped.
  EXPECT_EQ(requests[1].header("Cookie"), "csrftoken=cookie1");
}

TEST(CsrfPost, WithoutATokenPostsPlainlyAfterAWarning) {
  TestHttpServer server([](const ReceivedRequest& request, Responder& out) {
    // The page sets a cookie but holds no token input.
    if (request.method == "GET") return out.respond(200, "<form></form>", {{"Set-Cookie", "csrftoken=c; Path=/"}});
    out.respond(200, R"({"success": false})");
  });
  test::LogCapture logs;
  DefaultAPIHandler api(baseOf(server));
  api.post("accounts/code/", {{"code", "123"}}, nullptr, {{"csrf", true}, {"namespace", nullptr}});

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2U);
  EXPECT_EQ(requests[1].body, "code=123");
  // With no token found, the post goes out as a plain form, carrying neither the page's Referer
  // nor its cookie.
  EXPECT_EQ(requests[1].header("Referer"), std::nullopt);
  EXPECT_EQ(requests[1].header("Cookie"), std::nullopt);  // not through the page's session
  // The warning names the full URL of the page that lacked the token.
  EXPECT_TRUE(logs.logged("Unable to find CSRF token in " + baseOf(server) + "/accounts/code/"));
}

TEST(CsrfPost, ASilentFormPageTimesOutLikeThePost) {
  // The page fetch itself hangs, so the 1 s time-out must apply to the GET as well.
  TestHttpServer server([](const ReceivedRequest&, Responder& out) { out.pause(30s); });
  DefaultAPIHandler api(baseOf(server));
  try {
    api.post("accounts/email-login/", {{"email", "a@b.test"}}, nullptr, {{"csrf", true}, {"timeout", 1}});
    ADD_FAILURE();
  } catch (const net::TransportError& e) {
    EXPECT_TRUE(e.timedOut());
  }
  // The only recorded request is the GET, so the post was never attempted.
  EXPECT_EQ(server.requests().at(0).method, "GET");
}

// ---------------------------------------------------------------------------
// Device handler
// ---------------------------------------------------------------------------
struct SignedCase {
  // Printed with each failed expectation to tell the cases apart.
  const char* name;
  // Makes the single request of the case on a fresh handler.
  std::function<void(DeviceAPIHandler&)> call;
  std::string method;
  std::string target;      // as it arrives, query included
  std::string path;        // as signed
  std::string signedBody;  // the text hashed (before the 256-byte sample)
};

std::vector<SignedCase> signedCases() {
  // of256 sits exactly at the sample size; of257 is one byte longer, made of 128 'h', one 'M' and
  // 128 't', so its middle byte differs from both ends.
  const std::string of256(256, 'x');
  const std::string of257 = std::string(128, 'h') + "M" + std::string(128, 't');
  return {
      {"GET with params signs no query",
       [](auto& api) {
         // The params appear in the target but not in the signed path.
         api.get("upload", {{"uid", "u1"}});
       },
       "GET", "/api/upload?uid=u1", "/api/upload", ""},
      {"leading slash", [](auto& api) { api.get("/upload"); }, "GET", "/api/upload", "/api/upload", ""},
      {"no namespace",
       [](auto& api) {
         api.get("user/profile", nullptr, {{"namespace", nullptr}});
       },
       "GET", "/user/profile", "/user/profile", ""},
      {"JSON in compact form",
       [](auto& api) {
         // The signed text is compact JSON with the non-ASCII character escaped, unlike the spaced
         // wire form checked on request 1 of the first test.
         api.post("upload", nullptr, {{"name", "caf\xc3\xa9.txt"}, {"size", 12}});
       },
       "POST", "/api/upload", "/api/upload", R"({"name":"caf\u00e9.txt","size":12})"},
      {"256 bytes", [of256](auto& api) { api.post("upload", of256); }, "POST", "/api/upload", "/api/upload", of256},
      {"257 bytes", [of257](auto& api) { api.post("upload", of257); }, "POST", "/api/upload", "/api/upload", of257},
      {"empty text is no body", [](auto& api) { api.post("upload", ""); }, "POST", "/api/upload", "/api/upload", ""},
      {"no body", [](auto& api) { api.post("upload/end"); }, "POST", "/api/upload/end", "/api/upload/end", ""},
      {"form fields by their encoding",
       [](auto& api) {
         // The signed form text is its urlencoded form, with the space as "+".
         api.put("upload/end", {{"uid", "a b"}});
       },
       "PUT", "/api/upload/end", "/api/upload/end", "uid=a+b"},
      {"query text in the endpoint is signed", [](auto& api) { api.get("tunnels?size=5"); }, "GET",
       "/api/tunnels?size=5", "/api/tunnels?size=5", ""},
  };
}

TEST(DeviceAPIHandler, SignsMethodPathTimestampAndBodySample) {
  // A fresh server for each case, so requests().at(0) is that case's only request.
  for (const auto& c : signedCases()) {
    TestHttpServer server(echo);
    DeviceAPIHandler api(baseOf(server), credentials());
    c.call(api);
    const auto request = server.requests().at(0);
    EXPECT_EQ(request.method, c.method) << c.name;
    EXPECT_EQ(request.target, c.target) << c.name;
    const auto timestamp = request.header("X-TVX-Timestamp").value_or("");
    // The transcript backend makes the signature decode to the signed text itself: method, a
    // space, the path, a newline, the timestamp header, a newline, and the hex BLAKE2b of the body
    // sample.
    EXPECT_EQ(base64DecodeLenient(request.header("X-TVX-Signature").value_or("")),
              c.method + " " + c.path + "\n" + timestamp + "\n" + blake2bHex(signedBodySample(c.signedBody), 64))
        << c.name;
    EXPECT_EQ(request.header("Authorization"), "Bearer v3.public.token") << c.name;
    // The device handler sends application/json by default whatever the body, including forms and
    // bodyless calls.
    EXPECT_EQ(request.header("Content-Type"), "application/json") << c.name;
  }
}

TEST(DeviceAPIHandler, AuthHeadersComeInOrderAndTheCallersWin) {
  TestHttpServer server(echo);
  DeviceAPIHandler api(baseOf(server), credentials());
  // The caller's Content-Type replaces the default yet stays in the default's place, after the
  // three authentication headers and before the caller's other header.
  api.put("upload/chunk", "bytes", {{"headers", {{"Content-Type", "application/octet-stream"}, {"X-Chunk", "3"}}}});
  const auto request = server.requests().at(0);
  const std::vector<std::string> order{"Authorization", "X-TVX-Timestamp", "X-TVX-Signature", "Content-Type",
                                       "X-Chunk"};
  EXPECT_EQ(namesAmong(request, order), order);
  EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
  // A missing header reads as 0, which then fails the closeness check.
  const auto stamp = std::stoll(request.header("X-TVX-Timestamp").value_or("0"));
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The credentials carry a server time far from now, so a stamp derived from it would fail this 5
  // s bound.
  EXPECT_LE(std::llabs(now - stamp), 5) << "the local clock, not the login's server time";
}

struct StatusCase {
  int status;
  std::string body;
  // Which catch branch the case expects to be taken.
  enum class Raises { Unauthenticated, Unauthorized, StatusError } raises;
  std::string message;
};

TEST(DeviceAPIHandler, MapsAuthenticationStatusesToTheirErrors) {
  using R = StatusCase::Raises;
  // 400 and 401 become UnauthenticatedError, taking the JSON "message" if there is one, then
  // "Request failed" for JSON without it, then "HTTP <status> error" for non-JSON; 403 becomes
  // UnauthorizedError; other statuses stay plain status errors.
  const StatusCase cases[] = {
      {400, R"({"message": "Invalid signature"})", R::Unauthenticated, "Invalid signature"},
      {401, R"({"error": "expired"})", R::Unauthenticated, "Request failed"},
      {401, "Unauthorized", R::Unauthenticated, "HTTP 401 error"},
      {403, R"({"message": "Upload not allowed"})", R::Unauthorized, "Upload not allowed"},
      {404, R"({"message": "no such upload"})", R::StatusError, ""},
      {500, "oops", R::StatusError, ""},
  };
  // The catch branches are tried in order, so the first type that matches decides which
  // expectations run for the case.
  for (const auto& c : cases) {
    TestHttpServer server([&c](const ReceivedRequest&, Responder& out) { out.respond(c.status, c.body); });
    DeviceAPIHandler api(baseOf(server), credentials());
    try {
      api.post("upload", nullptr, {{"uid", "u"}});
      ADD_FAILURE() << c.status;
    } catch (const UnauthorizedError& e) {
      EXPECT_EQ(c.raises, R::Unauthorized) << c.status;
      EXPECT_EQ(e.what(), c.message);
      EXPECT_EQ(e.statusCode, c.status);
      EXPECT_EQ(e.response, c.body);
      // The mapped error carries the original status error nested inside it.
      EXPECT_THROW(std::rethrow_if_nested(e), net::HttpStatusError);
    } catch (const UnauthenticatedError& e) {
      EXPECT_EQ(c.raises, R::Unauthenticated) << c.status;
      EXPECT_EQ(e.what(), c.message) << c.status;
      EXPECT_EQ(e.statusCode, c.status);
      EXPECT_THROW(std::rethrow_if_nested(e), net::HttpStatusError);
    } catch (const net::HttpStatusError& e) {
      EXPECT_EQ(c.raises, R::StatusError) << c.status;
      EXPECT_EQ(e.status(), c.status);
    }
  }
}

TEST(DeviceAPIHandler, RefusesToBeMadeWithoutEveryCredential) {
  // Each entry removes or blanks one credential; an empty token and a server time of zero count as
  // missing, like absent ones.
  const std::vector<std::pair<const char*, std::function<void(DeviceCredentials&)>>> gaps{
      {"session token", [](auto& c) { c.sessionToken.reset(); }},
      {"empty session token", [](auto& c) { c.sessionToken = ""; }},
      {"device id", [](auto& c) { c.deviceId.reset(); }},
      {"private key", [](auto& c) { c.privateKey = ""; }},
      {"crypto", [](auto& c) { c.crypto.reset(); }},
      {"server time", [](auto& c) { c.serverTime.reset(); }},
      {"server time zero", [](auto& c) { c.serverTime = 0; }},
  };
  for (const auto& [name, remove] : gaps) {
    auto given = credentials();
    remove(given);
    try {
      // Port 1 is never reached: the constructor must throw before any request.
      DeviceAPIHandler api("http://127.0.0.1:1", given);
      ADD_FAILURE() << name;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "DeviceAPIHandler initialized with missing credentials - some requests may fail") << name;
    }
  }
}

// ---------------------------------------------------------------------------
// Factory
// ---------------------------------------------------------------------------
TEST(CreateAPIHandler, TypeChoosesTheHandler) {
  // With no arguments the factory gives a plain handler on SERVER().
  EXPECT_EQ(createAPIHandler()->baseUrl(), SERVER());
  EXPECT_EQ(dynamic_cast<DeviceAPIHandler*>(createAPIHandler().get()), nullptr);
  EXPECT_EQ(dynamic_cast<DeviceAPIHandler*>(createAPIHandler("default", "http://x.test").get()), nullptr);
  EXPECT_EQ(createAPIHandler("default", "http://x.test")->baseUrl(), "http://x.test");
  // Type "device" with credentials gives the signing handler.
  EXPECT_NE(dynamic_cast<DeviceAPIHandler*>(createAPIHandler("device", std::nullopt, credentials()).get()), nullptr);
  // An unknown type name throws out_of_range.
  EXPECT_THROW(createAPIHandler("admin"), std::out_of_range);
}

TEST(CreateAPIHandler, FromSettingsOptionsWithTheNamedBackend) {
  std::vector<std::string> asked;
  // Records each backend name the factory asks for.
  const CryptoMaker makeCrypto = [&asked](const std::string& name) {
    asked.push_back(name);
    return CryptoInterface(std::make_shared<TranscriptBackend>());
  };
  const ApiOptions options{{"sessionToken", "tok"},    {"deviceId", "dev"},   {"privateKey", "device-key"},
                           {"serverTime", 1700000000}, {"crypto", "openssl"}, {"baseUrl", "http://svc.test"}};
  // The options supply the credentials and base URL, and "crypto" names the backend that
  // makeCrypto builds, asked for exactly once.
  const auto device = std::dynamic_pointer_cast<DeviceAPIHandler>(createAPIHandler("device", options, makeCrypto));
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->sessionToken(), "tok");
  EXPECT_EQ(device->baseUrl(), "http://svc.test");
  EXPECT_EQ(asked, std::vector<std::string>{"openssl"});

  auto withoutCrypto = options;
  withoutCrypto.erase("crypto");
  // Without a named backend there is no crypto credential, so building the device handler fails.
  EXPECT_THROW(createAPIHandler("device", withoutCrypto, makeCrypto), std::runtime_error);
  // No type and no options give the plain handler.
  EXPECT_NE(dynamic_cast<DefaultAPIHandler*>(createAPIHandler(std::nullopt, ApiOptions{}, makeCrypto).get()), nullptr);
  // An option the factory does not recognise, such as "token" instead of "sessionToken", is
  // rejected.
  EXPECT_THROW(createAPIHandler(std::nullopt, ApiOptions{{"token", "x"}}, makeCrypto), std::invalid_argument);
}

}  // namespace
}  // namespace tvx
