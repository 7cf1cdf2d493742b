#include "ServiceSupport.h"

#include <memory>
#include <optional>
#include <stdexcept>

#include "addons/API.h"
#include "core/Addons.h"
#include "core/Settings.h"
#include "support/Environment.h"

namespace tvx::e2e {
namespace {

// Runs on the main thread, which outlives every test: the service process stays up throughout.
class ServiceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    try {
      service_ = std::make_unique<test::ServiceProcess>();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      return;
    }
    env_ = std::make_unique<test::ScopedEnv>(test::ScopedEnv::Values{
        {"FILESHARE_TEST", service_->baseUrl()},
        // Relay secrets are unscrambled with the build's key, the one the service scrambles with.
        {"TVX_TUNNEL_SECRET_KEY", std::nullopt},
        {"SENTRY_DSN", std::nullopt},
        {"TVX_CONNECT_TO", std::nullopt},
        {"http_proxy", std::nullopt},
        {"https_proxy", std::nullopt},
        {"HTTP_PROXY", std::nullopt},
        {"HTTPS_PROXY", std::nullopt},
        {"all_proxy", std::nullopt},
        {"ALL_PROXY", std::nullopt}});
    registerAPIAddon();
    SettingsGetter::construct();
  }
  void TearDown() override {
    SettingsGetter::destroyInstanceForTesting();
    env_.reset();
    service_.reset();
  }
  static std::unique_ptr<test::ServiceProcess> service_;

 private:
  std::unique_ptr<test::ScopedEnv> env_;
};
std::unique_ptr<test::ServiceProcess> ServiceEnvironment::service_;

}  // namespace

test::ServiceProcess& service() { return *ServiceEnvironment::service_; }

void ServiceTest::SetUp() {
  ASSERT_TRUE(ServiceEnvironment::service_) << "the test service did not start";
  if (!service().running()) service().restart();
  service().reset();
}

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
  ::testing::AddGlobalTestEnvironment(std::make_unique<tvx::e2e::ServiceEnvironment>().release());
  return RUN_ALL_TESTS();
}
