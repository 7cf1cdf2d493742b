/*
 * Supplies the end-to-end tests' shared service accessor, the fixture's per-test reset and a
 * lookup of logged requests by path. main installs a global environment: its setup registers the
 * API add-on, then constructs the settings; its teardown destroys that settings instance.
 */
#include "ServiceSupport.h"

#include "addons/API.h"
#include "core/Settings.h"
#include "fakes/ServiceEnvironment.h"

namespace tvx::e2e {

test::ServiceProcess& service() { return test::sharedService(); }

void ServiceTest::SetUp() { test::prepareSharedService(); }

// Keeps the entries whose "path" member equals path, in the order requests() yields them; an entry
// without "path" compares as "".
std::vector<nlohmann::ordered_json> ServiceTest::requestsTo(const std::string& path) {
  std::vector<nlohmann::ordered_json> found;
  for (auto& entry : service().requests())
    if (entry.value("path", "") == path) found.push_back(std::move(entry));
  return found;
}

}  // namespace tvx::e2e

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Google Test takes ownership of the environment.
  ::testing::AddGlobalTestEnvironment(std::make_unique<tvx::test::ServiceEnvironment>(
                                          [] {
                                            tvx::registerAPIAddon();
                                            tvx::SettingsGetter::construct();
                                          },
                                          [] { tvx::SettingsGetter::destroyInstanceForTesting(); })
                                          .release());
  return RUN_ALL_TESTS();
}
