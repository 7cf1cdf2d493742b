#include "ServiceLogin.h"

#include "Child.h"
#include "Relay.h"
#include "Support.h"
#include "support/Eventually.h"

namespace tvx::e2e {

std::map<std::string, std::string> accountEnvironment(test::ServiceProcess& service,
                                                      const std::filesystem::path& storage,
                                                      const std::string& connectTo) {
  auto env = quietEnvironment();
  env["FILESHARE_TEST"] = service.baseUrl();
  env["TVX_ENDORSEMENT_KEY"] = service.endorsementPublicKey();
  env["TVX_STORAGE_LOCATION"] = storage.string();
  env["TVX_ANALYTICS_HOST"] = "http://analytics.test";
  env["TVX_CONNECT_TO"] =
      "analytics.test:80:127.0.0.1:" + std::to_string(service.port()) + (connectTo.empty() ? "" : "," + connectTo);
  return env;
}

::testing::AssertionResult loginAtTerminal(test::ServiceProcess& service, const std::map<std::string, std::string>& env,
                                           const std::string& email) {
  // The token of any earlier login, kept as JSON text, so that a code left over from an earlier
  // login with the same email is not taken for this one.
  const auto before = service.lastLogin().value("token", nlohmann::ordered_json()).dump();
  Child login({tvxBinary(), "login", "--mode", "cli", "--email", email}, env, {}, true);
  std::string code;
  const bool sent = test::eventually(
      [&] {
        const auto last = service.lastLogin();
        if (last.value("email", nlohmann::ordered_json()) != email || last.at("token").dump() == before) return false;
        code = last.at("code").get<std::string>();
        return true;
      },
      30s, 50ms);
  if (!sent) return ::testing::AssertionFailure() << "no one-time code was sent\n" << login.out() << login.err();
  login.type(code + "\n");
  const auto status = login.wait(60s);
  if (status != 0 || login.out().find("Enter OTP code: ") == std::string::npos ||
      login.out().find("Login successful.\n") == std::string::npos) {
    // When the wait gives no status, the status is shown as -1.
    return ::testing::AssertionFailure() << "login ended with " << status.value_or(-1) << "\n"
                                         << login.out() << login.err();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tvx::e2e
