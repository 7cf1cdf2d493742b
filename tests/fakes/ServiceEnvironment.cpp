/*
 * Keeps one ServiceProcess for the whole test program in a function-local slot. SetUp starts it
 * and sets the environment, TearDown undoes both in reverse order, and the free functions give
 * tests the same slot. A failed start is reported as a failure and leaves the slot empty, which
 * sharedServiceStarted then reports.
 */
#include "fakes/ServiceEnvironment.h"

#include <exception>
#include <optional>
#include <utility>

namespace tvx::test {
namespace {

std::unique_ptr<ServiceProcess>& slot() {
  static std::unique_ptr<ServiceProcess> service;
  return service;
}

}  // namespace

ServiceEnvironment::ServiceEnvironment(std::function<void()> afterStart, std::function<void()> beforeStop)
    : afterStart_(std::move(afterStart)), beforeStop_(std::move(beforeStop)) {}

void ServiceEnvironment::SetUp() {
  try {
    slot() = std::make_unique<ServiceProcess>();
  } catch (const std::exception& e) {
    // The failure is reported rather than thrown, so the program keeps going and each test fails
    // in prepareSharedService instead.
    ADD_FAILURE() << e.what();
    return;
  }
  env_ = std::make_unique<ScopedEnv>(
      ScopedEnv::Values{{"FILESHARE_TEST", slot()->baseUrl()},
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
  if (afterStart_) afterStart_();
}

void ServiceEnvironment::TearDown() {
  if (beforeStop_) beforeStop_();
  // The environment is restored before the service is ended.
  env_.reset();
  slot().reset();
}

bool sharedServiceStarted() { return static_cast<bool>(slot()); }

ServiceProcess& sharedService() { return *slot(); }

void prepareSharedService() {
  ASSERT_TRUE(sharedServiceStarted()) << "the test service did not start";
  // A test may have stopped the service, so this must come before reset, which talks to the
  // service over HTTP.
  if (!sharedService().running()) sharedService().restart();
  sharedService().reset();
}

}  // namespace tvx::test
