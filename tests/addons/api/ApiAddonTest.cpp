// With the API add-on registered, the settings object hands out the service's real clients.
#include <gtest/gtest.h>

#include "addons/API.h"
#include "addons/api/APIHandler.h"
#include "core/Settings.h"

namespace tvx {
namespace {

class ApiAddon : public ::testing::Test {
 protected:
  void SetUp() override { clean(); }
  void TearDown() override { clean(); }
  // Runs before and after each test, so the settings singleton, the add-on registry and the
  // add-ons manager start empty and a registration made in one test cannot carry into the next.
  static void clean() {
    SettingsGetter::destroyInstanceForTesting();
    clearAddonRegistryForTesting();
    AddonsManager::getInstance().reset();
  }
};

TEST_F(ApiAddon, SettingsGiveTheRealHandlers) {
  // Registration comes before SettingsGetter::construct, so the settings object built here already
  // sees the API add-on.
  registerAPIAddon();
  auto& settings = SettingsGetter::construct();
  ASSERT_TRUE(settings.hasSupport(ADDON_API));

  const auto plain = settings.getAPIHandler();
  EXPECT_NE(std::dynamic_pointer_cast<DefaultAPIHandler>(plain), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<DeviceAPIHandler>(plain), nullptr);
  EXPECT_EQ(plain->getServerURL(), SERVER());

  const CryptoInterface crypto;
  const auto [privateKey, publicKey] = crypto.generateKeyPair();
  // The private key is taken from a fresh pair, so the signature the handler makes can be checked
  // against the matching public half below.
  const auto device = std::dynamic_pointer_cast<DeviceAPIHandler>(
      settings.getAPIHandler("device", {{"sessionToken", "v3.public.t"},
                                        {"deviceId", "dev"},
                                        {"privateKey", privateKey},
                                        {"serverTime", 1700000000},
                                        {"crypto", crypto.getBackendName()}}));
  ASSERT_NE(device, nullptr);
  // Signed with the program's backend: the signature verifies under the device's public key.
  const auto headers = device->_generateAuthHeaders("POST", "upload", DEFAULT_NAMESPACE, R"({"a":1})");
  // Here headers[1] holds the timestamp and headers[2] the signature; the signed path is rebuilt
  // with the "/api" namespace in front of the endpoint.
  const std::string message = signingMessage("POST", "/api/upload", std::stoll(headers[1].second), R"({"a":1})");
  EXPECT_TRUE(crypto.verifySignature(message, headers[2].second, publicKey));

  // A parameter map with only a session token is not enough to build a device handler, so
  // getAPIHandler throws.
  EXPECT_THROW(settings.getAPIHandler("device", {{"sessionToken", "v3.public.t"}}), std::runtime_error);
}

}  // namespace
}  // namespace tvx
