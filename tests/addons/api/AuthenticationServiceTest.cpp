// The login and the authorisation against the stand-in service, whose tokens, vouchers, ECIES
// and signature checks are its own: a terminal login with e-mail and code typed in, browser
// logins through a stand-in xdg-open that plays the user, authorisation from the stored login,
// the server key's rotation with one retry, a forged server key that must not reach the file,
// and the end of input at each prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "addons/api/AuthenticationManager.h"
#include "addons/api/CredentialStore.h"
#include "fakes/ServiceEnvironment.h"
#include "fakes/ServiceProcess.h"
#include "support/Capture.h"
#include "support/Environment.h"
#include "support/Eventually.h"
#include "support/Files.h"

namespace tvx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// This device identifier and EMAIL together are the pair that loadCredentials needs to open the
// saved login.
const std::string DEVICE_ID = "00112233445566778899aabbccddeeff";
// The '+' and '@' in the address let the browser test check percent-encoding (%2B and %40).
const std::string EMAIL = "user+tag@example.test";

// The service for the whole program: the API client reads FILESHARE_TEST once per process, and
// the browser addresses are built from it.
test::ServiceProcess& service() { return test::sharedService(); }

// Typed lines: texts, or a function of what the service knows by then (the one-time code).
using Line = std::function<std::optional<std::string>()>;
Line typed(std::string text) {
  return [text] { return std::optional(text); };
}
// The code is read when the manager asks for this line, not when the queue is built. The one-time
// code exists only after the service has handled the e-mail step.
Line theCode() {
  return [] { return std::optional(service().lastLogin().at("code").get<std::string>()); };
}

class AuthenticationServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::prepareSharedService();
    AuthenticationManager::destroyInstanceForTesting();
  }
  void TearDown() override { AuthenticationManager::destroyInstanceForTesting(); }

  // Each call destroys the singleton and builds a new one. It always points it at the shared
  // service with a 50 ms poll interval.
  AuthenticationManager& manager(AuthenticationOptions options = {}) {
    AuthenticationManager::destroyInstanceForTesting();
    options.deviceId = DEVICE_ID;
    options.apiHandler = createAPIHandler(std::nullopt, service().baseUrl());
    options.endorsementPublicKey = service().endorsementPublicKey();
    options.pollInterval = 50ms;
    // The limit is replaced only while it still holds the default, so a test's own limit (300 ms
    // in the browser test) is kept.
    if (options.pollLimit == AUTH_POLL_LIMIT) options.pollLimit = 20s;
    if (!options.readLine)
      options.readLine = [this]() -> std::optional<std::string> {
        // An empty queue stands for end of input, which the tests use to end a prompt without an
        // answer.
        if (lines_.empty()) return std::nullopt;
        auto next = std::move(lines_.front());
        lines_.pop_front();
        return next();
      };
    return AuthenticationManager::construct(std::move(options));
  }
  // A manager on the login stored in storage_, as the program builds it at start-up.
  AuthenticationManager& storedManager() {
    // EXPECT_TRUE is used rather than ASSERT_TRUE because gtest's ASSERT macros can only be used
    // in functions returning void, and this one returns a reference.
    CredentialStore store(CryptoInterface(), storage_.path());
    const auto stored = store.loadCredentials(DEVICE_ID, EMAIL);
    EXPECT_TRUE(stored);
    // The server key comes from the file's clear member through getCredentialInfo, while the
    // client keys and serial come from the decrypted record.
    return manager({.storageDir = storage_.path(),
                    .email = EMAIL,
                    .serverPublicKey = store.getCredentialInfo()->serverPublicKey,
                    .privateKey = stored->clientPrivateKey,
                    .publicKey = stored->clientPublicKey,
                    .serialNumber = stored->serialNumber});
  }
  // A terminal login with the e-mail address given, saved in storage_.
  void logIn() {
    // The e-mail is passed as an argument, so the only typed line needed is the code. Clearing the
    // request log afterwards leaves later counts with only the test's own requests.
    lines_ = {theCode()};
    ASSERT_TRUE(manager({.storageDir = storage_.path()}).authenticate(EMAIL, "cli"));
    service().clearRequests();
  }
  std::optional<std::string> storedServerKey() {
    // The clear members are read without decrypting. The -> dereference expects a credential file
    // to exist by then.
    return CredentialStore(CryptoInterface(), storage_.path()).getCredentialInfo()->serverPublicKey;
  }
  // Path and method must match exactly, and the query string is recorded apart under "query", as
  // the browser test reads it.
  static std::vector<nlohmann::ordered_json> requestsTo(const std::string& method, const std::string& path) {
    std::vector<nlohmann::ordered_json> found;
    for (auto& entry : service().requests())
      if (entry.value("path", "") == path && entry.value("method", "") == method) found.push_back(std::move(entry));
    return found;
  }
  // A device-signed request with what the manager holds: the service accepts it only for a
  // device it bound.
  static json signedEcho(const AuthenticationManager& auth) {
    // A new device handler is built from the manager's credentials, so a successful answer shows
    // the service accepted the signature made with the key the manager holds.
    return createAPIHandler("device", service().baseUrl(), auth.deviceCredentials())->get("echo/check");
  }

  test::TempDir storage_{"tvx-auth"};
  std::deque<Line> lines_;
};

TEST_F(AuthenticationServiceTest, TerminalLoginTakesTheAddressAndCodeBindsTheDeviceAndSavesTheLogin) {
  test::PrintCapture printed;
  // The padded address is accepted trimmed, as lastLogin's e-mail equals EMAIL. An empty code
  // reprompts without reaching the service, and "000000x" is refused by the service. Only then
  // does the real code pass.
  lines_ = {typed("  " + EMAIL + "  "), typed(""), typed("000000x"), theCode()};
  auto& auth = manager({.storageDir = storage_.path()});
  ASSERT_TRUE(auth.authenticate(std::nullopt, "cli"));

  const auto lines = printed.lines();
  const std::vector<std::string> expected = {"Please input your email:",
                                             "Email: ",
                                             "[CLI-AUTH] Please check your email for OTP code",
                                             "Enter OTP code: ",
                                             "[ERROR] OTP code cannot be empty. Please try again.",
                                             "Enter OTP code: ",
                                             "[ERROR] Invalid OTP code",
                                             "   Please try again...",
                                             "Enter OTP code: ",
                                             "[OK] OTP verification successful"};
  // At least one line must come before the ten expected ones, and only that tail of the output is
  // compared.
  ASSERT_GE(lines.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(lines.end() - static_cast<long>(expected.size()), lines.end()), expected);
  EXPECT_EQ(service().lastLogin().at("email"), EMAIL);

  // Bound: the final token, the service's time, and a key the service now checks requests by.
  const json echo = signedEcho(auth);
  EXPECT_EQ(echo.at("deviceId"), auth.publicDeviceId());
  EXPECT_EQ(auth.serialNumber(), echo.at("serialNumber"));
  ASSERT_TRUE(auth.serverTime());
  const auto binding = requestsTo("POST", "/api/device/login");
  ASSERT_EQ(binding.size(), 1U);
  // The binding body is compact JSON with its members in a fixed order: deviceId, clientPublicKey,
  // signature, serialNumber.
  EXPECT_TRUE(std::regex_match(binding[0].at("body").get<std::string>(),
                               std::regex(R"(^\{"deviceId":"[0-9a-f]{32}","clientPublicKey":".*","signature":".*",)"
                                          R"("serialNumber":"[^"]+"\}$)")));

  // Saved: this device and address open it, with the key the service vouched for.
  CredentialStore store(CryptoInterface(), storage_.path());
  const auto stored = store.loadCredentials(DEVICE_ID, EMAIL);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->clientPublicKey, auth.publicKey());
  EXPECT_EQ(store.getCredentialInfo()->serverPublicKey, service().currentServerKey());
}

TEST_F(AuthenticationServiceTest, EndOfInputAtEitherPromptEndsTheLoginAsFailed) {
  struct Case {
    const char* name;
    std::deque<Line> lines;
    std::size_t emailLogins;
  };
  // With no lines, input ends at the e-mail prompt before any login request is sent. With an
  // address alone, or an address and a wrong code, one login request is sent. No case reaches the
  // GET on /user/authentication.
  const Case cases[] = {
      {"at Email:", {}, 0},
      {"at Enter OTP code:", {typed(EMAIL)}, 1},
      {"after a wrong code", {typed(EMAIL), typed("nope")}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service().clearRequests();
    lines_ = c.lines;
    EXPECT_FALSE(manager({.storageDir = storage_.path()}).authenticate(std::nullopt, "cli"));
    EXPECT_EQ(requestsTo("POST", "/user/login").size(), c.emailLogins);
    EXPECT_TRUE(requestsTo("GET", "/user/authentication").empty());
  }
  test::PrintCapture printed;
  // An address of spaces alone counts as empty and is reported once. The queue is then empty, so
  // the next prompt gets end of input.
  lines_ = {typed("   ")};
  EXPECT_FALSE(manager().authenticate(std::nullopt, "cli"));
  EXPECT_EQ(printed.count("Email cannot be empty"), 1);
}

// A stand-in for xdg-open, first on PATH: records its arguments and plays the user in the
// browser through the service's control (the address on the page a session opened, or the code
// on the code page).
class BrowserLoginTest : public AuthenticationServiceTest {
 protected:
  void SetUp() override {
    AuthenticationServiceTest::SetUp();
    // The opener is copied and made executable for its owner, and bin_ is put first on PATH, so it
    // is found before any system xdg-open.
    fs::copy_file(TVX_FAKE_XDG_OPEN, bin_ / "xdg-open");
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    env_.set("PATH", bin_.path().string() + ":" + std::string(std::getenv("PATH")));
    // These variables tell the opener where to log its calls, which address to type in, and which
    // service to drive.
    env_.set("OPENER_LOG", (bin_ / "opened.log").string());
    env_.set("OPENER_EMAIL", EMAIL);
    env_.set("OPENER_SERVICE", service().baseUrl());
  }
  // The log holds one JSON array of arguments per call, and element 0 is the opened URL.
  std::vector<json> opened() {
    std::vector<json> calls;
    std::ifstream log(bin_ / "opened.log");
    for (std::string line; std::getline(log, line);) calls.push_back(json::parse(line));
    return calls;
  }

  test::TempDir bin_{"tvx-opener"};
  test::ScopedEnv env_;
};

TEST_F(BrowserLoginTest, WithoutAnAddressTheRegisterPageStartsTheLoginUnderARandomSession) {
  test::PrintCapture printed;
  auto& auth = manager({.storageDir = storage_.path()});
  // Called with no arguments, authenticate takes the browser path with the register page.
  ASSERT_TRUE(auth.authenticate());

  const auto calls = opened();
  ASSERT_EQ(calls.size(), 1U) << "the code is entered on the page already open";
  const std::string url = calls[0].at(0);
  std::smatch match;
  ASSERT_TRUE(
      std::regex_match(url, match,
                       std::regex(std::regex_replace(service().baseUrl(), std::regex(R"([.])"), R"(\.)") +
                                  "/device/register\\?deviceId=" + auth.publicDeviceId() + "&session=([0-9a-f]{32})")))
      << url;
  const std::string firstPoll = requestsTo("GET", "/user/authentication").at(0).at("query");
  EXPECT_NE(firstPoll.find("session=" + match[1].str()), std::string::npos) << firstPoll;
  EXPECT_EQ(printed.count("OTP page should open automatically in browser"), 1);
  EXPECT_EQ(printed.count("Please input OTP in the web page..."), 1);
  EXPECT_EQ(signedEcho(auth).at("deviceId"), auth.publicDeviceId());
  EXPECT_TRUE(CredentialStore(CryptoInterface(), storage_.path()).loadCredentials(DEVICE_ID, EMAIL));

  // Another login draws another session value.
  ASSERT_TRUE(manager().authenticate());
  const auto again = opened();
  ASSERT_EQ(again.size(), 2U);
  EXPECT_NE(again[1].at(0), url);
}

TEST_F(BrowserLoginTest, WithAnAddressTheCodePageOpensWithTheAddressPercentEncoded) {
  auto& auth = manager();
  ASSERT_TRUE(auth.authenticate(EMAIL, "web"));
  const auto calls = opened();
  ASSERT_EQ(calls.size(), 1U);
  EXPECT_EQ(calls[0], json::array({service().baseUrl() + "/user/login/otp?email=user%2Btag%40example.test"}));
  EXPECT_EQ(signedEcho(auth).at("deviceId"), auth.publicDeviceId());
}

TEST_F(BrowserLoginTest, NoAnswerWithinTheLimitOrNoOpenerEndsTheLoginAsFailed) {
  test::PrintCapture printed;
  test::LogCapture logged;
  auto& auth = manager(
      {.openBrowser = [](const std::string&) { throw std::runtime_error("no browser here"); }, .pollLimit = 300ms});
  EXPECT_FALSE(auth.authenticate());
  EXPECT_TRUE(logged.logged("[WEB-AUTH] Failed to open browser: no browser here"));
  EXPECT_EQ(
      printed.count("Please manually visit: " + service().baseUrl() +
                    "/device/register?deviceId=" + auth.publicDeviceId() + "&session=" +
                    std::regex_replace(requestsTo("GET", "/user/authentication").at(0).at("query").get<std::string>(),
                                       std::regex(R"(.*session=([0-9a-f]{32}).*)"), "$1")),
      1);
  EXPECT_GE(requestsTo("GET", "/user/authentication").size(), 2U) << "polls go on until the limit";
}

TEST_F(AuthenticationServiceTest, AHandedOutKeyPairIsTheOneBound) {
  service().handOutKeyPair(true);
  lines_ = {theCode()};
  auto& auth = manager();
  ASSERT_TRUE(auth.authenticate(EMAIL, "cli"));
  const auto binding = requestsTo("POST", "/api/device/login");
  ASSERT_EQ(binding.size(), 1U);
  // The clientPublicKey sent for binding is the key the manager reports, and the signed echo shows
  // requests are checked by it.
  EXPECT_EQ(json::parse(binding[0].at("body").get<std::string>()).at("clientPublicKey"), auth.publicKey());
  EXPECT_EQ(signedEcho(auth).at("deviceId"), auth.publicDeviceId());
}

TEST_F(AuthenticationServiceTest, StoredLoginAuthorisesOnceAndBindsAgain) {
  logIn();
  auto& auth = storedManager();
  // The first authorisation sends one POST to /user/authentication and binds again. The second
  // sends nothing, so both counts stay at one.
  ASSERT_TRUE(auth.authorize(EMAIL));
  EXPECT_EQ(signedEcho(auth).at("deviceId"), auth.publicDeviceId());
  ASSERT_TRUE(auth.authorize(EMAIL));
  EXPECT_EQ(requestsTo("POST", "/user/authentication").size(), 1U) << "a bound process sends nothing";
  EXPECT_EQ(requestsTo("POST", "/api/device/login").size(), 1U);
}

TEST_F(AuthenticationServiceTest, RotatedServerKeyIsFetchedOnceAndTheRetrySucceeds) {
  logIn();
  // The key rotates before the stored manager is built, so that manager starts with the old key.
  // Its first authorisation is refused, the key is fetched once, and the retry passes, which gives
  // two POSTs and one GET.
  const std::string newKey = service().rotateServerKey();
  auto& auth = storedManager();
  ASSERT_TRUE(auth.authorize());
  EXPECT_EQ(requestsTo("POST", "/user/authentication").size(), 2U);
  EXPECT_EQ(requestsTo("GET", "/api/server/key").size(), 1U);
  EXPECT_EQ(auth.serverPublicKey(), newKey);
  EXPECT_EQ(signedEcho(auth).at("deviceId"), auth.publicDeviceId());

  // The vouched-for key is stored, so a later run's authorisation goes straight through.
  EXPECT_EQ(storedServerKey(), newKey);
  service().clearRequests();
  auto& later = storedManager();
  ASSERT_TRUE(later.authorize());
  // The key saved after the rotation is current, so this run needs one POST and no key fetch.
  EXPECT_EQ(requestsTo("POST", "/user/authentication").size(), 1U);
  EXPECT_EQ(requestsTo("GET", "/api/server/key").size(), 0U);
  EXPECT_EQ(signedEcho(later).at("deviceId"), later.publicDeviceId());
}

TEST_F(AuthenticationServiceTest, RefusedAuthorisations) {
  logIn();
  {
    SCOPED_TRACE("403 twice");
    // Both the first attempt and the retry get 403, and the key is still fetched only once between
    // them.
    service().addFault({{"path", "/user/authentication"}, {"method", "POST"}, {"status", 403}, {"times", 2}});
    test::LogCapture logged;
    EXPECT_FALSE(storedManager().authorize());
    EXPECT_TRUE(logged.logged("[ERROR] Still getting 403 after key update - authentication failed"));
    EXPECT_EQ(requestsTo("GET", "/api/server/key").size(), 1U);
  }
  for (const int status : {400, 401}) {
    SCOPED_TRACE(status);
    // A 400 or 401 status surfaces as an UnauthorizedError carrying the status, not as a false
    // return.
    service().addFault({{"path", "/user/authentication"}, {"method", "POST"}, {"status", status}, {"times", 1}});
    try {
      storedManager().authorize();
      ADD_FAILURE() << "no error";
    } catch (const UnauthorizedError& e) {
      EXPECT_STREQ(e.what(), "Unauthorized operation");
      EXPECT_EQ(e.statusCode, status);
    }
  }
}

TEST_F(AuthenticationServiceTest, AForgedServerKeyIsRefusedAndNeverStored) {
  logIn();
  const auto before = storedServerKey();
  ASSERT_EQ(before, service().currentServerKey());
  // From here on the service offers a server key the manager refuses. The failed authorisation
  // leaves the stored key and the manager's key as they were, and no binding is sent.
  service().forgeServerKey(true);
  test::LogCapture logged;
  auto& auth = storedManager();
  EXPECT_FALSE(auth.authorize());
  EXPECT_TRUE(logged.logged("[VERIFY] [ERROR] "));
  EXPECT_EQ(storedServerKey(), before);
  EXPECT_EQ(auth.serverPublicKey(), before);
  EXPECT_TRUE(requestsTo("POST", "/api/device/login").empty());

  // The same at a login: nothing bound, nothing written.
  lines_ = {theCode()};
  // A login that reaches a forged key also fails after the right code, and the file keeps the old
  // key.
  EXPECT_FALSE(manager({.storageDir = storage_.path()}).authenticate(EMAIL, "cli"));
  EXPECT_EQ(storedServerKey(), before);
}

}  // namespace
}  // namespace tvx

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(std::make_unique<tvx::test::ServiceEnvironment>().release());
  return RUN_ALL_TESTS();
}
