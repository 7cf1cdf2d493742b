// The API client against the stand-in service, whose signature check, body hashing, JSON
// canonical form, CSRF check and XOR scrambling are its own: plain requests, the status mapping,
// the CSRF form post, and device-signed requests that it accepts or refuses.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "ServiceSupport.h"
#include "addons/api/APIHandler.h"
#include "core/Settings.h"
#include "support/Capture.h"
#include "tunnel/TunnelRunner.h"

namespace tvx::e2e {
namespace {

using Json = nlohmann::json;

// A device key pair registered at the service, and the handler that signs with it.
struct Device {
  CryptoInterface crypto;
  std::string privateKey;
  std::string publicKey;
  nlohmann::ordered_json registration;

  explicit Device(const nlohmann::ordered_json& extra = nlohmann::ordered_json::object()) {
    // generateKeyPair returns the private key first, then the public key.
    std::tie(privateKey, publicKey) = crypto.generateKeyPair();
    auto wanted = extra;
    // The generated key always replaces any "publicKey" in `extra`. The copy leaves the caller's
    // object unchanged.
    wanted["publicKey"] = publicKey;
    // The registration answer supplies the token, deviceId and serverTime that credentials()
    // reads.
    registration = service().registerDevice(wanted);
  }
  DeviceCredentials credentials(const std::optional<std::string>& token = std::nullopt,
                                const std::optional<std::string>& key = std::nullopt) const {
    // A caller's token or key replaces the registered one. The refusal cases use this to send
    // credentials that do not match.
    return {.sessionToken = token.value_or(registration.at("token").get<std::string>()),
            .deviceId = registration.at("deviceId").get<std::string>(),
            .privateKey = key.value_or(privateKey),
            .crypto = crypto,
            .serverTime = registration.at("serverTime").get<std::int64_t>()};
  }
  std::shared_ptr<DefaultAPIHandler> handler() const { return createAPIHandler("device", std::nullopt, credentials()); }
};

std::int64_t now() {
  // Unix time in whole seconds from the system clock. It serves as a plausible X-TVX-Timestamp
  // that differs from the signed one.
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The names among `wanted` in the order the entry's headers list them.
std::vector<std::string> headerOrder(const nlohmann::ordered_json& entry, const std::vector<std::string>& wanted) {
  std::vector<std::string> seen;
  // ordered_json keeps the headers in the order the service logged them, so `seen` follows the
  // arrival order, not the order of `wanted`.
  for (const auto& [name, value] : entry.at("headers").items())
    if (std::find(wanted.begin(), wanted.end(), name) != wanted.end()) seen.push_back(name);
  return seen;
}

using ServiceApi = ServiceTest;

TEST_F(ServiceApi, FileshareTestPointsTheClientAtTheService) {
  // All three routes to a server URL agree on the service: the global one, a fresh handler, and
  // the settings' shared handler.
  EXPECT_EQ(SERVER(), service().baseUrl());
  EXPECT_EQ(createAPIHandler()->getServerURL(), service().baseUrl());
  EXPECT_EQ(SettingsGetter::getInstance().getAPIHandler()->getServerURL(), service().baseUrl());
}

TEST_F(ServiceApi, DefaultHandlerDecodesGetPostAndPut) {
  auto api = createAPIHandler();
  // Longer than the XOR key, so the key repeats; the client unscrambles what the service scrambled.
  const std::string secret = "a relay secret longer than the key, ASCII only";
  // The key's own first characters scramble to NUL characters.
  const std::string keyPrefix = test::serviceXorKey().substr(0, 5) + "!";
  service().setRelays({{{"url", "r1.test"}, {"domain", "r1.test"}, {"secret", secret}, {"region", "eu"}},
                       {{"url", "r2.test"}, {"secret", keyPrefix}}});
  // The params are appended after the endpoint's own query text, as the check on
  // "size=1234&probe=yes" below confirms.
  const auto relays = api->get("tunnels?size=1234", {{"probe", "yes"}});
  ASSERT_TRUE(relays.is_array()) << relays;
  ASSERT_EQ(relays.size(), 2U);
  EXPECT_EQ(relays[0].at("region"), "eu");
  EXPECT_NE(relays[0].at("secret"), secret);
  EXPECT_EQ(decryptXOR(relays[0].at("secret").get<std::string>()), secret);
  // XOR with the key is its own inverse. Each of the first five characters meets itself and
  // becomes NUL, and "!" is scrambled with the sixth key character. decryptXOR with that one
  // character gives the same result.
  EXPECT_EQ(relays[1].at("secret"), std::string(5, '\0') + decryptXOR("!", std::string(1, test::serviceXorKey()[5])));
  EXPECT_EQ(decryptXOR(relays[1].at("secret").get<std::string>()), keyPrefix);
  const auto listed = requestsTo("/api/tunnels");
  ASSERT_EQ(listed.size(), 1U);
  EXPECT_EQ(listed[0].at("query"), "size=1234&probe=yes");
  // The default handler sends no authorization header.
  EXPECT_FALSE(listed[0].at("headers").contains("authorization"));

  EXPECT_EQ(api->get("server/key"), (Json{{"serverPublicKey", service().serverPublicKey()}}));

  // A fault makes the service answer this path and method with the given status and body, in place
  // of its normal handling.
  service().addFault({{"path", "/api/items"},
                      {"method", "POST"},
                      {"status", 201},
                      {"body", {{"created", true}, {"name", "Zoë"}, {"ids", {1, 2}}}}});
  // The second argument is the form data (none here) and the third is the JSON body.
  EXPECT_EQ(api->post("items", nullptr, {{"name", "Zoë"}, {"n", 2}}),
            (Json{{"created", true}, {"name", "Zoë"}, {"ids", {1, 2}}}));
  service().addFault({{"path", "/v2/items/7"}, {"method", "PUT"}, {"status", 200}, {"body", {{"stored", nullptr}}}});
  // The "namespace" option replaces the "/api" prefix, so this request goes to /v2/items/7. Form
  // fields are URL-encoded, with the space in "u 1" sent as "+".
  EXPECT_EQ(api->put("items/7", {{"uid", "u 1"}}, {{"namespace", "v2"}}), (Json{{"stored", nullptr}}));

  const auto posted = requestsTo("/api/items");
  ASSERT_EQ(posted.size(), 1U);
  // The body is parsed, not compared as text, so key order and spacing in the JSON sent do not
  // matter.
  EXPECT_EQ(Json::parse(posted[0].at("body").get<std::string>()), (Json{{"name", "Zoë"}, {"n", 2}}));
  EXPECT_EQ(posted[0].at("headers").at("content-type"), "application/json");
  const auto put = requestsTo("/v2/items/7");
  ASSERT_EQ(put.size(), 1U);
  EXPECT_EQ(put[0].at("method"), "PUT");
  EXPECT_EQ(put[0].at("body"), "uid=u+1");
}

// ---------------------------------------------------------------------------
// Status mapping
// ---------------------------------------------------------------------------
enum class Raised { UNAUTHENTICATED, UNAUTHORIZED, STATUS_ERROR };

struct StatusCase {
  const char* name;
  bool device;
  int status;
  // Either `body` or `rawBody` is used: rawBody lets a case answer with text that is not JSON.
  nlohmann::ordered_json body;  // the answer's JSON body, unless rawBody is set
  const char* rawBody;
  Raised raised;
  const char* message;  // of the mapped error
};

TEST_F(ServiceApi, StatusesMapToTheirErrors) {
  // One device handler serves all the device cases. The default cases use an unsigned handler.
  const Device device;
  const StatusCase cases[] = {
      {"device 400",
       true,
       400,
       {{"message", "Missing credentials"}},
       nullptr,
       Raised::UNAUTHENTICATED,
       "Missing credentials"},
      {"device 401", true, 401, {{"message", "Token expired"}}, nullptr, Raised::UNAUTHENTICATED, "Token expired"},
      {"device 401 without message", true, 401, {{"detail", "x"}}, nullptr, Raised::UNAUTHENTICATED, "Request failed"},
      {"device 403",
       true,
       403,
       {{"message", "Server key rotated"}},
       nullptr,
       Raised::UNAUTHORIZED,
       "Server key rotated"},
      {"device 403 not JSON", true, 403, nullptr, "<html>Forbidden</html>", Raised::UNAUTHORIZED, "HTTP 403 error"},
      {"device 401 not JSON", true, 401, nullptr, "Unauthorized", Raised::UNAUTHENTICATED, "HTTP 401 error"},
      {"device 404", true, 404, {{"message", "No such upload"}}, nullptr, Raised::STATUS_ERROR, ""},
      {"device 500", true, 500, {{"message", "Internal error"}}, nullptr, Raised::STATUS_ERROR, ""},
      {"default 401", false, 401, {{"message", "Log in"}}, nullptr, Raised::STATUS_ERROR, ""},
      {"default 403", false, 403, {{"message", "No"}}, nullptr, Raised::STATUS_ERROR, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the faults first leaves only this case's answer on /api/echo/status.
    service().clearFaults();
    nlohmann::ordered_json fault{{"path", "/api/echo/status"}, {"status", c.status}};
    if (c.rawBody)
      fault["rawBody"] = c.rawBody;
    else
      fault["body"] = c.body;
    service().addFault(fault);
    // The device handler maps 400 and 401 to UnauthenticatedError and 403 to UnauthorizedError.
    // The message comes from the body's "message", falls back to "Request failed" when that is
    // absent, and to "HTTP N error" when the body is not JSON. Every other status, and every
    // status from the default handler, stays an HttpStatusError.
    auto api = c.device ? device.handler() : createAPIHandler();
    try {
      api->get("echo/status");
      ADD_FAILURE() << "no error";
    } catch (const UnauthorizedError& e) {
      EXPECT_EQ(c.raised, Raised::UNAUTHORIZED);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.statusCode, c.status);
    } catch (const UnauthenticatedError& e) {
      EXPECT_EQ(c.raised, Raised::UNAUTHENTICATED);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.statusCode, c.status);
      try {
        // The mapped error must carry the original HttpStatusError nested inside it. If nothing is
        // nested, rethrow_if_nested returns and the next line records the failure.
        std::rethrow_if_nested(e);
        ADD_FAILURE() << "the status error is not nested";
      } catch (const net::HttpStatusError& inner) {
        EXPECT_EQ(inner.status(), c.status);
      }
    } catch (const net::HttpStatusError& e) {
      EXPECT_EQ(c.raised, Raised::STATUS_ERROR);
      EXPECT_EQ(e.status(), c.status);
    }
  }
}

// ---------------------------------------------------------------------------
// CSRF form posts
// ---------------------------------------------------------------------------
TEST_F(ServiceApi, CsrfPostCarriesTheTokenItsCookieAndTheReferer) {
  auto api = createAPIHandler();
  test::LogCapture logs;
  // A null namespace sends the request to /user/login with no "/api" prefix. The "csrf" option
  // makes the handler fetch the form page first and copy its token into the post.
  const ApiOptions form{{"namespace", nullptr}, {"csrf", true}};
  const auto sent = api->post("user/login", {{"email", "zoë@example.test"}}, nullptr, form);
  EXPECT_EQ(sent.at("success"), true) << sent;
  const auto login = requestsTo("/user/login");
  // Two requests: the GET of the form page, then the POST. The POST carries the page as its
  // referer and the csrftoken cookie.
  ASSERT_EQ(login.size(), 2U);
  EXPECT_EQ(login[0].at("method"), "GET");
  EXPECT_EQ(login[1].at("method"), "POST");
  EXPECT_EQ(login[1].at("headers").at("referer"), service().baseUrl() + "/user/login");
  // value() gives "" when the cookie header is missing, so the check fails instead of throwing.
  EXPECT_NE(login[1].at("headers").value("cookie", "").find("csrftoken="), std::string::npos);

  // The one-time code of that login, confirmed through the second form page.
  const auto last = service().lastLogin();
  EXPECT_EQ(last.at("email"), "zoë@example.test");
  EXPECT_EQ(last.at("token"), sent.at("token").get<std::string>());
  const auto confirmed =
      api->post("user/login/otp", {{"email", "zoë@example.test"}, {"otp", last.at("code")}}, nullptr, form);
  EXPECT_EQ(confirmed, (Json{{"success", true}, {"message", "OTP verified"}}));
  EXPECT_FALSE(logs.logged("Unable to find CSRF token"));
}

TEST_F(ServiceApi, CsrfPostWithoutATokenWarnsAndTheServiceRefuses) {
  // The form page comes back without a CSRF token. The handler logs a warning and still posts,
  // with no referer or cookie, and the service answers 403.
  service().omitCsrfToken(true);
  auto api = createAPIHandler();
  test::LogCapture logs;
  try {
    api->post("user/login", {{"email", "a@example.test"}}, nullptr, {{"namespace", nullptr}, {"csrf", true}});
    ADD_FAILURE() << "the service took a post without its CSRF token";
  } catch (const net::HttpStatusError& e) {
    EXPECT_EQ(e.status(), 403);
    EXPECT_EQ(Json::parse(e.response().body).at("message"), "CSRF verification failed. CSRF cookie not set.");
  }
  EXPECT_TRUE(logs.logged("Unable to find CSRF token in " + service().baseUrl() + "/user/login"));
  const auto login = requestsTo("/user/login");
  ASSERT_EQ(login.size(), 2U);
  EXPECT_FALSE(login[1].at("headers").contains("referer"));
  EXPECT_FALSE(login[1].at("headers").contains("cookie"));
  // The form body is URL-encoded, so "@" goes out as "%40".
  EXPECT_EQ(login[1].at("body"), "email=a%40example.test");
}

// ---------------------------------------------------------------------------
// Device-signed requests
// ---------------------------------------------------------------------------
struct SignedCase {
  const char* name;
  std::function<Json(DefaultAPIHandler&)> send;
  const char* method;
  const char* path;
};

// A JSON object whose compact form is exactly `size` bytes.
Json objectOfCompactSize(std::size_t size) {
  Json value{{"pad", ""}};
  // The pad is sized so the compact form comes out exactly `size` bytes. The empty-pad form
  // {"pad":""} is 10 bytes, so for 256 the pad is 246 'p's. `size` must be at least 10.
  value["pad"] = std::string(size - compactJSON(value).size(), 'p');
  return value;
}

TEST_F(ServiceApi, TheServiceAcceptsWhatTheDeviceSigned) {
  const Device device;
  // 300 characters push the bodies that use this text past 256 bytes.
  const std::string longText(300, 'x');
  const Json unicode{{"name", "Zoë ☃ 😀 日本"},
                     {"text", "line\nbreak \"quoted\" back\\slash / tab\t"},
                     {"pad", longText},
                     {"n", -3},
                     {"f", 0.5},
                     {"nested", {{"list", {1, nullptr, true, {{"k", "ü"}}}}}}};
  // The cases cover GET with and without params, JSON bodies either side of 256 bytes and with
  // non-ASCII or DEL characters, raw text, form fields, a caller's Content-Type, a bare path, and
  // empty PUT text. Each must pass the service's signature check.
  const SignedCase cases[] = {
      {"GET", [](DefaultAPIHandler& api) { return api.get("echo/items"); }, "GET", "/api/echo/items"},
      {"GET with params",
       [](DefaultAPIHandler& api) {
         return api.get("echo/items", {{"page", "2"}, {"q", "a b&c"}});
       },
       "GET", "/api/echo/items"},
      {"GET with query text in the endpoint and params",
       [](DefaultAPIHandler& api) {
         return api.get("echo/search?size=5", {{"page", "2"}});
       },
       "GET", "/api/echo/search"},
      {"POST without a body", [](DefaultAPIHandler& api) { return api.post("echo/items"); }, "POST", "/api/echo/items"},
      {"POST small JSON",
       [](DefaultAPIHandler& api) {
         return api.post("echo/upload", nullptr, {{"uid", "u1"}, {"n", 1}});
       },
       "POST", "/api/echo/upload"},
      {"POST JSON non-ASCII over 256 bytes",
       [&](DefaultAPIHandler& api) { return api.post("echo/upload", nullptr, unicode); }, "POST", "/api/echo/upload"},
      {"POST JSON of 256 bytes",
       [](DefaultAPIHandler& api) { return api.post("echo/upload", nullptr, objectOfCompactSize(256)); }, "POST",
       "/api/echo/upload"},
      {"POST JSON of 257 bytes",
       [](DefaultAPIHandler& api) { return api.post("echo/upload", nullptr, objectOfCompactSize(257)); }, "POST",
       "/api/echo/upload"},
      {"POST JSON with a DEL character",
       [](DefaultAPIHandler& api) {
         return api.post("echo/upload", nullptr, {{"t", "a\x7f b"}});
       },
       "POST", "/api/echo/upload"},
      {"POST JSON text as raw data",
       [](DefaultAPIHandler& api) { return api.post("echo/upload", R"({"uid": "u1", "n": [1, 2]})"); }, "POST",
       "/api/echo/upload"},
      {"POST JSON labelled otherwise by the caller",
       [](DefaultAPIHandler& api) {
         return api.post("echo/upload", nullptr, {{"uid", "u1"}}, {{"headers", {{"Content-Type", "text/plain"}}}});
       },
       "POST", "/api/echo/upload"},
      {"POST raw text", [&](DefaultAPIHandler& api) { return api.post("echo/upload/raw", "raw ü " + longText); },
       "POST", "/api/echo/upload/raw"},
      {"POST form fields",
       [](DefaultAPIHandler& api) {
         return api.post("echo/upload/form", {{"a", "1"}, {"b", "x y"}});
       },
       "POST", "/api/echo/upload/form"},
      {"POST without namespace",
       [](DefaultAPIHandler& api) {
         return api.post("/api/echo/bare", nullptr, {{"a", 1}}, {{"namespace", nullptr}});
       },
       "POST", "/api/echo/bare"},
      {"PUT text over 256 bytes",
       [&](DefaultAPIHandler& api) {
         return api.put("echo/upload/end", R"({"spaced": "json ü", "pad": ")" + longText + "\"}");
       },
       "PUT", "/api/echo/upload/end"},
      {"PUT form fields",
       [](DefaultAPIHandler& api) {
         return api.put("echo/upload/end", {{"uid", "u1"}});
       },
       "PUT", "/api/echo/upload/end"},
      {"PUT empty text", [](DefaultAPIHandler& api) { return api.put("echo/upload/end", ""); }, "PUT",
       "/api/echo/upload/end"},
  };
  auto api = device.handler();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the log makes the last logged request, shown on failure, belong to this case.
    service().clearRequests();
    try {
      const auto answer = c.send(*api);
      // The echo endpoints report the method, path and deviceId of the request the service
      // verified.
      EXPECT_EQ(answer.at("ok"), true) << answer;
      EXPECT_EQ(answer.at("method"), c.method);
      EXPECT_EQ(answer.at("path"), c.path);
      EXPECT_EQ(answer.at("deviceId"), device.registration.at("deviceId").get<std::string>());
    } catch (const std::exception& e) {
      const auto log = service().requests();
      // When the request never reached the service, the failure message says "(not logged)".
      ADD_FAILURE() << e.what() << "\n" << (log.empty() ? std::string("(not logged)") : log.back().dump());
    }
  }
}

// Parameters go out unsigned; query text written into the endpoint is signed with the path.
TEST_F(ServiceApi, OnlyTheEndpointsOwnQueryIsSigned) {
  const Device device;
  auto api = device.handler();
  // Params are URL-encoded on the way out: the space becomes "+" and "&" becomes "%26".
  EXPECT_EQ(api->get("echo/items", {{"page", "2"}, {"q", "a b&c"}}).at("query"), "page=2&q=a+b%26c");
  EXPECT_EQ(api->get("echo/search?size=5", {{"page", "2"}}).at("query"), "size=5&page=2");
  const auto items = requestsTo("/api/echo/items").at(0);
  // The signed message starts with "METHOD path" and a newline. The params are left out of it,
  // while query text written into the endpoint (next check) is part of the signed path.
  EXPECT_TRUE(items.at("signedMessage").get<std::string>().starts_with("GET /api/echo/items\n")) << items.dump();
  const auto search = requestsTo("/api/echo/search").at(0);
  EXPECT_TRUE(search.at("signedMessage").get<std::string>().starts_with("GET /api/echo/search?size=5\n"))
      << search.dump();
}

TEST_F(ServiceApi, TheDevicesHeadersArriveInTheOrderSent) {
  const Device device;
  auto api = device.handler();
  // A caller's extra header follows the handler's own headers.
  api->post("echo/upload", nullptr, {{"uid", "u1"}}, {{"headers", {{"X-Caller", "1"}}}});
  api->get("echo/upload", nullptr, {{"headers", {{"Content-Type", "text/plain"}}}});
  const auto entries = requestsTo("/api/echo/upload");
  ASSERT_EQ(entries.size(), 2U);
  // Names are lowercase, as the service logs them.
  const std::vector<std::string> order{"authorization", "x-tvx-timestamp", "x-tvx-signature", "content-type",
                                       "x-caller"};
  EXPECT_EQ(headerOrder(entries[0], order), order);
  EXPECT_EQ(entries[0].at("headers").at("authorization"),
            "Bearer " + device.registration.at("token").get<std::string>());
  // A caller's Content-Type takes the place of the handler's.
  EXPECT_EQ(headerOrder(entries[1], order), std::vector<std::string>(order.begin(), order.end() - 1));
  EXPECT_EQ(entries[1].at("headers").at("content-type"), "text/plain");
  // "auth.ok" shows that the service verified the signature on both requests.
  for (const auto& entry : entries) EXPECT_EQ(entry.at("auth").at("ok"), true) << entry.dump();
}

// The local clock set back by an hour.
class LateDeviceHandler : public DeviceAPIHandler {
 public:
  using DeviceAPIHandler::DeviceAPIHandler;
  // The timestamp runs 3600 s behind the real clock, as if the local clock were set back an hour.
  std::int64_t _calculateTimestamp() const override { return DeviceAPIHandler::_calculateTimestamp() - 3600; }
};

struct RefusedCase {
  const char* name;
  std::function<std::shared_ptr<DefaultAPIHandler>()> handler;
  ApiOptions options;
  const char* reason;  // in the service's answer
};

TEST_F(ServiceApi, TheServiceRefusesWhatTheDeviceDidNotSign) {
  // The device is registered to a first account. `rebound` then binds the same deviceId to a
  // second account.
  const Device device(nlohmann::ordered_json{{"email", "first@example.test"}});
  const Device other;
  // The same device bound again to another account: the token issued before names the old one.
  const auto staleToken = device.registration.at("token").get<std::string>();
  const Device rebound(
      nlohmann::ordered_json{{"email", "second@example.test"}, {"deviceId", device.registration.at("deviceId")}});
  std::string tampered = rebound.registration.at("token").get<std::string>();
  // The middle character always changes: 'A' becomes 'B' and anything else becomes 'A'. For a
  // 40-character token, index 20 is the one changed.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';

  const RefusedCase cases[] = {
      {"signed with another key",
       [&] { return createAPIHandler("device", std::nullopt, rebound.credentials(std::nullopt, other.privateKey)); },
       {},
       "Invalid request signature"},
      {"stale token",
       [&] { return createAPIHandler("device", std::nullopt, rebound.credentials(staleToken)); },
       {},
       "Unknown device"},
      {"tampered token",
       [&] { return createAPIHandler("device", std::nullopt, rebound.credentials(tampered)); },
       {},
       "Invalid session token"},
      {"timestamp changed after signing",
       [&] { return rebound.handler(); },
       {{"headers", {{"X-TVX-Timestamp", std::to_string(now() - 7)}}}},
       "Invalid request signature"},
      {"timestamp an hour old",
       [&] { return std::make_shared<LateDeviceHandler>(std::nullopt, rebound.credentials()); },
       {},
       "X-TVX-Timestamp is out of range"},
  };
  // The device as it is bound now is accepted: the refusals below are the cases' own.
  EXPECT_EQ(rebound.handler()->post("echo/upload", nullptr, {{"uid", "u1"}}).at("ok"), true);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.handler()->post("echo/upload", nullptr, {{"uid", "u1"}}, c.options);
      ADD_FAILURE() << "accepted";
    } catch (const UnauthenticatedError& e) {
      EXPECT_EQ(e.statusCode, 401);
      // A substring match, because the reason appears inside the service's longer message.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tvx::e2e
